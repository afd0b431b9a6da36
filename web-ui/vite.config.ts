import { defineConfig } from "vitest/config";

// Each build writes self-contained ES modules with fixed names; CMake passes --outDir and runs one build per mode.
// The default mode builds the UI module, which the embedding step names after its content hash and writes into the
// page document and the bootstrap script. The other modes build the map adapter and the telemetry worker's script
// glue: separate builds, so that no code is split into a chunk shared between them.
const entriesByMode: Record<string, Record<string, string>> = {
  "map-adapter": { "map-adapter": "src/map_adapter.ts" },
  worker: { "workers/vantor_web_worker": "src/worker/vantor_web_worker.ts" },
};

export default defineConfig(({ mode }) => {
  const entries = entriesByMode[mode];
  return {
    build: {
      lib: {
        entry: entries ?? "src/main.ts",
        formats: ["es"],
        fileName: (_format: string, name: string) => (entries ? `${name}.js` : "vantor-web-ui.js"),
      },
      rollupOptions: {
        // The station serves MapLibre itself; the map adapter imports it by its served path.
        external: ["./vendor/maplibre-gl.mjs"],
        plugins: [
          {
            name: "entries-only",
            generateBundle(_options, bundle) {
              for (const chunk of Object.values(bundle)) {
                if (chunk.type === "chunk" && !chunk.isEntry) this.error(`shared chunk ${chunk.fileName}`);
              }
            },
          },
        ],
      },
      target: "es2022",
      minify: true,
      sourcemap: false,
      emptyOutDir: !entries,
      copyPublicDir: false,
      reportCompressedSize: false,
    },
    test: {
      environment: "happy-dom",
      include: ["src/**/*.test.ts"],
      // The QR library ships ES module syntax without declaring its package as a module.
      server: { deps: { inline: ["nayuki-qr-code-generator"] } },
    },
  };
});
