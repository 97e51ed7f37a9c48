// AI organising from the real window against a loopback fake chat-completions
// provider (the DeepSeek entry pointed at it, its key in a real gnome-keyring):
// a stored transcript is organised with streamed progress and change events,
// classified, and given a scene document; a failing provider is reported as
// the state's error with the stored result kept; a program killed mid-run
// keeps the earlier result and restarts with nothing running; a normal exit
// stops a stalled run instead of waiting for it.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { alive, programPid } from "./desktop.mjs";
import { bridgeCall, call, openSession, waitFor } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";
import { seedTranscript } from "./transcripts.mjs";

const home = mkdtempSync(path.join(tmpdir(), "pmx-e2e-ai-content-"));
const dataHome = path.join(home, "data");
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");
const logFile = path.join(dataHome, "app.pelmarotix", "logs", "pelmarotix.log");
const apiKey = "sk-e2e-9c2e71aa";
const taskId = "meeting-1";
const organised = "# 周会\n\n- 决定下周上线\n- 张三负责测试";
const minutes = "## 概要\n\n会议决定下周上线。";

// The fake provider. "ok" streams reasoning and the answer in pieces; the
// organising round waits at half way until the test opens `gate`. "fail"
// answers 500; "stall" sends reasoning and then nothing.
function startProvider() {
  const provider = { mode: "ok", requests: [], gate: null, openGate: null };
  provider.closeGate = () => {
    provider.gate = new Promise((resolve) => (provider.openGate = resolve));
  };
  provider.closeGate();
  const server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (piece) => (body += piece));
    req.on("end", async () => {
      provider.requests.push({ url: req.url, authorization: req.headers.authorization, body });
      if (req.method !== "POST" || req.url !== "/v1/chat/completions" || req.headers.authorization !== `Bearer ${apiKey}`) {
        res.writeHead(404);
        return res.end();
      }
      if (provider.mode === "fail") {
        res.writeHead(500, { "content-type": "application/json" });
        return res.end('{"error":{"message":"upstream down"}}');
      }
      const chunk = (delta, finish = null) =>
        `data: ${JSON.stringify({ model: "fake-chat", choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.write(chunk({ reasoning_content: "先理一理" }));
      if (provider.mode === "stall") return;  // held open until the program goes
      const messages = JSON.parse(body).messages;
      const prompt = messages[messages.length - 1].content;
      let answer;
      if (prompt.startsWith("以下是新任务：判断")) answer = '{"reason":"工作讨论","scene":"meeting"}';
      else if (prompt.startsWith("以下是新任务：根据上面")) answer = minutes;
      else {
        answer = organised;
        res.write(chunk({ content: answer.slice(0, 8) }));
        await provider.gate;
        answer = answer.slice(8);
      }
      for (let i = 0; i < answer.length; i += 4) {
        res.write(chunk({ content: answer.slice(i, i + 4) }));
        await new Promise((r) => setTimeout(r, 2));
      }
      res.end(chunk({}, "stop") + "data: [DONE]\n\n");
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

async function open(keyring) {
  const opened = await openSession({
    env: { HOME: home, XDG_DATA_HOME: dataHome, DBUS_SESSION_BUS_ADDRESS: keyring.address },
  });
  await waitFor(() => existsSync(database), { timeout: 30_000, what: "the database" });
  await waitFor(() => opened.session.executeScript("return typeof window.__PMX_BRIDGE__ === 'object';"), {
    timeout: 30_000,
    what: "the command bridge",
  });
  await opened.session.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__aiEvents = [];
     window.__PMX_BRIDGE__.listen("ai-content://changed", (e) => window.__aiEvents.push(e.payload)).then(() => done(true));`,
  );
  return opened;
}

const events = (session) => session.executeScript("return window.__aiEvents;");
const state = (session) => call(session, "get_ai_content_state", { taskId });

describe("AI organising from the window", { timeout: 300_000 }, () => {
  let keyring;
  let provider;
  let selection;
  let stored;

  before(async () => {
    keyring = await startKeyring();
    provider = await startProvider();
  });
  after(() => {
    provider?.close();
    keyring?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  it("organises a transcript with streamed progress, classifies it and writes its scene document", async () => {
    const { session, close } = await open(keyring);
    try {
      seedTranscript(database, taskId, {
        filePath: "/tmp/meeting.wav",
        lines: [[1, "我们下周上线吧"], [2, "好的，我来负责测试"], [1, "那就这么定了"]],
        stepMs: 1000,
        lengthMs: 900,
      });
      const settings = await call(session, "get_ai_settings");
      const deepseek = settings.byok.providers.find((p) => p.name === "DeepSeek");
      await call(session, "save_byok_provider", {
        input: { id: deepseek.id, name: "DeepSeek", api_base_url: `${provider.url}/v1`, api_key: apiKey,
          models: [{ id: "fake-chat", name: "" }] },
      });
      selection = { provider_id: deepseek.id, model_id: "fake-chat" };

      assert.deepEqual(await state(session), {
        current_result: null, is_generating: false, draft: null, thinking: null, progress: null, error: null,
      });
      const started = await call(session, "start_ai_generation", { taskId, selection, speakerLabel: "发言人" });
      assert.equal(started.is_generating, true);

      // Half the answer has streamed and the provider waits: the draft shows it.
      const live = await waitFor(async () => {
        const s = await state(session);
        return s.draft ? s : null;
      }, { timeout: 60_000, what: "a streamed draft" });
      assert.equal(live.is_generating, true);
      assert.deepEqual(live.progress, { stage: "organizing" });
      assert.equal(live.draft, organised.slice(0, 8));
      assert.equal(live.thinking, "先理一理");
      provider.openGate();

      const done = await waitFor(async () => {
        const s = await state(session);
        return !s.is_generating && s.current_result?.scene ? s : null;
      }, { timeout: 60_000, what: "the organised result" });
      assert.equal(done.error, null);
      assert.equal(done.current_result.markdown, organised);
      assert.equal(done.current_result.provider, "byok");
      assert.equal(done.current_result.model, "fake-chat");
      assert.equal(done.current_result.byok_provider_id, deepseek.id);
      assert.equal(done.current_result.byok_provider_name, "DeepSeek");
      assert.equal(done.current_result.scene, "meeting");
      stored = done.current_result;

      // The organising request carried the merged, labelled lines.
      const first = JSON.parse(provider.requests[0].body);
      assert.match(first.messages[first.messages.length - 1].content, /发言人 1: 我们下周上线吧\n发言人 2: 好的，我来负责测试\n发言人 1: 那就这么定了/);
      // start, the round, its first answer text, the classify round, the end.
      const seen = await waitFor(async () => ((await events(session)).length >= 5 ? events(session) : null), {
        timeout: 30_000, what: "change events",
      });
      for (const payload of seen) assert.deepEqual(payload, { task_id: taskId });

      const scene = await call(session, "start_ai_scene_generation", { taskId, selection });
      assert.equal(scene.is_generating, true);
      const document = await waitFor(async () => {
        const s = await call(session, "get_ai_scene_state", { taskId });
        return !s.is_generating && (s.current_result || s.error) ? s : null;
      }, { timeout: 60_000, what: "the scene document" });
      assert.equal(document.error, null);
      assert.equal(document.current_result.scene, "meeting");
      assert.equal(document.current_result.markdown, minutes);
      assert.equal(document.current_result.stale, false);

      // A provider failure is the state's error; the stored result stays.
      provider.mode = "fail";
      await call(session, "start_ai_generation", { taskId, selection, speakerLabel: "发言人" });
      const failed = await waitFor(async () => {
        const s = await state(session);
        return !s.is_generating && s.error ? s : null;
      }, { timeout: 60_000, what: "the failed run" });
      assert.equal(failed.error.code, "417009");
      assert.deepEqual(failed.current_result, stored);
    } finally {
      await close();
    }
  });

  it("keeps the stored result when the program is killed mid-run, and restarts with nothing running", async () => {
    provider.mode = "stall";
    let opened = await open(keyring);
    try {
      const pid = programPid(opened.driverPid);
      await call(opened.session, "start_ai_generation", { taskId, selection, speakerLabel: "发言人" });
      await waitFor(async () => (await state(opened.session)).thinking, { timeout: 60_000, what: "the stalled round" });
      process.kill(pid, "SIGKILL");
      await waitFor(() => !alive(pid), { timeout: 20_000, what: "the program killed" });
    } finally {
      await opened.close();
    }

    opened = await open(keyring);
    const pid = programPid(opened.driverPid);
    try {
      const after = await state(opened.session);
      assert.equal(after.is_generating, false);
      assert.equal(after.error, null);
      assert.deepEqual(after.current_result, stored);
      const document = await call(opened.session, "get_ai_scene_state", { taskId });
      assert.equal(document.current_result.markdown, minutes);

      // A normal exit while the provider stalls: the run is stopped, not waited for.
      await call(opened.session, "start_ai_generation", { taskId, selection, speakerLabel: "发言人" });
      await waitFor(async () => (await state(opened.session)).thinking, { timeout: 60_000, what: "the stalled round" });
    } finally {
      await opened.close();
    }
    await waitFor(() => !alive(pid), { timeout: 30_000, what: "the program's exit" });
    assert.match(readFileSync(logFile, "utf8"),
      new RegExp(`\\[ai\\]\\[service\\] failed task_id=${taskId} provider_id=\\S+ model=fake-chat elapsed_ms=\\d+ code=416010`));
  });
});
