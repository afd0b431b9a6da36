// The station's site on the map: range rings (1, 2, 5, 10 km) with distance labels and a mark at the site. Drawn
// only while the site is set. Used by the map adapter; the page hands it the site through `ridMap.site`.
import * as maplibregl from "./vendor/maplibre-gl.mjs";
import type { GeoJSONSource, MapLibreMap, Marker } from "./vendor/maplibre-gl.mjs";

import { rangeRings } from "./map_geometry";

const SOURCE_ID = "station-site";
let markers: Marker[] = [];

/** Adds the (empty) ring source and layer; call once per map, after the style has loaded. */
export function addSiteLayers(map: MapLibreMap): void {
  map.addSource(SOURCE_ID, { type: "geojson", data: { type: "FeatureCollection", features: [] } });
  map.addLayer({
    id: `${SOURCE_ID}-rings`,
    type: "line",
    source: SOURCE_ID,
    paint: { "line-color": "rgba(125, 211, 252, 0.75)", "line-width": 1.2, "line-dasharray": [4, 3] },
  });
}

function label(className: string, text: string): HTMLElement {
  const element = document.createElement("div");
  element.className = className;
  element.textContent = text;
  return element;
}

/** Draws the rings around `site` ([longitude, latitude]) with their labels; null removes them. */
export function setSite(map: MapLibreMap, site: readonly [number, number] | null): void {
  for (const marker of markers) marker.remove();
  markers = [];
  const source = map.getSource<GeoJSONSource>(SOURCE_ID);
  if (site === null) {
    source?.setData({ type: "FeatureCollection", features: [] });
    return;
  }
  const { rings, labels } = rangeRings(site);
  source?.setData({
    type: "FeatureCollection",
    features: rings.map((coordinates) => ({ type: "Feature", properties: {}, geometry: { type: "LineString", coordinates } })),
  });
  for (const { km, at } of labels) {
    markers.push(new maplibregl.Marker({ element: label("rt-ring-label", `${km} km`), anchor: "bottom" }).setLngLat(at).addTo(map));
  }
  markers.push(new maplibregl.Marker({ element: label("rt-site-mark", "站"), anchor: "center" }).setLngLat([site[0], site[1]]).addTo(map));
}
