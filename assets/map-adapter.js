// Map adapter of the realtime workspace: loads MapLibre GL JS from the station and points its workers at the
// station's own worker module (worker-src 'self' forbids the library's blob workers).
import * as maplibregl from "./vendor/maplibre-gl.mjs";

maplibregl.setWorkerUrl("/vendor/maplibre-gl-worker.mjs");
