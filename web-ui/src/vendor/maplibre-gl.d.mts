// Types of the map library as the station serves it ("/vendor/maplibre-gl.mjs", the npm package's ES-module build).
export * from "maplibre-gl";
