// The "站点位置" setting of the realtime workspace: the station's own name and position, read from and saved to
// "/api/site". One `SitePanel` lives as long as the page; its markup is rebuilt whenever the layout changes, and
// the page is told of every site it learns. Main thread only.

import { isObject, type JsonObject } from "./realtime_model";

export const SITE_PATH = "/api/site";
export const SITE_NAME_MAX = 40;

/** The station's position; null coordinates: not set. */
export interface StationSite {
  name: string;
  latitude: number | null;
  longitude: number | null;
}

/** The site of a reply of "/api/site" (GET, or the `site` of a POST reply); null when it does not fit. */
export function siteFromReply(reply: unknown): StationSite | null {
  if (!isObject(reply)) return null;
  const coordinate = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : null);
  const latitude = coordinate(reply.latitude);
  const longitude = coordinate(reply.longitude);
  return {
    name: typeof reply.name === "string" ? reply.name : "",
    latitude: latitude !== null && longitude !== null ? latitude : null,
    longitude: latitude !== null && longitude !== null ? longitude : null,
  };
}

/** [longitude, latitude] of a set site; null when unset. */
export function sitePoint(site: StationSite | null): [number, number] | null {
  return site === null || site.latitude === null || site.longitude === null ? null : [site.longitude, site.latitude];
}

/** The body to post for the form's texts: an empty coordinate is null; null when a coordinate is not a number. */
export function siteBody(name: string, latitude: string, longitude: string): StationSite | null {
  const parse = (text: string): number | null | undefined => {
    const trimmed = text.trim();
    if (trimmed === "") return null;
    const value = Number(trimmed);
    return Number.isFinite(value) ? value : undefined;
  };
  const lat = parse(latitude);
  const lon = parse(longitude);
  if (lat === undefined || lon === undefined) return null;
  return { name, latitude: lat, longitude: lon };
}

const PANEL_BODY = `
<summary class="rt-site-summary">
  <span class="rt-site-title">📍 站点位置</span>
  <span class="rt-site-tag" data-site-text="tag"></span>
</summary>
<div class="rt-site-body">
  <div class="rt-form-grid">
    <label class="rt-field rt-field-wide"><span class="rt-field-label">站点名称</span>
      <input class="rt-input" type="text" maxlength="${SITE_NAME_MAX}" autocomplete="off" data-site-field="name"></label>
    <label class="rt-field"><span class="rt-field-label">纬度（−90…90）</span>
      <input class="rt-input" type="text" inputmode="decimal" autocomplete="off" placeholder="例如 30.2874" data-site-field="latitude"></label>
    <label class="rt-field"><span class="rt-field-label">经度（−180…180）</span>
      <input class="rt-input" type="text" inputmode="decimal" autocomplete="off" placeholder="例如 120.1538" data-site-field="longitude"></label>
  </div>
  <div class="rt-site-actions">
    <button type="button" class="rt-btn rt-btn-primary" data-site-action="save">💾 保存站点位置</button>
    <button type="button" class="rt-btn rt-btn-secondary" data-site-action="clear">清除</button>
  </div>
  <p class="rt-site-msg" role="status" data-site-text="message"></p>
</div>`;

export type SiteFetch = (path: string, init?: RequestInit) => Promise<Response>;

export class SitePanel {
  /** The site the station holds; null until it answered. */
  site: StationSite | null = null;
  private message = "";
  private messageKind: "" | "ok" | "error" = "";
  private open = false;
  private saving = false;
  private root: HTMLElement | null = null;

  constructor(
    private readonly fetch: SiteFetch,
    private readonly onSite: (site: StationSite) => void,
  ) {}

  /** Reads the site once; a failed request leaves it unknown (nothing is drawn around a guessed point). */
  async load(): Promise<void> {
    try {
      const response = await this.fetch(SITE_PATH);
      const site = response.ok ? siteFromReply(JSON.parse(await response.text())) : null;
      if (site !== null) this.apply(site);
    } catch {
      // Unknown stays unknown; the form says so.
    }
    this.render();
  }

  private apply(site: StationSite): void {
    this.site = site;
    this.writeForm();
    this.onSite(site);
  }

  async save(body: StationSite | null): Promise<void> {
    if (this.saving) return;
    if (body === null) return this.show("纬度、经度须为数字，或同时留空", "error");
    this.saving = true;
    this.show("正在保存…", "");
    try {
      const response = await this.fetch(SITE_PATH, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(body),
      });
      const text = await response.text();
      let reply: unknown = null;
      try {
        reply = JSON.parse(text);
      } catch {
        // A reply that is not JSON (415, 413) has no message of its own.
      }
      const site = response.ok && isObject(reply) ? siteFromReply((reply as JsonObject).site) : null;
      if (site !== null) {
        this.apply(site);
        this.show(sitePoint(site) === null ? "站点位置已清除" : "站点位置已保存", "ok");
      } else {
        const error = isObject(reply) && typeof reply.error === "string" ? reply.error : `保存失败（HTTP ${response.status}）`;
        this.show(error, "error");
      }
    } catch {
      this.show("请求失败，请核对服务状态。", "error");
    } finally {
      this.saving = false;
      this.render();
    }
  }

  private show(message: string, kind: "" | "ok" | "error"): void {
    this.message = message;
    this.messageKind = kind;
    this.render();
  }

  mount(container: HTMLElement | null): void {
    this.root = null;
    if (container === null) return;
    const details = document.createElement("details");
    details.className = "rt-site";
    details.innerHTML = PANEL_BODY;
    details.open = this.open;
    container.replaceChildren(details);
    this.root = details;
    details.addEventListener("toggle", () => (this.open = details.open));
    details.addEventListener("click", (event) => {
      const action = event.target instanceof Element ? event.target.closest("[data-site-action]")?.getAttribute("data-site-action") : null;
      if (action === "save") void this.save(siteBody(this.field("name"), this.field("latitude"), this.field("longitude")));
      else if (action === "clear") void this.save({ name: this.field("name"), latitude: null, longitude: null });
    });
    this.writeForm();
    this.render();
  }

  private field(name: string): string {
    return this.root?.querySelector<HTMLInputElement>(`[data-site-field="${name}"]`)?.value ?? "";
  }

  private writeForm(): void {
    const site = this.site;
    if (this.root === null || site === null) return;
    const set = (name: string, value: string) => {
      const input = this.root!.querySelector<HTMLInputElement>(`[data-site-field="${name}"]`);
      if (input !== null) input.value = value;
    };
    set("name", site.name);
    set("latitude", site.latitude === null ? "" : String(site.latitude));
    set("longitude", site.longitude === null ? "" : String(site.longitude));
  }

  private render(): void {
    const root = this.root;
    if (root === null) return;
    const point = sitePoint(this.site);
    const tag = this.site === null ? "读取中" : point === null ? "未设置" : this.site.name === "" ? "已设置" : this.site.name;
    root.querySelector("[data-site-text=tag]")!.textContent = tag;
    const message = root.querySelector<HTMLElement>("[data-site-text=message]")!;
    message.textContent = this.message;
    message.className = `rt-site-msg${this.messageKind === "" ? "" : ` ${this.messageKind}`}`;
    message.hidden = this.message === "";
    for (const button of root.querySelectorAll<HTMLButtonElement>("[data-site-action]")) {
      button.disabled = this.saving || this.site === null;
      button.title = this.site === null ? "站点位置尚未读取" : "";
    }
  }
}
