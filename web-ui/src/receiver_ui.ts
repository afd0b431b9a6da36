// The receiver settings panel of the realtime workspace: the receiver form, port suggestions, the receiver status
// once a second, save and copy of the capture. One `ReceiverPanel` lives as long as the page; its markup is rebuilt
// from its state whenever the workspace changes layout, so form values and texts survive mode switches.
// Runs on the browser's main thread; every request is an asynchronous task.

import { isObject, jsonText, type JsonObject } from "./realtime_model";

export const STATUS_INTERVAL_MS = 1_000;

export const SAVED = "配置已保存，实际状态见下方。";
export const SAVE_FAILED = "配置保存失败";
export const SAVE_UNREACHABLE = "请求失败，请核对服务状态。";
export const BODY_INVALID = "配置格式无效。";
export const COPIED = "已复制最近 4 KiB 诊断数据。";
export const COPY_FAILED = "复制失败，请手动保存。";

const U32_MAX = 4_294_967_295;
const U16_MAX = 65_535;

export const TRANSPORTS: readonly (readonly [string, string])[] = [
  ["serial", "🔌 USB 串口"],
  ["udp", "🌐 UDP 接收监听"],
  ["tcp-listen", "⚡ TCP 接收监听"],
];
export const FORMATS: readonly (readonly [string, string])[] = [
  ["raw", "🔍 原始数据诊断（厂商格式待确认）"],
  ["json-lines", "📄 约定 JSON / JSON Lines"],
  ["postcard", "📦 约定 Postcard 二进制"],
  ["remote-id", "🛰️ Remote-ID 标准广播（嗅探器转发）"],
];

/** The receiver settings as edited: numbers stay text until a save parses them. */
export interface ReceiverForm {
  enabled: boolean;
  transport: string;
  format: string;
  serialPort: string;
  baudRate: string;
  bindIp: string;
  port: string;
}

/** The body of POST "/api/receiver/config". */
export interface ReceiverConfigBody {
  enabled: boolean;
  transport: string;
  format: string;
  serialPort: string;
  baudRate: number;
  bindIp: string;
  port: number;
}

export type MessageKind = "" | "ok" | "error";

export interface ReceiverState {
  form: ReceiverForm;
  ports: string[];
  statusText: string;
  captureText: string;
  message: string;
  messageKind: MessageKind;
  saving: boolean;
  /** Whether the collapsible block is open in layouts A and C. */
  open: boolean;
}

export function initialReceiverState(): ReceiverState {
  return {
    form: {
      enabled: false,
      transport: "serial",
      format: "raw",
      serialPort: "",
      baudRate: "115200",
      bindIp: "127.0.0.1",
      port: "9000",
    },
    ports: [],
    statusText: "接收未启用",
    captureText: "",
    message: "",
    messageKind: "",
    saving: false,
    open: false,
  };
}

// ---- pure rules -------------------------------------------------------------------------------------------------

/** The form filled from a configuration reply; members that are absent take the documented defaults. */
export function formFromConfig(config: JsonObject, current: ReceiverForm): ReceiverForm {
  const text = (value: unknown, fallback: string) => (typeof value === "string" ? value : fallback);
  return {
    enabled: typeof config.enabled === "boolean" ? config.enabled : false,
    transport: text(config.transport, "serial"),
    format: text(config.format, "raw"),
    serialPort: text(config.serialPort, ""),
    baudRate: config.baudRate === undefined ? current.baudRate : jsonText(config.baudRate),
    bindIp: text(config.bindIp, "127.0.0.1"),
    port: config.port === undefined ? current.port : jsonText(config.port),
  };
}

/** A decimal number with an optional leading "+" that fits `max`; 0 for any other text. */
export function parseUnsigned(text: string, max: number): number {
  if (!/^\+?[0-9]+$/.test(text)) return 0;
  const value = Number(text.replace(/^\+/, ""));
  return Number.isSafeInteger(value) && value <= max ? value : 0;
}

export function buildSaveBody(form: ReceiverForm): ReceiverConfigBody {
  return {
    enabled: form.enabled,
    transport: form.transport,
    format: form.format,
    serialPort: form.serialPort,
    baudRate: parseUnsigned(form.baudRate, U32_MAX),
    bindIp: form.bindIp,
    port: parseUnsigned(form.port, U16_MAX),
  };
}

const STATE_TEXTS: Record<string, string> = {
  "serial-open": "串口已打开",
  "udp-listening": "UDP 监听中",
  "tcp-listening": "TCP 监听中",
  connecting: "正在连接",
  disconnected: "连接失败或断开，自动重试中",
};

export function receiverStatusText(reply: JsonObject): string {
  const state = (typeof reply.state === "string" ? STATE_TEXTS[reply.state] : undefined) ?? "接收未启用";
  const endpoint = typeof reply.endpoint === "string" ? reply.endpoint : "";
  const lastError = typeof reply.lastError === "string" ? reply.lastError : "";
  return (
    `${state} ${endpoint}\n` +
    `接收 ${jsonText(reply.receivedBytes)} 字节 · 解码 ${jsonText(reply.decodedFrames)} 帧 · ` +
    `接受 ${jsonText(reply.acceptedObservations)} 条 · 拒绝 ${jsonText(reply.rejectedFrames)} 帧\n` +
    lastError
  );
}

/** The receiver message for a save reply that arrived. */
export function saveReplyMessage(ok: boolean, reply: unknown): string {
  if (ok) return SAVED;
  return isObject(reply) && typeof reply.error === "string" ? reply.error : SAVE_FAILED;
}

// ---- panel ------------------------------------------------------------------------------------------------------

export interface ReceiverEnv {
  fetch: (path: string, init?: RequestInit) => Promise<Response>;
  writeClipboard: (text: string) => Promise<void>;
  setTimeout: (callback: () => void, ms: number) => unknown;
}

async function readJson(response: Response): Promise<unknown> {
  try {
    return JSON.parse(await response.text());
  } catch {
    return undefined;
  }
}

const esc = (text: string) =>
  text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);

function options(list: readonly (readonly [string, string])[]): string {
  return list.map(([value, label]) => `<option value="${esc(value)}">${esc(label)}</option>`).join("");
}

const PANEL_BODY = `
<summary class="rt-receiver-summary">
  <span class="rt-receiver-title">📡 接收机设置 · 接口与解码</span>
  <span class="rt-receiver-tag" data-rx-text="tag"></span>
</summary>
<div class="rt-receiver-body">
  <label class="rt-switch-label">
    <input type="checkbox" class="rt-switch" data-rx-field="enabled">
    <span>启用数据接收（打开选定串口或监听端口）</span>
  </label>
  <div class="rt-form-grid">
    <label class="rt-field"><span class="rt-field-label">连接方式</span>
      <select class="rt-select" data-rx-field="transport">${options(TRANSPORTS)}</select></label>
    <label class="rt-field"><span class="rt-field-label">报文解码格式</span>
      <select class="rt-select" data-rx-field="format">${options(FORMATS)}</select></label>
    <label class="rt-field" data-rx-for="serial"><span class="rt-field-label">串口号</span>
      <input class="rt-input" type="text" list="receiver-ports" placeholder="例如 COM3" autocomplete="off"
             spellcheck="false" data-rx-field="serialPort"></label>
    <label class="rt-field" data-rx-for="serial"><span class="rt-field-label">波特率</span>
      <input class="rt-input" type="text" inputmode="numeric" autocomplete="off" data-rx-field="baudRate"></label>
    <label class="rt-field" data-rx-for="listen"><span class="rt-field-label">监听 IP
      <small class="rt-field-caption">电脑监听 IP</small></span>
      <input class="rt-input" type="text" autocomplete="off" spellcheck="false" data-rx-field="bindIp"></label>
    <label class="rt-field" data-rx-for="listen"><span class="rt-field-label">接收端口</span>
      <input class="rt-input" type="text" inputmode="numeric" autocomplete="off" data-rx-field="port"></label>
  </div>
  <datalist id="receiver-ports"></datalist>
  <div class="rt-receiver-actions">
    <button type="button" class="rt-btn rt-btn-primary rt-config-save" data-rx-action="save">💾 保存接收配置</button>
    <button type="button" class="rt-btn rt-btn-secondary rt-config-save" data-rx-action="copy">📋 复制诊断数据</button>
  </div>
  <p class="rt-msg-pill" role="status" data-rx-text="message"></p>
  <pre class="rt-muted rt-receiver-status" data-rx-text="status"></pre>
  <div class="rt-capture">
    <div class="rt-capture-head">最新诊断报文 (HEX)</div>
    <pre class="rt-capture-body" data-rx-text="capture"></pre>
  </div>
</div>`;

type FieldElement = HTMLInputElement | HTMLSelectElement;

export class ReceiverPanel {
  readonly state: ReceiverState = initialReceiverState();
  private root: HTMLElement | null = null;

  constructor(
    private readonly env: ReceiverEnv,
    /** Called after every change of the state, so the page can redraw what depends on it. */
    private readonly onChange: () => void = () => {},
  ) {}

  // ---- tasks ----------------------------------------------------------------------------------------------------

  /** The start task, then the status loop until `signal` aborts. Polls never overlap. */
  start(signal?: AbortSignal): void {
    void this.load();
    void this.statusLoop(signal);
  }

  /** Fills the form from the stored configuration and the port suggestions; a failed request changes nothing. */
  async load(): Promise<void> {
    const config = await this.getJson("/api/receiver/config");
    if (isObject(config)) {
      this.state.form = formFromConfig(config, this.state.form);
      this.changed(true);
    }
    const ports = await this.getJson("/api/receiver/ports");
    if (isObject(ports) && Array.isArray(ports.ports)) {
      this.state.ports = ports.ports.filter((port): port is string => typeof port === "string");
      this.changed(true);
    }
  }

  async pollStatus(): Promise<void> {
    const reply = await this.getJson("/api/receiver/status");
    if (!isObject(reply)) return;
    this.state.statusText = receiverStatusText(reply);
    this.state.captureText = typeof reply.captureHex === "string" ? reply.captureHex : "";
    this.changed(false);
  }

  private async statusLoop(signal?: AbortSignal): Promise<void> {
    while (!signal?.aborted) {
      await this.pollStatus();
      await new Promise<void>((resolve) => this.env.setTimeout(resolve, STATUS_INTERVAL_MS));
    }
  }

  async save(): Promise<void> {
    if (this.state.saving) return;
    this.state.saving = true;
    this.changed(false);
    try {
      let body: string;
      try {
        body = JSON.stringify(buildSaveBody(this.state.form));
      } catch {
        this.setMessage(BODY_INVALID, "error");
        return;
      }
      let response: Response;
      try {
        response = await this.env.fetch("/api/receiver/config", {
          method: "POST",
          headers: { "content-type": "application/json" },
          body,
        });
      } catch {
        this.setMessage(SAVE_UNREACHABLE, "error");
        return;
      }
      const reply = await readJson(response);
      this.setMessage(saveReplyMessage(response.ok, reply), response.ok ? "ok" : "error");
      // The station stores the configuration normalised (port names upper-cased): show what it stored.
      if (response.ok && isObject(reply) && isObject(reply.config)) {
        this.state.form = formFromConfig(reply.config, this.state.form);
        this.changed(true);
      }
    } finally {
      this.state.saving = false;
      this.changed(false);
    }
  }

  async copy(): Promise<void> {
    try {
      const response = await this.env.fetch("/api/receiver/capture");
      if (!response.ok) throw new Error("capture request refused");
      await this.env.writeClipboard(await response.text());
      this.setMessage(COPIED, "ok");
    } catch {
      this.setMessage(COPY_FAILED, "error");
    }
  }

  private async getJson(path: string): Promise<unknown> {
    try {
      const response = await this.env.fetch(path);
      return response.ok ? await readJson(response) : undefined;
    } catch {
      return undefined;
    }
  }

  private setMessage(text: string, kind: MessageKind): void {
    this.state.message = text;
    this.state.messageKind = kind;
    this.changed(false);
  }

  /** `formChanged`: the form values came from outside the inputs and must be written into them. */
  private changed(formChanged: boolean): void {
    if (formChanged) this.writeForm();
    this.render();
    this.onChange();
  }

  // ---- markup ---------------------------------------------------------------------------------------------------

  /**
   * Builds the panel inside `container` from the current state. `alwaysOpen`: the block fills a pane of its own
   * (layout B) instead of folding inside a side panel.
   */
  mount(container: HTMLElement, alwaysOpen = false): void {
    const details = document.createElement("details");
    details.className = alwaysOpen ? "rt-receiver rt-receiver-pane" : "rt-receiver";
    details.innerHTML = PANEL_BODY;
    details.open = alwaysOpen || this.state.open;
    container.replaceChildren(details);
    this.root = details;
    details.addEventListener("toggle", () => {
      if (!alwaysOpen) this.state.open = details.open;
      else if (!details.open) details.open = true;
    });
    details.addEventListener("input", (event) => this.onField(event));
    details.addEventListener("change", (event) => this.onField(event));
    details.addEventListener("click", (event) => {
      const target = event.target instanceof Element ? event.target.closest("[data-rx-action]") : null;
      const action = target?.getAttribute("data-rx-action");
      if (action === "save") void this.save();
      else if (action === "copy") void this.copy();
    });
    this.writeForm();
    this.render();
  }

  /** Forgets the markup (the layout that held it was replaced). */
  unmount(): void {
    this.root = null;
  }

  private onField(event: Event): void {
    const target = event.target;
    if (!(target instanceof HTMLInputElement || target instanceof HTMLSelectElement)) return;
    const name = target.getAttribute("data-rx-field");
    const form = this.state.form;
    switch (name) {
      case "enabled":
        form.enabled = (target as HTMLInputElement).checked;
        break;
      case "transport":
      case "format":
      case "serialPort":
      case "baudRate":
      case "bindIp":
      case "port":
        form[name] = target.value;
        break;
      default:
        return;
    }
    this.render();
  }

  private fields(): Map<string, FieldElement> {
    const map = new Map<string, FieldElement>();
    for (const element of this.root?.querySelectorAll<FieldElement>("[data-rx-field]") ?? []) {
      map.set(element.getAttribute("data-rx-field")!, element);
    }
    return map;
  }

  private writeForm(): void {
    if (this.root === null) return;
    const form = this.state.form;
    for (const [name, element] of this.fields()) {
      if (name === "enabled") (element as HTMLInputElement).checked = form.enabled;
      else element.value = form[name as Exclude<keyof ReceiverForm, "enabled">];
    }
    const list = this.root.querySelector("datalist");
    if (list !== null) {
      list.replaceChildren(
        ...this.state.ports.map((port) => {
          const option = document.createElement("option");
          option.value = port;
          return option;
        }),
      );
    }
  }

  /** Brings the texts and visibility of the mounted markup in line with the state. */
  render(): void {
    const root = this.root;
    if (root === null) return;
    const state = this.state;
    const serial = state.form.transport === "serial";
    for (const element of root.querySelectorAll<HTMLElement>("[data-rx-for]")) {
      element.hidden = (element.getAttribute("data-rx-for") === "serial") !== serial;
    }
    const texts: Record<string, string> = {
      tag: state.form.enabled ? "● 接收中" : "○ 未启用",
      message: state.message,
      status: state.statusText,
      capture: state.captureText,
    };
    for (const element of root.querySelectorAll<HTMLElement>("[data-rx-text]")) {
      const text = texts[element.getAttribute("data-rx-text")!] ?? "";
      if (element.textContent !== text) element.textContent = text;
    }
    const tag = root.querySelector(".rt-receiver-tag");
    tag?.classList.toggle("on", state.form.enabled);
    const pill = root.querySelector<HTMLElement>(".rt-msg-pill");
    if (pill !== null) {
      pill.className = state.messageKind === "" ? "rt-msg-pill" : `rt-msg-pill ${state.messageKind}`;
      pill.hidden = state.message === "";
    }
    const save = root.querySelector<HTMLButtonElement>('[data-rx-action="save"]');
    if (save !== null) save.setAttribute("aria-busy", String(state.saving));
  }
}
