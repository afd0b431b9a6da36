// The map target layer "/map-adapter.js": owns the realtime workspace's MapLibre map (station tiles, grid and range
// rings) and draws every target as an arrow with one instanced WebGL2 draw call. Exposes `window.ridMap`.
// Main thread only. Positions come from the telemetry worker's blocks (4 values per target).

import * as maplibregl from "./vendor/maplibre-gl.mjs";
import type {
  CustomLayerInterface,
  CustomRenderMethodInput,
  GeoJSONSource,
  MapLibreMap,
  Marker,
  RasterTileSource,
  StyleSpecification,
} from "./vendor/maplibre-gl.mjs";

import {
  ARROW_SHAPE,
  clearSide,
  declutter,
  drawnCount,
  FRAME_SAMPLES,
  foldOrigin,
  gridLines,
  INSTANCE_BYTES,
  INSTANCE_CAPACITY,
  labelBox,
  type LabelBox,
  type LabelSide,
  ORIGIN_LNG_LAT,
  p95,
  pick,
  writeInstances,
} from "./map_geometry";
import { RID_FOLLOW_EVENT, RID_MAP_READY_EVENT, RID_SELECT_EVENT, SILENT_AFTER_MS, type RidMap, type RidMapMetrics } from "./rid_map";
import { addOperatorLayers, setOperatorMark } from "./rid_operator_layer";
import { addSiteLayers, setSite, siteMarkBoxes } from "./site_layer";
import { TrailStore } from "./trail_store";

// worker-src 'self' forbids the library's blob workers: it loads its worker module from the station.
maplibregl.setWorkerUrl("/vendor/maplibre-gl-worker.mjs");

const BASE_TILES = "/api/maps/tile/img_w/{z}/{x}/{y}";
const LABEL_TILES = "/api/maps/tile/cia_w/{z}/{x}/{y}";
const TARGET_LAYER_ID = "rid-targets";
const TRAIL_SOURCE_ID = "selected-trail";
/** Every other target's trail (while the trails switch is on), under the selected one's. */
const ALL_TRAILS_SOURCE_ID = "target-trails";
/** The label's edge sits this far from the target point, clear of the arrow's tip (10 px). */
const LABEL_GAP_PX = 12;
/**
 * All trails are handed to the map at most this often (ms), as often as they take a point: rebuilding hundreds of
 * lines on every update would cost more than the arrows; the selected target's own trail follows every sample.
 */
const ALL_TRAILS_REDRAW_MS = 1_000;
/** Trails lose their old points this often (ms), also while no report arrives. */
const TRAIL_TRIM_MS = 1_000;

const VERTEX_SHADER = `#version 300 es
in vec2 shape;
in vec4 target;
uniform mat4 matrix;
uniform vec2 pixel;
uniform float bearing;
uniform float outline;
flat out float flags;
void main() {
  vec4 p = matrix * vec4(target.xy, 0.0, 1.0);
  float a = target.z + bearing;
  float c = cos(a);
  float s = sin(a);
  // The outline pass draws the arrow larger, behind the coloured one: a dark rim over bright imagery.
  vec2 shaped = shape * (1.0 + 0.5 * outline) + vec2(0.0, -1.0) * outline;
  p.xy += vec2(shaped.x * c - shaped.y * s, shaped.x * s + shaped.y * c) * pixel * p.w;
  gl_Position = p;
  flags = target.w;
}`;

const FRAGMENT_SHADER = `#version 300 es
precision mediump float;
// flags: 1 selected (magenta, whatever else holds: clearly apart from the warning orange), 2 unregistered (the
// warning colour), else light blue; 4 silent greys whichever colour it has. The outline pass is dark.
flat in float flags;
// Shared with the vertex stage, so it has the same (high) precision there and here.
uniform highp float outline;
out vec4 colour;
void main() {
  if (outline > 0.5) {
    colour = vec4(0.02, 0.04, 0.08, 0.9);
    return;
  }
  float selected = mod(flags, 2.0);
  float unregistered = mod(floor(flags / 2.0), 2.0);
  float silent = step(3.5, flags);
  vec4 base = mix(vec4(0.22, 0.74, 0.97, 1.0), vec4(1.0, 0.624, 0.039, 1.0), unregistered);
  vec4 shown = mix(base, vec4(0.96, 0.3, 0.96, 1.0), selected);
  colour = mix(shown, vec4(0.5, 0.53, 0.57, 1.0), 0.8 * silent);
}`;

function style(): StyleSpecification {
  return {
    version: 8,
    sources: {
      "tdt-base": {
        type: "raster",
        tiles: [BASE_TILES],
        tileSize: 256,
        maxzoom: 18,
        attribution: "天地图卫星 / 本地离线资源",
      },
      "tdt-labels": { type: "raster", tiles: [LABEL_TILES], tileSize: 256, maxzoom: 18 },
    },
    layers: [
      { id: "background", type: "background", paint: { "background-color": "#060c18" } },
      { id: "tdt-base", type: "raster", source: "tdt-base" },
      { id: "tdt-labels", type: "raster", source: "tdt-labels" },
    ],
  };
}

/** The instanced arrow layer: GL objects are made in onAdd, the instance buffer once at full capacity. */
class TargetLayer implements CustomLayerInterface {
  readonly id = TARGET_LAYER_ID;
  readonly type = "custom" as const;
  readonly renderingMode = "2d" as const;
  gl: WebGL2RenderingContext | null = null;
  count = 0;
  private program: WebGLProgram | null = null;
  private vao: WebGLVertexArrayObject | null = null;
  private shapeBuffer: WebGLBuffer | null = null;
  private instanceBuffer: WebGLBuffer | null = null;
  private matrixAt: WebGLUniformLocation | null = null;
  private pixelAt: WebGLUniformLocation | null = null;
  private bearingAt: WebGLUniformLocation | null = null;
  private outlineAt: WebGLUniformLocation | null = null;
  private readonly matrix = new Float32Array(16);

  constructor(private readonly onDraw: () => void) {}

  onAdd(_map: MapLibreMap, gl: WebGLRenderingContext | WebGL2RenderingContext): void {
    if (typeof WebGL2RenderingContext === "undefined" || !(gl instanceof WebGL2RenderingContext)) {
      throw new Error("WebGL2 required");
    }
    const program = gl.createProgram();
    for (const [kind, source] of [
      [gl.VERTEX_SHADER, VERTEX_SHADER],
      [gl.FRAGMENT_SHADER, FRAGMENT_SHADER],
    ] as const) {
      const shader = gl.createShader(kind)!;
      gl.shaderSource(shader, source);
      gl.compileShader(shader);
      if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(shader) ?? "");
      gl.attachShader(program, shader);
      gl.deleteShader(shader);
    }
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(program) ?? "");

    const vao = gl.createVertexArray();
    gl.bindVertexArray(vao);
    const shapeBuffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, shapeBuffer);
    gl.bufferData(gl.ARRAY_BUFFER, ARROW_SHAPE, gl.STATIC_DRAW);
    const shapeAt = gl.getAttribLocation(program, "shape");
    gl.enableVertexAttribArray(shapeAt);
    gl.vertexAttribPointer(shapeAt, 2, gl.FLOAT, false, 0, 0);
    const instanceBuffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, instanceBuffer);
    gl.bufferData(gl.ARRAY_BUFFER, INSTANCE_CAPACITY * INSTANCE_BYTES, gl.DYNAMIC_DRAW);
    const targetAt = gl.getAttribLocation(program, "target");
    gl.enableVertexAttribArray(targetAt);
    gl.vertexAttribPointer(targetAt, 4, gl.FLOAT, false, INSTANCE_BYTES, 0);
    gl.vertexAttribDivisor(targetAt, 1);
    gl.bindVertexArray(null);
    gl.bindBuffer(gl.ARRAY_BUFFER, null);

    this.gl = gl;
    this.program = program;
    this.vao = vao;
    this.shapeBuffer = shapeBuffer;
    this.instanceBuffer = instanceBuffer;
    this.matrixAt = gl.getUniformLocation(program, "matrix");
    this.pixelAt = gl.getUniformLocation(program, "pixel");
    this.bearingAt = gl.getUniformLocation(program, "bearing");
    this.outlineAt = gl.getUniformLocation(program, "outline");
  }

  /** One sub-upload of the first `count` records from offset 0. */
  upload(records: Float32Array, count: number): void {
    const gl = this.gl;
    if (gl === null) return;
    if (count > 0) {
      gl.bindBuffer(gl.ARRAY_BUFFER, this.instanceBuffer);
      gl.bufferSubData(gl.ARRAY_BUFFER, 0, records, 0, count * 4);
      gl.bindBuffer(gl.ARRAY_BUFFER, null);
    }
    this.count = count;
  }

  render(gl: WebGLRenderingContext | WebGL2RenderingContext, options: CustomRenderMethodInput): void {
    const gl2 = gl as WebGL2RenderingContext;
    const matrix = options.defaultProjectionData?.mainMatrix ?? options.modelViewProjectionMatrix;
    if (this.count === 0 || !matrix || state.map === null) return;
    const canvas = gl2.canvas as HTMLCanvasElement;
    gl2.useProgram(this.program);
    gl2.uniformMatrix4fv(this.matrixAt, false, foldOrigin(matrix, this.matrix));
    gl2.uniform2f(this.pixelAt, 2 / canvas.clientWidth, 2 / canvas.clientHeight);
    gl2.uniform1f(this.bearingAt, (state.map.getBearing() * Math.PI) / 180);
    gl2.disable(gl2.DEPTH_TEST);
    gl2.bindVertexArray(this.vao);
    gl2.uniform1f(this.outlineAt, 1);
    gl2.drawArraysInstanced(gl2.TRIANGLES, 0, 6, this.count);
    gl2.uniform1f(this.outlineAt, 0);
    gl2.drawArraysInstanced(gl2.TRIANGLES, 0, 6, this.count);
    gl2.bindVertexArray(null);
    this.onDraw();
  }

  onRemove(): void {
    const gl = this.gl;
    if (gl === null) return;
    gl.deleteBuffer(this.shapeBuffer);
    gl.deleteBuffer(this.instanceBuffer);
    gl.deleteVertexArray(this.vao);
    gl.deleteProgram(this.program);
    this.gl = null;
    this.count = 0;
  }
}

interface State {
  map: MapLibreMap | null;
  layer: TargetLayer | null;
  latest: Float64Array;
  /** Each target's age in ms, in the order of `latest`; empty when the last block came without. */
  ages: Float64Array;
  ids: readonly string[];
  /** Index of each id in `ids`, built when first needed after `ids` changed. */
  index: Map<string, number> | null;
  /** Ids drawn in the warning colour. */
  unregistered: ReadonlySet<string>;
  /** unregistered.has(ids[i]) per index, built when first needed after `ids` or `unregistered` changed. */
  unregisteredFlags: Uint8Array | null;
  selected: string;
  pending: boolean;
  frameTimes: number[];
  lastFrame: number;
  marker: Marker | null;
  /** Where the selected target's label sits, kept clear of the station's marks. */
  markerSide: LabelSide;
  trails: TrailStore;
  /** Every target's trail shown (on) or only the selected one's; kept across `create`. */
  allTrails: boolean;
  /** performance.now() of the last hand-over of all trails to the map. */
  trailsDrawnAt: number;
  /** A change of the trails waits for its hand-over. */
  trailsDirty: boolean;
  /** What the selected trail drawn was made of (id, points, newest point's time): it is set again only on a change. */
  selectedTrailKey: string;
  trimTimer: number | null;
  centered: boolean;
  workerWasmBytes: number;
  operator: readonly number[] | null;
  /** The station's site [longitude, latitude]; null while unset. Kept across `create`. */
  site: readonly [number, number] | null;
  /** Every target's id shown (decluttered); kept across `create`. */
  labels: boolean;
  /** Keep the selected target centred until the operator moves the map; kept across `create`. */
  follow: boolean;
  labelLayer: HTMLElement | null;
}

/** At most this many labels are shown at once; the rest would not fit on any screen without overlap anyway. */
const MAX_LABELS = 300;
const LABEL_HEIGHT_PX = 18;


function initialState(): State {
  return {
    map: null,
    layer: null,
    latest: new Float64Array(0),
    ages: new Float64Array(0),
    ids: [],
    index: null,
    unregistered: new Set(),
    unregisteredFlags: null,
    selected: "",
    pending: false,
    frameTimes: [],
    lastFrame: 0,
    marker: null,
    markerSide: "above",
    trails: new TrailStore(),
    allTrails: false,
    trailsDrawnAt: 0,
    trailsDirty: false,
    selectedTrailKey: "",
    trimTimer: null,
    centered: false,
    workerWasmBytes: 0,
    operator: null,
    site: null,
    labels: false,
    follow: false,
    labelLayer: null,
  };
}

let state = initialState();

function unregisteredFlags(): Uint8Array | undefined {
  if (state.unregistered.size === 0) return undefined;
  if (state.unregisteredFlags === null) {
    const flags = new Uint8Array(state.ids.length);
    state.ids.forEach((id, i) => {
      if (state.unregistered.has(id)) flags[i] = 1;
    });
    state.unregisteredFlags = flags;
  }
  return state.unregisteredFlags;
}
const records = new Float32Array(INSTANCE_CAPACITY * 4);

function recordDraw(): void {
  const now = performance.now();
  if (state.lastFrame !== 0) {
    state.frameTimes.push(now - state.lastFrame);
    if (state.frameTimes.length > FRAME_SAMPLES) state.frameTimes.shift();
  }
  state.lastFrame = now;
}

/** Index of a drawn target, or -1. */
function indexOf(id: string): number {
  if (id === "") return -1;
  if (state.index === null) state.index = new Map(state.ids.map((each, i) => [each, i]));
  const i = state.index.get(id) ?? -1;
  return i < drawnCount(state.latest, state.ids.length) ? i : -1;
}

function targetValues(i: number): number[] {
  return Array.from(state.latest.subarray(i * 4, i * 4 + 4));
}

function lineFeatures(lines: readonly { id: string; coordinates: [number, number][] }[]) {
  const unregistered = state.unregistered;
  return {
    type: "FeatureCollection" as const,
    features: lines.map(({ id, coordinates }) => ({
      type: "Feature" as const,
      properties: { id, unregistered: unregistered.has(id) },
      geometry: { type: "LineString" as const, coordinates },
    })),
  };
}

/**
 * Hands the trails to the map: the selected target's at once, all others when `force` or ALL_TRAILS_REDRAW_MS have
 * passed since they were last handed over (a change meanwhile waits for the next flush or trim).
 */
function drawTrails(force: boolean): void {
  const map = state.map;
  if (map === null) return;
  const trails = state.trails;
  const key = `${state.selected}\u0000${trails.points(state.selected)}\u0000${trails.newest(state.selected)}`;
  const source = map.getSource<GeoJSONSource>(TRAIL_SOURCE_ID);
  if (source && key !== state.selectedTrailKey) {
    const line = trails.line(state.selected);
    source.setData(lineFeatures(line.length >= 2 ? [{ id: state.selected, coordinates: line }] : []));
    state.selectedTrailKey = key;
  }
  state.trailsDirty = true;
  const now = performance.now();
  if (!force && now - state.trailsDrawnAt < ALL_TRAILS_REDRAW_MS) return;
  const all = map.getSource<GeoJSONSource>(ALL_TRAILS_SOURCE_ID);
  if (!all) return;
  all.setData(lineFeatures(state.allTrails ? trails.lines(state.selected) : []));
  state.trailsDrawnAt = now;
  state.trailsDirty = false;
}

function trimTrails(): void {
  if (state.trails.trim(performance.now()) || state.trailsDirty) drawTrails(false);
}

function clearSelectionMarks(): void {
  state.marker?.remove();
  state.marker = null;
}

function requestFlush(): void {
  if (state.pending) return;
  state.pending = true;
  requestAnimationFrame(flush);
}

function flush(): void {
  state.pending = false;
  const { map, layer } = state;
  const count = drawnCount(state.latest, state.ids.length);
  const selectedIndex = indexOf(state.selected);
  if (map !== null && layer?.gl) {
    writeInstances(records, state.latest, count, selectedIndex, unregisteredFlags(), state.ages, SILENT_AFTER_MS);
    layer.upload(records, count);
    map.triggerRepaint();
  }
  if (map === null) return;
  if (state.trails.record(state.ids, state.latest, count, state.ages, performance.now(), selectedIndex)) drawTrails(false);
  setOperatorMark(map, state.operator, selectedIndex < 0 ? [] : targetValues(selectedIndex));
  if (selectedIndex < 0) {
    clearSelectionMarks();
    drawLabels();
    return;
  }
  const [lng, lat] = targetValues(selectedIndex) as [number, number];
  if (state.marker === null) {
    const label = document.createElement("div");
    label.className = "rt-target-label";
    state.markerSide = "above";
    state.marker = new maplibregl.Marker({ element: label, anchor: "bottom", offset: [0, -LABEL_GAP_PX] })
      .setLngLat([lng, lat])
      .addTo(map);
  }
  const element = state.marker.getElement();
  if (element.textContent !== state.selected) element.textContent = state.selected;
  state.marker.setLngLat([lng, lat]);
  if (state.follow) map.jumpTo({ center: [lng, lat] });
  drawLabels();
}

/**
 * Places the selected target's label on the first side (above, below, right, left) where it covers none of `marks`;
 * returns its box, or null without a label.
 */
function placeSelectedLabel(map: MapLibreMap, marks: readonly LabelBox[]): LabelBox | null {
  const marker = state.marker;
  if (marker === null) return null;
  const element = marker.getElement();
  const point = map.project(marker.getLngLat());
  const [width, height] = [element.offsetWidth, element.offsetHeight];
  const side = marks.length === 0 ? "above" : clearSide(point.x, point.y, width, height, LABEL_GAP_PX, marks);
  const box = labelBox(point.x, point.y, width, height, LABEL_GAP_PX, side);
  if (side !== state.markerSide) {
    state.markerSide = side;
    // The marker is anchored at its bottom centre: the offset moves that point from the target to the box's.
    marker.setOffset([box.x - point.x, box.y - point.y]);
  }
  return box;
}

/**
 * The labels over the map, after every move and update: the station's marks first, then the selected target's label
 * clear of them, then (with the labels switch) every other drawn target's id where it covers none of these or of
 * each other.
 */
function drawLabels(): void {
  const map = state.map;
  const layer = state.labelLayer;
  if (map === null || layer === null) return;
  const marks = siteMarkBoxes(map);
  const selectedBox = placeSelectedLabel(map, marks);
  if (!state.labels) {
    if (layer.childElementCount > 0) layer.replaceChildren();
    return;
  }
  const canvas = map.getCanvas();
  const count = drawnCount(state.latest, state.ids.length);
  const selected = indexOf(state.selected);
  function* boxes() {
    for (let i = 0; i < count; i++) {
      if (i === selected) continue;
      const point = map!.project([state.latest[i * 4]!, state.latest[i * 4 + 1]!]);
      const id = state.ids[i]!;
      yield { ...labelBox(point.x, point.y, id.length * 7 + 10, LABEL_HEIGHT_PX, LABEL_GAP_PX, "above"), index: i };
    }
  }
  const fixed = selectedBox === null ? marks : [...marks, selectedBox];
  const kept = declutter(boxes(), canvas.clientWidth, canvas.clientHeight, MAX_LABELS, fixed);
  while (layer.childElementCount > kept.length) layer.lastElementChild!.remove();
  kept.forEach((box, k) => {
    let label = layer.children[k] as HTMLElement | undefined;
    if (label === undefined) {
      label = document.createElement("div");
      label.className = "rt-id-label";
      layer.append(label);
    }
    const id = state.ids[box.index]!;
    if (label.textContent !== id) label.textContent = id;
    label.style.transform = `translate(${Math.round(box.x - box.width / 2)}px, ${Math.round(box.y - box.height)}px)`;
  });
}

function onLoad(map: MapLibreMap): void {
  if (state.map !== map || state.layer !== null) return;
  map.addSource("grid", {
    type: "geojson",
    data: {
      type: "FeatureCollection",
      features: gridLines().map((coordinates) => ({
        type: "Feature",
        properties: {},
        geometry: { type: "LineString", coordinates },
      })),
    },
  });
  map.addLayer({
    id: "grid",
    type: "line",
    source: "grid",
    paint: { "line-color": "rgba(48,100,180,0.3)", "line-width": 1, "line-dasharray": [2, 2] },
  });
  map.addSource(ALL_TRAILS_SOURCE_ID, { type: "geojson", data: { type: "FeatureCollection", features: [] } });
  map.addLayer({
    id: ALL_TRAILS_SOURCE_ID,
    type: "line",
    source: ALL_TRAILS_SOURCE_ID,
    layout: { "line-join": "round", "line-cap": "round" },
    paint: {
      // The arrow's colour, fainter: light blue, the warning orange for an unregistered target.
      "line-color": ["case", ["get", "unregistered"], "rgba(255, 159, 10, 0.7)", "rgba(56, 189, 248, 0.6)"],
      "line-width": 1.5,
    },
  });
  map.addSource(TRAIL_SOURCE_ID, { type: "geojson", data: { type: "FeatureCollection", features: [] } });
  map.addLayer({
    id: TRAIL_SOURCE_ID,
    type: "line",
    source: TRAIL_SOURCE_ID,
    // The selection's colour, so it never reads as a registered target's (light blue) trail.
    paint: { "line-color": "#f54df5", "line-width": 3, "line-blur": 1 },
  });
  addSiteLayers(map);
  setSite(map, state.site);
  addOperatorLayers(map);
  const layer = new TargetLayer(recordDraw);
  state.layer = layer;
  map.addLayer(layer);
  // The trails recorded under a previous map (another layout) are shown on this one at once.
  state.selectedTrailKey = "";
  drawTrails(true);
  flush();
}

function onClick(event: { point: { x: number; y: number } }): void {
  const map = state.map;
  if (map === null) return;
  const positions = state.latest;
  const hit = pick(
    drawnCount(positions, state.ids.length),
    (i) => map.project([positions[i * 4]!, positions[i * 4 + 1]!]),
    event.point.x,
    event.point.y,
  );
  const id = state.ids[hit];
  if (id !== undefined) window.dispatchEvent(new CustomEvent(RID_SELECT_EVENT, { detail: id }));
}

function removeMap(): void {
  if (state.trimTimer !== null) window.clearInterval(state.trimTimer);
  state.trimTimer = null;
  state.labelLayer = null;
  state.marker?.remove();
  state.marker = null;
  state.map?.remove();
  state.map = null;
  state.layer = null;
}

/** How many targets' trails the map has drawn in the current view (the selected one's included). */
function drawnTrails(): number {
  const map = state.map;
  if (map === null || !map.getLayer(TRAIL_SOURCE_ID)) return 0;
  const features = map.queryRenderedFeatures({ layers: [ALL_TRAILS_SOURCE_ID, TRAIL_SOURCE_ID] });
  return new Set(features.map((feature) => feature.properties["id"] as unknown)).size;
}

function rendererName(): string {
  const gl = state.layer?.gl;
  if (!gl) return "unavailable";
  const info = gl.getExtension("WEBGL_debug_renderer_info");
  if (info === null) return "unavailable";
  const name: unknown = gl.getParameter(info.UNMASKED_RENDERER_WEBGL);
  return typeof name === "string" && name !== "" ? name : "unavailable";
}

const ridMap: RidMap = {
  create(container) {
    removeMap();
    const map = new maplibregl.Map({
      container,
      style: style(),
      center: state.site === null ? [...ORIGIN_LNG_LAT] : [state.site[0], state.site[1]],
      zoom: 11,
      pitch: 35,
      bearing: 0,
      attributionControl: false,
    });
    map.addControl(new maplibregl.AttributionControl({ compact: true }), "bottom-right");
    // The grid, trail and target layer go in as soon as the style is ready. MapLibre's "load" waits for a render
    // after every first tile has settled, and a tile the station answers with 404 triggers no render: with missing
    // imagery "load" would not come until the operator moves the map, and no target would be drawn until then.
    map.once("style.load", () => onLoad(map));
    map.on("click", onClick);
    map.on("move", drawLabels);
    // A move of the operator's own (drag, wheel, keys) ends following; the map's own jumps carry no original event.
    map.on("movestart", (event) => {
      if (state.follow && (event as { originalEvent?: unknown }).originalEvent !== undefined) {
        state.follow = false;
        window.dispatchEvent(new CustomEvent(RID_FOLLOW_EVENT, { detail: false }));
      }
    });
    const labelLayer = document.createElement("div");
    labelLayer.className = "rt-label-layer";
    map.getCanvasContainer().append(labelLayer);
    state.labelLayer = labelLayer;
    map.on("error", (event) => {
      // Missing or failed tiles are normal (offline, no key, outside the offline area): never a console error.
      const sourceId: unknown = (event as { sourceId?: unknown }).sourceId;
      if (typeof sourceId === "string" && sourceId.startsWith("tdt-")) return;
      console.error("map:", event.error?.message ?? event.error);
    });
    state.map = map;
    // With a site the map stays centred on it; without one it moves to the first target reported.
    state.centered = state.site !== null;
    state.trimTimer = window.setInterval(trimTrails, TRAIL_TRIM_MS);
    return true;
  },

  update(positions, ids, ages) {
    state.latest = positions;
    state.ages = ages ?? new Float64Array(0);
    if (ids !== undefined) {
      state.ids = ids;
      state.index = null;
      state.unregisteredFlags = null;
    }
    if (!state.centered && state.map !== null && positions.length >= 4) {
      state.map.jumpTo({ center: [positions[0]!, positions[1]!] });
      state.centered = true;
    }
    requestFlush();
  },

  select(id) {
    if (id !== state.selected) {
      state.selected = id;
      flush();
    }
    const i = indexOf(id);
    return i < 0 ? [] : targetValues(i);
  },

  metrics(): RidMapMetrics {
    return {
      samples: state.frameTimes.length,
      drawSubmissionIntervalP95Ms: p95(state.frameTimes),
      targets: state.ids.length,
      renderer: rendererName(),
      selectedTrailPoints: state.trails.points(state.selected),
      trailLines: drawnTrails(),
      workerWasmBytes: state.workerWasmBytes,
    };
  },

  connection(connected) {
    document.querySelector(".rt-map")?.setAttribute("data-stale", connected ? "false" : "true");
  },

  refresh() {
    const map = state.map;
    if (map === null) return;
    for (const [id, url] of [
      ["tdt-base", BASE_TILES],
      ["tdt-labels", LABEL_TILES],
    ] as const) {
      map.getSource<RasterTileSource>(id)?.setTiles([url]);
    }
  },

  unregistered(ids) {
    state.unregistered = new Set(ids);
    state.unregisteredFlags = null;
    requestFlush();
  },

  workerMemory(bytes) {
    if (Number.isFinite(bytes)) state.workerWasmBytes = bytes;
  },

  zoomIn() {
    state.map?.zoomIn();
  },

  zoomOut() {
    state.map?.zoomOut();
  },

  centerSelected() {
    const map = state.map;
    const i = indexOf(state.selected);
    if (map === null || i < 0) return;
    const [lng, lat] = targetValues(i) as [number, number];
    map.flyTo({ center: [lng, lat], zoom: Math.max(map.getZoom(), 13), essential: true });
  },

  resetBearing() {
    state.map?.easeTo({ bearing: 0, pitch: 0, duration: 400 });
  },

  toggle3d() {
    const map = state.map;
    if (map === null) return;
    map.easeTo({ pitch: map.getPitch() > 10 ? 0 : 55, duration: 500 });
  },

  bounds() {
    const b = state.map?.getBounds();
    return b ? [b.getWest(), b.getSouth(), b.getEast(), b.getNorth()] : null;
  },

  unproject(x, y) {
    const p = state.map?.unproject([x, y]);
    return p ? [p.lng, p.lat] : null;
  },

  operator(position) {
    state.operator = position;
    requestFlush();
  },

  labels(on) {
    state.labels = on;
    drawLabels();
  },

  trails(on) {
    state.allTrails = on;
    state.trails.setAll(on);
    // Switched off: the others' trails go at once; on: trails grow from the next reports.
    flush();
    drawTrails(true);
  },

  follow(on) {
    state.follow = on;
    if (on) requestFlush();
  },

  site(position) {
    const first = state.site === null && position !== null;
    state.site = position === null || position.length < 2 ? null : [position[0]!, position[1]!];
    const map = state.map;
    if (map === null) return;
    if (map.getSource("station-site")) setSite(map, state.site);
    if (first && state.site !== null) {
      map.jumpTo({ center: [state.site[0], state.site[1]] });
      state.centered = true;
    }
  },

  destroy() {
    removeMap();
    state = initialState();
  },
};

window.ridMap = ridMap;
window.dispatchEvent(new Event(RID_MAP_READY_EVENT));
