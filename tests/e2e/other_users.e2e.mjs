// Another account on the same machine floods the running program's two
// loopback servers (the playback server and the agent tool server) with
// 5 000 connections each, opening a new one for each that is closed, while
// the program runs at a desktop's soft limit of 1 024 open files. Meanwhile a
// transcription, a settings save, a model download, a playback and a real
// agent's call all succeed, the program never nears its descriptor limit, and
// its log grows by less than 100 KB a minute.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { cpSync, mkdirSync, readFileSync, readdirSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { pathToFileURL } from "node:url";
import { bridgeCall, buildDir, call, openSession, root, scratchDir, waitFor, startFakeHub } from "./driver.mjs";

const testData = path.join(buildDir, "test-data");
const catalog = path.join(testData, "model-catalog.json");
const catalogFiles = path.join(testData, "model-catalog-files");
const dataHome = scratchDir("pmx-e2e-others-");
const home = path.join(dataHome, "home");
const appDir = path.join(dataHome, "app.pelmarotix");
const logFile = path.join(appDir, "logs/pelmarotix.log");
const media = path.join(dataHome, "media");
const floodScript = readFileSync(path.join(root, "tests/e2e/other_user_flood.py"), "utf8");

const require = createRequire(path.join(root, "web/package.json"));
const { Client } = await import(pathToFileURL(require.resolve("@modelcontextprotocol/sdk/client/index.js")));
const { StreamableHTTPClientTransport } = await import(
  pathToFileURL(require.resolve("@modelcontextprotocol/sdk/client/streamableHttp.js"))
);

function makeWav(name, text) {
  mkdirSync(media, { recursive: true });
  const raw = path.join(media, `${name}-raw.wav`);
  const wav = path.join(media, `${name}.wav`);
  execFileSync("espeak-ng", ["-v", "en", "-w", raw, text]);
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", raw, "-ar", "16000", "-ac", "1", wav]);
  return wav;
}

function startHub() {
  return startFakeHub(catalog, catalogFiles);
}

// The program the driver started: the driver's child named after it.
function programPid(driverPid) {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === driverPid && stat.includes("(pelmarotix)")) return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

function openFiles(pid) {
  const limits = readFileSync(`/proc/${pid}/limits`, "utf8").split("\n").find((l) => l.startsWith("Max open files"));
  const [soft, hard] = limits.replace("Max open files", "").trim().split(/\s+/);
  return { soft: Number(soft), hard: Number(hard), open: readdirSync(`/proc/${pid}/fd`).length };
}

// Runs a call that may take longer than one script time-out; polls its answer.
async function longCall(session, cmd, args) {
  const key = await session.executeScript(
    `const store = (window.__pmxLong ??= {});
     const key = arguments[0] + ":" + Object.keys(store).length;
     store[key] = null;
     window.__PMX_BRIDGE__.invoke(arguments[0], arguments[1]).then(
       (value) => { store[key] = { ok: true, value }; },
       (error) => { store[key] = { ok: false, error }; });
     return key;`,
    cmd,
    args,
  );
  return waitFor(() => session.executeScript("return window.__pmxLong[arguments[0]];", key), {
    timeout: 300_000,
    interval: 250,
    what: `the answer of ${cmd}`,
  });
}

async function transcribe(session, wav) {
  const [id] = (await call(session, "import_media", { paths: [wav] })).task_ids;
  const result = await waitFor(
    async () => {
      const answer = await bridgeCall(session, "get_transcription_result", { taskId: id });
      return answer.ok && answer.value;
    },
    { timeout: 400_000, interval: 500, what: `the transcript of ${path.basename(wav)}` },
  );
  return { id, result };
}

const asRoot = process.getuid() === 0;

describe("another account floods the program's servers", { timeout: 900_000, skip: !asRoot && "needs root to act as another user" }, () => {
  let session;
  let close;
  let driverPid;
  let hub;
  let pid;
  let flood;

  before(async () => {
    mkdirSync(home, { recursive: true });
    mkdirSync(appDir, { recursive: true });
    cpSync(catalogFiles, path.join(appDir, "models"), { recursive: true });
    const started = startHub();
    hub = started.hub;
    const base = `http://127.0.0.1:${await started.port}`;
    ({ session, close, driverPid } = await openSession({
      env: { XDG_DATA_HOME: dataHome, HOME: home, PMX_MODEL_CATALOG: catalog, PMX_MODEL_PRIMARY_HUB: base, PMX_MODEL_MIRROR_HUB: base },
    }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    pid = await waitFor(() => programPid(driverPid), { timeout: 30_000, what: "the program's process" });
  });
  after(async () => {
    flood?.stdin.end();
    await close?.();
    hub?.stdin.end();
    hub?.kill();
  });

  it("raises its soft file limit at start", () => {
    const { soft, hard } = openFiles(pid);
    assert.equal(soft, hard);
  });

  it("keeps working at a soft limit of 1 024 while 5 000 connections to each server come from another account", async () => {
    execFileSync("prlimit", ["--pid", String(pid), `--nofile=1024:${openFiles(pid).hard}`]);
    assert.equal(openFiles(pid).soft, 1024);

    // Both servers up: a record to play back, and the agent server on.
    const { id: first } = await transcribe(session, makeWav("first", "The budget meeting starts now."));
    const playback = await call(session, "allow_source_playback", { taskId: first });
    assert.deepEqual(await call(session, "set_mcp_enabled", { enabled: true }), { enabled: true });
    const mcpUrl = (await call(session, "get_mcp_server_info")).url;
    const ports = [new URL(playback).port, new URL(mcpUrl).port];

    const logBefore = statSync(logFile).size;
    const floodStarted = Date.now();
    flood = spawn(
      "setpriv",
      // The script goes in as text: the other account may not be able to read our tree.
      ["--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", floodScript, "5000", "500", ...ports],
      { stdio: ["pipe", "pipe", "inherit"] },
    );
    const opened = await new Promise((resolve, reject) => {
      let text = "";
      flood.stdout.on("data", (chunk) => {
        text += chunk;
        const match = /open (\d+)\n/.exec(text);
        if (match) resolve(Number(match[1]));
      });
      flood.once("exit", (code) => reject(new Error(`the flood ended with ${code}`)));
    });
    assert.equal(opened, 10_000, "the other account got its 5 000 connections through to each server");
    let mostOpen = 0;
    const sample = setInterval(() => {
      try {
        mostOpen = Math.max(mostOpen, openFiles(pid).open);
      } catch {
        // the program is gone: the steps below fail on their own
      }
    }, 200);

    try {
      // A transcription (the media tool is a child process: pipes and files).
      const { result } = await transcribe(session, makeWav("second", "Please take your seats, the agenda follows."));
      assert.ok(result.segments.length > 0);

      // A settings save.
      await call(session, "set_transcription_language", { language: "en" });
      assert.equal(JSON.parse(readFileSync(path.join(appDir, "settings.json"), "utf8")).general.transcription_language, "en");

      // A model download from the loopback hub.
      assert.deepEqual(await longCall(session, "download_model", { modelId: "paraformer-large-en", repair: false }), { ok: true, value: null });

      // A playback of the first record's source.
      const played = await fetch(playback, { signal: AbortSignal.timeout(60_000) });
      assert.equal(played.status, 200);
      assert.deepEqual(Buffer.from(await played.arrayBuffer()), readFileSync(path.join(media, "first.wav")));

      // A real agent's calls.
      const client = new Client({ name: "e2e-agent", version: "1.0.0" });
      await client.connect(new StreamableHTTPClientTransport(new URL(mcpUrl)));
      const listed = await client.callTool({ name: "list_transcripts", arguments: {} });
      assert.equal(listed.isError, false);
      assert.equal(JSON.parse(listed.content[0].text).total, 2);
      await client.close();

      // The log's growth over at least a minute of the flood.
      await waitFor(() => Date.now() - floodStarted >= 60_000, { timeout: 120_000, interval: 1000, what: "a minute of the flood" });
    } finally {
      clearInterval(sample);
    }
    const minutes = (Date.now() - floodStarted) / 60_000;
    const grown = statSync(logFile).size - logBefore;
    console.log(`# log growth ${Math.round(grown / minutes)} bytes/minute over ${minutes.toFixed(2)} minutes; at most ${mostOpen} descriptors open`);
    assert.ok(grown / minutes < 100 * 1024, `the log grew by ${grown} bytes in ${minutes.toFixed(2)} minutes`);
    assert.ok(mostOpen < 900, `the program held ${mostOpen} descriptors`);
    const refusals = readFileSync(logFile, "utf8").split("\n").filter((l) => l.includes("connections_refused reason=other_user uid=65534"));
    assert.ok(refusals.length >= 2, "the refusals are told, once per server and minute");
    assert.ok(refusals.length <= 8, `${refusals.length} refusal lines`);
  });
});
