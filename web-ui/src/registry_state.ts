// The registry page's state and its transitions. No DOM here: the actions read the state and hand it to the views.
// Main thread only, like the rest of the page; requests are awaited, so two transitions may interleave at an await.

import type { RegistryApi } from "./api";
import type { ListPage, RecordView } from "./record";

export class RegistryState {
  /** Current page, 1-based. */
  page = 1;
  totalPages = 0;
  /** The records of the current page, in the order received. */
  records: readonly RecordView[] = [];
  /** Ids ticked for export. Survives a refresh and a save; cleared by a search keystroke and a page change. */
  readonly selection = new Set<string>();
  /** The record in the result panel. */
  current: RecordView | null = null;
  /** The record open in the edit dialog. */
  edited: RecordView | null = null;
  /** A register or edit save is in flight: one save at a time across both forms. */
  busy = false;

  private searchGeneration = 0;
  /** Incremented by every list load; only the newest load may change the page. */
  private listGeneration = 0;

  constructor(private readonly api: RegistryApi) {}

  /**
   * Loads page `page` of the list for `query` and makes it the current page. Resolves with the page, or with null
   * when a newer load started meanwhile (that load decides what is shown). Rejects with the failure only while this
   * load is still the newest.
   */
  async loadList(query: string, page: number): Promise<ListPage | null> {
    const generation = ++this.listGeneration;
    let list: ListPage;
    try {
      list = await this.api.list(query, page);
    } catch (failure) {
      if (generation === this.listGeneration) throw failure;
      return null;
    }
    if (generation !== this.listGeneration) return null;
    this.records = list.records;
    this.page = list.page;
    this.totalPages = list.totalPages;
    return list;
  }

  /** Starts a new search generation; a debounced search runs only while `isLatestSearch` holds for its number. */
  nextSearch(): number {
    return ++this.searchGeneration;
  }

  isLatestSearch(generation: number): boolean {
    return generation === this.searchGeneration;
  }

  record(id: string): RecordView | undefined {
    return this.records.find((record) => record.id === id);
  }

  /** Ticking select-all selects exactly the current page; unticking it empties the selection. */
  selectPage(selected: boolean): void {
    this.selection.clear();
    if (selected) for (const record of this.records) this.selection.add(record.id);
  }

  select(id: string, selected: boolean): void {
    if (selected) this.selection.add(id);
    else this.selection.delete(id);
  }

  /** Takes the busy flag; false when a save is already in flight. */
  beginSave(): boolean {
    if (this.busy) return false;
    this.busy = true;
    return true;
  }

  endSave(): void {
    this.busy = false;
  }

  /** A saved edit: true when the result panel shows that record and must show the saved version. */
  showsRecord(id: string): boolean {
    return this.current !== null && this.current.id === id;
  }

  /** A deleted record leaves the selection, and the result panel when it is there; true in that case. */
  forget(id: string): boolean {
    this.selection.delete(id);
    if (!this.showsRecord(id)) return false;
    this.current = null;
    return true;
  }
}
