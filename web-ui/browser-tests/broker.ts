// Browser-test support for MQTT: a real `mosquitto` broker of the test's own on a free loopback port (anonymous
// access, no persistence, a configuration file in a fresh folder), never the system's broker service; and
// `mosquitto_pub` as the sensor that publishes to it.

import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { run } from "./support";

const LISTEN_WAIT_MS = 30_000;

export interface Broker {
  readonly port: number;
  /** "mqtt://127.0.0.1:{port}" */
  readonly url: string;
  /** Publishes `payload` once on `topic` (QoS 0) with `mosquitto_pub`. */
  publish(topic: string, payload: string): void;
  stop(): Promise<void>;
}

/** A loopback TCP port nothing listens on right now. */
export async function freeTcpPort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  await new Promise<void>((resolve) => server.close(() => resolve()));
  if (address === null || typeof address === "string") throw new Error("no port");
  return address.port;
}

function accepts(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = createConnection({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

export async function startBroker(): Promise<Broker> {
  const dir = mkdtempSync(join(tmpdir(), "vantor-broker-"));
  const port = await freeTcpPort();
  const conf = join(dir, "mosquitto.conf");
  writeFileSync(conf, `listener ${port} 127.0.0.1\npersistence false\nlog_dest none\nallow_anonymous true\n`);
  // Debian installs the broker in /usr/sbin, which an ordinary user's PATH may lack.
  const exe = ["/usr/sbin/mosquitto", "/usr/bin/mosquitto"].find((path) => {
    try {
      run("test", ["-x", path]);
      return true;
    } catch {
      return false;
    }
  }) ?? "mosquitto";
  const child: ChildProcess = spawn(exe, ["-c", conf], { stdio: "ignore" });
  let exited = false;
  child.once("exit", () => (exited = true));
  const deadline = Date.now() + LISTEN_WAIT_MS;
  while (!(await accepts(port))) {
    if (exited || Date.now() > deadline) {
      child.kill("SIGKILL");
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`mosquitto does not listen on ${port}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    port,
    url: `mqtt://127.0.0.1:${port}`,
    publish(topic, payload) {
      run("mosquitto_pub", ["-h", "127.0.0.1", "-p", String(port), "-t", topic, "-m", payload]);
    },
    async stop() {
      if (!exited) {
        const gone = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        await gone;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
