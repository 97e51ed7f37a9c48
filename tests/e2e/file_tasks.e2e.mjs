// The file transcription journey in the real program window: media made with
// the media tool are imported through the command bridge, the single worker
// decodes them with the real tool and recognises them with the synthetic test
// models (the default model), the task events reach the page, the transcripts
// land in the history, their sources play from the loopback playback server
// (seeking through HTTP Range requests), and a file that cannot be decoded
// fails, is retried and is discarded.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { alive, programPid } from "./desktop.mjs";
import { bridgeCall, buildDir, call, exitFromPage, inPage, openSession, root, scratchDir, waitFor } from "./driver.mjs";

const testData = path.join(buildDir, "test-data");
const dataHome = scratchDir("pmx-e2e-tasks-");
const home = path.join(dataHome, "home");
const appDir = path.join(dataHome, "app.pelmarotix");
const media = path.join(dataHome, "media");

const STAGES = ["preparing", "decoding", "loading_model", "detecting_speech", "diarizing", "transcribing", "finalizing"];

function ff(...args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", ...args]);
}

// Speech of a known length: espeak-ng words padded with silence and cut.
function makeMedia() {
  mkdirSync(media, { recursive: true });
  const raw = path.join(media, "raw.wav");
  execFileSync("espeak-ng", [
    "-v",
    "en",
    "-w",
    raw,
    "The budget meeting starts now. Please take your seats. We will review the plan for the next quarter.",
  ]);
  const files = {
    wav: path.join(media, "meeting.wav"),
    mp3: path.join(media, "meeting.mp3"),
    mp4: path.join(media, "clip.mp4"),
    broken: path.join(media, "broken.wav"),
  };
  ff("-i", raw, "-af", "apad", "-t", "30", "-ar", "16000", "-ac", "1", files.wav);
  // Its tags are named like lines of the media tool's listing: a second
  // audio stream, the one stream starting ten hours late, a ten-hour length.
  // None of them may change what is decoded.
  ff(
    "-i", raw, "-af", "apad", "-t", "60", "-c:a", "libmp3lame", "-b:a", "64k",
    "-metadata", "Stream #0:9: Audio: mp3=x",
    "-metadata", "Stream #0:0: Audio: mp3, start 36000.000000, x=y",
    "-metadata", "Duration: 10:00:00.00, start: 0.000000, bitrate: 1 kb/s=z",
    files.mp3,
  );
  ff(
    "-f", "lavfi", "-i", "testsrc=duration=4:size=160x120:rate=10",
    "-i", raw, "-af", "apad", "-t", "4", "-c:v", "mpeg4", "-c:a", "aac", files.mp4,
  );
  // Fixed bytes (the same as the unit tests' fixture) that the media tool cannot open.
  execFileSync("/usr/bin/python3", [
    "-c",
    "import random, sys; r = random.Random(1); open(sys.argv[1], 'wb').write(bytes(r.getrandbits(8) for _ in range(20000)))",
    files.broken,
  ]);
  return files;
}

const taskEvents = (session) => session.executeScript("return window.__pmxTaskEvents.slice();");

// Media tool runs whose arguments name `file`.
function toolRunsOn(file) {
  const runs = [];
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      if (path.basename(args[0]) === "pelmarotix-ffmpeg" && args.some((a) => a.includes(file))) runs.push(Number(pid));
    } catch {
      // gone meanwhile
    }
  }
  return runs;
}

const eventsOf = (events, id) => events.filter((e) => (e.task ? e.task.id : e.task_id) === id);

// Waits until the task's last event is one of `types`.
async function waitForTask(session, id, types, timeout = 180_000) {
  return waitFor(
    async () => {
      const mine = eventsOf(await taskEvents(session), id);
      return mine.length > 0 && types.includes(mine.at(-1).type) ? mine : null;
    },
    { timeout, interval: 250, what: `task ${id} to reach ${types.join("/")}` },
  );
}

// A loopback listener for a recorder, started before the program so that the
// page's policy admits its port (the page reaches our own servers only).
async function recorderListener() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}

// A pass-through on `server` to the playback server that records every
// request's Range header and the server's answer to it. It hands the bytes
// on at a limited rate, so the player has not yet fetched the part of the
// file it seeks to and must ask the server for a range.
function startRangeRecorder(server, target, bytesPerSecond) {
  const upstream = new URL(target);
  const records = [];
  server.on("request", (req, res) => {
    const headers = { ...req.headers, host: upstream.host };
    const forward = http.request(
      { host: upstream.hostname, port: upstream.port, path: upstream.pathname, method: req.method, headers },
      (answer) => {
        const record = {
          range: req.headers.range ?? null,
          status: answer.statusCode,
          contentRange: answer.headers["content-range"] ?? null,
          contentLength: answer.headers["content-length"] ?? null,
          acceptRanges: answer.headers["accept-ranges"] ?? null,
          contentType: answer.headers["content-type"] ?? null,
        };
        records.push(record);
        res.writeHead(answer.statusCode, answer.headers);
        answer.on("data", (chunk) => {
          res.write(chunk);
          answer.pause();
          setTimeout(() => answer.resume(), (chunk.length * 1000) / bytesPerSecond);
        });
        answer.on("end", () => res.end());
        res.on("close", () => answer.destroy());
      },
    );
    forward.on("error", () => res.destroy());
    req.pipe(forward);
  });
  return {
    url: `http://127.0.0.1:${server.address().port}/x`,
    records,
    close: () => {
      server.removeAllListeners("request");
      server.closeAllConnections();
    },
  };
}

// Loads `src` into an <audio> element of the page, seeks to `seekTo` seconds
// and plays past it; answers the duration and the position reached.
async function playAndSeek(session, src, seekTo) {
  await session.executeScript(
    `const audio = document.createElement("audio");
     window.__pmxAudio = { audio, duration: null, error: null };
     audio.addEventListener("loadedmetadata", () => { window.__pmxAudio.duration = audio.duration; });
     audio.addEventListener("error", () => { window.__pmxAudio.error = String(audio.error && audio.error.code); });
     audio.preload = "auto";
     audio.muted = true;
     audio.src = arguments[0];
     document.body.appendChild(audio);
     audio.load();`,
    src,
  );
  const duration = await waitFor(
    () => session.executeScript("const s = window.__pmxAudio; return s.error ? { error: s.error } : s.duration;"),
    { timeout: 60_000, what: "loadedmetadata" },
  );
  assert.equal(typeof duration, "number", JSON.stringify(duration));
  await inPage(
    session,
    `const audio = window.__pmxAudio.audio;
     audio.currentTime = args[0];
     await audio.play();
     return true;`,
    seekTo,
  );
  const reached = await waitFor(
    () =>
      session.executeScript(
        `const a = window.__pmxAudio.audio;
         return a.currentTime > arguments[0] + 0.2 || a.ended ? { t: a.currentTime, ended: a.ended } : null;`,
        seekTo,
      ),
    { timeout: 60_000, what: `playback past ${seekTo} s` },
  );
  await session.executeScript("const a = window.__pmxAudio.audio; a.pause(); a.removeAttribute('src'); a.load(); a.remove();");
  return { duration, reached };
}

describe("file transcription tasks in the window", { timeout: 600_000 }, () => {
  let session;
  let close;
  let driverPid;
  let files;
  let recorders = [];
  const done = {};

  before(async () => {
    const catalogue = path.join(testData, "model-catalog.json");
    assert.ok(existsSync(catalogue), `${catalogue} is made by the full build (scripts/build)`);
    files = makeMedia();
    mkdirSync(home, { recursive: true });
    // The synthetic test models under the default model root, found through
    // the test catalogue; the default model is the first start's choice.
    mkdirSync(appDir, { recursive: true });
    cpSync(path.join(testData, "model-catalog-files"), path.join(appDir, "models"), { recursive: true });
    // No sound card here: GStreamer plays into ALSA's null device.
    writeFileSync(path.join(home, ".asoundrc"), "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
    recorders = [await recorderListener(), await recorderListener()];
    ({ session, close, driverPid } = await openSession({
      env: {
        XDG_DATA_HOME: dataHome,
        HOME: home,
        PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"),
        PMX_TEST_PAGE_SERVERS: recorders.map((r) => `http://127.0.0.1:${r.address().port}`).join(" "),
      },
    }));
    // A loaded machine can take long to bring the page up: every script may
    // take its time, and a probe that times out is simply asked again.
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => session.executeScript("return !!window.__PMX_BRIDGE__").catch(() => false), {
      timeout: 120_000,
      what: "the command bridge",
    });
    const listening = await inPage(
      session,
      `window.__pmxTaskEvents = [];
       await window.__PMX_BRIDGE__.listen("transcription://task-event", (e) => window.__pmxTaskEvents.push(e.payload));
       return true;`,
    );
    assert.equal(listening, true, JSON.stringify(listening));
  });
  after(async () => {
    await close?.();
    for (const r of recorders) r.close();
  });

  it("imports a WAV, an MP3 and a video and reports each task to completion", async () => {
    assert.deepEqual(await call(session, "list_active_tasks"), []);
    const answer = await call(session, "import_media", { paths: [files.wav, files.mp3, files.mp4] });
    assert.equal(answer.task_ids.length, 3);
    [done.wav, done.mp3, done.mp4] = answer.task_ids;

    for (const [name, id] of Object.entries({ wav: done.wav, mp3: done.mp3, mp4: done.mp4 })) {
      const mine = await waitForTask(session, id, ["completed", "failed"]);
      const types = mine.map((e) => e.type);
      assert.equal(types.at(-1), "completed", `${name}: ${JSON.stringify(mine.at(-1))}`);
      assert.deepEqual(types.slice(0, 2), ["submitted", "started"], name);
      assert.equal(mine[0].task.file_path, files[name]);
      assert.equal(mine[0].task.file_kind, name === "mp4" ? "video" : "audio");
      const progress = mine.filter((e) => e.type === "progress").map((e) => e.task);
      assert.ok(progress.length >= 3, `${name}: ${progress.length} progress events`);
      for (let i = 1; i < progress.length; ++i) {
        assert.ok(progress[i].progress >= progress[i - 1].progress, `${name}: percent went down at ${i}`);
        assert.ok(
          STAGES.indexOf(progress[i].stage) >= STAGES.indexOf(progress[i - 1].stage),
          `${name}: stage ${progress[i].stage} after ${progress[i - 1].stage}`,
        );
      }
      assert.ok(progress.some((t) => t.stage === "decoding"), name);
      assert.ok(progress.some((t) => t.stage === "transcribing"), name);
      // Imported without speaker identification: no "Identifying speakers" on the way.
      assert.equal(mine[0].task.speaker_diarization_enabled, false, name);
      assert.deepEqual(progress.filter((t) => t.stage === "diarizing"), [], name);
      const last = progress.at(-1);
      assert.deepEqual([last.progress, last.stage, last.message], [99, "finalizing", "保存结果中"], name);
    }
    // The tasks ran one after the other, in submission order.
    const events = await taskEvents(session);
    const firstIndex = (id, type) => events.findIndex((e) => e.type === type && (e.task?.id ?? e.task_id) === id);
    assert.ok(firstIndex(done.wav, "completed") < firstIndex(done.mp3, "started"));
    assert.ok(firstIndex(done.mp3, "completed") < firstIndex(done.mp4, "started"));

    assert.deepEqual(await call(session, "list_active_tasks"), []);
  });

  it("finds the transcripts in the history", async () => {
    const items = await call(session, "list_history");
    const byId = new Map(items.map((item) => [item.task_id, item]));
    for (const [name, id] of Object.entries(done)) {
      const item = byId.get(id);
      assert.ok(item, `${name} in the history`);
      assert.equal(item.file_path, files[name]);
      assert.equal(item.file_kind, name === "mp4" ? "video" : "audio");
      const result = await call(session, "get_transcription_result", { taskId: id });
      assert.equal(result.task_id, id);
      assert.ok(result.segments.length > 0, `${name} has segments`);
      const length = { wav: 30_000, mp3: 60_000, mp4: 4_000 }[name];
      for (const segment of result.segments) {
        assert.ok(segment.end_ms >= segment.start_ms);
        assert.ok(segment.end_ms <= length + 500, `${name}: a segment ends at ${segment.end_ms} ms`);
      }
      const joined = result.segments.slice(0, 10).map((s) => s.text).join(" ");
      assert.ok(item.preview.length > 0 && joined.startsWith(item.preview), `${name} preview ${item.preview}`);
    }
    const usage = await call(session, "get_usage_stats");
    assert.equal(usage.file_count, 3);
    assert.ok(Math.abs(usage.file_duration_ms - 94_000) <= 300, `file_duration_ms ${usage.file_duration_ms}`);
  });

  it("plays the WAV and the MP3 from the playback server and seeks with Range requests", async () => {
    // The player reads an MP3 whole before it reports its metadata, so its
    // seek is served from what it holds; a WAV reports at once and its seek
    // asks the server for the rest of the file from the seek point.
    for (const [name, seekTo, length, seekNeedsRange, listener] of [
      ["wav", 20, 30, true, 0],
      ["mp3", 45, 60, false, 1],
    ]) {
      const address = await call(session, "allow_source_playback", { taskId: done[name] });
      assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/);
      // In front of the program's server, on a port the page's policy admits for this test.
      const recorder = startRangeRecorder(recorders[listener], address, 64 * 1024);
      try {
        const { duration, reached } = await playAndSeek(session, recorder.url, seekTo);
        assert.ok(Math.abs(duration - length) <= 0.15, `${name} duration ${duration}`);
        assert.ok(reached.t > seekTo, `${name}: ${JSON.stringify(reached)}`);
        const size = statSync(files[name]).size;
        const records = recorder.records;
        for (const r of records) {
          assert.equal(r.acceptRanges, "bytes", JSON.stringify(r));
          assert.equal(r.contentType, null, JSON.stringify(r));
        }
        // The seek is a request for a range beginning inside the file, which
        // the server answers from that byte to the end.
        const seeks = records.filter((r) => /^bytes=[1-9]\d*-$/.test(r.range ?? ""));
        if (seekNeedsRange) assert.ok(seeks.length > 0, `${name}: no mid-file range in ${JSON.stringify(records)}`);
        assert.ok(records.length > 0 && records.every((r) => r.status === 200 || r.range), JSON.stringify(records));
        for (const r of seeks) {
          const start = Number(r.range.slice("bytes=".length, -1));
          assert.equal(r.status, start < size ? 206 : 416, JSON.stringify(r));
          if (start < size) {
            assert.equal(r.contentRange, `bytes ${start}-${size - 1}/${size}`);
            assert.equal(Number(r.contentLength), size - start);
          }
        }
        console.log(`${name} (${size} bytes) requests: ${JSON.stringify(records)}`);
      } finally {
        recorder.close();
      }
    }
  });

  it("answers byte ranges of an admitted source and nothing else", async () => {
    const address = await call(session, "allow_source_playback", { taskId: done.mp3 });
    const size = statSync(files.mp3).size;
    const answers = [];
    for (const range of ["bytes=100-199", `bytes=${size}-`, "bytes=-100", null]) {
      const res = await fetch(address, { headers: range ? { Range: range } : {} });
      const body = await res.arrayBuffer();
      answers.push({ range, status: res.status, contentRange: res.headers.get("content-range"), length: body.byteLength });
    }
    assert.deepEqual(answers, [
      { range: "bytes=100-199", status: 206, contentRange: `bytes 100-199/${size}`, length: 100 },
      { range: `bytes=${size}-`, status: 416, contentRange: `bytes */${size}`, length: 0 },
      { range: "bytes=-100", status: 200, contentRange: null, length: size },
      { range: null, status: 200, contentRange: null, length: size },
    ]);
    const unknown = await fetch(address.replace(/[0-9a-f]{32}$/, "0".repeat(32)));
    assert.equal(unknown.status, 404);
  });

  it("fails a file that cannot be decoded, retries it and discards it", async () => {
    const [id] = (await call(session, "import_media", { paths: [files.broken] })).task_ids;
    let mine = await waitForTask(session, id, ["failed"]);
    const failed = mine.at(-1).task;
    assert.equal(failed.status, "failed");
    assert.equal(failed.stage, null);
    assert.equal(failed.message, "转录失败");
    assert.equal(failed.error.code, "409005");
    const active = await call(session, "list_active_tasks");
    assert.deepEqual(
      active.map((t) => [t.id, t.status]),
      [[id, "failed"]],
    );

    assert.equal(await call(session, "retry_task", { taskId: id }), null);
    mine = await waitFor(
      async () => {
        const now = eventsOf(await taskEvents(session), id);
        return now.filter((e) => e.type === "failed").length === 2 ? now : null;
      },
      { timeout: 120_000, interval: 250, what: "the retried task to fail again" },
    );
    const afterFirstFailure = mine.slice(mine.findIndex((e) => e.type === "failed") + 1).map((e) => e.type);
    assert.equal(afterFirstFailure[0], "retried");
    assert.equal(mine.find((e) => e.type === "retried").task.status, "queued");
    assert.deepEqual(afterFirstFailure.slice(1, 2), ["started"]);
    assert.equal(afterFirstFailure.at(-1), "failed");

    assert.equal(await call(session, "discard_task", { taskId: id }), null);
    await waitFor(async () => eventsOf(await taskEvents(session), id).at(-1).type === "discarded", {
      timeout: 30_000,
      what: "the discarded event",
    });
    assert.deepEqual(await call(session, "list_active_tasks"), []);
    const again = await bridgeCall(session, "discard_task", { taskId: id });
    assert.deepEqual(again, { ok: false, error: { code: "408003", message: "任务不存在" } });
    // The imported file itself is never the program's to delete.
    assert.ok(existsSync(files.broken));
  });

  it("quits during a long run at once and leaves no media tool behind", async () => {
    const hour = path.join(media, "hour.wav");
    ff("-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "3600", "-c:a", "pcm_s16le", hour);
    const pid = programPid(driverPid);
    assert.ok(alive(pid));
    const [id] = (await call(session, "import_media", { paths: [hour] })).task_ids;
    await waitFor(
      async () => eventsOf(await taskEvents(session), id).some((e) => e.type === "progress" && e.task.stage === "decoding"),
      { timeout: 120_000, interval: 100, what: "the long file decoding" },
    );
    const toolBefore = toolRunsOn(hour).length;
    await exitFromPage(session, 0);
    const asked = Date.now();
    await waitFor(() => !alive(pid), { timeout: 60_000, interval: 50, what: "program exit" });
    const took = Date.now() - asked;
    console.log(`exit during a 1-hour run took ${took} ms (media tool running when asked: ${toolBefore > 0})`);
    // A one-hour run takes far longer than this: the exit did not wait for it.
    assert.ok(took < 20_000, `exit took ${took} ms`);
    assert.deepEqual(toolRunsOn(hour), []);
  });
});
