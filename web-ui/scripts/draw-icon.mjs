#!/usr/bin/env node
// Draws the brand icon: a 256 × 256, 8-bit RGBA PNG. A dark rounded tile with a radar ring, a sweep and a "V"
// chevron in the accent colour. Run once and commit the result: node scripts/draw-icon.mjs ../assets/vantor-icon.png
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const SIZE = 256;
const SAMPLES = 4; // supersampling per axis, for smooth edges

const out = process.argv[2];
if (!out) {
  console.error("usage: draw-icon.mjs OUTPUT.png");
  process.exit(1);
}

const mix = (a, b, t) => a + (b - a) * t;
const clamp01 = (v) => Math.min(1, Math.max(0, v));

function roundedRectInside(x, y, inset, radius) {
  const lo = inset + radius;
  const hi = SIZE - inset - radius;
  const dx = Math.max(lo - x, 0, x - hi);
  const dy = Math.max(lo - y, 0, y - hi);
  return dx * dx + dy * dy <= radius * radius;
}

function distanceToSegment(px, py, ax, ay, bx, by) {
  const vx = bx - ax;
  const vy = by - ay;
  const t = clamp01(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy));
  return Math.hypot(px - (ax + t * vx), py - (ay + t * vy));
}

// Colour of one sample point, as [r, g, b, a] with components 0..1 (not premultiplied).
function sample(x, y) {
  if (!roundedRectInside(x, y, 8, 44)) return [0, 0, 0, 0];
  const cx = 128;
  const cy = 128;
  const r = Math.hypot(x - cx, y - cy);
  // Background: deep navy, lighter towards the upper left.
  const t = clamp01((x + y) / (2 * SIZE));
  let color = [mix(0.07, 0.024, t), mix(0.13, 0.043, t), mix(0.24, 0.08, t)];
  const over = (rgb, alpha) => {
    color = color.map((c, i) => mix(c, rgb[i], alpha));
  };
  // Border glow.
  if (!roundedRectInside(x, y, 14, 38)) over([0.1, 0.45, 1.0], 0.55);
  // Radar rings and cross hairs.
  for (const ring of [44, 76, 100]) {
    if (Math.abs(r - ring) < 1.6) over([0.22, 0.74, 0.97], ring === 100 ? 0.6 : 0.35);
  }
  if (r < 102 && (Math.abs(x - cx) < 0.9 || Math.abs(y - cy) < 0.9)) over([0.22, 0.74, 0.97], 0.25);
  // Sweep: a soft wedge behind the chevron.
  const angle = Math.atan2(y - cy, x - cx);
  const sweep = (-Math.PI / 4 - angle + 2 * Math.PI) % (2 * Math.PI);
  if (r < 100 && sweep < 0.9) over([0.22, 0.74, 0.97], 0.28 * (1 - sweep / 0.9));
  // The "V" chevron.
  const stroke = Math.min(
    distanceToSegment(x, y, 82, 86, 128, 176),
    distanceToSegment(x, y, 174, 86, 128, 176),
  );
  if (stroke < 13) over([0.97, 0.98, 0.99], 1);
  else if (stroke < 17) over([0.22, 0.74, 0.97], 1 - (stroke - 13) / 4);
  // Target dot.
  if (Math.hypot(x - 176, y - 72) < 7) over([0.19, 0.82, 0.35], 1);
  return [...color, 1];
}

const raw = Buffer.alloc(SIZE * (SIZE * 4 + 1));
for (let y = 0; y < SIZE; y++) {
  const row = y * (SIZE * 4 + 1);
  raw[row] = 0; // filter: none
  for (let x = 0; x < SIZE; x++) {
    const sum = [0, 0, 0, 0];
    for (let sy = 0; sy < SAMPLES; sy++) {
      for (let sx = 0; sx < SAMPLES; sx++) {
        const [r, g, b, a] = sample(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES);
        sum[0] += r * a;
        sum[1] += g * a;
        sum[2] += b * a;
        sum[3] += a;
      }
    }
    const alpha = sum[3] / (SAMPLES * SAMPLES);
    const at = row + 1 + x * 4;
    for (let i = 0; i < 3; i++) raw[at + i] = sum[3] === 0 ? 0 : Math.round((sum[i] / sum[3]) * 255);
    raw[at + 3] = Math.round(alpha * 255);
  }
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

const header = Buffer.alloc(13);
header.writeUInt32BE(SIZE, 0);
header.writeUInt32BE(SIZE, 4);
header[8] = 8; // bit depth
header[9] = 6; // colour type: RGBA
header[10] = 0; // compression
header[11] = 0; // filter
header[12] = 0; // no interlace

writeFileSync(
  out,
  Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]),
);
