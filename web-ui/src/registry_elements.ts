// The registry page's elements, looked up once after the markup is inserted. A missing id is a fault of the
// markup and fails the start at once instead of the first action that needs the element.

export interface PhotoSlotElements {
  /** Register form: the file input `photo-{n}`. */
  readonly input: HTMLInputElement;
  /** Result panel: `photo-{n}-link` and its image `photo-{n}-preview`. */
  readonly link: HTMLAnchorElement;
  readonly preview: HTMLImageElement;
  /** Edit dialog: `edit-preview-{n}`, `edit-photo-{n}`, `edit-delete-{n}`. */
  readonly editPreview: HTMLImageElement;
  readonly editInput: HTMLInputElement;
  readonly editDelete: HTMLInputElement;
}

export interface RegistryElements {
  /** The sticky strip: top bar, archive warning and the retry's confirmation. */
  readonly topbarStack: HTMLElement;
  readonly archiveRetryMessage: HTMLElement;
  readonly archiveSynced: HTMLElement;

  readonly registerForm: HTMLFormElement;
  readonly serialNo: HTMLInputElement;
  readonly modelName: HTMLInputElement;
  readonly ownerName: HTMLInputElement;
  readonly uasCode: HTMLInputElement;
  readonly registerButton: HTMLButtonElement;
  readonly formMessage: HTMLElement;

  readonly emptyResult: HTMLElement;
  readonly recordResult: HTMLElement;
  /** Caption shown while the panel still holds the record of an earlier save after a failed one. */
  readonly previousResult: HTMLElement;
  readonly qrStage: HTMLElement;
  readonly displayUas: HTMLElement;
  readonly displaySn: HTMLElement;
  readonly displayModel: HTMLElement;
  readonly displayOwner: HTMLElement;
  readonly displayUrl: HTMLElement;
  readonly savedPhotos: HTMLElement;
  readonly downloadQr: HTMLButtonElement;
  readonly openCard: HTMLAnchorElement;
  readonly downloadCard: HTMLAnchorElement;

  readonly historyQuery: HTMLInputElement;
  readonly searchCount: HTMLElement;
  readonly selectAll: HTMLInputElement;
  readonly selectedCount: HTMLElement;
  /** "全选 {n} 条符合条件的记录": selects every match of the search, on every page. */
  readonly selectMatches: HTMLButtonElement;
  /** What the selection holds beyond the visible page, and why it was cleared. */
  readonly selectionNote: HTMLElement;
  readonly pagerNote: HTMLElement;
  readonly exportArchive: HTMLButtonElement;
  readonly exportExcel: HTMLButtonElement;
  readonly historyMessage: HTMLElement;
  readonly historyEmpty: HTMLElement;
  readonly historyCards: HTMLElement;
  readonly previousPage: HTMLButtonElement;
  readonly pageStatus: HTMLElement;
  readonly nextPage: HTMLButtonElement;
  readonly archiveWarning: HTMLElement;
  readonly archiveWarningText: HTMLElement;
  readonly retryArchive: HTMLButtonElement;

  readonly editDialog: HTMLDialogElement;
  readonly editForm: HTMLFormElement;
  readonly editIdentity: HTMLElement;
  readonly editModel: HTMLInputElement;
  readonly editOwner: HTMLInputElement;
  readonly editMessage: HTMLElement;

  readonly photos: readonly [PhotoSlotElements, PhotoSlotElements];
}

/** Finds every element of the page under `root`; throws naming the first id that is missing or of another kind. */
export function findElements(root: ParentNode): RegistryElements {
  function get<T extends Element>(id: string, kind: abstract new () => T): T {
    const element = root.querySelector(`#${id}`);
    if (!(element instanceof kind)) throw new Error(`registry page: no ${kind.name} #${id}`);
    return element;
  }
  const any = (id: string) => get(id, HTMLElement);
  const input = (id: string) => get(id, HTMLInputElement);
  const button = (id: string) => get(id, HTMLButtonElement);
  const slot = (n: 1 | 2): PhotoSlotElements => ({
    input: input(`photo-${n}`),
    link: get(`photo-${n}-link`, HTMLAnchorElement),
    preview: get(`photo-${n}-preview`, HTMLImageElement),
    editPreview: get(`edit-preview-${n}`, HTMLImageElement),
    editInput: input(`edit-photo-${n}`),
    editDelete: input(`edit-delete-${n}`),
  });
  return {
    topbarStack: any("topbar-stack"),
    archiveRetryMessage: any("archive-retry-message"),
    archiveSynced: any("archive-synced"),

    registerForm: get("register-form", HTMLFormElement),
    serialNo: input("serial-no"),
    modelName: input("model-name"),
    ownerName: input("owner-name"),
    uasCode: input("uas-code"),
    registerButton: button("register-button"),
    formMessage: any("form-message"),

    emptyResult: any("empty-result"),
    recordResult: any("record-result"),
    previousResult: any("previous-result"),
    qrStage: any("qr-stage"),
    displayUas: any("display-uas"),
    displaySn: any("display-sn"),
    displayModel: any("display-model"),
    displayOwner: any("display-owner"),
    displayUrl: any("display-url"),
    savedPhotos: any("saved-photos"),
    downloadQr: button("download-qr"),
    openCard: get("open-card", HTMLAnchorElement),
    downloadCard: get("download-card", HTMLAnchorElement),

    historyQuery: input("history-query"),
    searchCount: any("search-count"),
    selectAll: input("select-all"),
    selectedCount: any("selected-count"),
    selectMatches: button("select-matches"),
    selectionNote: any("selection-note"),
    pagerNote: any("pager-note"),
    exportArchive: button("export-archive"),
    exportExcel: button("export-excel"),
    historyMessage: any("history-message"),
    historyEmpty: any("history-empty"),
    historyCards: any("history-cards"),
    previousPage: button("previous-page"),
    pageStatus: any("page-status"),
    nextPage: button("next-page"),
    archiveWarning: any("archive-warning"),
    archiveWarningText: any("archive-warning-text"),
    retryArchive: button("retry-archive"),

    editDialog: get("edit-dialog", HTMLDialogElement),
    editForm: get("edit-form", HTMLFormElement),
    editIdentity: any("edit-identity"),
    editModel: input("edit-model"),
    editOwner: input("edit-owner"),
    editMessage: any("edit-message"),

    photos: [slot(1), slot(2)],
  };
}
