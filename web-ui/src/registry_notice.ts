// The notice that the register changed, passed between the station's pages open in the same browser: the registry
// page announces every saved registration, edit and deletion, and the realtime workspace asks the registry again at
// once, so a module registered in another tab turns registered without a reload. A BroadcastChannel carries it; a
// `storage` event on a localStorage key carries it where there is no BroadcastChannel. The notice holds no data.

export const REGISTRY_CHANNEL = "vantor-registry";
/** The localStorage key whose change is the notice (its value only makes each write a change). */
export const REGISTRY_STORAGE_KEY = "vantor-registry-changed";
const NOTICE = "records-changed";

/** Tells the station's other pages that records were saved or deleted. Never throws. */
export function announceRegistryChange(): void {
  try {
    if (typeof BroadcastChannel === "function") {
      // The message is queued for every receiver when posted, so closing at once loses nothing.
      const c = new BroadcastChannel(REGISTRY_CHANNEL);
      c.postMessage(NOTICE);
      c.close();
      return;
    }
  } catch {
    // Fall back to the storage event.
  }
  try {
    localStorage.setItem(REGISTRY_STORAGE_KEY, `${Date.now()}-${Math.random()}`);
  } catch {
    // Storage refused (private mode, quota): the other pages learn of the change by their own periodic check.
  }
}

/** Calls `listener` on every notice from another page of the station, until `signal` is aborted. */
export function onRegistryChange(listener: () => void, signal?: AbortSignal): void {
  if (typeof BroadcastChannel === "function") {
    let receiving: BroadcastChannel | null = null;
    try {
      receiving = new BroadcastChannel(REGISTRY_CHANNEL);
    } catch {
      receiving = null;
    }
    if (receiving !== null) {
      const r = receiving;
      r.addEventListener("message", (event: MessageEvent) => {
        if (event.data === NOTICE) listener();
      });
      signal?.addEventListener("abort", () => r.close());
    }
  }
  const options = signal === undefined ? {} : { signal };
  window.addEventListener(
    "storage",
    (event: StorageEvent) => {
      if (event.key === REGISTRY_STORAGE_KEY) listener();
    },
    options,
  );
}
