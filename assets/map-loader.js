// The map library is loaded on the realtime workspace only; the registry page never downloads it.
if (location.pathname === "/realtime") {
  import("./map-adapter.js");
}
