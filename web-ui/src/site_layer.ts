// The station's site on the map: range rings (1, 2, 5, 10 km) with distance labels and a mark at the site. Drawn
// only while the site is set. Used by the map adapter; the page hands it the site through `ridMap.site`.
import * as maplibregl from "./vendor/maplibre-gl.mjs";
import type { GeoJSONSource, MapLibreMap, Marker } from "./vendor/maplibre-gl.mjs";

import { declutter, rangeRings, type LabelBox } from "./map_geometry";

const SOURCE_ID = "station-site";
/** The ring labels (1, 2, 5, 10 km) then the site mark, while a site is drawn. */
let markers: Marker[] = [];
/** Each marker's element size in px [width, height], measured once it is laid out. */
let sizes: ([number, number] | null)[] = [];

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
  sizes = [];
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
  sizes = markers.map(() => null);
}

/**
 * The screen boxes of the site mark and the ring labels shown, for the target labels to keep clear of. A ring label
 * that would cover the mark or a smaller ring's label (rings close together when zoomed out) is hidden. Call after
 * every move of the map.
 */
export function siteMarkBoxes(map: MapLibreMap): LabelBox[] {
  if (markers.length === 0) return [];
  const boxes = markers.map((marker, i) => {
    const element = marker.getElement();
    let size = sizes[i];
    if (size === null || size === undefined) {
      size = [element.offsetWidth, element.offsetHeight];
      if (size[0] > 0) sizes[i] = size;
    }
    const point = map.project(marker.getLngLat());
    // Ring labels sit on their point (anchor bottom), the mark is centred on the site.
    const centred = i === markers.length - 1;
    return { index: i, x: point.x, y: centred ? point.y + size[1] / 2 : point.y, width: size[0], height: size[1] };
  });
  const mark = boxes.pop()!;
  const canvas = map.getCanvas();
  const shown = new Set(declutter(boxes, canvas.clientWidth, canvas.clientHeight, boxes.length, [mark]).map((b) => b.index));
  boxes.forEach((box, i) => {
    const element = markers[i]!.getElement();
    if (element.hidden !== !shown.has(i)) element.hidden = !shown.has(i);
  });
  return [mark, ...boxes.filter((box) => shown.has(box.index))];
}
