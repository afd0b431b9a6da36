// The Remote-ID operator on the map: a small mark of its own at the operator's broadcast position, joined to the
// selected aircraft by a thin line. Used by the map adapter; the page hands it the operator position through
// `ridMap.operator`.
import type { GeoJSONSource, MapLibreMap } from "./vendor/maplibre-gl.mjs";

import { operatorLink } from "./rid_details";

const SOURCE_ID = "rid-operator";
let lastKey = "";

/** Adds the (empty) source and its two layers; call once per map, after the style has loaded. */
export function addOperatorLayers(map: MapLibreMap): void {
  lastKey = "";
  map.addSource(SOURCE_ID, { type: "geojson", data: { type: "FeatureCollection", features: [] } });
  map.addLayer({
    id: `${SOURCE_ID}-line`,
    type: "line",
    source: SOURCE_ID,
    filter: ["==", ["geometry-type"], "LineString"],
    paint: { "line-color": "#f5c542", "line-width": 1, "line-dasharray": [3, 2] },
  });
  map.addLayer({
    id: `${SOURCE_ID}-mark`,
    type: "circle",
    source: SOURCE_ID,
    filter: ["==", ["geometry-type"], "Point"],
    paint: { "circle-radius": 4, "circle-color": "#f5c542", "circle-stroke-color": "#1b2433", "circle-stroke-width": 1 },
  });
}

/**
 * Shows the operator at `operator` ([longitude, latitude]) joined to `aircraft` ([longitude, latitude, ...]); either
 * null/empty clears it. Cheap when nothing changed (called on every map update).
 */
export function setOperatorMark(map: MapLibreMap, operator: readonly number[] | null, aircraft: readonly number[]): void {
  const link = operatorLink(operator, aircraft);
  const key = link === null ? "" : link.line.flat().join(",");
  if (key === lastKey) return;
  const source = map.getSource<GeoJSONSource>(SOURCE_ID);
  if (!source) return;
  lastKey = key;
  source.setData({
    type: "FeatureCollection",
    features:
      link === null
        ? []
        : [
            { type: "Feature", properties: {}, geometry: { type: "LineString", coordinates: link.line } },
            { type: "Feature", properties: {}, geometry: { type: "Point", coordinates: link.operator } },
          ],
  });
}
