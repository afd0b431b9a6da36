import { afterEach, describe, expect, test, vi } from "vitest";

import { announceRegistryChange, onRegistryChange, REGISTRY_CHANNEL, REGISTRY_STORAGE_KEY } from "./registry_notice";

afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
});

/** A BroadcastChannel stand-in: every instance of a name hears what the others post. */
class FakeChannel extends EventTarget {
  static readonly open: FakeChannel[] = [];
  static readonly posted: unknown[] = [];
  closed = false;
  constructor(readonly name: string) {
    super();
    FakeChannel.open.push(this);
  }
  postMessage(data: unknown): void {
    FakeChannel.posted.push(data);
    for (const other of FakeChannel.open) {
      if (other !== this && !other.closed && other.name === this.name) other.dispatchEvent(new MessageEvent("message", { data }));
    }
  }
  close(): void {
    this.closed = true;
  }
}

describe("registry change notice", () => {
  test("travels over the channel to every listening page, and stops when the listener's signal aborts", () => {
    vi.stubGlobal("BroadcastChannel", FakeChannel);
    const heard = vi.fn();
    const stop = new AbortController();
    onRegistryChange(heard, stop.signal);
    announceRegistryChange();
    announceRegistryChange();
    expect(heard).toHaveBeenCalledTimes(2);
    // One listening channel, then one per notice, each closed once it posted.
    const [listening, ...sent] = FakeChannel.open;
    expect(FakeChannel.open.map((c) => c.name)).toEqual([REGISTRY_CHANNEL, REGISTRY_CHANNEL, REGISTRY_CHANNEL]);
    expect(sent.every((c) => c.closed)).toBe(true);
    stop.abort();
    expect(listening!.closed).toBe(true);
    announceRegistryChange();
    expect(heard).toHaveBeenCalledTimes(2);
  });

  test("without BroadcastChannel a storage key carries it; other keys mean nothing", () => {
    vi.stubGlobal("BroadcastChannel", undefined);
    const heard = vi.fn();
    onRegistryChange(heard);
    announceRegistryChange();
    const first = localStorage.getItem(REGISTRY_STORAGE_KEY);
    announceRegistryChange();
    // Every notice writes a new value, so each one is a change another page hears.
    expect(localStorage.getItem(REGISTRY_STORAGE_KEY)).not.toBe(first);
    // The storage event fires only in the other pages; here it is delivered by hand.
    window.dispatchEvent(new StorageEvent("storage", { key: REGISTRY_STORAGE_KEY }));
    window.dispatchEvent(new StorageEvent("storage", { key: "something-else" }));
    expect(heard).toHaveBeenCalledTimes(1);
  });
});
