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
  type ReceiverForm,
} from "./receiver_ui";
import { defaultRoutes, FakeFetch } from "./testing/fake_realtime";

const FORM: ReceiverForm = {
  enabled: true,
  transport: "udp",
  format: "json-lines",
  serialPort: " com7 ",
  baudRate: "115200",
  bindIp: "0.0.0.0",
  port: "9000",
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

  test("texts go as entered, numbers parsed, keys in the configuration's order", () => {
    expect(JSON.stringify(buildSaveBody(FORM))).toBe(
      '{"enabled":true,"transport":"udp","format":"json-lines","serialPort":" com7 ","baudRate":115200,' +
        '"bindIp":"0.0.0.0","port":9000}',
    );
    expect(parseUnsigned("12", 10)).toBe(0);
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
    });
    document.body.innerHTML = `<div id="slot"></div>`;
    panel.mount(document.getElementById("slot")!);
  });

  afterEach(() => {
    stop.abort();
    vi.useRealTimers();
    document.body.innerHTML = "";
  });

  const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector)!;
  const text = (selector: string) => q(selector).textContent;

  test("before the first status reply: not enabled, empty capture, default form", () => {
    expect(text(".rt-receiver-status")).toBe("接收未启用");
    expect(text(".rt-capture .rt-capture-body")).toBe("");
    expect(text(".rt-capture-head")).toBe("最新诊断报文 (HEX)");
    expect(q<HTMLInputElement>("[data-rx-field=baudRate]").value).toBe("115200");
    expect(q<HTMLInputElement>("[data-rx-field=port]").value).toBe("9000");
    expect(q<HTMLInputElement>("[data-rx-field=bindIp]").value).toBe("127.0.0.1");
    expect(text(".rt-receiver-tag")).toBe("○ 未启用");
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
              rejectedFrames: 0, acceptedObservations: 0, lastError: null, captureHex: "7B 0A" },
    });
    panel.start(stop.signal);
    await vi.advanceTimersByTimeAsync(0);
    expect(panel.state.form).toEqual({
      enabled: true, transport: "tcp-listen", format: "postcard", serialPort: "", baudRate: "115200",
      bindIp: "::1", port: "7000",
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
    expect(text(".rt-receiver-tag")).toBe("● 接收中");
  });

  describe("save", () => {
    test.each([
      ["success", { status: 200, body: { saved: true, config: {} } }, SAVED, "rt-msg-pill ok"],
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
      await panel.save();
      expect(JSON.parse(station.requests.at(-1)!.body!)).toMatchObject({ serialPort: " com7 ", baudRate: 9600, port: 9000 });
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
      expect(text(".rt-msg-pill")).toBe(SAVED);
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
