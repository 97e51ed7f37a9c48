// Figures of the task page and the recording board in Chromium, the interface
// built into build/web/dist and fed by the mock bridge of the page tests:
//   node bench/pages_bench.mjs
// - 512 active tasks on /tasks receiving 20 progress events per second, each
//   for another task: the main-thread work of one event (the event, the
//   renders it causes at once and in the next frame, style and layout), set
//   against one frame (16 ms), and the longest gap between animation frames;
// - a recording board of 2 000 segments handling a progress event every
//   100 ms, set against 4 ms, with the components each event re-rendered
//   (read from the commits the renderer reports) and the DOM nodes it
//   changed.
// Each figure is given beside a reference pass in the same page: a plain DOM
// write of one text plus layout, so a loaded machine's figures read as ratios.
import { existsSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { dist, launchChromium, serveInterface } from "../tests/e2e/driver.mjs";
import { mockBridgeScript } from "../tests/e2e/mock_bridge.mjs";

const smoke = process.env.PMX_BENCH_SMOKE === "1";
if (!existsSync(path.join(dist, "index.html"))) throw new Error(`no built interface in ${dist}: run scripts/build first`);

const server = await serveInterface();
const base = `http://127.0.0.1:${server.address().port}`;

// A stand-in for the developer tools' hook: the renderer reports every commit
// to it. While `track` is on, each commit's rendered components are named by
// the first element they draw (its test id, role or tag).
const commitHook = `(() => {
  const PerformedWork = 1;
  // The first commit seen after tracking is switched on only marks the tree.
  const state = { track: false, commits: [], previous: null };
  const describe = (fiber) => {
    let f = fiber.child;
    while (f && f.tag !== 5) f = f.child;
    const el = f?.stateNode;
    if (!el) return "(nothing)";
    return el.dataset?.testid || el.getAttribute?.("role") || el.tagName.toLowerCase();
  };
  window.__commits = state;
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    renderers: new Map(),
    inject() { return 1; },
    onScheduleFiberRoot() {},
    onCommitFiberUnmount() {},
    onPostCommitFiberRoot() {},
    checkDCE() {},
    onCommitFiberRoot(_id, root) {
      if (!state.track) return;
      const seen = new Set();
      const rendered = [];
      const stack = [root.current];
      while (stack.length) {
        const f = stack.pop();
        seen.add(f);
        // Function components, plain or memoised, that ran in this commit:
        // a fiber the commit did not touch is the very object of the last one.
        if ((f.tag === 0 || f.tag === 15) && state.previous && !state.previous.has(f) && f.flags & PerformedWork) rendered.push(describe(f));
        if (f.sibling) stack.push(f.sibling);
        if (f.child) stack.push(f.child);
      }
      if (state.previous) state.commits.push(rendered);
      state.previous = seen;
    },
  };
})();`;

const browser = await launchChromium();

async function open(answers, route) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(60_000);
  await page.addInitScript(commitHook);
  await page.addInitScript(mockBridgeScript({ answers }));
  await page.goto(`${base}/`);
  await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "shell:window.set_focus"));
  await page.evaluate((p) => window.__PMX_NAVIGATE__(p), route);
  return page;
}

// In the page: emits `count` events `intervalMs` apart; for each, the work it
// caused: the emission with the renders it ran at once, plus the next frame's
// callbacks (the task table draws there) with style and layout done. Meanwhile
// the gaps between animation frames. `make(i)` builds [event, payload].
async function drive(page, { count, intervalMs, make, reference }) {
  return page.evaluate(
    async ({ count, intervalMs, make, reference }) => {
      const build = make ? new Function("i", `return (${make})(i)`) : null;
      const touch = reference ? new Function("i", `return (${reference})(i)`) : null;
      const gaps = [];
      let last = performance.now();
      let running = true;
      const frame = (t) => { gaps.push(t - last); last = t; if (running) requestAnimationFrame(frame); };
      requestAnimationFrame((t) => { last = t; requestAnimationFrame(frame); });
      const costs = [];
      for (let i = 0; i < count; i++) {
        // Frame callbacks run in the order asked: this one before the page's.
        let frameStart = 0;
        requestAnimationFrame(() => (frameStart = performance.now()));
        const started = performance.now();
        if (touch) touch(i);
        else {
          const [event, payload] = build(i);
          window.__mock.emit(event, payload);
        }
        await Promise.resolve();
        await Promise.resolve();
        const emitted = performance.now() - started;
        const frameWork = await new Promise((r) =>
          requestAnimationFrame(() => {
            void document.documentElement.offsetHeight;
            r(performance.now() - frameStart);
          }),
        );
        costs.push(emitted + frameWork);
        await new Promise((r) => setTimeout(r, Math.max(0, intervalMs - (performance.now() - started))));
      }
      running = false;
      return { costs, gaps: gaps.slice(1) };
    },
    { count, intervalMs, make: make?.toString(), reference: reference?.toString() },
  );
}

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
};
const ms = (v) => `${v.toFixed(2)} ms`;
// "name ×n": in how many of the commits each component rendered.
const tally = (commits) => {
  const counts = new Map();
  for (const c of commits) for (const name of new Set(c)) counts.set(name, (counts.get(name) ?? 0) + 1);
  return [...counts].map(([name, n]) => `${name} ×${n}`).join(", ");
};
const rows = [];

// --- 512 active tasks, 20 progress events per second --------------------------
{
  const tasks = Array.from({ length: 512 }, (_, i) => ({
    id: `task-${i}`,
    file_path: `/media/recording ${i}.m4a`,
    file_name: `recording ${i}.m4a`,
    file_kind: i % 5 === 0 ? "video" : "audio",
    source: i % 7 === 0 ? "mcp" : "gui",
    status: i < 4 ? "processing" : "queued",
    stage: i < 4 ? "transcribing" : null,
    progress: 0,
    created_at_ms: 1_000 + i,
  }));
  const page = await open({ list_active_tasks: tasks }, "/tasks");
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="task-row"]').length === 512);
  const count = smoke ? 40 : 400;
  // Each event moves another task on: every row changes in turn.
  const make = (i) => [
    "transcription://task-event",
    {
      type: "progress",
      task: {
        id: `task-${i % 512}`, file_path: `/media/recording ${i % 512}.m4a`, file_name: `recording ${i % 512}.m4a`,
        file_kind: (i % 512) % 5 === 0 ? "video" : "audio", source: "gui", status: "processing",
        stage: ["decoding", "transcribing", "diarizing"][i % 3], progress: (i * 7) % 100, created_at_ms: 1_000 + (i % 512),
      },
    },
  ];
  const run = await drive(page, { count, intervalMs: 50, make });
  await page.evaluate(() => (window.__commits.track = true));
  await drive(page, { count: 21, intervalMs: 50, make: (i) => [
    "transcription://task-event",
    { type: "progress", task: { id: `task-${i}`, file_path: "/m", file_name: `recording ${i}.m4a`, file_kind: "audio", source: "gui", status: "processing", stage: "finalizing", progress: 99, created_at_ms: 1_000 + i } },
  ] });
  const commits = await page.evaluate(() => { Object.assign(window.__commits, { track: false, previous: null }); return window.__commits.commits.splice(0); });
  const reference = await drive(page, {
    count,
    intervalMs: 50,
    reference: (i) => { document.querySelectorAll('[data-testid="task-status"]')[i % 512].textContent = `Transcribing (${i % 100}%)`; },
  });
  const idle = await drive(page, { count: Math.min(count, 100), intervalMs: 50, reference: () => undefined });
  const cost = stats(run.costs);
  const ref = stats(reference.costs);
  const perCommit = commits.map((c) => c.length);
  rows.push(
    ["tasks: 512 rows, one progress event (target: every one under 16 ms)", `median ${ms(cost.median)}, p95 ${ms(cost.p95)}, max ${ms(cost.max)} over ${count} events`],
    ["tasks: reference, one status text written by hand + layout", `median ${ms(ref.median)}, max ${ms(ref.max)}; ratio of medians ${(cost.median / ref.median).toFixed(1)}x`],
    ["tasks: longest gap between animation frames while events arrive", `${ms(stats(run.gaps).max)} (same page with no events: ${ms(stats(idle.gaps).max)})`],
    ["tasks: components rendered per event", `${Math.min(...perCommit)}–${Math.max(...perCommit)} in ${commits.length} commits: ${tally(commits)}`],
  );
  await page.context().close();
}

// --- recording board of 2 000 segments, a progress event every 100 ms ------------
{
  const boardRun = async (segmentCount) => {
    const segments = Array.from({ length: segmentCount }, (_, i) => ({
      startMs: i * 3000,
      endMs: i * 3000 + 2800,
      text: `Segment ${i + 1}: the quarterly budget review continues with the next item on the list.`,
    }));
    const page = await open(
      { get_live_recording: { seq: 5, status: "recording", recordedMs: segmentCount * 3000, segments, pendingSegments: 0 } },
      "/recording",
    );
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="live-segment"]').length === n && document.querySelector('[role="meter"]'), segmentCount);
    const count = smoke ? 30 : 300;
    const base = segmentCount * 3000;
    // Functions cross into the page as source text: this one carries its numbers.
    const run = await drive(page, { count, intervalMs: 100, make: `(i) => ["recording://event", { seq: 6 + i, type: "progress", recordedMs: ${base} + i * 100, level: (i % 17) / 16, pendingSegments: 0 }]` });
    // Which components each event re-rendered, and which DOM nodes changed.
    const changes = await page.evaluate(async ({ from, base }) => {
      const changed = new Set();
      const observer = new MutationObserver((list) => {
        for (const m of list) {
          const el = m.target.nodeType === 1 ? m.target : m.target.parentElement;
          const owner = el.closest('[data-testid="recording-clock"], [role="meter"]');
          changed.add(owner ? (owner.dataset.testid || owner.getAttribute("role")) : `other: ${el.outerHTML.slice(0, 80)}`);
        }
      });
      observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      window.__commits.track = true;
      for (let i = 0; i < 21; i++) {
        window.__mock.emit("recording://event", { seq: from + i, type: "progress", recordedMs: base + 60_000 + i * 1000, level: (i % 5) / 4, pendingSegments: 0 });
        await new Promise((r) => setTimeout(r, 20));
      }
      Object.assign(window.__commits, { track: false, previous: null });
      observer.disconnect();
      return { commits: window.__commits.commits.splice(0), changed: [...changed] };
    }, { from: 6 + count, base });
    const reference = await drive(page, {
      count,
      intervalMs: 100,
      reference: (i) => { document.querySelector('[data-testid="recording-clock"]').textContent = `${10 + (i % 50)}:00`; },
    });
    await page.context().close();
    return { run, changes, reference, count };
  };
  const big = await boardRun(2000);
  const empty = await boardRun(0);
  const cost = stats(big.run.costs);
  const none = stats(empty.run.costs);
  const ref = stats(big.reference.costs);
  rows.push(
    ["board: 2 000 segments, one progress event (target: under 4 ms)", `median ${ms(cost.median)}, p95 ${ms(cost.p95)}, max ${ms(cost.max)} over ${big.count} events`],
    ["board: the same events with no segment", `median ${ms(none.median)}, max ${ms(none.max)}; ratio of medians ${(cost.median / none.median).toFixed(2)}x`],
    ["board: reference, the clock text written by hand + layout", `median ${ms(ref.median)}, max ${ms(ref.max)}; ratio of medians ${(cost.median / ref.median).toFixed(1)}x`],
    ["board: components rendered per event", `${big.changes.commits.length} commits: ${tally(big.changes.commits)}`],
    ["board: DOM nodes changed by the events", big.changes.changed.join(", ")],
  );
}

const version = browser.version();
await browser.close();
server.close();
const [l1, l5] = os.loadavg();
console.log(`Chromium ${version}, ${os.cpus().length} cores, load ${l1.toFixed(1)} / ${l5.toFixed(1)} (1 / 5 min)${smoke ? ", smoke run" : ""}`);
const width = Math.max(...rows.map(([k]) => k.length));
for (const [k, v] of rows) console.log(`${k.padEnd(width)}  ${v}`);
