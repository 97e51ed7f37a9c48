// What one page leaves in the web process each time it is shown and left, in
// the real window: the page and the import page in turn, reached by pointer
// clicks on the sidebar, for hundreds of rounds, with the web process's
// anonymous memory read from its smaps_rollup every few rounds and no
// collection forced. Reported per page: the slope of that memory against the
// rounds (KiB a round, with its standard error). A page's own content shows
// against the import page alone and against a light page (/mcp): a tour or a
// browse of many pages cannot part them, and fewer than a few hundred rounds
// cannot part a page's retention from the collector's own swings (several
// MiB between samples).
// Run under xvfb-run and dbus-run-session:
//   PMX_BINARY=build/src/pelmarotix xvfb-run -a dbus-run-session -- node bench/page_switch_window.mjs
// PMX_BENCH_COLLECT=1 adds, after each page's rounds, the memory once the
// page has made the engine collect (what of the growth was garbage that its
// collector had not come to yet), and PMX_BENCH_RELOAD=1 then the memory once
// the page is loaded again (what the document held). PMX_BENCH_DRIVE=x clicks
// through the X server (xdotool) and asks the page nothing between samples,
// PMX_BENCH_PAUSE ms after each (300). PMX_BENCH_IDLE_SECONDS reads the web
// process's processor time over that long idle after the rounds,
// PMX_BENCH_SERIES=1 adds the samples. Each report has the program's own
// slope and the rounds' times too. The window's release at each memory poll
// is on unless PELMAROTIX_TEST_WEB_MEMORY_RELEASE=off. PMX_BENCH_PAGES (a comma list of sidebar addresses, "/history,/mcp" by
// default), PMX_BENCH_ROUNDS (600), PMX_BENCH_WARMUP (40 rounds not counted),
// PMX_BENCH_EVERY (a sample each 10 rounds), PMX_BENCH_RECORDS (30 records in
// the history), PMX_BENCH_REPORT (a file that gets the report too).
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { openSession, root, scratchDir, waitFor } from "../tests/e2e/driver.mjs";
import { programPid, webProcessOf } from "../tests/e2e/desktop.mjs";
import { seedTranscript } from "../tests/e2e/transcripts.mjs";
import { fullCollections, slope } from "./collections.mjs";

const require = createRequire(path.join(root, "web/package.json"));
const { Key } = require("selenium-webdriver");

const pages = (process.env.PMX_BENCH_PAGES ?? "/history,/mcp").split(",").map((p) => p.trim());
const rounds = Number(process.env.PMX_BENCH_ROUNDS ?? 600);
const warmUp = Number(process.env.PMX_BENCH_WARMUP ?? 40);
const every = Number(process.env.PMX_BENCH_EVERY ?? 10);
const records = Number(process.env.PMX_BENCH_RECORDS ?? 30);
const dataHome = scratchDir("pmx-bench-switch-");
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");
const quantiles = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => Math.round(sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]);
  return { median: at(0.5), p95: at(0.95), max: Math.round(sorted.at(-1)) };
};
const anonymousKiB = (pid) => Number(/^Anonymous:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]);

const opened = await openSession({ env: { XDG_DATA_HOME: dataHome, HOME: dataHome } });
const { session } = opened;
const js = (code, ...args) => session.executeScript(code, ...args);
const until = (code, what, timeout = 60_000, arg = null) => waitFor(() => js(`return !!(${code})`, arg), { timeout, interval: 150, what });
// The account page's sign-in dialog opens by itself (a while after the page,
// when at all: its rounds are slow): closed as a person does.
const closeDialog = async () => {
  if (!(await js("return !!document.querySelector('[role=dialog]')"))) return;
  await session.actions().sendKeys(Key.ESCAPE).perform();
  await until("!document.querySelector('[role=dialog]')", "the dialog closed");
};
// A pointer click on the sidebar's entry once it stands still, then the page
// itself shown. The scripts' texts stay the same for every round: the engine
// keeps compiled code by its text.
const sidebarAt = async (to) => {
  let last = "";
  return waitFor(
    async () => {
      const rect = await js(
        `const a = [...document.querySelectorAll("nav[aria-label=Navigation] a")].find((a) => a.getAttribute("href") === arguments[0]);
         if (!a) return null;
         const r = a.getBoundingClientRect();
         return JSON.stringify({ x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) });`,
        to,
      );
      const still = rect !== null && rect === last;
      last = rect;
      return still && JSON.parse(rect);
    },
    { timeout: 60_000, interval: 100, what: `the sidebar's ${to} at rest` },
  );
};
// PMX_BENCH_DRIVE=x: the clicks go through the X server and the page is
// not asked anything between samples, so nothing of the automation session
// is in the figures.
const byX = process.env.PMX_BENCH_DRIVE === "x";
const screenAt = new Map();
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const goToByX = async (to) => {
  if (!screenAt.has(to)) {
    const at = await sidebarAt(to);
    const win = await session.manage().window().getRect();
    screenAt.set(to, { x: win.x + at.x, y: win.y + at.y });
  }
  const { x, y } = screenAt.get(to);
  execFileSync("xdotool", ["mousemove", "--sync", String(x - 6), String(y + 4), "mousemove", "--sync", String(x), String(y), "click", "1"]);
  await pause(Number(process.env.PMX_BENCH_PAUSE ?? 300));
};
const goTo = async (to) => {
  if (byX) return goToByX(to);
  await closeDialog();
  const at = await sidebarAt(to);
  await session.actions().move({ x: at.x, y: at.y }).click().perform();
  await until(`document.querySelector("nav[aria-label=Navigation] a[aria-current=page]")?.getAttribute("href") === arguments[0]`, `the page ${to}`, 60_000, to);
  if (to === "/history") await until("document.querySelector('tr[data-task-id]')", "the history's rows");
  if (to === "/profile") await until("document.querySelector('[role=dialog]')", "the sign-in dialog", 20_000).catch(() => undefined);
};

try {
  await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
  await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
  for (let i = 0; i < records; i++) {
    seedTranscript(database, `day-${i}`, { filePath: `/nowhere/day-${i}.wav`, lines: [[1, "The budget meeting starts now."], [2, "Please take your seats."]], stepMs: 2500, lengthMs: 2000 });
  }
  // The page reads the history at its start.
  await js("location.reload()");
  await until("window.__PMX_BRIDGE__ && document.querySelector('nav')", "the page again");
  const program = programPid(opened.driverPid);
  const web = await waitFor(() => webProcessOf(program), { timeout: 60_000, what: "the web process" });
  const report = { rounds, warmUp, every, records, pages: [] };
  for (const page of pages) {
    for (let i = 0; i < warmUp; i++) for (const to of [page, "/"]) await goTo(to);
    const xs = [];
    const ys = [];
    const programYs = [];
    const roundMs = [];
    for (let i = 0; i <= rounds; i++) {
      if (i % every === 0) {
        if (byX) await until(`document.querySelector("nav[aria-label=Navigation] a[aria-current=page]")?.getAttribute("href") === "/"`, "the import page");
        xs.push(i);
        ys.push(anonymousKiB(web));
        programYs.push(anonymousKiB(program));
      }
      if (i < rounds) {
        const began = performance.now();
        for (const to of [page, "/"]) await goTo(to);
        roundMs.push(performance.now() - began);
      }
    }
    const fit = slope(xs, ys);
    // The web process's processor time while the window stands idle: what a
    // periodic collection costs when nothing happens.
    const cpuSeconds = () => {
      const fields = readFileSync(`/proc/${web}/stat`, "utf8").split(") ")[1].split(" ");
      return (Number(fields[11]) + Number(fields[12])) / 100;
    };
    const idleSeconds = Number(process.env.PMX_BENCH_IDLE_SECONDS ?? 0);
    let idleCpuPercent = null;
    if (idleSeconds > 0) {
      const cpu0 = cpuSeconds();
      await new Promise((r) => setTimeout(r, idleSeconds * 1000));
      idleCpuPercent = +((100 * (cpuSeconds() - cpu0)) / idleSeconds).toFixed(2);
    }
    const anonMiB = { start: +(ys[0] / 1024).toFixed(1), end: +(ys.at(-1) / 1024).toFixed(1) };
    if (process.env.PMX_BENCH_COLLECT) {
      await session.executeAsyncScript(
        `const done = arguments[arguments.length - 1]; (async () => { ${fullCollections({ keptRounds: 20, rows: 200 })} })().then(() => done(1), (e) => done(String(e)));`,
      );
      await new Promise((r) => setTimeout(r, 5000));
      anonMiB.afterCollections = +(anonymousKiB(web) / 1024).toFixed(1);
      if (process.env.PMX_BENCH_RELOAD) {
        // The same page loaded again: what the old document held goes with it.
        await js("location.reload()");
        await until("window.__PMX_BRIDGE__ && document.querySelector('nav')", "the page again");
        await new Promise((r) => setTimeout(r, 5000));
        await session.executeAsyncScript(
          `const done = arguments[arguments.length - 1]; (async () => { ${fullCollections({ keptRounds: 20, rows: 200 })} })().then(() => done(1), (e) => done(String(e)));`,
        );
        await new Promise((r) => setTimeout(r, 10000));
        anonMiB.afterReload = +(anonymousKiB(web) / 1024).toFixed(1);
      }
    }
    const programFit = slope(xs, programYs);
    report.pages.push({
      page,
      kibPerRound: fit && +fit.slope.toFixed(1),
      error: fit && +fit.error.toFixed(1),
      anonMiB,
      program: programFit && { kibPerRound: +programFit.slope.toFixed(2), error: +programFit.error.toFixed(2) },
      roundMs: quantiles(roundMs),
      idleCpuPercent,
      samplesMiB: process.env.PMX_BENCH_SERIES ? ys.map((y) => +(y / 1024).toFixed(1)) : undefined,
      programSamplesMiB: process.env.PMX_BENCH_SERIES ? programYs.map((y) => +(y / 1024).toFixed(2)) : undefined,
    });
    console.error(JSON.stringify(report.pages.at(-1)));
  }
  const text = JSON.stringify(report, null, 1);
  console.log(text);
  if (process.env.PMX_BENCH_REPORT) writeFileSync(process.env.PMX_BENCH_REPORT, `${text}\n`);
} finally {
  await opened.close();
  rmSync(dataHome, { recursive: true, force: true });
}
