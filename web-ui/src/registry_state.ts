// The registry page's state and its transitions. No DOM here: the actions read the state and hand it to the views.
// Main thread only, like the rest of the page; requests are awaited, so two transitions may interleave at an await.

import type { ExportSelection, RegistryApi } from "./api";
import type { ListPage, RecordView } from "./record";

/** Every record that matches `query` under the list's matching rule, as many as the newest list reply counted. */
export interface MatchSelection {
  readonly query: string;
  readonly total: number;
}

export class RegistryState {
  /** Current page, 1-based. */
  page = 1;
  totalPages = 0;
  /** The number of records matching `query`, from the newest list reply. */
  total = 0;
  /** The trimmed search text of the newest list reply. */
  query = "";
  /** The records of the current page, in the order received. */
  records: readonly RecordView[] = [];
  /**
   * Ids ticked for export, on any page. Survives paging, a refresh and a save; cleared by a search change. Empty
   * while `matches` is set.
   */
  readonly selection = new Set<string>();
  /** Set when the operator chose every match of the search; the export then names the search, not ids. */
  matches: MatchSelection | null = null;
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
    this.total = list.total;
    this.query = query;
    // Records added or deleted since: the selection is every match, so its size follows the count.
    if (this.matches !== null && this.matches.query === query) this.matches = { query, total: list.total };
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

  /**
   * Ticking select-all adds the current page's ids to those ticked on other pages; unticking it takes them away.
   * Either ends an all-matches selection.
   */
  selectPage(selected: boolean): void {
    if (this.matches !== null) {
      this.matches = null;
      if (!selected) return;
    }
    for (const record of this.records) {
      if (selected) this.selection.add(record.id);
      else this.selection.delete(record.id);
    }
  }

  /** A card's box; the boxes are locked while every match is selected, so this is then ignored. */
  select(id: string, selected: boolean): void {
    if (this.matches !== null) return;
    if (selected) this.selection.add(id);
    else this.selection.delete(id);
  }

  /** Selects every record that matches the newest list reply's search. */
  selectMatches(): void {
    this.selection.clear();
    this.matches = { query: this.query, total: this.total };
  }

  /** Empties the selection; returns what it was, for the notice that says so. */
  clearSelection(): MatchSelection | number {
    const was = this.matches ?? this.selection.size;
    this.matches = null;
    this.selection.clear();
    return was;
  }

  /** How many records an export would hold. */
  get selectedCount(): number {
    return this.matches?.total ?? this.selection.size;
  }

  isSelected(id: string): boolean {
    return this.matches !== null || this.selection.has(id);
  }

  /** What an export sends: the search for an all-matches selection, else the ticked ids. */
  exportSelection(): ExportSelection {
    return this.matches !== null ? { query: this.matches.query } : { ids: [...this.selection] };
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

  /**
   * A deleted record leaves the selection (an all-matches selection loses it with the next list reply), and the
   * result panel when it is there; true in that case.
   */
  forget(id: string): boolean {
    this.selection.delete(id);
    if (!this.showsRecord(id)) return false;
    this.current = null;
    return true;
  }
}
