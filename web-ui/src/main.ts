// Entry of the UI module. The bootstrap script imports this module and awaits its default export once.

import { mountHistoryTab } from "./history_ui";
import { startRealtimePage } from "./realtime_ui";
import { startRegistryPage } from "./registry";

/** The path that shows the realtime workspace; every other path shows the registry page. */
export const REALTIME_PATH = "/realtime";

export default async function init(): Promise<void> {
  if (location.pathname === REALTIME_PATH) {
    startRealtimePage();
    const page = document.querySelector<HTMLElement>(".rt-page");
    if (page !== null) mountHistoryTab(page);
    return;
  }
  void startRegistryPage(location.search);
}
