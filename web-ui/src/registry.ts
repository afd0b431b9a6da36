// The registry page: register, show the QR code, list, search, edit, delete and export records.
// Runs on the browser's main thread; every request is an asynchronous task. One instance per document.
// The page is split by job: ./registry_state (data and transitions), ./registry_views (drawing),
// ./registry_actions (events and requests), over the element map of ./registry_elements.

import { RegistryApi, type Fetch } from "./api";
import { RegistryActions } from "./registry_actions";
import { findElements } from "./registry_elements";
import { PAGE_MARKUP } from "./registry_markup";
import { RegistryState } from "./registry_state";

export interface RegistryPageOptions {
  /** Aborting it removes the page's listeners. */
  signal?: AbortSignal;
  /** Sends the page's requests; the browser's own `fetch` by default. */
  fetch?: Fetch;
}

/**
 * Inserts the registry page into `document.body` and starts it. `search` is the location's query string. Resolves
 * once the first list load and the archive state have been applied (or their failures shown).
 */
export function startRegistryPage(search: string, options: RegistryPageOptions = {}): Promise<void> {
  const root = document.createElement("div");
  root.innerHTML = PAGE_MARKUP;
  document.body.prepend(root);
  const api = new RegistryApi(options.fetch ?? ((path, init) => fetch(path, init)));
  const actions = new RegistryActions(findElements(root), new RegistryState(api), api);
  actions.attach(options.signal);
  return actions.start(search);
}
