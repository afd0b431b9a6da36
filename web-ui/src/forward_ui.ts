// The forwarding panel of the realtime workspace ("转发到 MQTT 服务器"): whether and where this station publishes
// the observations its own receiver takes in, and the forwarder's live status, read once a second while the panel
// is on screen. One `ForwardPanel` lives as long as the page; its markup is rebuilt from its state whenever the
// workspace changes layout. Main thread only.

import { isObject, jsonText, type JsonObject } from "./realtime_model";
import {
  BODY_INVALID,
  brokerAccountFields,
  brokerFormFromConfig,
  explainError,
  isBrokerUrl,
  isCredential,
  outcomeMessage,
  passwordMember,
  getJson,
  postJson,
  renderPasswordFields,
  renderRefused,
  revealMessage,
  SAVE_UNREACHABLE,
  settledStatus,
  STATUS_INTERVAL_MS,
  takeField,
  type BrokerForm,
  type MessageKind,
  type ReceiverEnv,
} from "./receiver_ui";

export const FORWARD_CONFIG_PATH = "/api/forward/config";
export const FORWARD_STATUS_PATH = "/api/forward/status";
export const STATION_NAME_MAX = 32;
/** A status older than this (no reply since) is shown with its age and never as connected. */
export const FORWARD_STALE_MS = 3_000;

export const FORWARD_SAVED = "转发设置已保存";
export const FORWARD_SAVE_CHECKING = "转发设置已保存，正在确认连接…";
export const FORWARD_SAVE_FAILED = "转发设置保存失败";
export const FORWARD_INVALID_PREFIX = "转发设置无效";

export interface ForwardForm extends BrokerForm {
  enabled: boolean;
  stationName: string;
}

/** The body of POST "/api/forward/config"; no password keeps the stored one, "" clears it. */
export interface ForwardBody {
  enabled: boolean;
  brokerUrl: string;
  stationName: string;
  username: string;
  password?: string;
}

/** A reply of "/api/forward/status"; a counter the reply did not hold is null. */
export interface ForwardStatus {
  state: string;
  published: number | null;
  dropped: number | null;
  queuedBytes: number | null;
  lastError: string | null;
}

export interface ForwardState {
  form: ForwardForm;
  passwordSet: boolean;
  /** The last status reply and when it arrived (env.now()); null before the first. */
  status: ForwardStatus | null;
  statusAt: number;
  invalidFields: readonly (keyof ForwardForm)[];
  invalidMessage: string;
  message: string;
  messageKind: MessageKind;
  saving: boolean;
  open: boolean;
}

export function initialForwardState(): ForwardState {
  return {
    form: { enabled: false, brokerUrl: "", stationName: "", username: "", password: "", clearPassword: false },
    passwordSet: false,
    status: null,
    statusAt: 0,
    invalidFields: [],
    invalidMessage: "",
    message: "",
    messageKind: "",
    saving: false,
    open: false,
  };
}

// ---- pure rules -------------------------------------------------------------------------------------------------

/** 1–32 ASCII letters, digits or hyphens: the station's rule for the name in the topic and the receiver ids. */
export function isStationName(name: string): boolean {
  return /^[A-Za-z0-9-]+$/.test(name) && name.length <= STATION_NAME_MAX;
}

export function forwardFormFromConfig(config: JsonObject): ForwardForm {
  return {
    enabled: config.enabled === true,
    stationName: typeof config.stationName === "string" ? config.stationName : "",
    ...brokerFormFromConfig(config),
  };
}

export function buildForwardBody(form: ForwardForm): ForwardBody {
  return {
    enabled: form.enabled,
    brokerUrl: form.brokerUrl,
    stationName: form.stationName,
    username: form.username,
    ...passwordMember(form),
  };
}

export function forwardStatusFromReply(reply: unknown): ForwardStatus | null {
  if (!isObject(reply) || typeof reply.state !== "string") return null;
  const count = (value: unknown) => (typeof value === "number" ? value : null);
  return {
    state: reply.state,
    published: count(reply.published),
    dropped: count(reply.dropped),
    queuedBytes: count(reply.queuedBytes),
    lastError: typeof reply.lastError === "string" ? reply.lastError : null,
  };
}

/** The fields the station's refusal is about: those that break a rule, or all of them when the page cannot tell. */
export function forwardRefusedFields(message: string, form: ForwardForm): (keyof ForwardForm)[] {
  if (!message.startsWith(FORWARD_INVALID_PREFIX)) return [];
  const checks: [keyof ForwardForm, boolean][] = [
    ["brokerUrl", isBrokerUrl(form.brokerUrl)],
    ["stationName", isStationName(form.stationName)],
    ["username", isCredential(form.username)],
    ["password", isCredential(form.password)],
  ];
  const bad = checks.filter(([, ok]) => !ok).map(([name]) => name);
  return bad.length > 0 ? bad : checks.map(([name]) => name);
}

const STATE_TEXTS: Record<string, string> = {
  connected: "已连接",
  connecting: "正在连接",
  disconnected: "连接失败或断开，自动重试中",
  disabled: "未启用",
};

const ageText = (ms: number) => `${Math.max(1, Math.round(ms / 1000))} 秒前`;

/**
 * The summary tag at `now`: connected only while the last reply, at most FORWARD_STALE_MS old, says so; a failing
 * connection is retrying with its reason.
 */
export function forwardTag(status: ForwardStatus | null, statusAt: number, now: number): { text: string; tone: string } {
  if (status === null) return { text: "○ 状态未知", tone: "" };
  const age = now - statusAt;
  if (age > FORWARD_STALE_MS) return { text: `○ 状态未知 · 最后更新 ${ageText(age)}`, tone: "" };
  const reason = status.lastError === null ? "" : ` · ${explainError(status.lastError)}`;
  switch (status.state) {
    case "connected":
      return { text: "● 已连接", tone: "on" };
    case "disabled":
      return { text: `○ 未启用${reason}`, tone: status.lastError === null ? "off" : "error" };
    case "connecting":
      return status.lastError === null ? { text: "○ 正在连接", tone: "idle" } : { text: `● 重试中${reason}`, tone: "error" };
    case "disconnected":
      return { text: `● 重试中${reason}`, tone: "error" };
    default:
      return { text: "○ 状态未知", tone: "" };
  }
}

/** The status box: state, counters and the last error; "—" for what the station has not said; the age once stale. */
export function forwardStatusText(status: ForwardStatus | null, statusAt: number, now: number): string {
  if (status === null) return "状态 —\n已发布 — 条 · 丢弃 — 条 · 排队 — 字节\n最近错误 —";
  const count = (value: number | null) => (value === null ? "—" : jsonText(value));
  const age = now - statusAt;
  const stale = age > FORWARD_STALE_MS ? `（${ageText(age)}的状态，暂时无法刷新）` : "";
  return (
    `状态 ${STATE_TEXTS[status.state] ?? status.state}${stale}\n` +
    `已发布 ${count(status.published)} 条 · 丢弃 ${count(status.dropped)} 条 · 排队 ${count(status.queuedBytes)} 字节\n` +
    `最近错误 ${status.lastError === null ? "无" : explainError(status.lastError)}`
  );
}

/** Whether a status after a save shows where the forwarder ended up (not still connecting). */
function settled(status: ForwardStatus, enabled: boolean): boolean {
  if (!enabled) return status.state === "disabled";
  return status.state === "connected" || status.lastError !== null;
}

// ---- panel ------------------------------------------------------------------------------------------------------

export interface ForwardEnv extends Pick<ReceiverEnv, "fetch" | "setTimeout" | "now"> {
  /** Whether the browser hides the page (no polls then). */
  pageHidden: () => boolean;
}

const PANEL_BODY = `
<summary class="rt-forward-summary">
  <span class="rt-forward-title">📤 转发到 MQTT 服务器</span>
  <span class="rt-forward-tag" data-fw-text="tag"></span>
</summary>
<div class="rt-forward-body">
  <label class="rt-switch-label">
    <input type="checkbox" class="rt-switch" data-fw-field="enabled">
    <span>启用转发（本站接收的目标发布到服务器）</span>
  </label>
  <div class="rt-form-grid">
    <label class="rt-field rt-field-wide"><span class="rt-field-label">MQTT 服务器</span>
      <input class="rt-input" type="text" placeholder="例如 mqtt://192.168.1.20:1883" autocomplete="off"
             spellcheck="false" data-fw-field="brokerUrl"><small class="rt-field-msg" role="alert" data-fw-msg="brokerUrl" hidden></small></label>
    <label class="rt-field rt-field-wide"><span class="rt-field-label">站点名称
      <small class="rt-field-caption">1–${STATION_NAME_MAX} 个字母、数字或连字符</small></span>
      <input class="rt-input" type="text" placeholder="例如 gate-1" autocomplete="off" spellcheck="false"
             data-fw-field="stationName"><small class="rt-field-msg" role="alert" data-fw-msg="stationName" hidden></small></label>
    ${brokerAccountFields("fw")}
  </div>
  <div class="rt-forward-actions">
    <button type="button" class="rt-btn rt-btn-primary" data-fw-action="save">💾 保存转发设置</button>
  </div>
  <p class="rt-forward-msg" role="status" data-fw-text="message" hidden></p>
  <pre class="rt-muted rt-forward-status" data-fw-text="status"></pre>
</div>`;

export class ForwardPanel {
  readonly state: ForwardState = initialForwardState();
  private root: HTMLDetailsElement | null = null;
  private polling = false;

  constructor(private readonly env: ForwardEnv) {}

  /** Reads the settings, then polls the status once a second while the panel is on screen, until `signal` aborts. */
  start(signal?: AbortSignal): void {
    void this.load();
    void this.statusLoop(signal);
  }

  async load(): Promise<void> {
    const config = await this.getJson(FORWARD_CONFIG_PATH);
    if (!isObject(config)) return;
    this.state.form = forwardFormFromConfig(config);
    this.state.passwordSet = config.passwordSet === true;
    this.writeForm();
    this.render();
  }

  /** One status poll (skipped while one is in flight); the status applied, or null when the request failed. */
  async pollStatus(): Promise<ForwardStatus | null> {
    if (this.polling) return null;
    this.polling = true;
    try {
      const status = forwardStatusFromReply(await this.getJson(FORWARD_STATUS_PATH));
      if (status !== null) {
        this.state.status = status;
        this.state.statusAt = this.env.now();
      }
      return status;
    } finally {
      this.polling = false;
      this.render();
    }
  }

  private async statusLoop(signal?: AbortSignal): Promise<void> {
    while (!signal?.aborted) {
      if (this.root !== null && !this.env.pageHidden()) await this.pollStatus();
      else this.render();
      await new Promise<void>((resolve) => this.env.setTimeout(resolve, STATUS_INTERVAL_MS));
    }
  }

  async save(): Promise<void> {
    if (this.state.saving) return;
    this.state.saving = true;
    this.render();
    try {
      let body: string;
      try {
        body = JSON.stringify(buildForwardBody(this.state.form));
      } catch {
        return this.setMessage(BODY_INVALID, "error");
      }
      const posted = await postJson(this.env.fetch, FORWARD_CONFIG_PATH, body);
      if (posted === null) return this.setMessage(SAVE_UNREACHABLE, "error");
      const { ok, reply } = posted;
      if (!ok) {
        const message = isObject(reply) && typeof reply.error === "string" ? reply.error : FORWARD_SAVE_FAILED;
        this.state.invalidFields = forwardRefusedFields(message, this.state.form);
        this.state.invalidMessage = message;
        return this.setMessage(message, "error");
      }
      this.state.invalidFields = [];
      if (isObject(reply) && isObject(reply.config)) {
        this.state.form = forwardFormFromConfig(reply.config);
        this.state.passwordSet = reply.config.passwordSet === true;
        this.writeForm();
      }
      this.setMessage(FORWARD_SAVE_CHECKING, "");
      const enabled = this.state.form.enabled;
      const status = await settledStatus(this.env, () => this.pollStatus(), (s) => settled(s, enabled));
      this.setMessage(...outcomeMessage(FORWARD_SAVED, forwardTag(status, this.state.statusAt, this.env.now())));
    } finally {
      this.state.saving = false;
      this.render();
    }
  }

  private getJson(path: string): Promise<unknown> {
    return getJson(this.env.fetch, path);
  }

  /** Shows the outcome of a save where the operator is looking. */
  private setMessage(text: string, kind: MessageKind): void {
    this.state.message = text;
    this.state.messageKind = kind;
    this.render();
    revealMessage(this.root?.querySelector<HTMLElement>(".rt-forward-msg"));
  }

  // ---- markup ---------------------------------------------------------------------------------------------------

  /** Builds the panel inside `container` (none: the layout has no place for it) from the current state. */
  mount(container: HTMLElement | null): void {
    this.root = null;
    if (container === null) return;
    const details = document.createElement("details");
    details.className = "rt-forward";
    details.innerHTML = PANEL_BODY;
    details.open = this.state.open;
    container.replaceChildren(details);
    this.root = details;
    details.addEventListener("toggle", () => {
      this.state.open = details.open;
    });
    details.addEventListener("input", (event) => this.onField(event));
    details.addEventListener("change", (event) => this.onField(event));
    details.addEventListener("click", (event) => {
      const target = event.target instanceof Element ? event.target.closest("[data-fw-action]") : null;
      if (target?.getAttribute("data-fw-action") === "save") void this.save();
    });
    this.writeForm();
    this.render();
  }

  private onField(event: Event): void {
    const target = event.target;
    if (!(target instanceof HTMLInputElement)) return;
    const name = target.getAttribute("data-fw-field");
    if (!takeField(this.state.form, name, target)) return;
    this.state.invalidFields = this.state.invalidFields.filter((field) => field !== name);
    this.render();
  }

  private writeForm(): void {
    for (const input of this.root?.querySelectorAll<HTMLInputElement>("[data-fw-field]") ?? []) {
      const value = this.state.form[input.getAttribute("data-fw-field") as keyof ForwardForm];
      if (typeof value === "boolean") input.checked = value;
      else input.value = value;
    }
  }

  render(): void {
    const root = this.root;
    if (root === null) return;
    const state = this.state;
    const now = this.env.now();
    const tag = forwardTag(state.status, state.statusAt, now);
    const texts: Record<string, string> = {
      tag: tag.text,
      message: state.message,
      status: forwardStatusText(state.status, state.statusAt, now),
    };
    for (const element of root.querySelectorAll<HTMLElement>("[data-fw-text]")) {
      const text = texts[element.getAttribute("data-fw-text")!] ?? "";
      if (element.textContent !== text) element.textContent = text;
    }
    root.querySelector(".rt-forward-tag")!.className = `rt-forward-tag ${tag.tone}`.trim();
    const pill = root.querySelector<HTMLElement>(".rt-forward-msg")!;
    pill.className = state.messageKind === "" ? "rt-forward-msg" : `rt-forward-msg ${state.messageKind}`;
    pill.hidden = state.message === "";
    renderRefused(root, "fw", state.invalidFields, state.invalidMessage);
    renderPasswordFields(root, "fw", state.form, state.passwordSet);
    const save = root.querySelector<HTMLButtonElement>('[data-fw-action="save"]')!;
    save.setAttribute("aria-busy", String(state.saving));
  }
}
