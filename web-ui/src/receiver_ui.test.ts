import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

import {
  BODY_INVALID,
  buildSaveBody,
  COPIED,
  COPY_FAILED,
  initialReceiverState,
  parseUnsigned,
  ReceiverPanel,
  receiverStatusText,
  SAVE_FAILED,
  SAVE_UNREACHABLE,
  SAVED,
  explainError,
  formFromConfig,
  isBrokerUrl,
  isTopicFilter,
  PASSWORD_KEPT,
  PASSWORD_NONE,
  receiverTag,
  refusedFields,
  type ReceiverForm,
} from "./receiver_ui";
import { defaultRoutes, FakeFetch, freshSlot, q, text } from "./testing/fake_realtime";

const FORM: ReceiverForm = {
  enabled: true,
  transport: "udp",
  format: "json-lines",
  serialPort: " com7 ",
  baudRate: "115200",
  bindIp: "0.0.0.0",
  port: "9000",
  brokerUrl: "",
  topic: "vantor/+/observations",
  clientId: "",
  username: "",
  password: "",
  clearPassword: false,
};

describe("save body", () => {
  test.each([
    ["115200", 115200],
    ["+9600", 9600],
    ["009600", 9600],
    ["abc", 0],
    ["", 0],
    ["+", 0],
    ["-1", 0],
    [" 9600", 0],
    ["96.5", 0],
    ["4294967295", 4294967295],
    ["4294967296", 0],
    ["99999999999999999999", 0],
  ])("baud rate %j is sent as %d", (text, value) => {
    expect(buildSaveBody({ ...FORM, baudRate: text }).baudRate).toBe(value);
  });

  test.each([
    ["9000", 9000],
    ["+8788", 8788],
    ["65535", 65535],
    ["65536", 0],
    ["70000", 0],
    ["port", 0],
  ])("port %j is sent as %d", (text, value) => {
    expect(buildSaveBody({ ...FORM, port: text }).port).toBe(value);
  });

  test("texts go as entered, numbers parsed, keys in the configuration's order; no password keeps the stored one", () => {
    expect(JSON.stringify(buildSaveBody(FORM))).toBe(
      '{"enabled":true,"transport":"udp","format":"json-lines","serialPort":" com7 ","baudRate":115200,' +
        '"bindIp":"0.0.0.0","port":9000,"brokerUrl":"","topic":"vantor/+/observations","clientId":"","username":""}',
    );
    expect(parseUnsigned("12", 10)).toBe(0);
  });

  test.each([
    ["blank: the stored password is kept", "", false, undefined],
    ["typed: replaces it", "s3cret", false, "s3cret"],
    ["cleared: an empty password", "", true, ""],
    ["cleared wins over a typed one (the field is disabled)", "typed", true, ""],
  ])("password %s", (_, password, clearPassword, sent) => {
    const body = buildSaveBody({ ...FORM, transport: "mqtt", password, clearPassword });
    expect("password" in body).toBe(sent !== undefined);
    expect(body.password).toBe(sent);
  });

  test("a configuration reply fills the broker fields; the password field starts empty", () => {
    const form = formFromConfig(
      { transport: "mqtt", brokerUrl: "mqtts://10.0.0.2:8883", topic: "site/#", clientId: "vantor-0a1b2c3d4e5f",
        username: "site", passwordSet: true },
      { ...FORM, password: "typed", clearPassword: true },
    );
    expect(form).toMatchObject({ brokerUrl: "mqtts://10.0.0.2:8883", topic: "site/#", clientId: "vantor-0a1b2c3d4e5f",
                                 username: "site", password: "", clearPassword: false });
    expect(formFromConfig({}, FORM)).toMatchObject({ brokerUrl: "", topic: "vantor/+/observations", clientId: "", username: "" });
  });
});

describe("broker rules as the station reads them", () => {
  test.each([
    ["mqtt://127.0.0.1:1883", true],
    ["mqtts://broker.example-site.org:8883", true],
    ["mqtt://[::1]:1", true],
    ["mqtt://h:65535", true],
    ["mqtt://h:65536", false],
    ["mqtt://h:0", false],
    ["mqtt://h", false],
    ["MQTT://h:1883", false],
    ["tcp://h:1883", false],
    ["mqtt://user:pw@h:1883", false],
    ["mqtt://h:1883/path", false],
    ["mqtt://[zz]:1883", false],
    ["mqtt://-h:1883", false],
    ["", false],
  ])("broker %j: %s", (url, ok) => {
    expect(isBrokerUrl(url)).toBe(ok);
  });

  test("topic filters", () => {
    for (const ok of ["vantor/+/observations", "#", "a/#", "+", "a//b", "站点/观测", "a".repeat(1024)]) {
      expect(isTopicFilter(ok), ok).toBe(true);
    }
    for (const bad of ["", "a/#/b", "a+/b", "a/b#", "##", "a".repeat(1025)]) expect(isTopicFilter(bad), bad).toBe(false);
  });

  test("the MQTT refusal marks the fields that break a rule", () => {
    const message = "MQTT 服务器地址、主题、客户端标识或账号无效";
    const mqtt = { ...FORM, transport: "mqtt", brokerUrl: "mqtt://10.0.0.2:1883" };
    expect(refusedFields(message, { ...mqtt, brokerUrl: "10.0.0.2:1883" })).toEqual(["brokerUrl"]);
    expect(refusedFields(message, { ...mqtt, topic: "a/#/b", clientId: "a b" })).toEqual(["topic", "clientId"]);
    expect(refusedFields(message, { ...mqtt, password: "tab\there" })).toEqual(["password"]);
    // Nothing the page can tell: every field of the message.
    expect(refusedFields(message, mqtt)).toEqual(["brokerUrl", "topic", "clientId", "username", "password"]);
  });
});

describe("status text", () => {
  const reply = {
    state: "udp-listening",
    endpoint: "udp://127.0.0.1:9000",
    receivedBytes: 4096,
    decodedFrames: 12,
    rejectedFrames: 1,
    acceptedObservations: 30,
    lastDataMs: 1,
    lastError: "bad frame",
    captureHex: "7B 0A",
  };

  test("counters and the last error", () => {
    expect(receiverStatusText(reply)).toBe(
      "UDP 监听中 udp://127.0.0.1:9000\n接收 4096 字节 · 解码 12 帧 · 接受 30 条 · 拒绝 1 帧\nbad frame",
    );
  });

  test.each([
    ["serial-open", "串口已打开"],
    ["udp-listening", "UDP 监听中"],
    ["tcp-listening", "TCP 监听中"],
    ["connecting", "正在连接"],
    ["disconnected", "连接失败或断开，自动重试中"],
    ["stopped", "接收未启用"],
    ["exploded", "接收未启用"],
    [null, "接收未启用"],
  ])("state %j reads %s", (state, text) => {
    expect(receiverStatusText({ ...reply, state }).split("\n")[0]).toBe(`${text} udp://127.0.0.1:9000`);
  });

  test("an MQTT receiver names the broker and its subscription, the error in Chinese", () => {
    const mqtt = { ...reply, state: "mqtt-subscribed", endpoint: "mqtt://10.0.0.2:1883", lastError: null,
                   subscription: "vantor/+/observations" };
    expect(receiverStatusText(mqtt).split("\n")[0]).toBe(
      "MQTT 已订阅 · 服务器 mqtt://10.0.0.2:1883 · 主题 vantor/+/observations");
    const lost = "无法连接 MQTT 服务器：Connection refused (os error 111)";
    expect(receiverStatusText({ ...mqtt, state: "disconnected", subscription: null, lastError: lost })).toBe(
      "连接失败或断开，自动重试中 · 服务器 mqtt://10.0.0.2:1883 · 尚未订阅\n" +
        "接收 4096 字节 · 解码 12 帧 · 接受 30 条 · 拒绝 1 帧\n" +
        `对方拒绝连接（服务未运行或端口不对）（${lost}）`);
    expect(receiverStatusText({ ...mqtt, state: "connecting", endpoint: "", subscription: null }).split("\n")[0])
      .toBe("正在连接 · 服务器 — · 尚未订阅");
    expect(receiverTag({ state: "mqtt-subscribed", lastDataMs: null, lastError: null }, 0).text).toBe("○ 已打开 · 等待数据");
  });

  test("a null last error leaves the third line empty; absent counters read null", () => {
    expect(receiverStatusText({ state: "stopped", endpoint: "", lastError: null })).toBe(
      "接收未启用 \n接收 null 字节 · 解码 null 帧 · 接受 null 条 · 拒绝 null 帧\n",
    );
  });
});

describe("panel", () => {
  let station: FakeFetch;
  let clipboard: string[];
  let clipboardFails: boolean;
  let panel: ReceiverPanel;
  let stop: AbortController;

  beforeEach(() => {
    vi.useFakeTimers();
    station = new FakeFetch();
    defaultRoutes(station);
    clipboard = [];
    clipboardFails = false;
    stop = new AbortController();
    panel = new ReceiverPanel({
      fetch: station.fetch,
      writeClipboard: async (text) => {
        if (clipboardFails) throw new Error("denied");
        clipboard.push(text);
      },
      setTimeout: (callback, ms) => setTimeout(callback, ms),
      now: () => Date.now(),
    });
    panel.mount(freshSlot());
  });

  afterEach(() => {
    stop.abort();
    vi.useRealTimers();
    document.body.innerHTML = "";
  });


  test("before the first status reply: not enabled, empty capture, default form", () => {
    expect(text(".rt-receiver-status")).toBe("接收未启用");
    expect(text(".rt-capture .rt-capture-body")).toBe("");
    expect(text(".rt-capture-head")).toBe("最新诊断报文 (HEX)");
    expect(q<HTMLInputElement>("[data-rx-field=baudRate]").value).toBe("115200");
    expect(q<HTMLInputElement>("[data-rx-field=port]").value).toBe("9000");
    expect(q<HTMLInputElement>("[data-rx-field=bindIp]").value).toBe("127.0.0.1");
    expect(text(".rt-receiver-tag")).toBe("○ 状态未知");
    // Serial transport: the serial fields show, the listen fields do not.
    expect(q("[data-rx-field=serialPort]").closest("label")!.hidden).toBe(false);
    expect(q("[data-rx-field=port]").closest("label")!.hidden).toBe(true);
  });

  test("start fills the form and the port suggestions; the status loop polls every second", async () => {
    station.routes.set("GET /api/receiver/config", {
      body: { enabled: true, transport: "tcp-listen", format: "postcard", bindIp: "::1", port: 7000 },
    });
    station.routes.set("GET /api/receiver/status", {
      body: { state: "tcp-listening", endpoint: "tcp://[::1]:7000", receivedBytes: 2, decodedFrames: 0,
              rejectedFrames: 0, acceptedObservations: 0, lastDataMs: Date.now(), lastError: null, captureHex: "7B 0A" },
    });
    panel.start(stop.signal);
    await vi.advanceTimersByTimeAsync(0);
    expect(panel.state.form).toEqual({
      enabled: true, transport: "tcp-listen", format: "postcard", serialPort: "", baudRate: "115200",
      bindIp: "::1", port: "7000", brokerUrl: "", topic: "vantor/+/observations", clientId: "", username: "",
      password: "", clearPassword: false,
    });
    expect(q<HTMLSelectElement>("[data-rx-field=transport]").value).toBe("tcp-listen");
    expect([...document.querySelectorAll("#receiver-ports option")].map((o) => (o as HTMLOptionElement).value))
      .toEqual(["COM3", "COM7"]);
    expect(text(".rt-receiver-tag")).toBe("● 接收中");
    expect(q("[data-rx-field=port]").closest("label")!.hidden).toBe(false);
    expect(text(".rt-receiver-status")).toBe("TCP 监听中 tcp://[::1]:7000\n接收 2 字节 · 解码 0 帧 · 接受 0 条 · 拒绝 0 帧\n");
    expect(text(".rt-capture-body")).toBe("7B 0A");
    expect(station.count("GET", "/api/receiver/status")).toBe(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(station.count("GET", "/api/receiver/status")).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(station.count("GET", "/api/receiver/status")).toBe(2);
    // Receiving only while the last data is at most 5 s old.
    await vi.advanceTimersByTimeAsync(4000);
    expect(text(".rt-receiver-tag")).toBe("● 接收中");
    await vi.advanceTimersByTimeAsync(1000);
    expect(text(".rt-receiver-tag")).toBe("○ 已打开 · 等待数据");
    expect(q(".rt-receiver-tag").className).toBe("rt-receiver-tag idle");
  });

  test("the tag tells the receiver's real state, whatever the checkbox says", () => {
    const now = 1_000_000;
    const busy = "Address already in use (os error 98)";
    const cases: [string, Parameters<typeof receiverTag>[0], string, string][] = [
      ["no reply yet", null, "○ 状态未知", ""],
      ["open, data 5 s ago", { state: "udp-listening", lastDataMs: now - 5000, lastError: null }, "● 接收中", "on"],
      ["open, silent", { state: "serial-open", lastDataMs: now - 5001, lastError: null }, "○ 已打开 · 等待数据", "idle"],
      ["open, never data", { state: "tcp-listening", lastDataMs: null, lastError: null }, "○ 已打开 · 等待数据", "idle"],
      ["opening", { state: "connecting", lastDataMs: null, lastError: null }, "○ 正在打开", "idle"],
      ["failed", { state: "disconnected", lastDataMs: null, lastError: busy }, `● 重试中 · 端口已被其他程序占用（${busy}）`, "error"],
      ["retrying", { state: "connecting", lastDataMs: null, lastError: busy }, `● 重试中 · 端口已被其他程序占用（${busy}）`, "error"],
      ["disabled", { state: "stopped", lastDataMs: null, lastError: null }, "○ 已关闭", "off"],
    ];
    for (const [name, status, text, tone] of cases) expect(receiverTag(status, now), name).toEqual({ text, tone });
  });

  test.each([
    ["Address already in use (os error 98)", "端口已被其他程序占用"],
    ["Cannot assign requested address (os error 99)", "本机没有这个监听 IP 地址"],
    ["Permission denied (os error 13)", "没有权限打开（设备无访问权限，或端口号低于 1024）"],
    ["No such device (os error 19)", "设备不存在或已拔出"],
    ["Device or resource busy (os error 16)", "设备正被其他程序占用"],
    ["Input/output error (os error 5)", "设备读写出错，可能已断开"],
  ])("system error %s is explained in Chinese, the original kept", (original, chinese) => {
    expect(explainError(original)).toBe(`${chinese}（${original}）`);
    expect(explainError("接收配置无效；原文件已保留，请通过接收设置重新配置")).toBe("接收配置无效；原文件已保留，请通过接收设置重新配置");
  });

  test("failed requests change nothing and the loop goes on", async () => {
    station.routes.delete("GET /api/receiver/config");
    station.routes.set("GET /api/receiver/ports", { status: 403, body: "" });
    station.routes.set("GET /api/receiver/status", { status: 200, body: "not json" });
    panel.start(stop.signal);
    await vi.advanceTimersByTimeAsync(2500);
    expect(panel.state.form).toEqual(initialReceiverState().form);
    expect(panel.state.ports).toEqual([]);
    expect(text(".rt-receiver-status")).toBe("接收未启用");
    expect(station.count("GET", "/api/receiver/status")).toBe(3);
  });

  test("typing edits the form; the form and its open state survive a new mount", () => {
    const select = q<HTMLSelectElement>("[data-rx-field=transport]");
    select.value = "udp";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    const port = q<HTMLInputElement>("[data-rx-field=port]");
    port.value = "9100";
    port.dispatchEvent(new Event("input", { bubbles: true }));
    const enabled = q<HTMLInputElement>("[data-rx-field=enabled]");
    enabled.checked = true;
    enabled.dispatchEvent(new Event("change", { bubbles: true }));
    q<HTMLDetailsElement>("details").open = true;
    q("details").dispatchEvent(new Event("toggle"));
    document.body.innerHTML = `<div id="other"></div>`;
    panel.mount(document.getElementById("other")!);
    expect(q<HTMLSelectElement>("[data-rx-field=transport]").value).toBe("udp");
    expect(q<HTMLInputElement>("[data-rx-field=port]").value).toBe("9100");
    expect(q<HTMLInputElement>("[data-rx-field=enabled]").checked).toBe(true);
    expect(q<HTMLDetailsElement>("details").open).toBe(true);
    expect(text(".rt-receiver-tag")).toBe("○ 状态未知");
  });

  test("MQTT shows the broker fields; the password placeholder and the clear box follow passwordSet", async () => {
    station.routes.set("GET /api/receiver/config", {
      body: { enabled: true, transport: "mqtt", format: "json-lines", brokerUrl: "mqtt://10.0.0.2:1883",
              topic: "site/#", clientId: "vantor-0a1b2c3d4e5f", username: "site", passwordSet: true },
    });
    panel.start(stop.signal);
    await vi.advanceTimersByTimeAsync(0);
    const visible = (field: string) => !q(`[data-rx-field=${field}]`).closest("label")!.hidden;
    for (const field of ["brokerUrl", "topic", "clientId", "username", "password", "clearPassword"]) {
      expect(visible(field), field).toBe(true);
    }
    for (const field of ["serialPort", "baudRate", "bindIp", "port"]) expect(visible(field), field).toBe(false);
    expect(q<HTMLInputElement>("[data-rx-field=brokerUrl]").value).toBe("mqtt://10.0.0.2:1883");
    expect(q<HTMLInputElement>("[data-rx-field=topic]").value).toBe("site/#");
    const password = q<HTMLInputElement>("[data-rx-field=password]");
    expect(password.value).toBe("");
    expect(password.placeholder).toBe(PASSWORD_KEPT);

    // Clearing: the field cannot be typed, the save sends an empty password, the station's reply is shown.
    const clear = q<HTMLInputElement>("[data-rx-field=clearPassword]");
    clear.checked = true;
    clear.dispatchEvent(new Event("change", { bubbles: true }));
    expect(password.disabled).toBe(true);
    station.routes.set("POST /api/receiver/config", (body) => {
      const { password: _, ...config } = JSON.parse(body!);
      return { body: { saved: true, config: { ...config, passwordSet: false } } };
    });
    const saved = panel.save();
    await vi.advanceTimersByTimeAsync(3000);
    await saved;
    expect(JSON.parse(station.requests.find((r) => r.method === "POST")!.body!)).toMatchObject({
      transport: "mqtt", brokerUrl: "mqtt://10.0.0.2:1883", topic: "site/#", clientId: "vantor-0a1b2c3d4e5f",
      username: "site", password: "",
    });
    expect(password.placeholder).toBe(PASSWORD_NONE);
    expect(password.disabled).toBe(false);
    expect(q("[data-rx-field=clearPassword]").closest("label")!.hidden).toBe(true);

    // Other transports hide the broker fields but still send them back unchanged.
    const select = q<HTMLSelectElement>("[data-rx-field=transport]");
    select.value = "udp";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    expect(visible("brokerUrl")).toBe(false);
    expect(visible("clearPassword")).toBe(false);
    expect(buildSaveBody(panel.state.form)).toMatchObject({ transport: "udp", brokerUrl: "mqtt://10.0.0.2:1883" });
  });

  describe("save", () => {
    test.each([
      ["success", { status: 200, body: { saved: true, config: {} } }, `${SAVED} · 实际状态：已关闭`, "rt-msg-pill ok"],
      ["validation error", { status: 400, body: { error: "接收监听 IP 或端口无效" } }, "接收监听 IP 或端口无效", "rt-msg-pill error"],
      ["write failure", { status: 500, body: { error: "接收配置保存失败" } }, "接收配置保存失败", "rt-msg-pill error"],
      ["refused by the JSON layer", { status: 422, body: "Failed to deserialize" }, SAVE_FAILED, "rt-msg-pill error"],
      ["error without text", { status: 400, body: { error: 5 } }, SAVE_FAILED, "rt-msg-pill error"],
    ])("%s", async (_, reply, message, pillClass) => {
      station.routes.set("POST /api/receiver/config", reply);
      await panel.save();
      expect(text(".rt-msg-pill")).toBe(message);
      expect(q(".rt-msg-pill").className).toBe(pillClass);
      expect(panel.state.saving).toBe(false);
    });

    test("the outcome is the receiver's state within 3 s; a refused field is marked with its message", async () => {
      const busy = "Address already in use (os error 98)";
      panel.state.form = { ...FORM, enabled: true, transport: "udp", bindIp: "10.9.9", port: "8787" };
      station.routes.set("POST /api/receiver/config", { status: 400, body: { error: "接收监听 IP 或端口无效" } });
      await panel.save();
      expect(q("[data-rx-field=bindIp]").getAttribute("aria-invalid")).toBe("true");
      expect(q("[data-rx-field=port]").hasAttribute("aria-invalid")).toBe(false);
      expect(text("[data-rx-msg=bindIp]")).toBe("接收监听 IP 或端口无效");
      expect(q("[data-rx-msg=port]").hidden).toBe(true);

      // Accepted: the receiver is still opening, then fails; the message waits for that, not for the reply.
      const opening = { state: "connecting", lastDataMs: null, lastError: null };
      station.routes.set("GET /api/receiver/status", { body: opening });
      station.routes.set("POST /api/receiver/config", (body) => ({ body: { saved: true, config: JSON.parse(body!) } }));
      panel.state.form.bindIp = "0.0.0.0";
      const saved = panel.save();
      await vi.advanceTimersByTimeAsync(0);
      expect(text(".rt-msg-pill")).toBe("配置已保存，正在确认接收状态…");
      expect(q("[data-rx-field=bindIp]").hasAttribute("aria-invalid")).toBe(false);
      station.routes.set("GET /api/receiver/status", { body: { state: "disconnected", lastDataMs: null, lastError: busy } });
      await vi.advanceTimersByTimeAsync(250);
      await saved;
      expect(text(".rt-msg-pill")).toBe(`${SAVED} · 实际状态：重试中 · 端口已被其他程序占用（${busy}）`);
      expect(q(".rt-msg-pill").className).toBe("rt-msg-pill error");

      // A receiver that never settles: after 3 s its state as it is.
      station.routes.set("GET /api/receiver/status", { body: opening });
      const slow = panel.save();
      await vi.advanceTimersByTimeAsync(2750);
      expect(text(".rt-msg-pill")).toBe("配置已保存，正在确认接收状态…");
      await vi.advanceTimersByTimeAsync(250);
      await slow;
      expect(text(".rt-msg-pill")).toBe(`${SAVED} · 实际状态：正在打开`);
    });

    test("the station unreachable", async () => {
      await panel.save();
      expect(text(".rt-msg-pill")).toBe(SAVE_UNREACHABLE);
    });

    test("a body that cannot be built", async () => {
      const spy = vi.spyOn(JSON, "stringify").mockImplementationOnce(() => {
        throw new TypeError("cyclic");
      });
      await panel.save();
      spy.mockRestore();
      expect(text(".rt-msg-pill")).toBe(BODY_INVALID);
      expect(station.count("POST", "/api/receiver/config")).toBe(0);
      expect(panel.state.saving).toBe(false);
    });

    test("sends the parsed form and shows the configuration the station stored", async () => {
      panel.state.form = { ...FORM, transport: "serial", serialPort: " com7 ", baudRate: "+9600" };
      station.routes.set("POST /api/receiver/config", (body) => {
        const config = { ...JSON.parse(body!), serialPort: "COM7" };
        return { body: { saved: true, config } };
      });
      const saved = panel.save();
      await vi.advanceTimersByTimeAsync(3000); // the receiver, still "stopped", never settles
      await saved;
      const post = station.requests.find((r) => r.method === "POST")!;
      expect(JSON.parse(post.body!)).toMatchObject({ serialPort: " com7 ", baudRate: 9600, port: 9000 });
      expect(q<HTMLInputElement>("[data-rx-field=serialPort]").value).toBe("COM7");
      expect(q<HTMLInputElement>("[data-rx-field=baudRate]").value).toBe("9600");
    });

    test("a second click while a save is in flight does nothing", async () => {
      let release!: () => void;
      station.routes.set("POST /api/receiver/config", () => new Promise((resolve) => {
        release = () => resolve({ body: { saved: true, config: {} } });
      }));
      q<HTMLButtonElement>("[data-rx-action=save]").click();
      await vi.advanceTimersByTimeAsync(0);
      q<HTMLButtonElement>("[data-rx-action=save]").click();
      await vi.advanceTimersByTimeAsync(0);
      expect(station.count("POST", "/api/receiver/config")).toBe(1);
      expect(q("[data-rx-action=save]").getAttribute("aria-busy")).toBe("true");
      release();
      await vi.advanceTimersByTimeAsync(0);
      expect(text(".rt-msg-pill")).toBe(`${SAVED} · 实际状态：已关闭`);
      q<HTMLButtonElement>("[data-rx-action=save]").click();
      await vi.advanceTimersByTimeAsync(0);
      expect(station.count("POST", "/api/receiver/config")).toBe(2);
    });
  });

  describe("copy", () => {
    const capture = '{"encoding":"hex","bytes":2,"data":"7B 0A","lastDataMs":null}';

    test("puts the capture reply on the clipboard as it came", async () => {
      station.routes.set("GET /api/receiver/capture", { body: capture });
      q<HTMLButtonElement>("[data-rx-action=copy]").click();
      await vi.advanceTimersByTimeAsync(0);
      expect(clipboard).toEqual([capture]);
      expect(text(".rt-msg-pill")).toBe(COPIED);
    });

    test.each([
      ["the request fails", undefined, false],
      ["the reply is an error", { status: 403, body: "" }, false],
      ["the clipboard refuses", { body: capture }, true],
    ])("%s", async (_, reply, refuse) => {
      if (reply !== undefined) station.routes.set("GET /api/receiver/capture", reply);
      clipboardFails = refuse;
      await panel.copy();
      expect(clipboard).toEqual([]);
      expect(text(".rt-msg-pill")).toBe(COPY_FAILED);
    });
  });
});
