// The embedded assets as a browser receives them from the running station.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

import { afterAll, beforeAll, describe, expect, test } from "vitest";

import { ORIGIN, startStation, type Station } from "./support";

const DEFAULT_POLICY =
  "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self' 'wasm-unsafe-eval'; " +
  "worker-src 'self'; connect-src 'self'; base-uri 'none'; frame-ancestors 'none'";
const MAPLIBRE_DIST = fileURLToPath(new URL("../node_modules/maplibre-gl/dist/", import.meta.url));

let station: Station;
let pageDocument: Buffer;
let uiModulePath: string;

async function get(path: string, init: RequestInit = {}) {
  const response = await fetch(ORIGIN + path, init);
  return { response, body: Buffer.from(await response.arrayBuffer()) };
}

beforeAll(async () => {
  station = await startStation();
  pageDocument = (await get("/")).body;
  uiModulePath = /rel="modulepreload" href="([^"]+)"/.exec(pageDocument.toString("utf8"))?.[1] ?? "";
});

afterAll(async () => {
  await station?.stop();
});

describe("page document", () => {
  test("the three page paths serve byte-identical documents", async () => {
    expect(pageDocument.subarray(0, 17).toString("latin1")).toBe("<!doctype html>\r\n");
    for (const path of ["/index.html", "/realtime", "/index.html?from=qr"]) {
      const { response, body } = await get(path);
      expect(response.status, path).toBe(200);
      expect(response.headers.get("content-type"), path).toBe("text/html; charset=utf-8");
      expect(body.equals(pageDocument), path).toBe(true);
    }
  });

  test("integrity values match the bytes served under the named paths", async () => {
    const text = pageDocument.toString("utf8");
    const preloads = [...text.matchAll(/<link rel="modulepreload" href="([^"]+)" crossorigin="anonymous" integrity="([^"]+)">/g)];
    expect(preloads).toHaveLength(1);
    expect(uiModulePath).toMatch(/^\/vantor-web-ui-[0-9a-f]{16}\.js$/);
    for (const [, path, integrity] of preloads) {
      const { response, body } = await get(path!);
      expect(response.status).toBe(200);
      expect(integrity).toBe(`sha384-${createHash("sha384").update(body).digest("base64")}`);
    }
    const bootstrap = (await get("/bootstrap-0.js")).body.toString("utf8");
    expect(bootstrap).toContain(`from "${uiModulePath}"`);
  });
});

describe("lookup", () => {
  test.each(["/realtime/", "/APP.css", "/App.css", "/vendor/", "/index.htm", "/vantor-web-ui.js"])(
    "%s is not an asset: 404 页面不存在",
    async (path) => {
      const { response, body } = await get(path);
      expect(response.status).toBe(404);
      expect(response.headers.get("content-type")).toBe("application/json");
      expect(JSON.parse(body.toString("utf8"))).toEqual({ error: "页面不存在" });
    },
  );

  test("HEAD of an asset path is not an asset request", async () => {
    const { response } = await get("/app.css", { method: "HEAD" });
    expect(response.status).toBe(404);
  });

  test("the shared MapLibre module is empty; the other MapLibre files are the package's bytes", async () => {
    const shared = await get("/vendor/maplibre-gl-shared.mjs");
    expect(shared.response.status).toBe(200);
    expect(shared.response.headers.get("content-type")).toBe("text/javascript; charset=utf-8");
    expect(shared.body.length).toBe(0);
    for (const name of ["maplibre-gl.mjs", "maplibre-gl-worker.mjs", "maplibre-gl.css"]) {
      const { body } = await get(`/vendor/${name}`);
      expect(body.equals(readFileSync(MAPLIBRE_DIST + name)), name).toBe(true);
    }
  });

  test("a module load from the station's own origin is served; another origin is refused", async () => {
    const local = await get("/bootstrap-0.js", { headers: { origin: "http://localhost:8787" } });
    expect(local.response.status).toBe(200);
    const foreign = await get("/bootstrap-0.js", { headers: { origin: "http://evil.example" } });
    expect(foreign.response.status).toBe(403);
    expect(JSON.parse(foreign.body.toString("utf8"))).toEqual({ error: "只允许从本地登记站访问" });
  });
});

describe("theme", () => {
  // The variables every stylesheet shares, with the registry sheet's values.
  const THEME: Record<string, string> = {
    "--mc-bg": "#060b14",
    "--mc-shell-bg": "rgba(8, 15, 28, 0.82)",
    "--mc-panel-bg": "rgba(9, 18, 36, 0.82)",
    "--mc-panel-raised": "rgba(14, 26, 48, 0.88)",
    "--mc-panel-dense": "rgba(7, 13, 24, 0.94)",
    "--mc-panel-blur": "blur(28px) saturate(190%)",
    "--mc-border": "rgba(48, 85, 140, 0.38)",
    "--mc-border-light": "rgba(255, 255, 255, 0.1)",
    "--mc-border-glow": "rgba(26, 114, 255, 0.45)",
    "--mc-accent": "#38bdf8",
    "--mc-accent-dark": "#1557b0",
    "--mc-success": "#30d158",
    "--mc-warning": "#ff9f0a",
    "--mc-danger": "#ff453a",
    "--mc-text": "#f8fafc",
    "--mc-text-muted": "#94a3b8",
    "--mc-text-dim": "#64748b",
    "--mc-radius-lg": "14px",
    "--mc-radius-md": "10px",
    "--mc-radius-sm": "8px",
    "--mc-radius-pill": "9999px",
  };

  test("the registry sheet is served as one file that defines the whole theme", async () => {
    const css = (await get("/app.css")).body.toString("utf8");
    expect(css).not.toMatch(/^\s*@import/m);
    const declared = new Map([...css.matchAll(/(--mc-[a-z-]+):\s*([^;]+);/g)].map(([, name, value]) => [name, value]));
    for (const [name, value] of Object.entries(THEME)) expect(declared.get(name), name).toBe(value);
  });
});

describe("headers", () => {
  test("every asset reply carries no-store, nosniff, CORS and the default policy, and no attachment", async () => {
    const paths = [
      "/", "/index.html", "/realtime", "/app.css", "/realtime.css", "/bootstrap-0.js", "/map-loader.js",
      "/map-adapter.js", uiModulePath, "/vendor/maplibre-gl.mjs", "/vendor/maplibre-gl-worker.mjs",
      "/vendor/maplibre-gl-shared.mjs", "/vendor/maplibre-gl.css", "/vantor-icon.png",
      "/workers/entry.js", "/workers/vantor_web_worker.js", "/workers/vantor_web_worker_bg.wasm",
    ];
    const types: Record<string, string> = {
      css: "text/css; charset=utf-8",
      js: "text/javascript; charset=utf-8",
      mjs: "text/javascript; charset=utf-8",
      png: "image/png",
      wasm: "application/wasm",
    };
    for (const path of paths) {
      const { response } = await get(path);
      const headers = response.headers;
      expect(response.status, path).toBe(200);
      const extension = path.split(".").at(-1) ?? "";
      expect(headers.get("content-type"), path).toBe(types[extension] ?? "text/html; charset=utf-8");
      expect(headers.get("cache-control"), path).toBe("no-store");
      expect(headers.get("x-content-type-options"), path).toBe("nosniff");
      expect(headers.get("access-control-allow-origin"), path).toBe("*");
      expect(headers.get("content-security-policy"), path).toBe(DEFAULT_POLICY);
      expect(headers.get("content-disposition"), path).toBeNull();
      expect(headers.get("etag"), path).toBeNull();
      expect(headers.get("last-modified"), path).toBeNull();
    }
  });
});
