import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

import {
  buildForwardBody,
  FORWARD_SAVED,
  forwardFormFromConfig,
  forwardRefusedFields,
  forwardStatusText,
  forwardTag,
  ForwardPanel,
  isStationName,
  type ForwardForm,
  type ForwardStatus,
} from "./forward_ui";
import { PASSWORD_KEPT, PASSWORD_NONE, SAVE_UNREACHABLE } from "./receiver_ui";
import { FakeFetch, freshSlot, q, text } from "./testing/fake_realtime";

const FORM: ForwardForm = {
  enabled: true,
  brokerUrl: "mqtt://10.0.0.2:1883",
  stationName: "gate-1",
  username: "site",
  password: "",
  clearPassword: false,
};
const INVALID = "转发设置无效：站点名称为 1–32 个字母、数字或连字符，服务器地址为 mqtt://主机:端口 或 mqtts://主机:端口";

describe("form and JSON", () => {
  test("a configuration reply fills the form; the password field starts empty whatever the station holds", () => {
    expect(forwardFormFromConfig({ enabled: true, brokerUrl: "mqtts://b:8883", stationName: "north", username: "u",
                                   passwordSet: true })).toEqual({
      enabled: true, brokerUrl: "mqtts://b:8883", stationName: "north", username: "u", password: "", clearPassword: false,
    });
    expect(forwardFormFromConfig({})).toEqual({
      enabled: false, brokerUrl: "", stationName: "", username: "", password: "", clearPassword: false,
    });
  });

  test.each([
    ["blank keeps the stored password (no member)", "", false, '{"enabled":true,"brokerUrl":"mqtt://10.0.0.2:1883","stationName":"gate-1","username":"site"}'],
    ["typed replaces it", "pw", false, '{"enabled":true,"brokerUrl":"mqtt://10.0.0.2:1883","stationName":"gate-1","username":"site","password":"pw"}'],
    ["clear sends an empty one", "", true, '{"enabled":true,"brokerUrl":"mqtt://10.0.0.2:1883","stationName":"gate-1","username":"site","password":""}'],
  ])("password: %s", (_, password, clearPassword, json) => {
    expect(JSON.stringify(buildForwardBody({ ...FORM, password, clearPassword }))).toBe(json);
  });

  test("station names: 1–32 letters, digits or hyphens", () => {
    expect(isStationName("a".repeat(32))).toBe(true);
    expect(isStationName("a".repeat(33))).toBe(false);
    for (const ok of ["A", "gate-1", "-", "0"]) expect(isStationName(ok), ok).toBe(true);
    for (const bad of ["", "gate 1", "gate_1", "gate/1", "站点", "gate+"]) expect(isStationName(bad), bad).toBe(false);
  });

  test("the station's refusal marks the fields that break a rule, all of them when none does", () => {
    expect(forwardRefusedFields(INVALID, { ...FORM, stationName: "a".repeat(33) })).toEqual(["stationName"]);
    expect(forwardRefusedFields(INVALID, { ...FORM, stationName: "a".repeat(32) })).toEqual(
      ["brokerUrl", "stationName", "username", "password"]);
    expect(forwardRefusedFields(INVALID, { ...FORM, brokerUrl: "10.0.0.2", username: "a\nb" })).toEqual(
      ["brokerUrl", "username"]);
    expect(forwardRefusedFields("转发设置保存失败", { ...FORM, stationName: "" })).toEqual([]);
  });
});

describe("status", () => {
  const status = (state: string, lastError: string | null = null): ForwardStatus =>
    ({ state, published: 12, dropped: 1, queuedBytes: 0, lastError });

  test("only a fresh reply saying connected is green; a failure is never green", () => {
    const refused = "无法连接 MQTT 服务器：Connection refused (os error 111)";
    const cases: [string, ForwardStatus | null, number, string, string][] = [
      ["no reply yet", null, 0, "○ 状态未知", ""],
      ["connected", status("connected"), 0, "● 已连接", "on"],
      ["connected, 3 s ago", status("connected"), 3000, "● 已连接", "on"],
      ["connected, but the last reply is 4 s old", status("connected"), 4000, "○ 状态未知 · 最后更新 4 秒前", ""],
      ["connecting", status("connecting"), 0, "○ 正在连接", "idle"],
      ["retrying", status("connecting", refused), 0, `● 重试中 · 对方拒绝连接（服务未运行或端口不对）（${refused}）`, "error"],
      ["lost", status("disconnected", "与 MQTT 服务器的连接已断开"), 0, "● 重试中 · 与 MQTT 服务器的连接已断开", "error"],
      ["disabled", status("disabled"), 0, "○ 未启用", "off"],
      ["disabled by a broken file", status("disabled", "转发设置文件无效；原文件已保留，请重新设置转发"), 0,
       "○ 未启用 · 转发设置文件无效；原文件已保留，请重新设置转发", "error"],
      ["a state the page does not know", status("exploded"), 0, "○ 状态未知", ""],
    ];
    for (const [name, s, age, text, tone] of cases) expect(forwardTag(s, 10_000, 10_000 + age), name).toEqual({ text, tone });
  });

  test("the box: state, counters, last error; dashes before any reply; the age once stale", () => {
    expect(forwardStatusText(null, 0, 0)).toBe("状态 —\n已发布 — 条 · 丢弃 — 条 · 排队 — 字节\n最近错误 —");
    expect(forwardStatusText(status("connected"), 0, 1000)).toBe("状态 已连接\n已发布 12 条 · 丢弃 1 条 · 排队 0 字节\n最近错误 无");
    expect(forwardStatusText({ ...status("connected"), dropped: null }, 0, 7000)).toBe(
      "状态 已连接（7 秒前的状态，暂时无法刷新）\n已发布 12 条 · 丢弃 — 条 · 排队 0 字节\n最近错误 无");
  });
});

describe("panel", () => {
  let station: FakeFetch;
  let hidden: boolean;
  let panel: ForwardPanel;
  let stop: AbortController;
  const connected = { state: "connected", published: 40, dropped: 0, queuedBytes: 0, lastError: null };

  beforeEach(() => {
    vi.useFakeTimers();
    station = new FakeFetch();
    station.routes.set("GET /api/forward/config", {
      body: { enabled: true, brokerUrl: "mqtt://10.0.0.2:1883", stationName: "gate-1", username: "site", passwordSet: true },
    });
    station.routes.set("GET /api/forward/status", { body: connected });
    hidden = false;
    stop = new AbortController();
    panel = new ForwardPanel({
      fetch: station.fetch,
      setTimeout: (callback, ms) => setTimeout(callback, ms),
      now: () => Date.now(),
      pageHidden: () => hidden,
    });
    panel.mount(freshSlot());
  });

  afterEach(() => {
    stop.abort();
    vi.useRealTimers();
    document.body.innerHTML = "";
  });


  test("loads the settings, shows the kept password, polls once a second while on screen and shown", async () => {
    expect(text(".rt-forward-tag")).toBe("○ 状态未知");
    panel.start(stop.signal);
    await vi.advanceTimersByTimeAsync(0);
    expect(q<HTMLInputElement>("[data-fw-field=stationName]").value).toBe("gate-1");
    expect(q<HTMLInputElement>("[data-fw-field=enabled]").checked).toBe(true);
    expect(q<HTMLInputElement>("[data-fw-field=password]").placeholder).toBe(PASSWORD_KEPT);
    expect(q("[data-fw-field=clearPassword]").closest("label")!.hidden).toBe(false);
    expect(text(".rt-forward-tag")).toBe("● 已连接");
    expect(q(".rt-forward-tag").className).toBe("rt-forward-tag on");
    expect(text(".rt-forward-status")).toBe("状态 已连接\n已发布 40 条 · 丢弃 0 条 · 排队 0 字节\n最近错误 无");
    await vi.advanceTimersByTimeAsync(1000);
    expect(station.count("GET", "/api/forward/status")).toBe(2);

    // Hidden page, then no markup (a layout without the panel): no polls; the old reply ages and stops being green.
    hidden = true;
    await vi.advanceTimersByTimeAsync(5000);
    expect(station.count("GET", "/api/forward/status")).toBe(2);
    expect(text(".rt-forward-tag")).toBe("○ 状态未知 · 最后更新 5 秒前");
    expect(text(".rt-forward-status")).toMatch(/^状态 已连接（5 秒前的状态，暂时无法刷新）/);
    hidden = false;
    panel.mount(null);
    await vi.advanceTimersByTimeAsync(3000);
    expect(station.count("GET", "/api/forward/status")).toBe(2);
    panel.mount(document.getElementById("slot")!);
    await vi.advanceTimersByTimeAsync(1000);
    expect(station.count("GET", "/api/forward/status")).toBe(3);
    expect(text(".rt-forward-tag")).toBe("● 已连接");

    // A failing status request keeps the last reply, which ages.
    station.routes.delete("GET /api/forward/status");
    await vi.advanceTimersByTimeAsync(4000);
    expect(text(".rt-forward-tag")).toMatch(/^○ 状态未知 · 最后更新/);
  });

  test("a save the station refuses marks the station name with its message", async () => {
    panel.state.form = { ...FORM, stationName: "a".repeat(33) };
    station.routes.set("POST /api/forward/config", { status: 400, body: { error: INVALID } });
    await panel.save();
    expect(text(".rt-forward-msg")).toBe(INVALID);
    expect(q(".rt-forward-msg").className).toBe("rt-forward-msg error");
    expect(q("[data-fw-field=stationName]").getAttribute("aria-invalid")).toBe("true");
    expect(text("[data-fw-msg=stationName]")).toBe(INVALID);
    expect(q("[data-fw-field=brokerUrl]").hasAttribute("aria-invalid")).toBe(false);
    // Editing the field takes the mark away.
    const input = q<HTMLInputElement>("[data-fw-field=stationName]");
    input.value = "gate-1";
    input.dispatchEvent(new Event("input", { bubbles: true }));
    expect(input.hasAttribute("aria-invalid")).toBe(false);
    expect(q("[data-fw-msg=stationName]").hidden).toBe(true);
  });

  test.each([
    ["connects", connected, `${FORWARD_SAVED} · 实际状态：已连接`, "rt-forward-msg ok"],
    ["cannot connect", { ...connected, state: "disconnected", lastError: "连接 MQTT 服务器超时" },
     `${FORWARD_SAVED} · 实际状态：重试中 · 连接 MQTT 服务器超时`, "rt-forward-msg error"],
    ["still connecting after 3 s", { ...connected, state: "connecting" }, `${FORWARD_SAVED} · 实际状态：正在连接`,
     "rt-forward-msg ok"],
  ])("an accepted save waits for the connection: %s", async (_, after, message, pillClass) => {
    station.routes.set("GET /api/forward/status", { body: { ...connected, state: "connecting" } });
    station.routes.set("POST /api/forward/config", (body) => {
      const { password, ...config } = JSON.parse(body!);
      return { body: { saved: true, config: { ...config, passwordSet: password !== "" } } };
    });
    panel.state.form = { ...FORM, password: "s3cret" };
    const saved = panel.save();
    await vi.advanceTimersByTimeAsync(0);
    expect(text(".rt-forward-msg")).toBe("转发设置已保存，正在确认连接…");
    expect(q<HTMLInputElement>("[data-fw-field=password]").value).toBe("");
    expect(q<HTMLInputElement>("[data-fw-field=password]").placeholder).toBe(PASSWORD_KEPT);
    station.routes.set("GET /api/forward/status", { body: after });
    await vi.advanceTimersByTimeAsync(3000);
    await saved;
    expect(text(".rt-forward-msg")).toBe(message);
    expect(q(".rt-forward-msg").className).toBe(pillClass);
    expect(JSON.parse(station.requests.find((r) => r.method === "POST")!.body!).password).toBe("s3cret");
  });

  test("clearing the password; the station unreachable", async () => {
    panel.state.passwordSet = true;
    panel.render();
    const clear = q<HTMLInputElement>("[data-fw-field=clearPassword]");
    clear.checked = true;
    clear.dispatchEvent(new Event("change", { bubbles: true }));
    expect(q<HTMLInputElement>("[data-fw-field=password]").disabled).toBe(true);
    await panel.save();
    expect(text(".rt-forward-msg")).toBe(SAVE_UNREACHABLE);
    expect(JSON.parse(station.requests.find((r) => r.method === "POST")!.body!).password).toBe("");
    station.routes.set("POST /api/forward/config", (body) => ({
      body: { saved: true, config: { ...JSON.parse(body!), password: undefined, passwordSet: false } },
    }));
    const saved = panel.save();
    await vi.advanceTimersByTimeAsync(3000);
    await saved;
    expect(q<HTMLInputElement>("[data-fw-field=password]").placeholder).toBe(PASSWORD_NONE);
    expect(q<HTMLInputElement>("[data-fw-field=password]").disabled).toBe(false);
    expect(q("[data-fw-field=clearPassword]").closest("label")!.hidden).toBe(true);
  });
});
