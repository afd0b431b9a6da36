import init, * as bindings from "@UI_MODULE_PATH@";

await init();
window.wasmBindings = bindings;
