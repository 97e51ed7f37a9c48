// Played records in the real window: 100 stored records are opened one after
// the other, each played for a moment from its result page and left for
// History, as a person goes through a day's recordings. Reported: the web
// engine's web process's descriptors, threads and resident memory before the
// first record, after the first 10 (players and caches warmed up) and after
// the last, with the growth per record over the last 90, beside the same
// figures of the program's own process. Run under xvfb-run and
// dbus-run-session:
//   PMX_BINARY=build/src/pelmarotix xvfb-run -a dbus-run-session -- node bench/played_records_window.mjs
// A record's page that gives back its player leaves nothing behind: the
// target is no growth per record beyond noise (well under one descriptor and
// one thread, and some tens of kilobytes).
// Growth per hour at a person's pace: at PMX_BENCH_PER_HOUR records an hour
// (60 by default, a working day's pace), the first quarter of an hour is the
// warm-up; the growth from then to the last record, per hour of that pace, is
// reported in per cent of the figure at the end of the warm-up (target: at
// most 10 % an hour). A sample is taken every quarter hour's worth of records,
// so a bounded cache shows as a series that levels off.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { openSession, waitFor } from "../tests/e2e/driver.mjs";
import { localSocketsByPeer, programPid, webProcessOf } from "../tests/e2e/desktop.mjs";
import { seedTranscript } from "../tests/e2e/transcripts.mjs";
import { descriptorKinds, fullCollections } from "./collections.mjs";

const playButton = '[data-testid=source-player] button[aria-label="Play"]';
const count = Number(process.env.PMX_BENCH_RECORDS ?? 100);
// PMX_BENCH_PLAY=0: the reference, each record only opened and left.
const playing = process.env.PMX_BENCH_PLAY !== "0";
const warmUp = Math.min(10, count - 1);
const perHour = Number(process.env.PMX_BENCH_PER_HOUR ?? 60);
const quarter = Math.max(1, Math.round(perHour / 4));
const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-bench-played-"));
const home = path.join(dataHome, "home");
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");

// Descriptors, threads and resident memory (KiB) of one process.
function usage(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(status)[1]);
  return { fds: readdirSync(`/proc/${pid}/fd`).length, threads: field("Threads"), rssKiB: field("VmRSS") };
}

mkdirSync(home, { recursive: true });
writeFileSync(path.join(home, ".asoundrc"), "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
// Records of their own files, a few seconds each, as imported recordings are.
const files = Array.from({ length: 4 }, (_, i) => {
  const file = path.join(dataHome, `tone-${i}.wav`);
  execFileSync("sox", ["-n", "-r", "16000", "-c", "1", file, "synth", String(5 + i), "sine", String(300 + 100 * i), "vol", "0.1"]);
  return file;
});

const opened = await openSession({ env: { XDG_DATA_HOME: dataHome, HOME: home } });
const { session } = opened;
try {
  await session.manage().setTimeouts({ script: 120_000, pageLoad: 60_000, implicit: 0 });
  await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
  for (let i = 0; i < count; i++) {
    seedTranscript(database, `rec-${i}`, { filePath: files[i % files.length], lines: [[null, `Record ${i}.`]], stepMs: 3000, lengthMs: 3000 });
  }
  const program = programPid(opened.driverPid);
  const web = await waitFor(() => webProcessOf(program), {
    timeout: 60_000,
    what: "the web process",
  });

  const inPage = (body, id, limitMs = 60000) =>
    session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
       const button = () => document.querySelector('${playButton}');
       const audio = () => document.querySelector("[data-testid=source-player] audio");
       const deadline = performance.now() + ${limitMs};
       const until = async (ready, what) => {
         while (!ready()) {
           if (performance.now() > deadline) throw new Error(what);
           await frame();
         }
       };
       (async () => { ${body}; return true; })().then(done, (e) => done(String(e)));`,
      id,
    );
  // Opens one record, plays it (a click of the input devices: a script's
  // click is no user gesture) until it has played a moment, pauses it and
  // goes back to History.
  const play = async (id) => {
    const opened = await inPage(
      `window.__PMX_NAVIGATE__("/history/" + arguments[0]);
       await until(() => button() && !button().disabled && audio() && audio().readyState >= 1, "the player never enabled");
       (window.__pmxPages ??= []).push(new WeakRef(document.querySelector("[data-testid=source-player]")))`,
      id,
    );
    if (opened !== true) return opened;
    if (!playing) return inPage(`window.__PMX_NAVIGATE__("/history"); await until(() => !document.querySelector("[data-testid=source-player]"), "the page never left")`, id);
    // A pointer click where the button is, as a person's: an element found
    // through the driver stays in its element store, and with it the page.
    // A click that leaves the player paused for 5 s is made again, as a
    // person would, and counted.
    for (let click = 1; ; click++) {
      const at = await session.executeScript(
        `const r = document.querySelector('${playButton}').getBoundingClientRect();
         return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
      );
      await session.actions().move({ x: at.x, y: at.y }).click().perform();
      const started = await inPage(
        `const patience = performance.now() + 5000;
         await until(() => audio().currentTime > 0.3 || (audio().paused && performance.now() > patience), "no playback");
         if (audio().currentTime <= 0.3) throw new Error("still paused");`,
        id,
      );
      if (started === true) break;
      if (click === 3) return `${id}: no playback after ${click} clicks`;
      repeatedClicks++;
    }
    return inPage(
      `audio().pause();
       window.__PMX_NAVIGATE__("/history");
       await until(() => !document.querySelector("[data-testid=source-player]"), "the page never left")`,
      id,
    );
  };

  let repeatedClicks = 0;
  const settle = () => new Promise((r) => setTimeout(r, 2000));
  await settle();
  const samples = { start: { web: usage(web), program: usage(program) } };
  const kindsAtStart = descriptorKinds(web);
  const socketsAtStart = localSocketsByPeer(web);
  const series = [];
  for (let i = 0; i < count; i++) {
    const outcome = await play(`rec-${i}`);
    if (outcome !== true) throw new Error(`record ${i}: ${outcome}`);
    if (i + 1 === warmUp) {
      await settle();
      samples.warm = { web: usage(web), program: usage(program) };
    }
    if ((i + 1) % quarter === 0) {
      if (i + 1 !== warmUp) await settle();
      series.push({ records: i + 1, web: usage(web), program: usage(program) });
    }
  }
  await settle();
  samples.end = { web: usage(web), program: usage(program) };
  samples.endKinds = descriptorKinds(web);
  samples.endSockets = localSocketsByPeer(web);
  // Result pages left and still alive: each page's player is watched through
  // a weak reference; garbage is made until the collector has run, then the
  // live ones are listed by record number. A store holding every record
  // would keep them all; each one kept holds its media element's resources
  // (a session-bus connection among them, see socketsAfterCollection).
  const retained = () => session.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async () => {
       // 16 MB a round.
       ${fullCollections({ keptRounds: 16, rows: 2000 })}
       return window.__pmxPages.flatMap((ref, i) => (ref.deref() === undefined ? [] : [i]));
     })().then(done, (e) => done(String(e)));`,
  );
  // Counted twice: a page the collector keeps once but frees on a later
  // round is the engine's laziness; one alive both times is held.
  const retainedPages = { first: await retained(), second: await retained() };

  const per = (process) => {
    const span = count - warmUp;
    const a = samples.warm[process];
    const b = samples.end[process];
    return {
      fds: +((b.fds - a.fds) / span).toFixed(2),
      threads: +((b.threads - a.threads) / span).toFixed(2),
      rssKiB: +((b.rssKiB - a.rssKiB) / span).toFixed(1),
    };
  };
  // Per cent an hour after the first quarter hour, at the stated pace.
  const hourly = (process) => {
    const first = series[0];
    if (!first || count <= first.records) return null;
    const hours = (count - first.records) / perHour;
    const rate = (key) => +((((samples.end[process][key] - first[process][key]) / first[process][key]) * 100) / hours).toFixed(1);
    return { fds: rate("fds"), threads: rate("threads"), rssKiB: rate("rssKiB") };
  };
  console.log(
    JSON.stringify(
      {
        records: count,
        played: playing,
        // Play clicks that started nothing and were made again.
        repeatedClicks,
        recordsPerHour: perHour,
        retainedPages,
        webDescriptors: { start: kindsAtStart, socketsAtStart, end: samples.endKinds, socketsAtEnd: samples.endSockets, socketsAfterCollection: localSocketsByPeer(web) },
        web: { start: samples.start.web, afterWarmUp: samples.warm.web, end: samples.end.web, perRecord: per("web"), percentPerHourAfterQuarterHour: hourly("web") },
        program: { start: samples.start.program, afterWarmUp: samples.warm.program, end: samples.end.program, perRecord: per("program"), percentPerHourAfterQuarterHour: hourly("program") },
        series: series.map((s) => ({ records: s.records, web: s.web, program: s.program })),
      },
      null,
      1,
    ),
  );
} finally {
  await opened.close();
  rmSync(dataHome, { recursive: true, force: true });
}
