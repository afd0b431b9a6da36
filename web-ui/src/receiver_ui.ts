// The receiver settings panel of the realtime workspace: the receiver form, port suggestions, the receiver status
// once a second, save and copy of the capture. One `ReceiverPanel` lives as long as the page; its markup is rebuilt
// from its state whenever the workspace changes layout, so form values and texts survive mode switches.
// Runs on the browser's main thread; every request is an asynchronous task.

import { isObject, jsonText, type JsonObject } from "./realtime_model";

export const STATUS_INTERVAL_MS = 1_000;
/** An open channel whose last data is older than this is shown as waiting, not receiving. */
export const RECEIVING_WITHIN_MS = 5_000;
/** After a save the panel watches the receiver this long for a settled state before it shows what it has. */
export const SAVE_OUTCOME_WAIT_MS = 3_000;
export const SAVE_OUTCOME_POLL_MS = 250;

export const SAVED = "配置已保存";
export const SAVE_CHECKING = "配置已保存，正在确认接收状态…";
export const SAVE_FAILED = "配置保存失败";
export const SAVE_UNREACHABLE = "请求失败，请核对服务状态。";
export const BODY_INVALID = "配置格式无效。";
export const COPIED = "已复制最近 4 KiB 诊断数据。";
export const COPY_FAILED = "复制失败，请手动保存。";

const U32_MAX = 4_294_967_295;
const U16_MAX = 65_535;

export const DEFAULT_TOPIC = "vantor/+/observations";
/** The password field's placeholder while the station holds a password: an empty field keeps it. */
export const PASSWORD_KEPT = "已设置（留空则保留）";
export const PASSWORD_NONE = "未设置";

export const TRANSPORTS: readonly (readonly [string, string])[] = [
  ["serial", "🔌 USB 串口"],
  ["udp", "🌐 UDP 接收监听"],
  ["tcp-listen", "⚡ TCP 接收监听"],
  ["mqtt", "📡 MQTT 服务器订阅"],
];
export const FORMATS: readonly (readonly [string, string])[] = [
  ["raw", "🔍 原始数据诊断（厂商格式待确认）"],
  ["json-lines", "📄 约定 JSON / JSON Lines"],
  ["postcard", "📦 约定 Postcard 二进制"],
  ["remote-id", "🛰️ Remote-ID 标准广播（嗅探器转发）"],
];

/** The receiver settings as edited: numbers stay text until a save parses them. */
export interface ReceiverForm extends BrokerForm {
  enabled: boolean;
  transport: string;
  format: string;
  serialPort: string;
  baudRate: string;
  bindIp: string;
  port: string;
  topic: string;
  clientId: string;
}

/**
 * The broker account as edited, shared by the receiver and the forwarding panel. The station never gives the
 * password back: `password` is only what the operator typed (empty keeps the stored one) and `clearPassword`
 * asks the station to forget it.
 */
export interface BrokerForm {
  brokerUrl: string;
  username: string;
  password: string;
  clearPassword: boolean;
}

/** The password member of a save body: absent keeps the stored password, "" clears it. */
export function passwordMember(form: BrokerForm): { password?: string } {
  if (form.clearPassword) return { password: "" };
  return form.password === "" ? {} : { password: form.password };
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
  brokerUrl: string;
  topic: string;
  /** Empty: the station keeps the client id it holds (or chooses one). */
  clientId: string;
  username: string;
  /** Absent: the station keeps its password; "": no password. */
  password?: string;
}

export type MessageKind = "" | "ok" | "error";

/** The receiver's real state as the tag shows it; "" before the first status reply. */
export type ReceiverTone = "" | "on" | "idle" | "off" | "error";

/** What the last status reply said, kept so the tag can age as time passes. */
export interface ReceiverStatus {
  state: string;
  lastDataMs: number | null;
  lastError: string | null;
}

export interface ReceiverState {
  form: ReceiverForm;
  ports: string[];
  /** The last status reply; null before the first. */
  status: ReceiverStatus | null;
  /** A field the station refused with the last save, and the message shown beside it. */
  invalidFields: readonly (keyof ReceiverForm)[];
  invalidMessage: string;
  statusText: string;
  captureText: string;
  message: string;
  messageKind: MessageKind;
  saving: boolean;
  /** Whether the collapsible block is open in layouts A and C. */
  open: boolean;
  /** Whether the station holds a broker password ("passwordSet" of the last configuration read). */
  passwordSet: boolean;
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
      brokerUrl: "",
      topic: DEFAULT_TOPIC,
      clientId: "",
      username: "",
      password: "",
      clearPassword: false,
    },
    ports: [],
    status: null,
    invalidFields: [],
    invalidMessage: "",
    statusText: "接收未启用",
    captureText: "",
    message: "",
    messageKind: "",
    saving: false,
    open: false,
    passwordSet: false,
  };
}

// ---- pure rules -------------------------------------------------------------------------------------------------

const text = (value: unknown, fallback: string) => (typeof value === "string" ? value : fallback);

/** The form filled from a configuration reply; members that are absent take the documented defaults. */
export function formFromConfig(config: JsonObject, current: ReceiverForm): ReceiverForm {
  return {
    enabled: typeof config.enabled === "boolean" ? config.enabled : false,
    transport: text(config.transport, "serial"),
    format: text(config.format, "raw"),
    serialPort: text(config.serialPort, ""),
    baudRate: config.baudRate === undefined ? current.baudRate : jsonText(config.baudRate),
    bindIp: text(config.bindIp, "127.0.0.1"),
    port: config.port === undefined ? current.port : jsonText(config.port),
    topic: text(config.topic, DEFAULT_TOPIC),
    clientId: text(config.clientId, ""),
    ...brokerFormFromConfig(config),
  };
}

/** The broker account of a configuration reply; the password field starts empty (the station keeps it). */
export function brokerFormFromConfig(config: JsonObject): BrokerForm {
  return { brokerUrl: text(config.brokerUrl, ""), username: text(config.username, ""), password: "", clearPassword: false };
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
    brokerUrl: form.brokerUrl,
    topic: form.topic,
    clientId: form.clientId,
    username: form.username,
    ...passwordMember(form),
  };
}

const STATE_TEXTS: Record<string, string> = {
  "serial-open": "串口已打开",
  "udp-listening": "UDP 监听中",
  "tcp-listening": "TCP 监听中",
  "mqtt-subscribed": "MQTT 已订阅",
  connecting: "正在连接",
  disconnected: "连接失败或断开，自动重试中",
};

/** Chinese explanations of the system errors a receiver meets most, by a fragment of the system's text. */
const SYSTEM_ERRORS: readonly (readonly [string, string])[] = [
  ["address already in use", "端口已被其他程序占用"],
  ["cannot assign requested address", "本机没有这个监听 IP 地址"],
  ["permission denied", "没有权限打开（设备无访问权限，或端口号低于 1024）"],
  ["no such device", "设备不存在或已拔出"],
  ["no such file or directory", "设备不存在或已拔出"],
  ["device or resource busy", "设备正被其他程序占用"],
  ["input/output error", "设备读写出错，可能已断开"],
  ["connection refused", "对方拒绝连接（服务未运行或端口不对）"],
];

/** A system error text with its Chinese explanation first, the original in parentheses; other texts as they are. */
export function explainError(text: string): string {
  const lower = text.toLowerCase();
  const known = SYSTEM_ERRORS.find(([fragment]) => lower.includes(fragment));
  return known === undefined ? text : `${known[1]}（${text}）`;
}

export function statusFromReply(reply: JsonObject): ReceiverStatus {
  return {
    state: typeof reply.state === "string" ? reply.state : "",
    lastDataMs: typeof reply.lastDataMs === "number" ? reply.lastDataMs : null,
    lastError: typeof reply.lastError === "string" ? reply.lastError : null,
  };
}

const OPEN_STATES = new Set(["serial-open", "udp-listening", "tcp-listening", "mqtt-subscribed"]);

/**
 * The tag of the receiver's real state at `now` (ms): receiving only while open with data in the last 5 s; a
 * failed session is retrying, with its reason. The checkbox never decides it.
 */
export function receiverTag(status: ReceiverStatus | null, now: number): { text: string; tone: ReceiverTone } {
  if (status === null) return { text: "○ 状态未知", tone: "" };
  if (OPEN_STATES.has(status.state)) {
    const fresh = status.lastDataMs !== null && now - status.lastDataMs <= RECEIVING_WITHIN_MS;
    return fresh ? { text: "● 接收中", tone: "on" } : { text: "○ 已打开 · 等待数据", tone: "idle" };
  }
  const reason = status.lastError === null ? "" : ` · ${explainError(status.lastError)}`;
  if (status.state === "disconnected" || (status.state === "connecting" && status.lastError !== null)) {
    return { text: `● 重试中${reason}`, tone: "error" };
  }
  if (status.state === "connecting") return { text: "○ 正在打开", tone: "idle" };
  return { text: `○ 已关闭${reason}`, tone: status.lastError === null ? "off" : "error" };
}

/** Whether a status reply after a save shows where the receiver ended up (not still opening). */
function settled(status: ReceiverStatus, enabled: boolean): boolean {
  if (!enabled) return status.state === "stopped";
  return OPEN_STATES.has(status.state) || status.lastError !== null;
}

const PORT_NAME = /^COM\+?0*([1-9][0-9]{0,4})$/;

function validIp(text: string): boolean {
  if (/^(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])(\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])){3}$/.test(text)) return true;
  if (!text.includes(":")) return false;
  try {
    new URL(`http://[${text}]/`);
    return true;
  } catch {
    return false;
  }
}

/** "mqtt://host:port" or "mqtts://host:port" as the station reads it: a name, IPv4 or bracketed IPv6 host, port 1–65535. */
export function isBrokerUrl(url: string): boolean {
  const match = /^mqtts?:\/\/(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9][A-Za-z0-9.-]{0,252}):([0-9]{1,5})$/.exec(url);
  if (match === null) return false;
  const port = Number(match[2]);
  if (port < 1 || port > U16_MAX) return false;
  return !match[1]!.startsWith("[") || validIp(match[1]!.slice(1, -1));
}

/** A subscription filter: '+' alone in its level, '#' alone in the last; at most 1024 bytes. */
export function isTopicFilter(filter: string): boolean {
  if (filter === "" || new TextEncoder().encode(filter).length > 1024 || filter.includes("\0")) return false;
  const levels = filter.split("/");
  return levels.every(
    (level, i) => !/[+#]/.test(level) || level === "+" || (level === "#" && i === levels.length - 1),
  );
}

/** A user name or password: at most 256 bytes, no control characters. */
export function isCredential(text: string): boolean {
  return new TextEncoder().encode(text).length <= 256 && !/[\u0000-\u001f\u007f]/.test(text);
}

/**
 * The fields a refusal of the station is about: those of its message's pair that break the rule (both when the
 * page cannot tell), or the field a data error names first.
 */
export function refusedFields(message: string, form: ReceiverForm): (keyof ReceiverForm)[] {
  const pick = (checks: [keyof ReceiverForm, boolean][]) => {
    const bad = checks.filter(([, ok]) => !ok).map(([name]) => name);
    return bad.length > 0 ? bad : checks.map(([name]) => name);
  };
  if (message.startsWith("请选择有效 COM 串口")) {
    const port = PORT_NAME.exec(form.serialPort.trim().toUpperCase());
    const baud = parseUnsigned(form.baudRate, U32_MAX);
    return pick([
      ["serialPort", port !== null && Number(port[1]) <= U16_MAX],
      ["baudRate", baud >= 1200 && baud <= 4_000_000],
    ]);
  }
  if (message.startsWith("接收监听 IP 或端口无效")) {
    return pick([
      ["bindIp", validIp(form.bindIp)],
      ["port", parseUnsigned(form.port, U16_MAX) !== 0],
    ]);
  }
  if (message.startsWith("MQTT 服务器地址、主题")) {
    return pick([
      ["brokerUrl", isBrokerUrl(form.brokerUrl)],
      ["topic", isTopicFilter(form.topic)],
      // Empty: the station chooses one.
      ["clientId", form.clientId === "" || /^[A-Za-z0-9_-]{1,64}$/.test(form.clientId)],
      ["username", isCredential(form.username)],
      ["password", isCredential(form.password)],
    ]);
  }
  const named = /`([A-Za-z]+)`/.exec(message)?.[1];
  return named !== undefined && named in form ? [named as keyof ReceiverForm] : [];
}

/**
 * The status box: state and endpoint, counters, last error. An MQTT receiver (its reply carries `subscription`)
 * names the broker and the subscription of the current connection.
 */
export function receiverStatusText(reply: JsonObject): string {
  const state = (typeof reply.state === "string" ? STATE_TEXTS[reply.state] : undefined) ?? "接收未启用";
  const endpoint = typeof reply.endpoint === "string" ? reply.endpoint : "";
  const lastError = typeof reply.lastError === "string" ? explainError(reply.lastError) : "";
  const where = !("subscription" in reply)
    ? endpoint
    : `· 服务器 ${endpoint === "" ? "—" : endpoint} · ` +
      (typeof reply.subscription === "string" ? `主题 ${reply.subscription}` : "尚未订阅");
  return (
    `${state} ${where}\n` +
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
  /** Wall clock, ms since 1970 (the station's `lastDataMs` is on the same clock). */
  now: () => number;
}

export async function readJson(response: Response): Promise<unknown> {
  try {
    return JSON.parse(await response.text());
  } catch {
    return undefined;
  }
}

/** GET `path`: its JSON reply, or undefined when the request failed, was refused or is not JSON. */
export async function getJson(fetch: ReceiverEnv["fetch"], path: string): Promise<unknown> {
  try {
    const response = await fetch(path);
    return response.ok ? await readJson(response) : undefined;
  } catch {
    return undefined;
  }
}

/** Scrolls a save's outcome into view: it sits below the form, often under a side panel's fold. */
export function revealMessage(pill: HTMLElement | null | undefined): void {
  if (pill !== null && pill !== undefined && typeof pill.scrollIntoView === "function") {
    pill.scrollIntoView({ block: "nearest" });
  }
}

/**
 * Marks the fields the station refused (data-{prefix}-field) and shows its message beside each (data-{prefix}-msg);
 * clears every other mark.
 */
export function renderRefused(root: Element, prefix: string, fields: readonly string[], message: string): void {
  for (const element of root.querySelectorAll(`[data-${prefix}-field]`)) {
    if (fields.includes(element.getAttribute(`data-${prefix}-field`)!)) element.setAttribute("aria-invalid", "true");
    else element.removeAttribute("aria-invalid");
  }
  for (const note of root.querySelectorAll<HTMLElement>(`[data-${prefix}-msg]`)) {
    const invalid = fields.includes(note.getAttribute(`data-${prefix}-msg`)!);
    const text = invalid ? message : "";
    if (note.textContent !== text) note.textContent = text;
    note.hidden = !invalid;
  }
}

/** Takes an edited input's value into `form[name]` (`checked` for a boolean member); false when there is no such member. */
export function takeField(form: object, name: string | null, target: HTMLInputElement | HTMLSelectElement): boolean {
  if (name === null || !Object.hasOwn(form, name)) return false;
  const members = form as Record<string, string | boolean>;
  members[name] = typeof members[name] === "boolean" ? (target as HTMLInputElement).checked : target.value;
  return true;
}

/** POSTs a JSON text; whether the station accepted it and its reply (undefined when not JSON), or null when unreachable. */
export async function postJson(
  fetch: ReceiverEnv["fetch"],
  path: string,
  body: string,
): Promise<{ ok: boolean; reply: unknown } | null> {
  let response: Response;
  try {
    response = await fetch(path, { method: "POST", headers: { "content-type": "application/json" }, body });
  } catch {
    return null;
  }
  return { ok: response.ok, reply: await readJson(response) };
}

/**
 * After an accepted save: polls every SAVE_OUTCOME_POLL_MS until a status is `settled` or SAVE_OUTCOME_WAIT_MS have
 * passed; the last status seen, or null when no poll succeeded.
 */
export async function settledStatus<S>(
  env: Pick<ReceiverEnv, "now" | "setTimeout">,
  poll: () => Promise<S | null>,
  settled: (status: S) => boolean,
): Promise<S | null> {
  const deadline = env.now() + SAVE_OUTCOME_WAIT_MS;
  let status: S | null = null;
  for (;;) {
    status = (await poll()) ?? status;
    if ((status !== null && settled(status)) || env.now() >= deadline) return status;
    await new Promise<void>((resolve) => env.setTimeout(resolve, SAVE_OUTCOME_POLL_MS));
  }
}

/** The saved message with the state the thing ended up in; never green unless that state is a good one. */
export function outcomeMessage(saved: string, tag: { text: string; tone: string }): [string, MessageKind] {
  const good = tag.tone === "on" || tag.tone === "off" || tag.tone === "idle";
  return [`${saved} · 实际状态：${tag.text.replace(/^[●○] /, "")}`, good ? "ok" : "error"];
}

export const esc = (text: string) =>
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
      <select class="rt-select" data-rx-field="transport">${options(TRANSPORTS)}</select><small class="rt-field-msg" role="alert" data-rx-msg="transport" hidden></small></label>
    <label class="rt-field"><span class="rt-field-label">报文解码格式</span>
      <select class="rt-select" data-rx-field="format">${options(FORMATS)}</select><small class="rt-field-msg" role="alert" data-rx-msg="format" hidden></small></label>
    <label class="rt-field" data-rx-for="serial"><span class="rt-field-label">串口号</span>
      <input class="rt-input" type="text" list="receiver-ports" placeholder="例如 COM3" autocomplete="off"
             spellcheck="false" data-rx-field="serialPort"><small class="rt-field-msg" role="alert" data-rx-msg="serialPort" hidden></small></label>
    <label class="rt-field" data-rx-for="serial"><span class="rt-field-label">波特率</span>
      <input class="rt-input" type="text" inputmode="numeric" autocomplete="off" data-rx-field="baudRate"><small class="rt-field-msg" role="alert" data-rx-msg="baudRate" hidden></small></label>
    <label class="rt-field" data-rx-for="listen"><span class="rt-field-label">监听 IP
      <small class="rt-field-caption">电脑监听 IP</small></span>
      <input class="rt-input" type="text" autocomplete="off" spellcheck="false" data-rx-field="bindIp"><small class="rt-field-msg" role="alert" data-rx-msg="bindIp" hidden></small></label>
    <label class="rt-field" data-rx-for="listen"><span class="rt-field-label">接收端口</span>
      <input class="rt-input" type="text" inputmode="numeric" autocomplete="off" data-rx-field="port"><small class="rt-field-msg" role="alert" data-rx-msg="port" hidden></small></label>
    <label class="rt-field rt-field-wide" data-rx-for="mqtt"><span class="rt-field-label">MQTT 服务器</span>
      <input class="rt-input" type="text" placeholder="例如 mqtt://192.168.1.20:1883" autocomplete="off"
             spellcheck="false" data-rx-field="brokerUrl"><small class="rt-field-msg" role="alert" data-rx-msg="brokerUrl" hidden></small></label>
    <label class="rt-field rt-field-wide" data-rx-for="mqtt"><span class="rt-field-label">订阅主题</span>
      <input class="rt-input" type="text" placeholder="${DEFAULT_TOPIC}" autocomplete="off" spellcheck="false"
             data-rx-field="topic"><small class="rt-field-msg" role="alert" data-rx-msg="topic" hidden></small></label>
    <label class="rt-field rt-field-wide" data-rx-for="mqtt"><span class="rt-field-label">客户端标识</span>
      <input class="rt-input" type="text" placeholder="留空则自动生成" autocomplete="off" spellcheck="false"
             data-rx-field="clientId"><small class="rt-field-msg" role="alert" data-rx-msg="clientId" hidden></small></label>
    ${brokerAccountFields("rx")}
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

/**
 * The user name, password and "clear the password" fields of a broker account, for the panel whose data
 * attributes start with `prefix` ("rx": data-rx-field, data-rx-msg, data-rx-for="mqtt").
 */
export function brokerAccountFields(prefix: string): string {
  const only = prefix === "rx" ? ` data-rx-for="mqtt"` : "";
  return `
    <label class="rt-field"${only}><span class="rt-field-label">用户名</span>
      <input class="rt-input" type="text" placeholder="无账号可留空" autocomplete="off" spellcheck="false"
             data-${prefix}-field="username"><small class="rt-field-msg" role="alert" data-${prefix}-msg="username" hidden></small></label>
    <label class="rt-field"${only}><span class="rt-field-label">密码</span>
      <input class="rt-input" type="password" autocomplete="new-password" data-${prefix}-field="password"><small class="rt-field-msg" role="alert" data-${prefix}-msg="password" hidden></small></label>
    <label class="rt-check-label" data-password-clear${only}>
      <input type="checkbox" data-${prefix}-field="clearPassword"><span>清除已保存的密码</span></label>`;
}

/**
 * Brings the password field in line with what the station holds: the placeholder says whether a password is kept;
 * the clear box shows only while there is one, and a password being cleared cannot be typed at the same time.
 */
export function renderPasswordFields(
  root: Element,
  prefix: string,
  form: BrokerForm,
  passwordSet: boolean,
  shown = true,
): void {
  const input = root.querySelector<HTMLInputElement>(`[data-${prefix}-field="password"]`);
  if (input !== null) {
    input.placeholder = passwordSet ? PASSWORD_KEPT : PASSWORD_NONE;
    input.disabled = form.clearPassword;
    input.title = form.clearPassword ? "已选择清除密码，保存后服务器上的密码将被删除" : "";
  }
  const clear = root.querySelector<HTMLElement>("[data-password-clear]");
  if (clear !== null) clear.hidden = !shown || !passwordSet;
}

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
      this.state.passwordSet = config.passwordSet === true;
      this.changed(true);
    }
    const ports = await this.getJson("/api/receiver/ports");
    if (isObject(ports) && Array.isArray(ports.ports)) {
      this.state.ports = ports.ports.filter((port): port is string => typeof port === "string");
      this.changed(true);
    }
  }

  /** One status poll; the status it applied, or null when the request failed. */
  async pollStatus(): Promise<ReceiverStatus | null> {
    const reply = await this.getJson("/api/receiver/status");
    if (!isObject(reply)) return null;
    this.state.status = statusFromReply(reply);
    this.state.statusText = receiverStatusText(reply);
    this.state.captureText = typeof reply.captureHex === "string" ? reply.captureHex : "";
    this.changed(false);
    return this.state.status;
  }

  private wait(ms: number): Promise<void> {
    return new Promise<void>((resolve) => this.env.setTimeout(resolve, ms));
  }

  /** After an accepted save: the receiver's state once it has settled, or as it is after SAVE_OUTCOME_WAIT_MS. */
  private async showOutcome(enabled: boolean): Promise<void> {
    const status = await settledStatus(this.env, () => this.pollStatus(), (s) => settled(s, enabled));
    this.setMessage(...outcomeMessage(SAVED, receiverTag(status, this.env.now())));
    this.revealMessage();
  }

  private revealMessage(): void {
    revealMessage(this.root?.querySelector<HTMLElement>(".rt-msg-pill"));
  }

  private async statusLoop(signal?: AbortSignal): Promise<void> {
    while (!signal?.aborted) {
      await this.pollStatus();
      await this.wait(STATUS_INTERVAL_MS);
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
      const posted = await postJson(this.env.fetch, "/api/receiver/config", body);
      if (posted === null) {
        this.setMessage(SAVE_UNREACHABLE, "error");
        return;
      }
      const { ok, reply } = posted;
      const message = saveReplyMessage(ok, reply);
      if (!ok) {
        this.state.invalidFields = refusedFields(message, this.state.form);
        this.state.invalidMessage = this.state.invalidFields.length > 0 ? message : "";
        this.setMessage(message, "error");
        this.revealMessage();
        return;
      }
      this.state.invalidFields = [];
      this.state.invalidMessage = "";
      this.setMessage(SAVE_CHECKING, "");
      // The station stores the configuration normalised (port names upper-cased): show what it stored.
      if (isObject(reply) && isObject(reply.config)) {
        this.state.form = formFromConfig(reply.config, this.state.form);
        this.state.passwordSet = reply.config.passwordSet === true;
        this.changed(true);
      }
      await this.showOutcome(this.state.form.enabled);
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

  private getJson(path: string): Promise<unknown> {
    return getJson(this.env.fetch, path);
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
    if (!takeField(this.state.form, name, target)) return;
    // An edited field is no longer the one the station refused.
    this.state.invalidFields = this.state.invalidFields.filter((field) => field !== name);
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
      const value = form[name as keyof ReceiverForm];
      if (typeof value === "boolean") (element as HTMLInputElement).checked = value;
      else element.value = value;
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
    // The serial fields for a serial port, the listening fields for UDP/TCP, the broker fields for MQTT.
    const transport = state.form.transport;
    const shown = transport === "serial" || transport === "mqtt" ? transport : "listen";
    for (const element of root.querySelectorAll<HTMLElement>("[data-rx-for]")) {
      element.hidden = element.getAttribute("data-rx-for") !== shown;
    }
    renderPasswordFields(root, "rx", state.form, state.passwordSet, shown === "mqtt");
    const tag = receiverTag(state.status, this.env.now());
    const texts: Record<string, string> = {
      tag: tag.text,
      message: state.message,
      status: state.statusText,
      capture: state.captureText,
    };
    for (const element of root.querySelectorAll<HTMLElement>("[data-rx-text]")) {
      const text = texts[element.getAttribute("data-rx-text")!] ?? "";
      if (element.textContent !== text) element.textContent = text;
    }
    const tagElement = root.querySelector(".rt-receiver-tag");
    if (tagElement !== null) tagElement.className = `rt-receiver-tag ${tag.tone}`.trim();
    renderRefused(root, "rx", state.invalidFields, state.invalidMessage);
    const pill = root.querySelector<HTMLElement>(".rt-msg-pill");
    if (pill !== null) {
      pill.className = state.messageKind === "" ? "rt-msg-pill" : `rt-msg-pill ${state.messageKind}`;
      pill.hidden = state.message === "";
    }
    const save = root.querySelector<HTMLButtonElement>('[data-rx-action="save"]');
    if (save !== null) save.setAttribute("aria-busy", String(state.saving));
  }
}
