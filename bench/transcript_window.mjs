// The result page in the real window on a 20 000-segment transcript: time
// from navigation to its first paragraphs on screen, and frame intervals
// while the list scrolls. Run under xvfb-run and dbus-run-session:
//   PMX_BINARY=build/src/pelmarotix xvfb-run -a dbus-run-session -- node bench/transcript_window.mjs
// References in the same window: the same page on a 20-segment transcript,
// and frame intervals with nothing moving (what the loaded machine gives);
// after it, the floor: bench/scroll_floor, a bare web view scrolling a long
// static page on the same display.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import os, { tmpdir } from "node:os";
import path from "node:path";
import { binary, openSession, waitFor, withTimeout } from "../tests/e2e/driver.mjs";
import { asProgramRenders } from "./floor.mjs";
import { median, seed, transcript } from "./history_seed.mjs";

const count = Number(process.env.PMX_BENCH_SEGMENTS ?? 20_000);
const runs = Number(process.env.PMX_BENCH_RUNS ?? 5);
const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-bench-window-"));
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");

const over = (gaps) => gaps.filter((g) => g > 16.7).length;
const p95 = (gaps) => [...gaps].sort((a, b) => a - b)[Math.floor(gaps.length * 0.95)];

const { session, close } = await openSession({
  env: { XDG_DATA_HOME: dataHome, WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1" },
});
try {
  await session.manage().setTimeouts({ script: 120_000, pageLoad: 60_000, implicit: 0 });
  await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
  await waitFor(() => session.executeScript("return !!window.__PMX_BRIDGE__ && !!window.__PMX_NAVIGATE__"), { timeout: 60_000, what: "the page" });
  seed(database, [transcript("long", count), transcript("short", 20)]);

  // From the navigation call to the frame after the first paragraph is in
  // the document; the page is left for History between runs.
  const open = (id) =>
    session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
       (async () => {
         window.__PMX_NAVIGATE__("/history");
         while (document.querySelector("[data-paragraph]")) await frame();
         await frame();
         const t0 = performance.now();
         window.__PMX_NAVIGATE__("/history/" + arguments[0]);
         let inDocument = null;
         while (!document.querySelector('[data-paragraph="0"] [data-group-index]')) {
           await new Promise((r) => setTimeout(r, 0));
         }
         inDocument = performance.now() - t0;
         await frame();
         window.__benchInDocument = (window.__benchInDocument ?? []).concat([inDocument]);
         return performance.now() - t0;
       })().then(done, (e) => done(String(e)));`,
      id,
    );
  const firstShort = [];
  const firstLong = [];
  for (let i = 0; i < runs; i++) {
    firstShort.push(await open("short"));
    firstLong.push(await open("long"));
  }
  if (firstLong.some((x) => typeof x !== "number")) throw new Error(`opening failed: ${firstLong}`);
  const paragraphs = await session.executeScript("return document.querySelectorAll('[data-paragraph]').length");
  const inDocument = await session.executeScript("return window.__benchInDocument");

  // Frame intervals: still, then scrolling the list 120 px a frame.
  const frames = (scroll) =>
    session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const list = document.querySelector('[data-testid="paragraph-list"]');
       const gaps = [];
       let last = null;
       let n = 0;
       const step = (t) => {
         if (last !== null) gaps.push(t - last);
         last = t;
         if (arguments[0]) list.scrollTop += 120;
         if (++n <= 200) requestAnimationFrame(step); else done(gaps);
       };
       requestAnimationFrame(step);`,
      scroll,
    );
  const still = await frames(false);
  const scrolled = await frames(true);
  const scrollTop = await session.executeScript("return document.querySelector('[data-testid=\"paragraph-list\"]').scrollTop");

  console.log(`${count} segments, ${paragraphs} paragraphs on the page; load ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
  console.log(`first paragraphs: median ${median(firstLong).toFixed(0)} ms (runs ${firstLong.map((x) => x.toFixed(0)).join(", ")}); target < 1000 ms; reference 20 segments ${median(firstShort).toFixed(0)} ms`);
  for (const [name, gaps] of [["still (reference)", still], ["scrolling", scrolled]]) {
    console.log(
      `${name.padEnd(18)} ${gaps.length} frames, median ${median(gaps).toFixed(1)} ms, p95 ${p95(gaps).toFixed(1)} ms, max ${Math.max(...gaps).toFixed(1)} ms, ${over(gaps)} over 16.7 ms`,
    );
  }
  console.log(`scrolled to ${scrollTop} px`);
} finally {
  await close();
  rmSync(dataHome, { recursive: true, force: true });
}

// The floor: a bare web view in a window of the same size, same display and
// painting (rendering as the program does), scrolling a long static page (a
// scrolling box, then the page).
const floorBinary = process.env.PMX_SCROLL_FLOOR_BINARY ?? path.join(path.dirname(binary), "../bench/scroll_floor");
if (existsSync(floorBinary)) {
  for (const mode of ["box", "document"]) {
    const child = spawn(floorBinary, [mode], { stdio: ["ignore", "pipe", "ignore"], env: { ...process.env, ...asProgramRenders, WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1" } });
    let text = "";
    child.stdout.on("data", (chunk) => (text += chunk));
    try {
      await withTimeout(new Promise((resolve) => child.on("exit", resolve)), 300_000, "the scroll floor");
    } finally {
      if (child.exitCode === null) child.kill("SIGKILL");
    }
    const gapsOf = (name) => JSON.parse(text.match(new RegExp(`^floor_${name} (.*)$`, "m"))?.[1] ?? "[]");
    for (const [name, gaps] of [[`floor ${mode} still`, gapsOf("still")], [`floor ${mode} scroll`, gapsOf("scrolling")]]) {
      if (gaps.length === 0) continue;
      console.log(
        `${name.padEnd(18)} ${gaps.length} frames, median ${median(gaps).toFixed(1)} ms, p95 ${p95(gaps).toFixed(1)} ms, max ${Math.max(...gaps).toFixed(1)} ms, ${over(gaps)} over 16.7 ms`,
      );
    }
  }
}
