// Diagrams of the AI panel in the real window: time from the organised text
// on screen to its flowchart drawn through the sandboxed frame, for a
// 100-node flowchart (target < 2 s) beside a 10-node one (the reference:
// what loading the diagram library into a fresh frame costs). Run under
// xvfb-run and dbus-run-session:
//   PMX_BINARY=build/src/pelmarotix xvfb-run -a dbus-run-session -- node bench/mermaid_window.mjs
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import os, { tmpdir } from "node:os";
import path from "node:path";
import { openSession, waitFor } from "../tests/e2e/driver.mjs";
import { seedTranscript } from "../tests/e2e/transcripts.mjs";

const runs = Number(process.env.PMX_BENCH_RUNS ?? 5);
const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-bench-mermaid-"));
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");

function flowchart(nodes) {
  const lines = ["```mermaid", "graph TD"];
  for (let n = 1; n < nodes; n++) lines.push(`  N${Math.floor((n - 1) / 2)}[Step ${Math.floor((n - 1) / 2)}] --> N${n}[Step ${n}]`);
  lines.push("```");
  return lines.join("\n");
}

function seedResult(taskId, markdown) {
  const script = `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
db.execute("INSERT INTO ai_results (task_id, markdown, provider, model, generated_at_ms) VALUES (?, ?, 'official', 'deepseek-flash', 1)", (sys.argv[2], sys.argv[3]))
db.commit()
`;
  execFileSync("/usr/bin/python3", ["-c", script, database, taskId, markdown]);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const { session, close } = await openSession({ env: { XDG_DATA_HOME: dataHome, WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1" } });
try {
  await session.manage().setTimeouts({ script: 120_000, pageLoad: 60_000, implicit: 0 });
  await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
  await waitFor(() => session.executeScript("return !!window.__PMX_BRIDGE__ && !!window.__PMX_NAVIGATE__"), { timeout: 60_000, what: "the page" });
  for (const nodes of [10, 100]) {
    seedTranscript(database, `flow${nodes}`, { filePath: `/nowhere/flow${nodes}.wav`, lines: [[1, "Hello."]], stepMs: 1000, lengthMs: 900 });
    seedResult(`flow${nodes}`, `# Flow\n\nThe plan:\n\n${flowchart(nodes)}\n`);
  }

  // From the organised text on screen to its diagram (or the fallback); the
  // page is left for History between runs, so each run draws in a new frame.
  const draw = (id) =>
    session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const tick = () => new Promise((r) => setTimeout(r, 0));
       (async () => {
         window.__PMX_NAVIGATE__("/history");
         while (document.querySelector("[data-testid=ai-panel]")) await tick();
         window.__PMX_NAVIGATE__("/history/" + arguments[0]);
         while (!document.querySelector("[data-testid=ai-panel] .ai-markdown h1")) await tick();
         const t0 = performance.now();
         for (;;) {
           if (document.querySelector("[data-testid=ai-panel] .ai-mermaid img")) return performance.now() - t0;
           if (document.querySelector("[data-testid=ai-mermaid-fallback]")) return Infinity;
           await tick();
         }
       })().then(done, (e) => done(String(e)));`,
      id,
    );
  const times = { 10: [], 100: [] };
  await draw("flow10");
  for (let i = 0; i < runs; i++) {
    for (const nodes of [10, 100]) {
      const ms = await draw(`flow${nodes}`);
      if (typeof ms !== "number" && ms !== null) throw new Error(`flow${nodes}: ${ms}`);
      // null: the frame's 15 s limit ran out and the source is shown.
      times[nodes].push(ms ?? Infinity);
    }
  }
  const [chart, reference] = [median(times[100]), median(times[10])];
  console.log(`machine: ${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
  console.log(
    `100-node flowchart (window)  ${chart.toFixed(1).padStart(8)} ms   target < 2000 ms   ${(chart / 2000).toFixed(2)} of target   reference (10-node flowchart) ${reference.toFixed(1)} ms, ${(chart / reference).toFixed(1)}×`,
  );
  console.log(`  runs: 100-node ${times[100].map((t) => t.toFixed(0)).join(" ")}; 10-node ${times[10].map((t) => t.toFixed(0)).join(" ")}`);
} finally {
  await close();
  rmSync(dataHome, { recursive: true, force: true });
}
