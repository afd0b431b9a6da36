// Markup of the realtime workspace: the page frame and the three layouts. Only fixed texts appear here; every value
// that changes is filled in by the page program through the binding attributes, never spliced into HTML:
//   data-t="key"            text content := viewTexts()[key]
//   data-attr="name=key"    attribute `name` := viewTexts()[key]
//   data-list="name"        container the page fills with the entries of list view `name` ("events": the events)
//   data-pager="name"       pager button of list view `name` (data-step 1 or -1)
//   data-page-text="name"   page text of list view `name`
//   data-query="name"       search field of list view `name`
//   data-filter="name"      "只看未登记" toggle of list view `name` (aria-pressed follows the state)
//   data-sort="key"         header button that sorts the target table by column `key`
//   data-action / data-op   click actions (mode, dock, map operation)
//   data-slot="receiver"    where the receiver settings panel is mounted
//   data-slot="forward"     where the forwarding panel is mounted
// No inline style or script anywhere: the content-security-policy allows neither.

import { NO_CONTROL_TITLE, type DockTab, type Mode, type SortKey } from "./realtime_model";

const MODE_TABS: readonly (readonly [Mode, string])[] = [
  ["a", "飞行监控"],
  ["b", "调度指挥"],
  ["c", "目标研判"],
];

const BRAND_ICON = `
<svg class="mc-brand-icon" viewBox="0 0 32 32" aria-hidden="true">
  <circle cx="16" cy="16" r="13" fill="none" stroke="currentColor" stroke-width="1.6" opacity="0.55"/>
  <circle cx="16" cy="16" r="7" fill="none" stroke="currentColor" stroke-width="1.6"/>
  <path d="M16 3v6M16 23v6M3 16h6M23 16h6" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/>
  <path d="M16 11l3.5 8-3.5-2-3.5 2z" fill="currentColor"/>
</svg>`;

function modeTabs(mode: Mode): string {
  return MODE_TABS.map(
    ([m, label]) =>
      `<button type="button" class="mc-nav-tab${m === mode ? " active" : ""}" data-action="mode" data-mode="${m}"` +
      `${m === mode ? ' aria-current="page"' : ""}>${label}<span class="mc-tab-count" data-t="eventCount" title="未确认事件"></span></button>`,
  ).join("");
}

export function frameMarkup(mode: Mode): string {
  return `
<header class="mc-topbar">
  <div class="mc-brand">${BRAND_ICON}
    <div class="mc-brand-text"><span class="mc-brand-title">任务指挥</span><span class="mc-brand-subtitle">MISSION CONTROL</span></div>
  </div>
  <nav class="mc-nav-tabs" aria-label="工作台模式">${modeTabs(mode)}<button type="button" class="mc-nav-tab" data-history-tab>历史回放</button><a class="mc-nav-tab mc-nav-link" href="/">设备登记</a></nav>
  <div class="mc-top-status-capsule">
    <span class="mc-capsule-item mc-capsule-control"><span aria-hidden="true">🛸</span><span data-t="capsuleControl"></span></span>
    <span class="mc-capsule-item mc-capsule-connection" data-attr="class=capsuleConnectionClass" role="status"><span class="mc-pulse-dot" aria-hidden="true"></span><span data-t="capsuleConnection"></span></span>
  </div>
</header>
<div class="mc-workspace mc-workspace-${mode}"></div>`;
}

// ---- shared pieces ----------------------------------------------------------------------------------------------

const MAP_CANVAS = `<div id="rt-map" class="rt-map-canvas"></div>`;

interface Tool {
  icon: string;
  label: string;
  op?: string;
  title?: string;
  extra?: string;
  /** A tool the page does not offer yet: shown disabled, `title` says why. */
  disabled?: boolean;
  /** A switch of the map ("labels", "trails", "follow"): aria-pressed follows the page's state. */
  toggle?: string;
}

function toolstrip(tools: readonly Tool[], label: string): string {
  const buttons = tools.map((t) => {
    const cls = `mc-toolstrip-btn${t.extra ? ` ${t.extra}` : ""}`;
    const op = t.op
      ? ` data-action="map" data-op="${t.op}"`
      : t.toggle
        ? ` data-action="toggle" data-toggle="${t.toggle}" aria-pressed="false"`
        : "";
    const title = t.title ? ` title="${t.title}"` : "";
    const disabled = t.disabled ? " disabled" : "";
    return (
      `<button type="button" class="${cls}"${op}${title}${disabled}>` +
      `<span class="mc-ts-icon" aria-hidden="true">${t.icon}</span><span class="mc-ts-label">${t.label}</span></button>`
    );
  });
  return `<div class="mc-toolstrip" role="toolbar" aria-label="${label}">${buttons.join("")}</div>`;
}

/** The map's switches, in every layout's toolstrip. */
const SWITCH_TOOLS: readonly Tool[] = [
  { icon: "🏷️", label: "标签", toggle: "labels", title: "显示全部目标编号（互不遮挡）" },
  { icon: "〰️", label: "航迹", toggle: "trails", title: "显示全部目标近 60 s 航迹（选中目标的航迹始终显示）" },
  { icon: "🎯", label: "跟随", toggle: "follow", title: "保持选中目标居中，拖动地图即停止" },
];

/** What the map's colours mean; folds away. */
const LEGEND = `
<details class="mc-map-legend" open>
  <summary>图例</summary>
  <ul>
    <li><i class="mc-swatch registered"></i>已登记 / 核验中</li>
    <li><i class="mc-swatch unregistered"></i>未登记</li>
    <li><i class="mc-swatch selected"></i>选中目标</li>
    <li><i class="mc-swatch silent"></i>静默（超过 5 s 无报文）</li>
  </ul>
</details>`;

const ZOOM_TOOLS: readonly Tool[] = [
  { icon: "＋", label: "放大", op: "zoomIn", extra: "zoom" },
  { icon: "－", label: "缩小", op: "zoomOut", extra: "zoom" },
];

/** The connection state over the map, so a lost channel shows where the operator is looking. */
const LINK_CHIP = `<div class="mc-link-chip" data-attr="class=connectionClass" data-t="connection" role="status"></div>`;

const STALE_VEIL = `<div class="mc-stale-veil" aria-hidden="true">实时数据中断 · 画面为最后已知态势</div>`;

/** "未登记 {} 架" beside a list's own count, in the warning colour while there is any. */
const UNREGISTERED_COUNT = `<span class="mc-unreg-count" data-attr="class=unregisteredClass" data-t="unregisteredCount"></span>`;

function filterToggle(list: string): string {
  return (
    `<button type="button" class="mc-filter-toggle" data-filter="${list}" aria-pressed="false" ` +
    `title="只列出本地数据库中没有登记的目标">只看未登记</button>`
  );
}

function registryLink(label: string, cls: string): string {
  return `<a class="${cls}" data-attr="href=registryHref">${label}</a>`;
}

function pager(list: string, previous: string, next: string, cls: string, aria: string): string {
  return (
    `<nav class="${cls}" aria-label="${aria}">` +
    `<button type="button" class="mc-page-btn" data-pager="${list}" data-step="-1">${previous}</button>` +
    `<span class="mc-page-text" data-page-text="${list}"></span>` +
    `<button type="button" class="mc-page-btn" data-pager="${list}" data-step="1">${next}</button></nav>`
  );
}

/** The event list ("事件", newest first) with its sound switch; `cls` places it in a layout. */
function eventsBlock(cls: string): string {
  return `
<section class="mc-events ${cls}" aria-label="事件">
  <header class="mc-events-head">
    <h3 class="mc-section-title">事件</h3>
    <button type="button" class="mc-events-btn" data-action="mute" data-attr="aria-pressed=mutePressed" data-t="muteText" title="新的未登记目标出现时发出提示音"></button>
    <button type="button" class="mc-events-btn" data-action="ack" data-serial="all">全部确认</button>
  </header>
  <button type="button" class="mc-sound-hint" data-attr="class=soundHintClass" data-action="sound">🔈 点击启用提示音</button>
  <ol class="mc-event-list" data-list="events"></ol>
</section>`;
}

// ---- layout A: flight monitoring --------------------------------------------------------------------------------

const HORIZON = `
<svg class="mc-instrument-svg" viewBox="0 0 100 100" role="img" aria-label="姿态仪">
  <defs><clipPath id="mc-horizon-clip"><circle cx="50" cy="50" r="44"/></clipPath></defs>
  <g clip-path="url(#mc-horizon-clip)">
    <rect x="0" y="0" width="100" height="50" class="mc-sky"/>
    <rect x="0" y="50" width="100" height="50" class="mc-ground"/>
    <path d="M6 50h88" class="mc-horizon-line"/>
    <path d="M38 40h24M42 60h16M38 70h24M42 30h16" class="mc-pitch-lines"/>
  </g>
  <circle cx="50" cy="50" r="44" class="mc-bezel"/>
  <path d="M28 50h14l4 5 4-5 4 5 4-5h14" class="mc-aircraft"/>
</svg>`;

const COMPASS = `
<svg class="mc-instrument-svg" viewBox="0 0 100 100" role="img" aria-label="罗盘">
  <circle cx="50" cy="50" r="44" class="mc-bezel"/>
  <circle cx="50" cy="50" r="36" class="mc-compass-ring"/>
  <text x="50" y="17" class="mc-compass-mark north">N</text>
  <text x="86" y="54" class="mc-compass-mark">E</text>
  <text x="50" y="90" class="mc-compass-mark">S</text>
  <text x="14" y="54" class="mc-compass-mark">W</text>
  <g class="mc-compass-needle" data-attr="transform=compassTransform">
    <path d="M50 18l6 32h-12z" class="mc-needle-north"/>
    <path d="M50 82l6-32h-12z" class="mc-needle-south"/>
  </g>
  <circle cx="50" cy="50" r="3" class="mc-needle-hub"/>
</svg>`;

function metric(label: string, key: string): string {
  return `<div class="mc-metric"><span class="mc-metric-label">${label}</span><span class="mc-metric-value" data-t="${key}"></span></div>`;
}

function ribbonItem(label: string, value: string, key?: string): string {
  const attr = key ? ` data-t="${key}"` : "";
  return `<div class="mc-ribbon-item"><span class="mc-ribbon-label">${label}</span><span class="mc-ribbon-value"${attr}>${value}</span></div>`;
}

/** What the station knows of the selected target, in place of a flight controller's checklist. */
const SELECTED_FACTS: readonly (readonly [string, string])[] = [
  ["信号状态", "selectedState"],
  ["登记状态", "registrationState"],
  ["数据年龄", "ageTag"],
  ["首次发现至今", "flightTime"],
  ["距站点 · 方位", "siteRange"],
];

/** Buttons of a flight controller, kept where operators expect them but disabled: the station flies nothing. */
function controlButtons(labels: readonly string[]): string {
  return labels
    .map((label) => {
      const danger = label === "降落" ? " danger" : "";
      return `<button type="button" class="mc-op-btn${danger}" disabled title="${NO_CONTROL_TITLE}">${label}</button>`;
    })
    .join("");
}

function layoutA(): string {
  return `
<div class="mc-layout-a">
  <section class="mc-map-area mc-map-area-a rt-map">
    ${MAP_CANVAS}
    ${STALE_VEIL}
    ${LEGEND}
    ${toolstrip(
      [
        { icon: "🛰️", label: "地图", op: "refresh", title: "底图切换" },
        { icon: "🗂️", label: "图层", title: "态势图层（暂未提供）", disabled: true },
        { icon: "📍", label: "定位", op: "centerSelected", title: "视口居中选中目标" },
        { icon: "⛰️", label: "2D/3D", op: "toggle3d", title: "2D/3D 俯仰视角切换" },
        { icon: "📏", label: "测量", title: "测量（暂未提供）", disabled: true },
        ...SWITCH_TOOLS,
        ...ZOOM_TOOLS,
      ],
      "地图工具",
    )}
    <div class="mc-map-status-stack">${LINK_CHIP}<div class="mc-map-source" data-t="mapStatus"></div></div>
    <div class="mc-telemetry-ribbon">
      <div class="mc-ribbon-item mc-ribbon-vehicle"><span class="mc-ribbon-icon" aria-hidden="true">🛸</span><span class="mc-ribbon-value" data-t="selected"></span></div>
      ${ribbonItem("相对高度", "", "altitude")}
      ${ribbonItem("地速", "", "groundSpeed")}
      ${ribbonItem("航向", "", "heading")}
      ${ribbonItem("飞行时间", "", "flightTime")}
      <button type="button" class="mc-ribbon-btn" disabled title="仪表设置（暂未提供）">⚙️ 仪表设置</button>
    </div>
  </section>
  <aside class="mc-floating-panel mc-drawer-left">
    <div class="mc-map-alert-banner" data-attr="class=alertClass" role="status">
      <span class="mc-alert-icon" aria-hidden="true">⚠️</span>
      <span class="mc-alert-text" data-t="alertMessage"></span>
      <a class="mc-alert-action" href="#c">查看详情 ›</a>
      <div class="mc-alert-acks">
        <button type="button" class="mc-alert-ack" data-action="ack" data-serial="newest">确认</button>
        <button type="button" class="mc-alert-ack" data-action="ack" data-serial="all">全部确认</button>
      </div>
    </div>
    <div class="mc-panel-head"><h2 class="mc-panel-title" data-t="fleetCaption"></h2>${UNREGISTERED_COUNT}</div>
    <input class="mc-input mc-directory-search" type="search" placeholder="🔍 按目标编号筛选…" aria-label="按目标编号筛选"
           autocomplete="off" spellcheck="false" data-query="directory">
    <div class="mc-list-tools">${filterToggle("directory")}
    ${pager("directory", "◀", "▶", "mc-pagination mc-pagination-compact", "目标目录分页")}</div>
    <div class="mc-vehicle-list" data-list="directory"></div>
    ${eventsBlock("mc-events-drawer")}
    <section class="mc-quick-ops">
      <h3 class="mc-section-title">多机协同 · 快速操作</h3>
      <div class="mc-quick-grid">${controlButtons(["🔒 解锁", "🔓 上锁", "▶ 开始任务", "⏸ 暂停"])}</div>
    </section>
    <div class="mc-receiver-slot" data-slot="receiver"></div>
    <div class="mc-forward-slot" data-slot="forward"></div>
    <div class="mc-site-slot" data-slot="site"></div>
  </aside>
  <aside class="mc-floating-panel mc-hud-right">
    <div class="mc-panel-head"><h2 class="mc-panel-title" data-t="singleCaption"></h2></div>
    <ul class="mc-checklist">
      ${SELECTED_FACTS.map(([l, key]) => `<li><span>${l}</span><span class="mc-check-value" data-t="${key}"></span></li>`).join("")}
    </ul>
    <section class="mc-flight-ops">
      <h3 class="mc-section-title">飞行操作</h3>
      <div class="mc-flight-grid">${controlButtons(["起飞", "暂停", "返航", "降落"])}</div>
    </section>
    <div class="mc-instruments">
      <figure class="mc-instrument">${HORIZON}<figcaption>俯仰 — · 横滚 —</figcaption></figure>
      <figure class="mc-instrument">${COMPASS}<figcaption data-t="heading"></figcaption></figure>
    </div>
    <div class="mc-metric-grid" data-attr="class=metricGridClass">
      ${metric("相对高度", "altitude")}${metric("航向角", "heading")}${metric("经度", "longitude")}${metric("纬度", "latitude")}
    </div>
    <div class="mc-details-card">
      <p class="mc-selection-text" data-t="selectionText"></p>
      <div class="mc-age-line"><span>数据年龄：</span><span class="mc-age-tag" data-attr="class=ageClass" data-t="ageTag"></span></div>
    </div>
    <div class="mc-details-card mc-rid-card" data-slot="rid-card"></div>
    ${registryLink("📋 备案查询", "mc-registry-link")}
  </aside>
</div>`;
}

// ---- layout B: dispatch -----------------------------------------------------------------------------------------

const INFOBAR = `
<div class="mc-map-infobar">
  <span class="mc-infobar-main" data-t="infoBar"></span>
  ${UNREGISTERED_COUNT}
  <span class="mc-infobar-source" data-t="mapStatus"></span>
  ${LINK_CHIP}
</div>`;

const DOCK_TABS: readonly (readonly [DockTab, string])[] = [
  ["targets", ""],
  ["receiver", "接收机与解码"],
  ["events", "事件与日志"],
];

const ARROW = `
<svg class="mc-target-schematic" viewBox="0 0 80 80" role="img" aria-label="航向示意">
  <circle cx="40" cy="40" r="34" class="mc-schematic-ring"/>
  <circle cx="40" cy="40" r="20" class="mc-schematic-ring inner"/>
  <path d="M40 6v6M40 68v6M6 40h6M68 40h6" class="mc-schematic-ticks"/>
  <g class="mc-schematic-arrow" data-attr="transform=arrowTransform"><path d="M40 16l10 30-10-6-10 6z"/></g>
</svg>`;

/** The sortable columns of the target table, in order. */
const TABLE_COLUMNS: readonly (readonly [SortKey, string])[] = [
  ["id", "目标编号 (RID)"],
  ["registration", "状态"],
  ["altitude", "高度"],
  ["heading", "航向"],
  ["speed", "速度"],
  ["age", "年龄"],
  ["distance", "距站点"],
];

function targetsPane(): string {
  return `
<div class="mc-dock-pane mc-pane-targets">
  <div class="mc-table-block">
    <div class="mc-table-tools">
      <input class="mc-input mc-table-search" type="search" placeholder="🔍 快速查找目标 SN / 编号…" aria-label="快速查找目标"
             autocomplete="off" spellcheck="false" data-query="table">
      ${filterToggle("table")}
      ${pager("table", "◀", "▶", "mc-pagination mc-pagination-compact", "目标列表分页")}
    </div>
    <div class="mc-table-scroll">
      <table class="mc-table">
        <thead><tr><th>#</th>${TABLE_COLUMNS.map(([key, label]) => `<th data-sort-col="${key}" aria-sort="none"><button type="button" class="mc-sort-btn" data-sort="${key}" title="按此列排序（再次点击反向）">${label}<span class="mc-sort-mark" aria-hidden="true"></span></button></th>`).join("")}<th>操作</th></tr></thead>
        <tbody data-list="table"></tbody>
      </table>
    </div>
  </div>
  <aside class="mc-target-card">
    <div class="mc-tc-head"><span class="mc-id-code" data-t="selected"></span><span class="mc-reg-mark" data-attr="class=selectedMarkClass" data-t="selectedMark"></span><span class="mc-tc-state" data-t="selectedState"></span></div>
    ${ARROW}
    <div class="mc-metric-grid mc-metric-grid-3">
      ${metric("椭球高", "altitude")}${metric("航向", "heading")}${metric("采样年龄", "ageTag")}
    </div>
    <div class="mc-tc-line"><span class="mc-metric-label">距站点 · 方位</span><span class="mc-metric-value" data-t="siteRange"></span></div>
    <div class="mc-rid-card" data-slot="rid-card"></div>
    <div class="mc-tc-actions">
      <button type="button" class="mc-head-btn" data-action="map" data-op="centerSelected">🎯 居中</button>
      ${registryLink("📋 档案", "mc-head-btn")}
    </div>
  </aside>
</div>`;
}

function eventsPane(): string {
  return `<div class="mc-dock-pane mc-pane-events">${eventsBlock("mc-events-dock")}</div>`;
}

/** The dock of layout B: its tab header and the pane of `tab`. Rebuilt on a tab change; the map stays. */
export function dockMarkup(tab: DockTab): string {
  const tabs = DOCK_TABS.map(([t, label]) => {
    const text = t === "targets" ? `<span data-t="dockTargetsTab"></span>` : label;
    return (
      `<button type="button" role="tab" class="mc-dock-tab${t === tab ? " active" : ""}" aria-selected="${t === tab}"` +
      ` data-action="dock" data-tab="${t}">${text}</button>`
    );
  }).join("");
  const body =
    tab === "targets" ? targetsPane() : tab === "receiver"
        ? `<div class="mc-dock-pane mc-pane-settings"><div class="mc-pane-receiver" data-slot="receiver"></div><div class="mc-forward-slot" data-slot="forward"></div><div class="mc-site-slot" data-slot="site"></div></div>` : eventsPane();
  return `
<header class="mc-dock-head">
  <div class="mc-dock-tabs" role="tablist">${tabs}</div>
  <div class="mc-dock-substatus" data-t="dockSubstatus"></div>
</header>
<div class="mc-dock-body">${body}</div>`;
}

function layoutB(tab: DockTab): string {
  return `
<div class="mc-layout-b">
  <section class="mc-map-area mc-map-area-top rt-map">
    ${MAP_CANVAS}
    ${STALE_VEIL}
    ${LEGEND}
    ${toolstrip(
      [
        { icon: "📍", label: "视口居中", op: "centerSelected", title: "视口居中选中目标" },
        { icon: "🧭", label: "正北复位", op: "resetBearing", title: "正北复位" },
        ...SWITCH_TOOLS,
        ...ZOOM_TOOLS,
      ],
      "地图工具",
    )}
    ${INFOBAR}
  </section>
  <section class="mc-hud-dock" data-dock>${dockMarkup(tab)}</section>
</div>`;
}

// ---- layout C: target analysis ----------------------------------------------------------------------------------

function layoutC(): string {
  return `
<div class="mc-layout-c">
  <aside class="mc-column-left">
    <header class="mc-column-head"><h2 class="mc-panel-title">目标目录与研判</h2><span class="mc-count-tag" data-t="countTag"></span>${UNREGISTERED_COUNT}</header>
    <input class="mc-input mc-target-search" type="search" aria-label="搜索实时目标" placeholder="🔍 检索 RID / SN…"
           autocomplete="off" spellcheck="false" data-query="directory">
    ${filterToggle("directory")}
    ${pager("directory", "◀ 上一组", "下一组 ▶", "mc-pagination", "目标目录分页")}
    <ul class="mc-target-list" data-list="directory"></ul>
  </aside>
  <section class="mc-map-area mc-map-area-c rt-map">
    <div class="mc-map-head">
      <span class="mc-map-head-title">实时态势 · <span data-t="selected"></span></span>
      <div class="mc-map-head-actions">
        <button type="button" class="mc-head-btn" data-action="map" data-op="centerSelected">🎯 视口居中</button>
        ${registryLink("📋 核对登记", "mc-head-btn primary")}
      </div>
    </div>
    <div class="mc-map-body">
      ${MAP_CANVAS}
      ${STALE_VEIL}
      ${LEGEND}
      ${toolstrip(
        [
          { icon: "🛰️", label: "底图", op: "refresh", title: "底图切换", extra: "active" },
          { icon: "🎯", label: "聚焦选定目标", op: "centerSelected", title: "聚焦选定目标" },
          { icon: "⛰️", label: "2D/3D", op: "toggle3d", title: "2D/3D 俯仰视角切换" },
          { icon: "🧭", label: "复位正北", op: "resetBearing", title: "复位正北" },
          ...SWITCH_TOOLS,
          ...ZOOM_TOOLS,
        ],
        "地图工具",
      )}
      ${INFOBAR}
    </div>
  </section>
  <aside class="mc-dossier-panel">
    <section class="mc-dossier-card">
      <h3 class="mc-card-title">空间几何坐标</h3>
      <div class="mc-metric-grid">
        ${metric("经度", "longitude")}${metric("纬度", "latitude")}${metric("相对高度", "altitude")}${metric("航向", "heading")}
      </div>
      <div class="mc-tc-line"><span class="mc-metric-label">距站点 · 方位</span><span class="mc-metric-value" data-t="siteRange"></span></div>
    </section>
    <section class="mc-dossier-card">
      <h3 class="mc-card-title">报文时效与链路</h3>
      <p class="mc-card-text" data-t="linkCard"></p>
    </section>
    <section class="mc-dossier-card" data-slot="rid-details"></section>
    ${eventsBlock("mc-dossier-card mc-events-dossier")}
    <section class="mc-dossier-card mc-verdict">
      <h3 class="mc-card-title">研判核验结论</h3>
      <p class="mc-verdict-target" data-t="verdictTarget"></p>
      <p class="mc-verdict-match" data-attr="class=verdictMatchClass" data-t="verdictMatch" role="status"></p>
      <p class="mc-card-text" data-t="verdictText"></p>
    </section>
    <div class="mc-receiver-slot" data-slot="receiver"></div>
    <div class="mc-forward-slot" data-slot="forward"></div>
    <div class="mc-site-slot" data-slot="site"></div>
  </aside>
</div>`;
}

export function layoutMarkup(mode: Mode, tab: DockTab): string {
  return mode === "a" ? layoutA() : mode === "b" ? layoutB(tab) : layoutC();
}
