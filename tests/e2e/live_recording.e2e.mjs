// Live recording in the real program: a paced test microphone (an ALSA plugin
// that plays a file at real-time pace) speaks, the synthetic models are the
// default model, and the page's bridge drives the recording: events arrive,
// pause and resume work, stop stores the transcript and keeps a valid WAV; a
// quit is held while the recording is open; a program killed mid-recording
// leaves a file that the next start repairs.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, cpSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync, readSync, closeSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { alive, programPid, startWatcher } from "./desktop.mjs";
import { bridgeCall, buildDir, call, inPage, openSession, scratchDir, waitFor } from "./driver.mjs";

const pacedPlugin = path.join(buildDir, "tests/support/alsa/libpmx_test_paced_pcm.so");
const testData = path.join(buildDir, "test-data");

const work = scratchDir("pmx-e2e-live-");
const speechRaw = path.join(work, "speech.raw");
const models = path.join(work, "models");

// Three spoken sentences with pauses between them, 16 kHz mono 16-bit; the
// plugin sends silence after the end of the file.
function makeSpeech() {
  const parts = ["The budget meeting starts now.", "Please take your seats.", "Thank you all for coming."].map((text, i) => {
    const raw = path.join(work, `part${i}.wav`);
    const shaped = path.join(work, `part${i}-16k.wav`);
    execFileSync("espeak-ng", ["-v", "en", "-w", raw, text]);
    execFileSync("sox", [raw, "-r", "16000", "-c", "1", "-b", "16", shaped, "pad", "0", "1.5"]);
    return shaped;
  });
  execFileSync("sox", [...parts, "-t", "raw", "-e", "signed-integer", "-b", "16", "-r", "16000", "-c", "1", speechRaw]);
}

makeSpeech();
// The model files are copied: the program may write its verification notes beside them.
cpSync(path.join(testData, "model-catalog-files"), models, { recursive: true });

// A fresh user: data directory, home with the test microphone as the default
// capture device, and settings naming the synthetic English model as default.
function freshUser(name) {
  const dataHome = path.join(work, name);
  const home = path.join(dataHome, "home");
  const data = path.join(dataHome, "app.pelmarotix");
  mkdirSync(home, { recursive: true });
  mkdirSync(data, { recursive: true });
  writeFileSync(
    path.join(home, ".asoundrc"),
    `pcm_type.paced { lib "${pacedPlugin}" }
pcm.mic { type paced file "${speechRaw}" format "S16_LE" rate 16000 channels 1
          hint { show on description "Paced test microphone" } }
pcm.!default "mic"
`,
  );
  writeFileSync(
    path.join(data, "settings.json"),
    JSON.stringify({
      schema_version: 6,
      general: { auto_start_enabled: false },
      model: { model_root: models, default_asr_model_id: "paraformer-large-en" },
      mcp: { enabled: false },
    }),
  );
  return {
    dataHome,
    home,
    data,
    recordings: path.join(home, "Documents", "沛墨声", "录音"),
    log: () => readFileSync(path.join(data, "logs/pelmarotix.log"), "utf8"),
    env: { XDG_DATA_HOME: dataHome, HOME: home, PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json") },
  };
}

// Collects the page's copies of the recording events from now on.
async function recordEvents(session) {
  await waitFor(() => session.executeScript("return !!window.__PMX_BRIDGE__"), { timeout: 30_000, what: "the command bridge" });
  await inPage(
    session,
    `window.__pmxEvents = { recording: [], exit: [] };
     await window.__PMX_BRIDGE__.listen("recording://event", (r) => window.__pmxEvents.recording.push(r.payload));
     await window.__PMX_BRIDGE__.listen("recording://exit-requested", (r) => window.__pmxEvents.exit.push(r.payload));
     return true;`,
  );
  return {
    recording: () => session.executeScript("return window.__pmxEvents.recording"),
    exit: () => session.executeScript("return window.__pmxEvents.exit"),
  };
}

// The WAV header's format and sizes.
function wavHeader(file) {
  const fd = openSync(file, "r");
  const h = Buffer.alloc(44);
  readSync(fd, h, 0, 44, 0);
  closeSync(fd);
  return {
    riff: h.toString("ascii", 0, 4),
    riffSize: h.readUInt32LE(4),
    format: h.readUInt16LE(20),
    channels: h.readUInt16LE(22),
    rate: h.readUInt32LE(24),
    bits: h.readUInt16LE(34),
    dataSize: h.readUInt32LE(40),
  };
}

const soxi = (args, file) => execFileSync("soxi", [...args, file], { encoding: "utf8" }).trim();

describe("live recording in the real program", { timeout: 300_000 }, () => {
  it("records, recognises live, pauses, holds a quit, stops into the history and a valid WAV", async () => {
    const user = freshUser("journey");
    const watcher = await startWatcher();
    let opened;
    try {
      opened = await openSession({ env: user.env });
      const { session, driverPid } = opened;
      const pid = programPid(driverPid);
      await watcher.registered();
      const events = await recordEvents(session);

      // The sources name the hinted test microphone; there is no system audio here.
      const sources = await call(session, "list_recording_sources");
      assert.equal(sources.systemAudio, false);
      assert.ok(sources.microphones.includes("mic"), JSON.stringify(sources));
      assert.equal(await call(session, "get_live_recording"), null);

      const started = await call(session, "start_live_recording");
      assert.equal(started.status, "recording");
      assert.equal(started.recordedMs, 0);
      assert.deepEqual(started.segments, []);

      // Speech is cut into segments and recognised while the recording runs.
      const segments = () => events.recording().then((list) => list.filter((e) => e.type === "segment"));
      await waitFor(async () => (await segments()).length >= 2, { timeout: 90_000, interval: 250, what: "two live segments" });
      for (const event of await segments()) {
        assert.match(event.segment.text, /hello world/i, JSON.stringify(event));
        assert.ok(event.segment.endMs > event.segment.startMs, JSON.stringify(event));
      }

      // Quit from the tray while recording: held, the window comes back, the page is asked.
      await call(session, "shell:window.hide");
      assert.equal(await call(session, "shell:window.is_visible"), false);
      await watcher.ask({ op: "event", id: 3 });
      await waitFor(async () => (await events.exit()).length === 1, { timeout: 20_000, what: "recording://exit-requested" });
      assert.deepEqual(await events.exit(), [null]);
      await waitFor(() => call(session, "shell:window.is_visible"), { timeout: 20_000, what: "window shown by the held quit" });
      assert.ok(alive(pid), "the program keeps running");

      // Pause, resume (a fresh capture), and a quit while paused is held again.
      const paused = await call(session, "pause_live_recording");
      assert.equal(paused.status, "paused");
      await watcher.ask({ op: "event", id: 3 });
      await waitFor(async () => (await events.exit()).length === 2, { timeout: 20_000, what: "second exit-requested" });
      assert.ok(alive(pid));
      const resumed = await call(session, "resume_live_recording");
      assert.equal(resumed.status, "recording");
      const recordedAtResume = resumed.recordedMs;
      await waitFor(
        async () => (await events.recording()).some((e) => e.type === "progress" && e.recordedMs >= recordedAtResume + 3000),
        { timeout: 60_000, interval: 250, what: "three seconds more after resuming" },
      );

      const id = await call(session, "stop_live_recording");
      assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(await call(session, "get_live_recording"), null);

      // The event stream: numbered in order from 1, the statuses in order,
      // progress about ten times a second with a level in speech, and the end.
      const all = await events.recording();
      assert.deepEqual(
        all.map((e) => e.seq),
        all.map((_, i) => i + 1),
      );
      assert.deepEqual(
        all.filter((e) => e.type === "status").map((e) => e.status),
        ["recording", "paused", "recording", "finishing"],
      );
      const finished = all.at(-1);
      assert.equal(finished.type, "finished");
      assert.equal(finished.resultId, id);
      const progress = all.filter((e) => e.type === "progress");
      const recordedMs = Math.max(...progress.map((e) => e.recordedMs));
      assert.ok(progress.length <= recordedMs / 100 + 5, `${progress.length} progress events for ${recordedMs} ms`);
      assert.ok(progress.length >= recordedMs / 100 / 4, `${progress.length} progress events for ${recordedMs} ms`);
      assert.ok(progress.some((e) => e.level > 0.1), "a level in speech");
      const boardSegments = all.filter((e) => e.type === "segment").map((e) => e.segment);

      // The history holds the transcript with the board's segments.
      const stored = await call(session, "get_transcription_result", { taskId: id });
      assert.equal(stored.task_id, id);
      const storedSegments = stored.segments.map((s) => ({ startMs: s.start_ms, endMs: s.end_ms, text: s.text }));
      assert.deepEqual(storedSegments, boardSegments);
      const history = await call(session, "list_history");
      assert.ok(history.some((h) => h.task_id === id), JSON.stringify(history));

      // The WAV: one file in the recordings folder, 16 kHz mono 16-bit, as long as the timeline.
      const files = readdirSync(user.recordings);
      assert.equal(files.length, 1, JSON.stringify(files));
      assert.match(files[0], /^\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}\.wav$/);
      const wav = path.join(user.recordings, files[0]);
      const header = wavHeader(wav);
      assert.deepEqual(
        { riff: header.riff, format: header.format, channels: header.channels, rate: header.rate, bits: header.bits },
        { riff: "RIFF", format: 1, channels: 1, rate: 16000, bits: 16 },
      );
      assert.equal(header.dataSize, statSync(wav).size - 44);
      assert.equal(header.riffSize, header.dataSize + 36);
      assert.equal(soxi(["-r"], wav), "16000");
      const samples = Number(soxi(["-s"], wav));
      assert.ok(samples >= recordedMs * 16 && samples < (recordedMs + 200) * 16, `${samples} samples for ${recordedMs} ms`);
      assert.equal(stored.file_path, wav);
      assert.ok(!existsSync(path.join(user.data, "live_recording.json")), "no open recording is left on record");

      // With the recording stopped, the quit goes through.
      await watcher.ask({ op: "event", id: 3 });
      await waitFor(() => !alive(pid), { timeout: 20_000, interval: 100, what: "program exit" });
      assert.match(user.log(), /\[INFO\]\[pelmarotix_lib\] \[recording\]\[event\] exit_held/);
    } finally {
      await opened?.close();
      watcher.stop();
    }
  });

  it("leaves nothing readable by other accounts after a session that imports, records and transcribes", async () => {
    const user = freshUser("private");
    // Left open by an older version: a log and the data folder as the umask made them.
    mkdirSync(path.join(user.data, "logs"), { recursive: true });
    writeFileSync(path.join(user.data, "logs/pelmarotix.log.1"), "old\n", { mode: 0o644 });
    const clip = path.join(work, "clip.wav");
    execFileSync("sox", [path.join(work, "part0-16k.wav"), clip]);
    let opened;
    try {
      opened = await openSession({ env: user.env });
      const { session } = opened;
      const events = await recordEvents(session);
      const [task] = (await call(session, "import_media", { paths: [clip] })).task_ids;
      await waitFor(async () => (await call(session, "list_history")).some((h) => h.task_id === task), {
        timeout: 120_000,
        what: "the imported file transcribed",
      });
      await call(session, "start_live_recording");
      await waitFor(async () => (await events.recording()).some((e) => e.type === "segment"), {
        timeout: 90_000,
        interval: 250,
        what: "a live segment",
      });
      const id = await call(session, "stop_live_recording");
      await waitFor(async () => (await call(session, "list_history")).some((h) => h.task_id === id), {
        timeout: 60_000,
        what: "the recording in the history",
      });
      assert.equal(readdirSync(user.recordings).length, 1);
      // Files with any group or other permission, folders others may enter or
      // list; of the model root (a folder the user chose), the model folders.
      const modelFolders = readdirSync(models).map((name) => path.join(models, name));
      const open = execFileSync(
        "find",
        [user.data, user.recordings, ...modelFolders, "(", "-type", "f", "-perm", "/077", ")", "-o", "(", "-type", "d", "-perm", "/077", ")"],
        { encoding: "utf8" },
      ).trim();
      assert.equal(open, "", `open to other accounts:\n${open}`);
      assert.ok(readdirSync(user.data).includes("pelmarotix.db"));
    } finally {
      await opened?.close();
    }
  });

  it("leaves the mode of a shared folder chosen for recordings, and of the user's files in it, as they were", async () => {
    const user = freshUser("shared");
    // The user's public folder as the recordings folder, with a file they share
    // and a recording an older version left open.
    const shared = path.join(user.home, "Public");
    mkdirSync(shared, { mode: 0o755 });
    chmodSync(shared, 0o755);
    const theirs = path.join(shared, "song.wav");
    const ours = path.join(shared, "2026-01-01 10-00-00.wav");
    for (const file of [theirs, ours]) {
      writeFileSync(file, "RIFF");
      chmodSync(file, 0o644);
    }
    const settingsFile = path.join(user.data, "settings.json");
    const settings = JSON.parse(readFileSync(settingsFile, "utf8"));
    writeFileSync(settingsFile, JSON.stringify({ ...settings, general: { ...settings.general, recording_dir: shared } }));
    let opened;
    try {
      opened = await openSession({ env: user.env });
      assert.equal(await call(opened.session, "get_recording_dir"), shared);
      await waitFor(() => user.log().includes("stage=modules_ready"), { timeout: 60_000, what: "the services built" });
      const mode = (file) => statSync(file).mode & 0o777;
      assert.deepEqual([mode(shared), mode(theirs), mode(ours)], [0o755, 0o644, 0o600]);
    } finally {
      await opened?.close();
    }
  });

  it("repairs at the next start the WAV of a program killed mid-recording", async () => {
    const user = freshUser("crash");
    let opened;
    let record;
    try {
      opened = await openSession({ env: user.env });
      const { session, driverPid } = opened;
      const pid = programPid(driverPid);
      const events = await recordEvents(session);
      await call(session, "start_live_recording");
      await waitFor(
        async () => (await events.recording()).some((e) => e.type === "progress" && e.recordedMs >= 8000),
        { timeout: 90_000, interval: 250, what: "eight seconds recorded" },
      );
      record = JSON.parse(readFileSync(path.join(user.data, "live_recording.json"), "utf8"));
      process.kill(pid, "SIGKILL");
      await waitFor(() => !alive(pid), { timeout: 20_000, what: "the program killed" });
    } finally {
      await opened?.close();
    }

    // Left behind: the header lags the data that reached the file.
    const wav = record.path;
    assert.ok(wav.startsWith(user.recordings), wav);
    const before = wavHeader(wav);
    assert.ok(before.dataSize <= statSync(wav).size - 44);

    try {
      opened = await openSession({ env: user.env });
      await waitFor(() => !existsSync(path.join(user.data, "live_recording.json")), { timeout: 30_000, what: "the record cleared" });
      await waitFor(() => user.log().includes(`crashed_recording_repaired id=${record.id}`), { timeout: 30_000, what: "the repair logged" });
      const size = statSync(wav).size;
      const after = wavHeader(wav);
      assert.equal(after.dataSize, size - 44);
      assert.equal(after.dataSize % 2, 0);
      assert.equal(after.riffSize, after.dataSize + 36);
      assert.ok(Number(soxi(["-D"], wav)) >= 5, soxi(["-D"], wav));
      assert.match(user.log(), new RegExp(`\\[WARN\\]\\[[^\\]]+\\] \\[recording\\]\\[session\\] crashed_recording_repaired id=${record.id}`));
      // Nothing was stored for the killed recording.
      assert.deepEqual(await call(opened.session, "list_history"), []);
    } finally {
      await opened?.close();
    }
  });

  it("removes untold a recording killed before any audio reached it", async () => {
    const user = freshUser("empty-crash");
    // What a kill in the first moments leaves: a WAV header and the record.
    mkdirSync(user.recordings, { recursive: true });
    const wav = path.join(user.recordings, "2026-12-24 10-00-00.wav");
    const header = Buffer.alloc(44);
    header.write("RIFF", 0);
    header.writeUInt32LE(36, 4);
    header.write("WAVEfmt ", 8);
    header.writeUInt32LE(16, 16);
    header.writeUInt16LE(1, 20);
    header.writeUInt16LE(1, 22);
    header.writeUInt32LE(16000, 24);
    header.writeUInt32LE(32000, 28);
    header.writeUInt16LE(2, 32);
    header.writeUInt16LE(16, 34);
    header.write("data", 36);
    writeFileSync(wav, header);
    writeFileSync(path.join(user.data, "live_recording.json"), JSON.stringify({ id: "0190-empty", path: wav }));
    let opened;
    try {
      opened = await openSession({ env: user.env });
      const { session } = opened;
      await waitFor(() => user.log().includes("crashed_recording_empty id=0190-empty removed"), { timeout: 30_000, what: "the empty recording removed" });
      assert.ok(!existsSync(wav));
      await waitFor(() => session.executeScript("return !!document.querySelector('main, nav')"), { timeout: 30_000, what: "the interface shown" });
      // Nothing to tell: the notice has nothing to show.
      assert.deepEqual(await bridgeCall(session, "take_recovered_recording"), { ok: true, value: null });
      assert.equal(await session.executeScript("return document.querySelectorAll('[role=dialog]').length"), 0);
      assert.ok(!user.log().includes("crashed_recording_repaired"));
    } finally {
      await opened?.close();
    }
  });

  it("opens the recordings folder in the desktop's file manager, and says when there is none", async () => {
    const user = freshUser("folder");
    let opened;
    try {
      opened = await openSession({ env: user.env });
      const { session } = opened;
      await waitFor(() => session.executeScript("return !!window.__PMX_BRIDGE__"), { timeout: 30_000, what: "the command bridge" });
      // No application handles folders here.
      assert.ok(!existsSync(user.recordings));
      assert.deepEqual(await bridgeCall(session, "open_recording_dir"), {
        ok: false,
        error: { code: "400900", message: "系统内部错误" },
      });
      // The folder, with its missing parents, was made before the hand-over.
      assert.ok(statSync(user.recordings).isDirectory());

      // A fake file manager becomes the desktop's handler of folders; it
      // writes down what it was given.
      const applications = path.join(user.dataHome, "applications");
      const openedList = path.join(user.dataHome, "opened.txt");
      const script = path.join(user.dataHome, "fake-files.sh");
      writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$@" >> "${openedList}"\n`, { mode: 0o755 });
      mkdirSync(applications, { recursive: true });
      writeFileSync(
        path.join(applications, "fake-files.desktop"),
        `[Desktop Entry]\nType=Application\nName=Fake file manager\nExec=${script} %u\nMimeType=inode/directory;\n`,
      );
      writeFileSync(path.join(applications, "mimeapps.list"), "[Default Applications]\ninode/directory=fake-files.desktop\n");
      // The desktop notices new handlers on its own time: ask until it answers.
      await waitFor(async () => (await bridgeCall(session, "open_recording_dir")).ok, {
        timeout: 30_000,
        interval: 500,
        what: "open_recording_dir answered by the fake file manager",
      });
      const handed = await waitFor(() => existsSync(openedList) && readFileSync(openedList, "utf8").trim(), {
        timeout: 20_000,
        what: "the fake file manager started",
      });
      const target = handed.split("\n")[0];
      const folder = target.startsWith("file://") ? decodeURIComponent(new URL(target).pathname) : target;
      assert.equal(folder, user.recordings);
    } finally {
      await opened?.close();
    }
  });
});
