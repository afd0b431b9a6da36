// Test helper: the station's compact binary encoding of a RealtimeUpdate, written independently of the C++ code.

export interface WireTarget {
  id: string;
  receiver?: string;
  lng: number;
  lat: number;
  alt?: number;
  heading?: number;
  receivedAtMs?: number;
}

export interface WireUpdate {
  version?: number;
  epoch: number;
  sequence: number;
  snapshot: boolean;
  serverTimeMs?: number;
  targets?: WireTarget[];
  removed?: string[];
}

export function encodeUpdate(update: WireUpdate): ArrayBuffer {
  const bytes: number[] = [];
  const varint = (value: number | bigint) => {
    let v = BigInt(value);
    while (v >= 0x80n) {
      bytes.push(Number((v & 0x7fn) | 0x80n));
      v >>= 7n;
    }
    bytes.push(Number(v));
  };
  const string = (text: string) => {
    const utf8 = new TextEncoder().encode(text);
    varint(utf8.length);
    bytes.push(...utf8);
  };
  const float = (value: number, size: 4 | 8) => {
    const view = new DataView(new ArrayBuffer(size));
    if (size === 8) view.setFloat64(0, value, true);
    else view.setFloat32(0, value, true);
    bytes.push(...new Uint8Array(view.buffer));
  };
  varint(update.version ?? 1);
  varint(update.epoch);
  varint(update.sequence);
  bytes.push(update.snapshot ? 1 : 0);
  varint(update.serverTimeMs ?? 1000);
  const targets = update.targets ?? [];
  varint(targets.length);
  for (const t of targets) {
    string(t.id);
    string(t.receiver ?? "rx");
    varint(1);
    varint(1);
    float(t.lng, 8);
    float(t.lat, 8);
    float(t.alt ?? 0, 4);
    float(t.heading ?? 0, 4);
    varint(t.receivedAtMs ?? 1000);
  }
  const removed = update.removed ?? [];
  varint(removed.length);
  for (const id of removed) string(id);
  return new Uint8Array(bytes).buffer;
}
