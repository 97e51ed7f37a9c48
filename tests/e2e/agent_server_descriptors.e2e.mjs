// The agent tool server switched on at start-up owns its port alone: the web
// engine's processes, started by the program, hold none of its sockets (nor
// a file of ours), so switching it off closes the port and switching it on
// again finds the same port free. Whether the engine's processes start
// before or after the server is a race at start-up: the check bites when the
// server wins it.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { call, openSession, scratchDir, waitFor } from "./driver.mjs";
import { childPids, processName, programPid } from "./desktop.mjs";

const dataHome = scratchDir("pmx-e2e-agent-fds-");
const home = path.join(dataHome, "home");
const appDir = path.join(dataHome, "app.pelmarotix");


// Every process below `pid`, with its name.
function descendants(pid) {
  const found = [];
  for (const child of childPids(pid)) {
    try {
      found.push({ pid: child, name: processName(child) }, ...descendants(child));
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

// What each descriptor of a process points at ("socket:[123]", a path, ...).
function descriptors(pid) {
  return readdirSync(`/proc/${pid}/fd`).flatMap((fd) => {
    try {
      return [readlinkSync(`/proc/${pid}/fd/${fd}`)];
    } catch {
      return [];
    }
  });
}

// Inodes of the TCP sockets with `port` at either end, listening or connected.
function socketsOnPort(port) {
  const inodes = new Set();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of readFileSync(table, "utf8").trim().split("\n").slice(1)) {
      const fields = line.trim().split(/\s+/);
      const portOf = (address) => parseInt(address.split(":")[1], 16);
      if (portOf(fields[1]) === port || portOf(fields[2]) === port) inodes.add(fields[9]);
    }
  }
  inodes.delete("0");
  return inodes;
}

// The processes holding any of `inodes`, by name.
function holders(inodes) {
  return readdirSync("/proc")
    .filter((entry) => /^\d+$/.test(entry))
    .filter((pid) => {
      try {
        return descriptors(pid).some((d) => inodes.has(/^socket:\[(\d+)\]$/.exec(d)?.[1]));
      } catch {
        return false;
      }
    })
    .map((pid) => `${processName(pid)} (${pid})`);
}

const listening = (port) =>
  ["/proc/net/tcp", "/proc/net/tcp6"].some((table) =>
    readFileSync(table, "utf8")
      .trim()
      .split("\n")
      .slice(1)
      .some((line) => {
        const fields = line.trim().split(/\s+/);
        return parseInt(fields[1].split(":")[1], 16) === port && fields[3] === "0A";
      }),
  );

// A new connection each time, as a newly started agent makes: a kept-alive
// one from an earlier call could be reused before its close is read here.
function health(port) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port, path: "/health", agent: false }, (res) => {
      let body = "";
      res.on("data", (c) => (body += c));
      res.on("end", () => resolve(body));
    });
    req.setTimeout(30_000, () => req.destroy(new Error("health request timed out")));
    req.on("error", reject);
  });
}

// The engine's web and network processes below `pid`, once both run.
async function engineProcesses(pid) {
  let seen = [];
  return waitFor(
    () => {
      seen = descendants(pid);
      const found = seen.filter((p) => /^WebKit(Web|Network)Pr/.test(p.name));
      const both = ["WebKitWeb", "WebKitNet"].every((kind) => found.some((p) => p.name.startsWith(kind)));
      return both ? found : null;
    },
    { timeout: 60_000, what: "the web and network processes" },
  ).catch((e) => {
    throw new Error(`${e.message}: the program's processes ${JSON.stringify(seen)}`);
  });
}

describe("the agent server's socket, on at start-up", { timeout: 300_000 }, () => {
  let opened;
  let session;
  let port;
  let engine;

  before(async () => {
    mkdirSync(home, { recursive: true });
    mkdirSync(appDir, { recursive: true });
    writeFileSync(
      path.join(appDir, "settings.json"),
      JSON.stringify({
        schema_version: 6,
        general: { auto_start_enabled: false },
        model: { model_root: path.join(appDir, "models"), default_asr_model_id: "paraformer-large-en" },
        mcp: { enabled: true },
      }),
    );
    opened = await openSession({ env: { XDG_DATA_HOME: dataHome, HOME: home } });
    session = opened.session;
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    const info = await call(session, "get_mcp_server_info");
    assert.equal(info.running, true, JSON.stringify(info));
    port = Number(new URL(info.url).port);
    assert.equal(await health(port), '{"status":"ok"}');
    // The page is shown: the engine's web and network processes both run.
    engine = await engineProcesses(programPid(opened.driverPid));
  });
  after(async () => {
    await opened?.close();
  });

  it("is held by no process of the web engine", () => {
    const ours = socketsOnPort(port);
    assert.ok(ours.size > 0, "the listener is in the socket table");
    for (const { pid, name } of engine) {
      const held = descriptors(pid);
      const sockets = held.filter((d) => ours.has(/^socket:\[(\d+)\]$/.exec(d)?.[1]));
      assert.deepEqual(sockets, [], `${name} (${pid}) holds the agent server's sockets`);
      // Nor a file of ours (the database, the logs, the settings); the
      // engine's own storage lies in its folder.
      const ourFiles = held.filter((d) => d.startsWith(`${appDir}/`) && !d.startsWith(`${appDir}/webview/`));
      assert.deepEqual(ourFiles, [], `${name} (${pid}) holds files of ours`);
    }
  });

  it("closes its port when switched off and opens the same one when switched on", async () => {
    assert.deepEqual(await call(session, "set_mcp_enabled", { enabled: false }), { enabled: false });
    await waitFor(() => !listening(port), { timeout: 30_000, what: "the port closed" }).catch((e) => {
      throw new Error(`${e.message}: held by ${JSON.stringify(holders(socketsOnPort(port)))}`);
    });
    await assert.rejects(health(port), /ECONNREFUSED/);
    assert.deepEqual(await call(session, "set_mcp_enabled", { enabled: true }), { enabled: true });
    const info = await call(session, "get_mcp_server_info");
    assert.equal(info.url, `http://127.0.0.1:${port}/mcp`);
    assert.equal(await health(port), '{"status":"ok"}');
  });
});
