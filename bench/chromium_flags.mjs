// Headless Chromium flags shared by the browser benchmarks: SwiftShader WebGL2 (no --disable-gpu, which breaks HTML
// over the map) and no background traffic on a closed network.
export const CHROMIUM_FLAGS = [
  "--no-sandbox", "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];
