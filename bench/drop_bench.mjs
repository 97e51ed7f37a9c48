// Time from dropping a folder of 500 media files onto the real window (an X
// drag with the test pointer, as a person would) to every one of its tasks
// having had its row on the task page. Run under xvfb-run and dbus-run-session:
//   xvfb-run -a dbus-run-session -- node bench/drop_bench.mjs [runs] 2>/dev/null | grep -v '^\['
// (the program's log shares the output).
// Target: the rows within 1 s of the drop. Two clocks: in the page, from the
// shell's drop event to the last row; on the host, from the button release to
// the last row (both on the machine's wall clock). The reference, in the same
// program, is a drop of a folder holding one file.
import { copyFileSync, cpSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import os from "node:os";
import path from "node:path";
import { dragPaths } from "../tests/e2e/drag.mjs";
import { buildDir, openSession, waitFor } from "../tests/e2e/driver.mjs";

const runs = Number(process.argv[2] ?? 3);
const files = 500;
const testData = path.join(buildDir, "test-data");
const work = mkdtempSync(path.join(os.tmpdir(), "pmx-drop-bench-"));

function folderOf(name, count) {
  const dir = path.join(work, name);
  mkdirSync(dir, { recursive: true });
  const first = path.join(dir, "take 0.wav");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=frequency=300:duration=1", first]);
  for (let i = 1; i < count; i++) copyFileSync(first, path.join(dir, `take ${i}.wav`));
  return dir;
}
const single = folderOf("one file", 1);
const many = folderOf(`${files} files 会议`, files);

// Drops `folder` and answers the times once `expected` new task rows were shown.
async function measure(session, folder, expected) {
  await session.executeScript(`
    const m = window.__pmxBench;
    m.known = new Set([...m.known, ...m.seen]);
    Object.assign(m, { seen: new Set(), submitted: 0, submittedAt: null, dropAt: null, dropWall: null, doneAt: null, doneWall: null, expected: arguments[0] });`, expected);
  const drag = dragPaths([folder], { hold: true });
  try {
    await drag.over();
    const released = Date.now();
    drag.release();
    if ((await drag.ended()) !== "ended") throw new Error("the drag did not end on the window");
    const done = await waitFor(() => session.executeScript("const m = window.__pmxBench; return m.doneAt !== null && m;"), {
      timeout: 120_000,
      interval: 200,
      what: `${expected} task rows`,
    }).catch(async (error) => {
      const state = await session.executeScript(`const m = window.__pmxBench;
        return [m.dropAt, m.seen.size, document.querySelectorAll('[data-testid="task-row"]').length, document.querySelector('[data-testid$="-page"]')?.dataset.testid];`);
      throw new Error(`${error.message}; drop at, rows seen, rows now, page: ${JSON.stringify(state)}`);
    });
    return { page: done.doneAt - done.dropAt, host: done.doneWall - released, events: done.submittedAt - done.dropAt };
  } finally {
    drag.kill();
  }
}

const results = [];
try {
  for (let run = 0; run < runs; run++) {
    const home = path.join(work, `home-${run}`);
    const appDir = path.join(home, "data/app.pelmarotix");
    mkdirSync(appDir, { recursive: true });
    cpSync(path.join(testData, "model-catalog-files"), path.join(appDir, "models"), { recursive: true });
    const { session, close } = await openSession({
      env: { HOME: home, XDG_DATA_HOME: path.join(home, "data"), PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"), LANG: "en_US.UTF-8", LC_ALL: "", LC_MESSAGES: "" },
    });
    try {
      await session.manage().setTimeouts({ script: 30_000, pageLoad: 30_000, implicit: 0 });
      await waitFor(() => session.executeScript("return !!document.querySelector('[data-testid=\"import-area\"]')"), { timeout: 90_000, what: "the drop zone" });
      // Rows are counted as they are added: finished tasks leave the page, so
      // the count is of rows ever shown (or of tasks finished before), not of
      // rows still there.
      await session.executeScript(`
        const m = (window.__pmxBench = { known: new Set(), seen: new Set(), expected: 0, dropAt: null, doneAt: null });
        window.__PMX_BRIDGE__.listen("pelmarotix://drag-drop", () => { m.dropAt = performance.now(); m.dropWall = Date.now(); });
        window.__PMX_BRIDGE__.listen("transcription://task-event", (r) => {
          if (r.payload.type === "submitted" && m.dropAt !== null && ++m.submitted === m.expected) m.submittedAt = performance.now();
          // A task that finished before the table was drawn has no row to show.
          if (r.payload.type === "completed" && m.dropAt !== null && !m.known.has(r.payload.task_id)) m.seen.add(r.payload.task_id);
        });
        new MutationObserver(() => {
          if (m.doneAt !== null || m.dropAt === null) return;
          for (const row of document.querySelectorAll('[data-testid="task-row"]')) if (!m.known.has(row.dataset.taskId)) m.seen.add(row.dataset.taskId);
          if (m.seen.size >= m.expected) { m.doneAt = performance.now(); m.doneWall = Date.now(); }
        }).observe(document.body, { subtree: true, childList: true });`);
      const reference = await measure(session, single, 1);
      await session.executeScript("window.__PMX_NAVIGATE__('/');");
      await waitFor(() => session.executeScript("return !!document.querySelector('[data-testid=\"import-area\"]')"), { what: "the drop zone again" });
      const dropped = await measure(session, many, files);
      results.push({ reference, dropped });
    } finally {
      await close();
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const f = (v) => `${Math.round(v)} ms`;
const [l1, l5] = os.loadavg();
console.log(`${os.cpus().length} cores, load ${l1.toFixed(1)} / ${l5.toFixed(1)} (1 / 5 min), ${runs} runs, each a fresh program`);
for (const [i, r] of results.entries()) {
  console.log(
    `run ${i + 1}: ${files} files: page ${f(r.dropped.page)} (last submitted event at ${f(r.dropped.events)}), host ${f(r.dropped.host)}; ` +
      `one file: page ${f(r.reference.page)}, host ${f(r.reference.host)}`,
  );
}
const page = median(results.map((r) => r.dropped.page));
const host = median(results.map((r) => r.dropped.host));
const ref = median(results.map((r) => r.reference.page));
console.log(`median: ${files} files shown ${f(page)} after the drop event (${f(host)} after the button release), target 1000 ms; one file ${f(ref)}, ratio ${(page / Math.max(1, ref)).toFixed(1)}x`);
