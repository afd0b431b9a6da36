// Entry of the UI module. The bootstrap script imports this module and awaits its default export once.

import { startRealtimePage } from "./realtime_ui";
import { startRegistryPage } from "./registry";

/** The path that shows the realtime workspace; every other path shows the registry page. */
export const REALTIME_PATH = "/realtime";

export default async function init(): Promise<void> {
  if (location.pathname === REALTIME_PATH) {
    startRealtimePage();
    return;
  }
  void startRegistryPage(location.search);
}
