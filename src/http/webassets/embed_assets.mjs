#!/usr/bin/env node
// Build step: gathers the web assets, writes the page document and the bootstrap script for the freshly built UI
// module, and generates the sources that embed every asset into the executable:
//   OUT/embedded/...            the exact bytes served, one file per distinct asset
//   OUT/webassets_data.S        one .incbin per asset, in .rodata
//   OUT/webassets_table.cpp     the path → (content type, bytes) table, sorted by path
//
// Usage: node embed_assets.mjs --source-root DIR --ui-bundle FILE --maplibre-dir DIR --worker-wasm FILE
//                              --out-dir DIR
// The web build writes the map adapter and the worker's script glue beside the UI bundle.
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { parseArgs } from "node:util";

const { values: args } = parseArgs({
  options: {
    "source-root": { type: "string" },
    "ui-bundle": { type: "string" },
    "maplibre-dir": { type: "string" },
    "out-dir": { type: "string" },
    "worker-wasm": { type: "string" },
  },
});
for (const name of ["source-root", "ui-bundle", "maplibre-dir", "worker-wasm", "out-dir"]) {
  if (!args[name]) fail(`missing --${name}`);
}

function fail(message) {
  console.error(`embed_assets: ${message}`);
  process.exit(1);
}

const HTML = "text/html; charset=utf-8";
const CSS = "text/css; charset=utf-8";
const JS = "text/javascript; charset=utf-8";
const WASM = "application/wasm";
const PNG = "image/png";

const assetsDir = join(args["source-root"], "assets");
const maplibreDir = args["maplibre-dir"];
const builtDir = dirname(args["ui-bundle"]);

// Files served as they are.
const fileAssets = [
  { path: "/app.css", type: CSS, file: join(assetsDir, "app.css") },
  { path: "/realtime.css", type: CSS, file: join(assetsDir, "realtime.css") },
  { path: "/map-loader.js", type: JS, file: join(assetsDir, "map-loader.js") },
  { path: "/map-adapter.js", type: JS, file: join(builtDir, "map-adapter.js") },
  { path: "/workers/entry.js", type: JS, file: join(assetsDir, "workers", "entry.js") },
  { path: "/workers/vantor_web_worker.js", type: JS, file: join(builtDir, "workers", "vantor_web_worker.js") },
  { path: "/workers/vantor_web_worker_bg.wasm", type: WASM, file: args["worker-wasm"] },
  { path: "/vendor/maplibre-gl.mjs", type: JS, file: join(maplibreDir, "maplibre-gl.mjs") },
  { path: "/vendor/maplibre-gl-worker.mjs", type: JS, file: join(maplibreDir, "maplibre-gl-worker.mjs") },
  { path: "/vendor/maplibre-gl-shared.mjs", type: JS, file: join(maplibreDir, "maplibre-gl-shared.mjs") },
  { path: "/vendor/maplibre-gl.css", type: CSS, file: join(maplibreDir, "maplibre-gl.css") },
  { path: "/vantor-icon.png", type: PNG, file: join(assetsDir, "vantor-icon.png") },
];

const sha = (algorithm, bytes) => createHash(algorithm).update(bytes).digest();

function fillTemplate(name, values) {
  let text = readFileSync(join(assetsDir, name), "utf8");
  if (!text.includes("@UI_MODULE_PATH@")) fail(`${name} does not name the UI module`);
  for (const [key, value] of Object.entries(values)) text = text.replaceAll(key, value);
  const left = text.match(/@[A-Z_]+@/);
  if (left) fail(`${name}: unknown placeholder ${left[0]}`);
  return text;
}

// A stylesheet of assets/ takes shared rules through lines `@import "name.css";` naming another file of assets/:
// the line is replaced by that file's text, so the theme is written once while every served sheet stays the one
// file of the asset table (a real @import would request a path the table does not have).
function stylesheet(file) {
  const text = readFileSync(file, "utf8").replace(/^@import "([a-z0-9-]+\.css)";\r?\n/gm, (_, name) =>
    readFileSync(join(assetsDir, name), "utf8"),
  );
  if (/^\s*@import/m.test(text)) fail(`${file}: an @import other than a line @import "name.css"; of assets/`);
  return Buffer.from(text, "utf8");
}

// The UI module is named after its content: 16 hex digits of the SHA-256 of its bytes.
const uiBytes = readFileSync(args["ui-bundle"]);
const uiPath = `/vantor-web-ui-${sha("sha256", uiBytes).toString("hex").slice(0, 16)}.js`;
const uiIntegrity = `sha384-${sha("sha384", uiBytes).toString("base64")}`;
const placeholders = { "@UI_MODULE_PATH@": uiPath, "@UI_MODULE_INTEGRITY@": uiIntegrity };

// The page document: the template's lines without their indentation, joined with nothing, except for CR LF after
// the doctype. The template is written one element per line only for readability.
const templateLines = fillTemplate("index.html", placeholders)
  .split(/\r?\n/)
  .map((line) => line.trim())
  .filter((line) => line !== "");
const [doctype, ...documentLines] = templateLines;
if (doctype !== "<!doctype html>") fail("index.html must start with <!doctype html>");
const pageDocument = Buffer.from(`${doctype}\r\n${documentLines.join("")}`, "utf8");
if (!pageDocument.toString("utf8").startsWith('<!doctype html>\r\n<html lang="zh-CN">')) {
  fail('index.html: the document must open with <html lang="zh-CN">');
}

const assets = [
  { path: "/", type: HTML, bytes: pageDocument, name: "index.html" },
  { path: "/index.html", type: HTML, bytes: pageDocument, name: "index.html" },
  { path: "/realtime", type: HTML, bytes: pageDocument, name: "index.html" },
  { path: "/bootstrap-0.js", type: JS, bytes: Buffer.from(fillTemplate("bootstrap-0.js", placeholders), "utf8") },
  { path: uiPath, type: JS, bytes: uiBytes },
];
for (const entry of fileAssets) {
  if (!existsSync(entry.file)) fail(`missing ${entry.file}`);
  const ownStylesheet = entry.type === CSS && dirname(entry.file) === assetsDir;
  assets.push({ path: entry.path, type: entry.type, bytes: ownStylesheet ? stylesheet(entry.file) : readFileSync(entry.file) });
}
assets.sort((a, b) => Buffer.compare(Buffer.from(a.path), Buffer.from(b.path)));

// One embedded file per distinct content; the three page paths share the document.
const outDir = resolve(args["out-dir"]);
const embeddedDir = join(outDir, "embedded");
rmSync(embeddedDir, { recursive: true, force: true });
const blobs = new Map(); // sha256 hex → { symbol, file, size }
for (const asset of assets) {
  const key = sha("sha256", asset.bytes).toString("hex");
  let blob = blobs.get(key);
  if (!blob) {
    const relative = asset.name ?? asset.path.slice(1);
    const file = join(embeddedDir, relative);
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, asset.bytes);
    blob = { symbol: `vantor_webasset_${blobs.size}`, file, size: asset.bytes.length, sha256: key };
    blobs.set(key, blob);
  }
  asset.blob = blob;
}

const asmString = (text) => `"${text.replaceAll("\\", "\\\\").replaceAll('"', '\\"')}"`;
const cppString = (text) => {
  if (!/^[\x20-\x7e]*$/.test(text)) fail(`not printable ASCII: ${text}`);
  return `"${text.replaceAll("\\", "\\\\").replaceAll('"', '\\"')}"`;
};

// Each blob's SHA-256 is part of the assembler text, so changed asset bytes always reassemble the object.
const asm = ["// Generated by embed_assets.mjs. Do not edit.", '\t.section .rodata.vantor_webassets,"a",@progbits'];
for (const blob of blobs.values()) {
  asm.push(
    `// sha256 ${blob.sha256}`,
    "\t.balign 16",
    `\t.globl ${blob.symbol}`,
    `\t.hidden ${blob.symbol}`,
    `\t.type ${blob.symbol}, @object`,
    `${blob.symbol}:`,
    `\t.incbin ${asmString(blob.file)}`,
    `\t.size ${blob.symbol}, . - ${blob.symbol}`,
  );
}
asm.push('\t.section .note.GNU-stack,"",@progbits', "");

const cpp = [
  "// Generated by embed_assets.mjs. Do not edit.",
  '#include "webassets_table.h"',
  "",
  'extern "C" {',
  ...[...blobs.values()].map((blob) => `__attribute__((visibility("hidden"))) extern const char ${blob.symbol}[];`),
  "}",
  "",
  "namespace vantor::webassets::detail {",
  "",
  "// Sorted by path, byte order.",
  "constinit const AssetEntry kAssetTable[] = {",
  ...assets.map(
    (asset) =>
      `    {${cppString(asset.path)}, {${cppString(asset.type)}, {${asset.blob.symbol}, ${asset.bytes.length}}}},`,
  ),
  "};",
  "",
  "std::span<const AssetEntry> asset_table() { return kAssetTable; }",
  "",
  "}  // namespace vantor::webassets::detail",
  "",
];

mkdirSync(outDir, { recursive: true });
writeFileSync(join(outDir, "webassets_data.S"), asm.join("\n"));
writeFileSync(join(outDir, "webassets_table.cpp"), cpp.join("\n"));
