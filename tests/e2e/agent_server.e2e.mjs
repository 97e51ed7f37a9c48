// An AI agent uses the running program's tool server: the user switches the
// server on through the command bridge, then the official agent client
// connects over HTTP, reads the tool catalogue, transcribes a WAV made here
// with espeak-ng and ffmpeg (recognised by the synthetic test models, the
// default model), waits for and reads the transcript, saves it as subtitles,
// finds it in the history and withdraws a queued task. Raw HTTP checks the
// framing refusals, and a connection from another user is refused.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { pathToFileURL } from "node:url";
import { bridgeCall, buildDir, call, openSession, root, scratchDir, waitFor } from "./driver.mjs";
import { programPid } from "./desktop.mjs";

const testData = path.join(buildDir, "test-data");
const dataHome = scratchDir("pmx-e2e-agent-");
const home = path.join(dataHome, "home");
const appDir = path.join(dataHome, "app.pelmarotix");
const media = path.join(dataHome, "media");
const goldenCatalogue = path.join(root, "tests/e2e/golden/agent_tools.json");

const require = createRequire(path.join(root, "web/package.json"));
const { Client } = await import(pathToFileURL(require.resolve("@modelcontextprotocol/sdk/client/index.js")));
const { StreamableHTTPClientTransport } = await import(
  pathToFileURL(require.resolve("@modelcontextprotocol/sdk/client/streamableHttp.js"))
);

function ff(...args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", ...args]);
}

function makeMedia() {
  mkdirSync(media, { recursive: true });
  const raw = path.join(media, "raw.wav");
  execFileSync("espeak-ng", ["-v", "en", "-w", raw, "The budget meeting starts now. Please take your seats."]);
  const files = { memo: path.join(media, "agentmemo.wav"), long: path.join(media, "long.wav"), queued: path.join(media, "queued.wav") };
  ff("-i", raw, "-af", "apad", "-t", "8", "-ar", "16000", "-ac", "1", files.memo);
  // Long enough to keep the single worker busy while a second task waits.
  ff("-stream_loop", "200", "-i", raw, "-ar", "16000", "-ac", "1", files.long);
  ff("-i", raw, "-ar", "16000", "-ac", "1", files.queued);
  return files;
}

// One raw HTTP exchange with exact control of the headers.
function raw(url, { method = "POST", path: route = "/mcp", headers = {}, body } = {}) {
  const target = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request(
      // A new connection each time: a kept-alive one from an earlier call
      // could be reused just as the server ends it.
      { host: "127.0.0.1", port: target.port, path: route, method, headers: { host: target.host, ...headers }, agent: false },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
      },
    );
    req.setTimeout(60_000, () => req.destroy(new Error("raw request timed out")));
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const textOf = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
};

function srtTime(ms) {
  const pad = (n, w) => String(n).padStart(w, "0");
  return `${pad(Math.floor(ms / 3600000), 2)}:${pad(Math.floor(ms / 60000) % 60, 2)}:${pad(Math.floor(ms / 1000) % 60, 2)},${pad(ms % 1000, 3)}`;
}

// The subtitles of a stored transcript, written independently of the program.
function expectedSrt(segments) {
  let out = "";
  let n = 0;
  for (const s of segments) {
    const text = s.text.trim();
    if (!text) continue;
    const lines = text.split("\n").map((l) => l.replace(/\r$/, "")).filter((l) => l.trim() !== "");
    out += `${++n}\r\n${srtTime(s.start_ms)} --> ${srtTime(s.end_ms)}\r\n${lines.join("\r\n")}\r\n\r\n`;
  }
  return out ? `\uFEFF${out}` : "";
}

describe("the agent tool server of the running program", { timeout: 600_000 }, () => {
  let session;
  let close;
  let driverPid;
  let files;
  let url;
  let client;

  before(async () => {
    files = makeMedia();
    mkdirSync(home, { recursive: true });
    mkdirSync(appDir, { recursive: true });
    cpSync(path.join(testData, "model-catalog-files"), path.join(appDir, "models"), { recursive: true });
    ({ session, close, driverPid } = await openSession({
      env: { XDG_DATA_HOME: dataHome, HOME: home, PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json") },
    }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => session.executeScript("return !!window.__PMX_BRIDGE__").catch(() => false), {
      timeout: 120_000,
      what: "the command bridge",
    });
  });
  after(async () => {
    await client?.close().catch(() => {});
    await close?.();
  });

  it("is switched on by the user and remembered", async () => {
    assert.deepEqual(await call(session, "get_mcp_server_info"), { running: false, url: null, other_user_port: null });
    assert.deepEqual(await call(session, "set_mcp_enabled", { enabled: true }), { enabled: true });
    const info = await call(session, "get_mcp_server_info");
    assert.equal(info.running, true);
    assert.match(info.url, /^http:\/\/127\.0\.0\.1:\d+\/mcp$/);
    url = info.url;
    assert.deepEqual(JSON.parse(readFileSync(path.join(appDir, "settings.json"), "utf8")).mcp, { enabled: true });
    assert.equal((await raw(url, { method: "GET", path: "/health" })).body, '{"status":"ok"}');
  });

  it("lets the agent client connect and read the catalogue", async () => {
    client = new Client({ name: "e2e-agent", version: "1.0.0" });
    await client.connect(new StreamableHTTPClientTransport(new URL(url)));
    assert.deepEqual(client.getServerVersion(), { name: "pelmarotix", version: "0.5.1" });
    assert.match(client.getInstructions(), /^Pelmarotix transcribes local audio and video files/);

    const golden = JSON.parse(readFileSync(goldenCatalogue, "utf8"));
    const listed = await client.listTools();
    assert.deepEqual(listed.tools, golden.tools);
    // On the wire: exactly the golden bytes.
    const wire = await raw(url, {
      headers: { "content-type": "application/json" },
      body: '{"jsonrpc":"2.0","id":"t","method":"tools/list"}',
    });
    assert.equal(wire.body, `{"jsonrpc":"2.0","id":"t","result":${JSON.stringify(golden)}}`);
  });

  it("transcribes a file, waits for it and reads the transcript", async () => {
    const submitted = await client.callTool({ name: "transcribe_files", arguments: { file_paths: [files.memo] } });
    assert.equal(submitted.isError, false);
    const pairs = JSON.parse(textOf(submitted));
    assert.equal(pairs.length, 1);
    assert.equal(pairs[0].file_path, files.memo);
    const id = pairs[0].task_id;

    // Each call waits up to 50 s; a loaded machine may need a few.
    const text = await waitFor(
      async () => {
        const result = await client.callTool({ name: "get_transcript", arguments: { task_id: id } }, undefined, {
          timeout: 120_000,
        });
        const t = textOf(result);
        assert.equal(result.isError, false, t);
        return t.startsWith("Task is not completed yet: ") ? null : t;
      },
      { timeout: 400_000, interval: 10, what: "the transcript" },
    );
    const stored = await call(session, "get_transcription_result", { taskId: id });
    const lines = stored.segments.map((s) => s.text.trim()).filter((t) => t);
    assert.ok(lines.length > 0, "the pipeline recognised something");
    assert.equal(text, lines.join("\n"));

    const srt = path.join(media, "memo.srt");
    const saved = await client.callTool({ name: "save_transcript", arguments: { task_id: id, output_path: srt } });
    assert.equal(saved.isError, false, textOf(saved));
    const bytes = readFileSync(srt, "utf8");
    assert.equal(bytes, expectedSrt(stored.segments));
    assert.match(textOf(saved), new RegExp(`^Saved ${[...bytes].length} characters \\(\\d+ lines\\) to ${srt}$`));
    const again = await client.callTool({ name: "save_transcript", arguments: { task_id: id, output_path: srt } });
    assert.equal(again.isError, true);
    assert.equal(textOf(again), `file already exists, choose another output_path: ${srt}`);

    const listed = await client.callTool({ name: "list_transcripts", arguments: { query: "AGENTMEMO" } });
    const page = JSON.parse(textOf(listed));
    assert.equal(page.total, 1);
    assert.equal(page.items[0].task_id, id);
    assert.equal(page.items[0].file_name, "agentmemo.wav");
    assert.equal(page.items[0].duration_seconds, Math.ceil(Math.max(...stored.segments.map((s) => s.end_ms)) / 1000));
    assert.equal(page.items[0].speaker_count, 0);
    assert.equal(page.items[0].speakers_renamed, false);
  });

  it("withdraws a queued task once", async () => {
    const busy = JSON.parse(
      textOf(await client.callTool({ name: "transcribe_files", arguments: { file_paths: [files.long, files.queued] } })),
    );
    const queued = busy[1].task_id;
    const first = await client.callTool({ name: "cancel_transcription", arguments: { task_id: queued } });
    assert.equal(first.isError, false);
    assert.equal(textOf(first), `Task ${queued} cancelled`);
    const second = await client.callTool({ name: "cancel_transcription", arguments: { task_id: queued } });
    assert.equal(second.isError, true);
    assert.equal(textOf(second), `task ${queued} is not queued or processing`);
    assert.ok(existsSync(files.queued), "the agent's file stays");
    await client.callTool({ name: "cancel_transcription", arguments: { task_id: busy[0].task_id } });
  });

  it("answers bad tool input as failed results", async () => {
    const cases = [
      [{ name: "transcribe_files", arguments: { file_paths: ["relative.wav"] } }, "file path must be absolute: relative.wav"],
      [{ name: "get_transcript", arguments: { task_id: "nope", wait_seconds: 0 } }, "task nope not found"],
      [{ name: "get_transcript", arguments: { task_id: "   " } }, "task_id is required"],
    ];
    for (const [request, expected] of cases) {
      const result = await client.callTool(request);
      assert.equal(result.isError, true, JSON.stringify(request));
      assert.equal(textOf(result), expected);
    }
    const invalid = await client.callTool({ name: "list_transcripts", arguments: { limit: -1 } });
    assert.equal(invalid.isError, true);
    assert.match(textOf(invalid), /^Invalid arguments: /);
    await assert.rejects(client.callTool({ name: "nope", arguments: {} }), /Unknown tool: nope/);
  });

  it("tells the agent in English why its task failed", async () => {
    const empty = path.join(media, "empty.wav");
    writeFileSync(empty, "");
    const submitted = await client.callTool({ name: "transcribe_files", arguments: { file_paths: [empty] } });
    const [{ task_id: id }] = JSON.parse(textOf(submitted));
    const failed = await waitFor(
      async () => {
        const result = await client.callTool({ name: "get_transcript", arguments: { task_id: id } }, undefined, { timeout: 120_000 });
        return textOf(result).startsWith("Task is not completed yet: ") ? null : result;
      },
      { timeout: 300_000, interval: 10, what: "the failed task" },
    );
    assert.equal(failed.isError, true);
    assert.equal(textOf(failed), "Task failed: The file has no audio to transcribe");
  });

  it("refuses what is not a request of a local agent", async () => {
    const json = { "content-type": "application/json" };
    const ping = '{"jsonrpc":"2.0","id":1,"method":"ping"}';
    const cases = [
      [{ headers: { "content-type": "text/plain" }, body: ping }, 415, "Expected request with `Content-Type: application/json`"],
      [{ headers: json, body: "{" }, 400, null],
      [{ headers: { ...json, origin: "http://evil.example" }, body: ping }, 403, '{"error":"Invalid origin"}'],
      [{ headers: { ...json, host: "evil.example" }, body: ping }, 403, '{"error":"Invalid host"}'],
      [{ headers: json, body: '{"jsonrpc":"2.0","method":"ping"}' }, 202, ""],
      [{ headers: json, body: '{"id":1,"method":"ping"}' }, 200, '{"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}}'],
      [{ headers: json, body: `[${ping}]` }, 200, '{"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}}'],
      [{ headers: json, body: '{"jsonrpc":"1.0","id":"a","method":"ping"}' }, 200, '{"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"jsonrpc must be 2.0"}}'],
      [{ headers: json, body: '{"jsonrpc":"2.0","id":7,"method":"nope"}' }, 200, '{"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}}'],
      [{ headers: json, body: '["2.0",1,"ping"]' }, 200, '{"jsonrpc":"2.0","id":1,"result":{}}'],
      [{ headers: json, body: '{"jsonrpc":"2.0","id":{"k":[1,2]},"method":"ping"}' }, 200, '{"jsonrpc":"2.0","id":{"k":[1,2]},"result":{}}'],
      [{ method: "GET" }, 405, '{"error":"SSE stream is not supported"}'],
      [{ method: "GET", path: "/health" }, 200, '{"status":"ok"}'],
      [{ method: "OPTIONS" }, 405, ""],
      [{ method: "GET", path: "/" }, 404, ""],
    ];
    for (const [request, status, body] of cases) {
      const answer = await raw(url, request);
      assert.equal(answer.status, status, JSON.stringify(request));
      if (body !== null) assert.equal(answer.body, body, JSON.stringify(request));
      else assert.match(answer.body, /^Failed to parse the request body as JSON: /);
    }
    assert.equal((await raw(url, { method: "OPTIONS" })).headers.allow, "GET,HEAD,POST");

    const big = path.join(dataHome, "big.json");
    writeFileSync(big, "x".repeat(2 * 1024 * 1024 + 1));
    const curl = spawnSync("curl", ["-s", "-w", "\n%{http_code}", "-H", "Content-Type: application/json", "--data-binary", `@${big}`, url], {
      encoding: "utf8",
      timeout: 60_000,
    });
    assert.equal(curl.stdout, "Failed to buffer the request body: length limit exceeded\n413");

    if (process.getuid() === 0) {
      const other = spawnSync(
        "setpriv",
        ["--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s", "-w", "\n%{http_code}", url.replace(/\/mcp$/, "/health")],
        { encoding: "utf8", timeout: 60_000 },
      );
      // Closed on accept, before a byte is read: curl gets an empty reply or a reset.
      assert.equal(other.stdout, "\n000");
      assert.ok([52, 56].includes(other.status), `curl ended with ${other.status}`);
    }
  });

  it("answers new agents while another process of the user holds 1 500 unfinished requests, at a desktop's file limit", async () => {
    const pid = await waitFor(() => programPid(driverPid) || null, { timeout: 30_000, what: "the program's process" });
    const limits = () => readFileSync(`/proc/${pid}/limits`, "utf8").split("\n").find((l) => l.startsWith("Max open files"));
    const hard = limits().replace("Max open files", "").trim().split(/\s+/)[1];
    execFileSync("prlimit", ["--pid", String(pid), `--nofile=1024:${hard}`]);
    const holder = spawn("/usr/bin/python3", [path.join(root, "tests/e2e/unfinished_requests.py"), "1500", new URL(url).port], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    try {
      await new Promise((resolve, reject) => {
        let text = "";
        holder.stdout.on("data", (chunk) => ((text += chunk), /held 1500\n/.test(text) && resolve()));
        holder.once("exit", (code) => reject(new Error(`the holder ended with ${code}`)));
      });
      let mostOpen = 0;
      const count = () => {
        try {
          mostOpen = Math.max(mostOpen, readdirSync(`/proc/${pid}/fd`).length);
        } catch {
          // the program is gone: the agents fail on their own
        }
      };
      count();
      const sample = setInterval(count, 100);
      // Twenty agents at once, each with the official client: its handshake
      // answered, or refused with 503 (the client names the status).
      const heard = await Promise.all(
        Array.from({ length: 20 }, async (_, i) => {
          const began = Date.now();
          const agent = new Client({ name: `held-agent-${i}`, version: "1.0.0" });
          try {
            await agent.connect(new StreamableHTTPClientTransport(new URL(url)));
            const { tools } = await agent.listTools();
            return { answer: `${tools.length} tools`, ms: Date.now() - began };
          } catch (error) {
            return { answer: error.code === 503 ? "503" : `failed: ${error.message}`, ms: Date.now() - began };
          } finally {
            await agent.close().catch(() => {});
          }
        }),
      );
      clearInterval(sample);
      count();
      console.log(`# slowest agent ${Math.max(...heard.map((h) => h.ms))} ms; at most ${mostOpen} descriptors open`);
      for (const h of heard) assert.match(h.answer, /^(\d+ tools|503)$/, JSON.stringify(heard));
      // Generous for a loaded machine: the agent's own bound is 5 s.
      for (const h of heard) assert.ok(h.ms < 15_000, JSON.stringify(heard));
      assert.ok(mostOpen < 1024, `the program held ${mostOpen} descriptors`);
    } finally {
      // The holder replaces every connection the server ends: it must be gone
      // before the next case switches the server off.
      if (holder.exitCode === null && holder.signalCode === null) {
        const gone = new Promise((resolve) => holder.once("exit", resolve));
        holder.stdin.end();
        const killer = setTimeout(() => holder.kill("SIGKILL"), 10_000);
        await gone;
        clearTimeout(killer);
      }
      execFileSync("prlimit", ["--pid", String(pid), `--nofile=${hard}:${hard}`]);
    }
  });

  it("stops when switched off", async () => {
    assert.deepEqual(await call(session, "set_mcp_enabled", { enabled: false }), { enabled: false });
    assert.deepEqual(await call(session, "get_mcp_server_info"), { running: false, url: null, other_user_port: null });
    await assert.rejects(raw(url, { method: "GET", path: "/health" }), /ECONNREFUSED/);
  });
});
