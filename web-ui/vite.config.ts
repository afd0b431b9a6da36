import { defineConfig } from "vitest/config";

// The UI module is built as one ES module with a fixed name; the embedding step names it after its content hash
// and writes that name into the page document and the bootstrap script. CMake passes --outDir.
export default defineConfig({
  build: {
    lib: {
      entry: "src/main.ts",
      formats: ["es"],
      fileName: () => "vantor-web-ui.js",
    },
    target: "es2022",
    minify: true,
    sourcemap: false,
    emptyOutDir: true,
    copyPublicDir: false,
    reportCompressedSize: false,
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts"],
    // The QR library ships ES module syntax without declaring its package as a module.
    server: { deps: { inline: ["nayuki-qr-code-generator"] } },
  },
});
