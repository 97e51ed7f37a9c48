// Imports in the real program window while the media tool's JSON lister
// misbehaves: one that never answers is killed at the listing's time limit
// and one that crashes is passed over; either way the tool's own listing
// lists the file and the import completes with a transcript. A lister that
// starts a process holding its output leaves nothing of its run behind,
// whether the limit or a discard ends it. A program killed outright while
// the lister hangs leaves no lister behind, and ends no other program.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, cpSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { buildDir, call, inPage, openSession, scratchDir, waitFor } from "./driver.mjs";

const testData = path.join(buildDir, "test-data");
const dataHome = scratchDir("pmx-e2e-lister-");
const home = path.join(dataHome, "home");
const appDir = path.join(dataHome, "app.pelmarotix");
const media = path.join(dataHome, "media");
const fake = path.join(dataHome, "lister");
const realLister = path.join(buildDir, "src", "pelmarotix-ffprobe");
// Short, so that a hang costs the test little; the real lister and the
// tool's own listing of a small WAV answer far sooner even on a loaded machine.
const LIMIT_MS = 5000;

// The lister the program runs: the real one, unless the mode file next to it
// says otherwise. A hang records its pid (kept by exec) for the test to check.
function makeFakeLister() {
  mkdirSync(fake, { recursive: true });
  const script = path.join(fake, "pelmarotix-ffprobe");
  writeFileSync(
    script,
    `#!/bin/sh
dir=${JSON.stringify(fake)}
case "$(cat "$dir/mode" 2>/dev/null)" in
  hang) echo $$ > "$dir/hung.pid"; exec sleep 3600 ;;
  fork) sleep 3600 & echo $! > "$dir/child.pid"; echo $$ > "$dir/hung.pid"; exec sleep 3600 ;;
  crash) kill -SEGV $$ ;;
esac
exec ${JSON.stringify(realLister)} "$@"
`,
  );
  chmodSync(script, 0o755);
  return script;
}
const listerMode = (mode) => writeFileSync(path.join(fake, "mode"), mode);

function makeSpeech(name) {
  mkdirSync(media, { recursive: true });
  const raw = path.join(media, `raw-${name}`);
  const file = path.join(media, name);
  execFileSync("espeak-ng", ["-v", "en", "-w", raw, "The budget meeting starts now. Please take your seats."]);
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", raw, "-af", "apad", "-t", "8",
    "-ar", "16000", "-ac", "1", file]);
  return file;
}

const taskEvents = (session) => session.executeScript("return window.__pmxTaskEvents.slice();");
const eventsOf = (events, id) => events.filter((e) => (e.task ? e.task.id : e.task_id) === id);

// Imports `file` and waits for its task to end: by itself, since nothing here discards it.
async function importToEnd(session, file) {
  const [id] = (await call(session, "import_media", { paths: [file] })).task_ids;
  const mine = await waitFor(
    async () => {
      const now = eventsOf(await taskEvents(session), id);
      return ["completed", "failed"].includes(now.at(-1)?.type) ? now : null;
    },
    { timeout: 240_000, interval: 250, what: `the task of ${path.basename(file)} to end` },
  );
  return { id, mine };
}

// A zombie still has its entry: gone means killed and reaped.
const present = (pid) => existsSync(`/proc/${pid}`);
// Gone, or dead and left to whoever inherited it (the program reaps only its own child).
function ended(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}
const pidIn = (name) => Number(readFileSync(path.join(fake, name), "utf8"));
const endOfRun = (what) =>
  waitFor(() => ended(pidIn("hung.pid")) && ended(pidIn("child.pid")), { timeout: 60_000, interval: 100, what });

describe("imports while the media lister fails", { timeout: 600_000 }, () => {
  let session;
  let close;

  before(async () => {
    const catalogue = path.join(testData, "model-catalog.json");
    assert.ok(existsSync(catalogue), `${catalogue} is made by the full build (scripts/build)`);
    assert.ok(existsSync(realLister), `${realLister} is made by the build`);
    mkdirSync(home, { recursive: true });
    mkdirSync(appDir, { recursive: true });
    cpSync(path.join(testData, "model-catalog-files"), path.join(appDir, "models"), { recursive: true });
    const lister = makeFakeLister();
    listerMode("real");
    ({ session, close } = await openSession({
      env: {
        XDG_DATA_HOME: dataHome,
        HOME: home,
        PMX_MODEL_CATALOG: catalogue,
        PELMAROTIX_FFPROBE: lister,
        PELMAROTIX_TEST_LISTING_LIMIT_MS: String(LIMIT_MS),
      },
    }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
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
  });

  const completes = async (file, id, mine) => {
    assert.equal(mine.at(-1).type, "completed", JSON.stringify(mine.at(-1)));
    const result = await call(session, "get_transcription_result", { taskId: id });
    assert.ok(result.segments.length > 0, `${path.basename(file)} has segments`);
  };

  it("ends the listing of a lister that never answers at its limit and imports through the tool's listing", async () => {
    listerMode("hang");
    rmSync(path.join(fake, "hung.pid"), { force: true });
    const file = makeSpeech("hang.wav");
    const asked = Date.now();
    const { id, mine } = await importToEnd(session, file);
    console.log(`import with a hanging lister ended after ${Date.now() - asked} ms (limit ${LIMIT_MS} ms)`);
    await completes(file, id, mine);
    const pid = Number(readFileSync(path.join(fake, "hung.pid"), "utf8"));
    assert.ok(pid > 0);
    assert.equal(present(pid), false, `the hung lister ${pid} is still there`);
  });

  it("ends a lister and the process it started at the limit", async () => {
    listerMode("fork");
    rmSync(path.join(fake, "hung.pid"), { force: true });
    rmSync(path.join(fake, "child.pid"), { force: true });
    const file = makeSpeech("fork.wav");
    const { id, mine } = await importToEnd(session, file);
    await completes(file, id, mine);
    assert.ok(pidIn("hung.pid") > 0 && pidIn("child.pid") > 0);
    assert.equal(present(pidIn("hung.pid")), false, "the lister is still there");
    await endOfRun("the process the lister started to end");
  });

  it("ends a lister and the process it started when the task is discarded during the listing", async () => {
    listerMode("fork");
    rmSync(path.join(fake, "hung.pid"), { force: true });
    rmSync(path.join(fake, "child.pid"), { force: true });
    const file = makeSpeech("fork-discarded.wav");
    const [id] = (await call(session, "import_media", { paths: [file] })).task_ids;
    await waitFor(() => existsSync(path.join(fake, "child.pid")) && existsSync(path.join(fake, "hung.pid")), {
      timeout: 120_000,
      interval: 50,
      what: "the lister to start its process",
    });
    assert.equal(await call(session, "discard_task", { taskId: id }), null);
    await waitFor(async () => eventsOf(await taskEvents(session), id).at(-1)?.type === "discarded", {
      timeout: 60_000,
      interval: 100,
      what: "the discarded event",
    });
    await endOfRun("the lister and the process it started to end after the discard");
  });

  it("passes over a lister that crashes and imports through the tool's listing", async () => {
    listerMode("crash");
    const file = makeSpeech("crash.wav");
    const { id, mine } = await importToEnd(session, file);
    await completes(file, id, mine);
  });
});

// The parent of a process, from its stat line (the name may hold blanks and parentheses).
function parentOf(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
}

describe("a program killed outright while the media lister hangs", { timeout: 600_000 }, () => {
  const bystanders = [];
  after(() => {
    for (const b of bystanders) if (b.exitCode === null && b.signalCode === null) b.kill("SIGKILL");
  });

  for (const round of [1, 2]) {
    it(`leaves no lister running and ends nothing else (kill ${round})`, async () => {
      listerMode("hang");
      rmSync(path.join(fake, "hung.pid"), { force: true });
      // Another program's process, which must live on.
      const bystander = spawn("sleep", ["3600"], { stdio: "ignore" });
      bystanders.push(bystander);
      // The listing's own limit far off: only the kill can end the lister here.
      const { session, close } = await openSession({
        env: {
          XDG_DATA_HOME: dataHome,
          HOME: home,
          PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"),
          PELMAROTIX_FFPROBE: makeFakeLister(),
          PELMAROTIX_TEST_LISTING_LIMIT_MS: "600000",
        },
      });
      try {
        await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
        await call(session, "import_media", { paths: [makeSpeech(`killed-${round}.wav`)] });
        await waitFor(() => existsSync(path.join(fake, "hung.pid")) && pidIn("hung.pid") > 0, {
          timeout: 120_000,
          interval: 50,
          what: "the lister to hang",
        });
        const lister = pidIn("hung.pid");
        const program = parentOf(lister);
        assert.equal(readFileSync(`/proc/${program}/comm`, "utf8").trim(), "pelmarotix");
        assert.equal(ended(lister), false, "the lister ended before the program was killed");
        process.kill(program, "SIGKILL");
        await waitFor(() => ended(program) && ended(lister), {
          timeout: 60_000,
          interval: 50,
          what: `the killed program ${program} and its lister ${lister} to end`,
        });
        assert.equal(ended(bystander.pid), false, "another program's process was ended");
      } finally {
        await close();
      }
    });
  }
});
