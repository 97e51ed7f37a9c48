// Quitting the real program while work is open: an agent's get_transcript
// call waits on the tool server for a file still being transcribed, and an AI
// organising run streams from a loopback chat-completions provider that never
// ends its stream. The program ends with status 0 and leaves no crash record.
// A wrapper around the program records its exit status.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http, { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { binary, bridgeCall, buildDir, call, exitFromPage, openSession, waitFor } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";
import { seedTranscript } from "./transcripts.mjs";

const testData = path.join(buildDir, "test-data");
const home = mkdtempSync(path.join(tmpdir(), "pmx-e2e-exit-work-"));
const dataHome = path.join(home, "data");
const appDir = path.join(dataHome, "app.pelmarotix");
const database = path.join(appDir, "pelmarotix.db");
const statusFile = path.join(home, "exit-status");
const apiKey = "sk-e2e-exit-51d0";
const taskId = "meeting-exit";

// A provider that answers every chat request with one reasoning piece and
// then holds the stream open until the test ends.
function startStallingProvider() {
  const provider = { requests: 0 };
  const server = createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      if (req.url !== "/v1/chat/completions" || req.headers.authorization !== `Bearer ${apiKey}`) {
        res.writeHead(404);
        return res.end();
      }
      provider.requests += 1;
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.write(`data: ${JSON.stringify({ model: "fake-chat", choices: [{ index: 0, delta: { reasoning_content: "先想想" }, finish_reason: null }] })}\n\n`);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      provider.url = `http://127.0.0.1:${server.address().port}`;
      provider.close = () => {
        server.closeAllConnections();
        server.close();
      };
      resolve(provider);
    });
  });
}

// A long recording: the single worker stays on it while the agent waits.
function longMedia() {
  const media = path.join(home, "media");
  mkdirSync(media, { recursive: true });
  const raw = path.join(media, "raw.wav");
  const long = path.join(media, "long.wav");
  execFileSync("espeak-ng", ["-v", "en", "-w", raw, "The budget meeting starts now. Please take your seats."]);
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-stream_loop", "200", "-i", raw,
    "-ar", "16000", "-ac", "1", long]);
  return long;
}

// The program under a shell that writes its exit status (128 + n for signal n).
function wrapper() {
  const script = path.join(home, "pelmarotix-status.sh");
  writeFileSync(script, `#!/bin/sh\n"$PMX_E2E_PROGRAM" "$@"\necho $? > "$PMX_E2E_STATUS"\n`);
  chmodSync(script, 0o755);
  return script;
}

// A JSON-RPC POST to the tool server. Resolves with the answer, or with
// { ended } when the connection ends without one; `sent` is told once the
// request has been handed to the socket.
function rpc(port, body, sent = () => {}) {
  return new Promise((resolve) => {
    const req = http.request(
      { host: "127.0.0.1", port, path: "/mcp", method: "POST", agent: false, headers: { "content-type": "application/json" } },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
        res.on("error", (error) => resolve({ ended: error.code }));
      },
    );
    req.on("error", (error) => resolve({ ended: error.code }));
    req.on("finish", () => sent(req.socket.localPort));
    req.end(JSON.stringify(body));
  });
}

// Whether the program's end of the connection from `clientPort` to `serverPort`
// holds no unread bytes: the server has read the whole call.
function serverReadAll(serverPort, clientPort) {
  const hex = (port) => port.toString(16).toUpperCase().padStart(4, "0");
  const local = `0100007F:${hex(serverPort)}`;
  const remote = `0100007F:${hex(clientPort)}`;
  for (const line of readFileSync("/proc/net/tcp", "utf8").split("\n").slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (fields[1] === local && fields[2] === remote && fields[3] === "01") {
      return fields[4].split(":")[1] === "00000000";
    }
  }
  return false;
}

describe("quitting with open work", { timeout: 600_000 }, () => {
  let keyring;
  let provider;

  before(async () => {
    keyring = await startKeyring();
    provider = await startStallingProvider();
  });
  after(() => {
    provider?.close();
    keyring?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  it("ends with status 0 and no crash record while an agent call waits and an AI run streams", async () => {
    const long = longMedia();
    mkdirSync(appDir, { recursive: true });
    cpSync(path.join(testData, "model-catalog-files"), path.join(appDir, "models"), { recursive: true });
    const opened = await openSession({
      program: wrapper(),
      env: {
        HOME: home,
        XDG_DATA_HOME: dataHome,
        DBUS_SESSION_BUS_ADDRESS: keyring.address,
        PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"),
        PMX_E2E_PROGRAM: binary,
        PMX_E2E_STATUS: statusFile,
      },
    });
    const { session } = opened;
    let open;
    try {
      await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
      await waitFor(() => session.executeScript("return typeof window.__PMX_BRIDGE__ === 'object';").catch(() => false), {
        timeout: 120_000,
        what: "the command bridge",
      });
      await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });

      // An AI run whose provider streams one piece and then nothing.
      seedTranscript(database, taskId, {
        filePath: "/tmp/meeting.wav",
        lines: [[1, "我们下周上线吧"], [2, "好的"]],
        stepMs: 1000,
        lengthMs: 900,
      });
      const settings = await call(session, "get_ai_settings");
      const deepseek = settings.byok.providers.find((p) => p.name === "DeepSeek");
      await call(session, "save_byok_provider", {
        input: { id: deepseek.id, name: "DeepSeek", api_base_url: `${provider.url}/v1`, api_key: apiKey,
          models: [{ id: "fake-chat", name: "" }] },
      });
      const selection = { provider_id: deepseek.id, model_id: "fake-chat" };
      await call(session, "start_ai_generation", { taskId, selection, speakerLabel: "发言人" });
      await waitFor(async () => (await call(session, "get_ai_content_state", { taskId })).thinking === "先想想", {
        timeout: 120_000,
        what: "the run's stream open",
      });

      // An agent call waiting for a transcript that is still being made.
      await call(session, "set_mcp_enabled", { enabled: true });
      const port = Number(new URL((await call(session, "get_mcp_server_info")).url).port);
      const submitted = await rpc(port, { jsonrpc: "2.0", id: 1, method: "tools/call",
        params: { name: "transcribe_files", arguments: { file_paths: [long] } } });
      assert.equal(submitted.status, 200, JSON.stringify(submitted));
      const task = JSON.parse(JSON.parse(submitted.body).result.content[0].text)[0].task_id;
      let clientPort = 0;
      open = rpc(port, { jsonrpc: "2.0", id: 2, method: "tools/call",
        params: { name: "get_transcript", arguments: { task_id: task, wait_seconds: 50 } } }, (p) => (clientPort = p));
      await waitFor(() => clientPort && serverReadAll(port, clientPort), { timeout: 60_000, what: "the call read" });

      await exitFromPage(session, 0);
      await waitFor(() => existsSync(statusFile) && readFileSync(statusFile, "utf8").trim() !== "", {
        timeout: 120_000,
        what: "the program's exit",
      });
      assert.equal(readFileSync(statusFile, "utf8").trim(), "0");
      assert.equal(existsSync(path.join(appDir, "logs", "crash.log")), false, "no crash record");
      // The waiting call was cut (or refused as it went), not left to run
      // on until the task's end or its 50 s.
      const cut = await open;
      assert.ok(cut.ended || cut.status === 500, JSON.stringify(cut));
      assert.ok(provider.requests >= 1);
    } finally {
      await opened.close();
    }
  });

  // The chooser's request (and the page's call it owes an answer) goes with
  // the chooser; the sanitized program reported it leaked when one was open.
  it("ends with status 0 while a native file chooser is open", async () => {
    const chooserHome = path.join(home, "chooser");
    const status = path.join(chooserHome, "exit-status");
    mkdirSync(chooserHome, { recursive: true });
    const opened = await openSession({
      program: wrapper(),
      env: {
        HOME: chooserHome,
        XDG_DATA_HOME: path.join(chooserHome, "data"),
        DBUS_SESSION_BUS_ADDRESS: keyring.address,
        PMX_E2E_PROGRAM: binary,
        PMX_E2E_STATUS: status,
      },
    });
    const { session } = opened;
    try {
      await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
      await session.executeScript(
        `window.__chooser = window.__PMX_BRIDGE__.invoke("shell:dialog.open", { multiple: true }).then((v) => ({ v }), (e) => ({ e }));`,
      );
      // Messages are handled in order: once this one is answered the chooser is up.
      assert.equal(await call(session, "shell:app.name"), "pelmarotix");
      await exitFromPage(session, 0);
      await waitFor(() => existsSync(status) && readFileSync(status, "utf8").trim() !== "", {
        timeout: 120_000,
        what: "the program's exit",
      });
      assert.equal(readFileSync(status, "utf8").trim(), "0");
    } finally {
      await opened.close();
    }
  });
});
