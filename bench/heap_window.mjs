// What one kind of action leaves in the web engine's heap: the program runs
// with its remote inspector (not under WebDriver, which cannot share the page
// with it), the page is driven through the inspector, and the engine's heap
// snapshot is taken after a round of actions and after a second one of the
// same length; the classes of live objects that grew in the second round,
// and the live heap per action, are reported. The first round takes what a
// kind loads once (code, a language's texts). Kinds: ai (organise a record,
// again and again), language (the interface in another language and back),
// open (a record opened and left), again (one record organised again and
// again without leaving it). Beside the heap, the web process's anonymous
// and PSS memory after each snapshot's collection, for what lies outside
// the script heap (the engine's own memory, media, layout). Run under xvfb-run and dbus-run-session:
//   PMX_BINARY=build/src/pelmarotix xvfb-run -a dbus-run-session -- node bench/heap_window.mjs
// PMX_BENCH_KINDS (a comma list) and PMX_BENCH_ROUND (actions a round, 10).
import { spawn } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { binary, buildDir, freePort, scratchDir, testEnv, waitFor } from "../tests/e2e/driver.mjs";
import { webProcessOf } from "../tests/e2e/desktop.mjs";
import { startKeyring } from "../tests/e2e/keyring.mjs";
import { seedTranscript } from "../tests/e2e/transcripts.mjs";
import { grownClasses, openInspector } from "./heap_counts.mjs";

const kinds = (process.env.PMX_BENCH_KINDS ?? "ai,language,open").split(",").filter(Boolean);
const round = Number(process.env.PMX_BENCH_ROUND ?? 10);
const testData = path.join(buildDir, "test-data");
const dataHome = scratchDir("pmx-bench-heap-");
const appData = path.join(dataHome, "app.pelmarotix");
const models = path.join(dataHome, "models");
const apiKey = "sk-bench-0123456789";

// A streamed answer of a few pieces, as the mixed day's provider gives.
function startProvider() {
  let runs = 0;
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (piece) => (body += piece));
    req.on("end", () => {
      if (req.url === "/v1/models") return res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({ object: "list", data: [{ id: "fake-chat" }] }));
      const messages = JSON.parse(body).messages;
      const answer = messages.at(-1).content.startsWith("以下是新任务：判断")
        ? ['{"reason":"a meeting","scene":"other"}']
        : ["# Notes\n\n", "**Chair**: the plan starts now.\n\n", `- point ${++runs}\n- another point\n`];
      const chunk = (delta, finish = null) => `data: ${JSON.stringify({ model: "fake-chat", choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
      res.writeHead(200, { "content-type": "text/event-stream" });
      (async () => {
        for (const piece of answer) {
          res.write(chunk({ content: piece }));
          await new Promise((r) => setTimeout(r, 50));
        }
        res.end(chunk({}, "stop") + "data: [DONE]\n\n");
      })();
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

mkdirSync(appData, { recursive: true });
cpSync(path.join(testData, "model-catalog-files"), models, { recursive: true });
writeFileSync(
  path.join(appData, "settings.json"),
  JSON.stringify({ schema_version: 6, general: { auto_start_enabled: false }, model: { model_root: models, default_asr_model_id: "paraformer-large-en" }, mcp: { enabled: false } }),
);
const keyring = await startKeyring();
const provider = await startProvider();
const address = `127.0.0.1:${await freePort()}`;
const program = spawn(binary, ["--automation"], {
  env: {
    ...process.env,
    ...testEnv,
    DBUS_SESSION_BUS_ADDRESS: keyring.address,
    XDG_DATA_HOME: dataHome,
    HOME: dataHome,
    PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"),
    WEBKIT_INSPECTOR_HTTP_SERVER: address,
  },
  stdio: ["ignore", "ignore", "inherit"],
});
let inspector;
try {
  await waitFor(() => existsSync(path.join(appData, "pelmarotix.db")), { timeout: 60_000, what: "the database" });
  for (let i = 0; i < 10; i++) {
    seedTranscript(path.join(appData, "pelmarotix.db"), `day-${i}`, { filePath: "/nonexistent.wav", lines: [[1, `Record ${i}.`], [2, "The budget meeting starts now."]], stepMs: 2500, lengthMs: 2000 });
  }
  inspector = await waitFor(() => openInspector(address).catch(() => null), { timeout: 60_000, interval: 500, what: "the inspector" });
  // A value of the page: `code` is an async function body.
  let serial = 0;
  const page = async (code) => {
    const slot = `__heapBench${++serial}`;
    await inspector.send("Runtime.evaluate", { expression: `(async () => { ${code} })().then((v) => (window.${slot} = { v }), (e) => (window.${slot} = { e: String(e) })); 0` });
    const answer = await waitFor(
      async () => JSON.parse((await inspector.send("Runtime.evaluate", { expression: `JSON.stringify(window.${slot} ?? null)`, returnByValue: true })).result.value),
      { timeout: 180_000, interval: 200, what: code.slice(0, 80) },
    );
    await inspector.send("Runtime.evaluate", { expression: `delete window.${slot}` });
    if (answer.e) throw new Error(answer.e);
    return answer.v;
  };
  const until = (condition) => `for (let i = 0; !(${condition}); i++) { if (i > 600) throw new Error(${JSON.stringify(condition)}); await new Promise((r) => setTimeout(r, 100)); }`;
  const invoke = (cmd, args) => page(`return await window.__PMX_BRIDGE__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)});`);
  await page(until("window.__PMX_BRIDGE__ && window.__PMX_NAVIGATE__ && document.querySelector('nav')"));
  await page("location.reload(); return 0;").catch(() => undefined);
  await waitFor(() => page(`return !!(window.__PMX_NAVIGATE__ && document.querySelector('nav'))`).catch(() => false), { timeout: 60_000, interval: 500, what: "the page again" });
  await invoke("save_byok_provider", { input: { name: "Local fake", api_base_url: `http://127.0.0.1:${provider.address().port}/v1`, api_key: apiKey, models: [{ id: "fake-chat", name: "" }] } });
  const providerId = (await invoke("get_ai_settings", {})).byok.providers.find((p) => p.name === "Local fake").id;
  await invoke("set_default_ai_model", { selection: { provider_id: providerId, model_id: "fake-chat" } });

  const open = (id) => `window.__PMX_NAVIGATE__("/history/${id}"); ${until("document.querySelectorAll('[data-group-index]').length > 0")}`;
  let n = 0;
  const actions = {
    ai: () => {
      const id = `day-${n++ % 10}`;
      return page(`${open(id)}
        ${until("document.querySelector('[data-testid=ai-generate]') && !document.querySelector('[data-testid=ai-generate]').disabled")}
        const before = (await window.__PMX_BRIDGE__.invoke("get_ai_content_state", { taskId: "${id}" })).current_result?.generated_at_ms ?? null;
        document.querySelector('[data-testid=ai-generate]').click();
        for (let i = 0; ; i++) {
          const s = await window.__PMX_BRIDGE__.invoke("get_ai_content_state", { taskId: "${id}" });
          if (!s.is_generating && (s.current_result?.generated_at_ms ?? null) !== before) break;
          if (i > 600) throw new Error("no result");
          await new Promise((r) => setTimeout(r, 300));
        }
        ${until("document.querySelector('[data-testid=ai-meta]')")}
        window.__PMX_NAVIGATE__("/history"); return 0;`);
    },
    language: () => {
      const language = ["ja", "ko", "zh-Hans", "zh-Hant"][n++ % 4];
      return page(`window.__PMX_NAVIGATE__("/settings");
        for (const language of ["${language}", "en"]) {
          ${until(`[...document.querySelectorAll("select")].find((s) => s.querySelector("option[value=ja]"))`)}
          const select = [...document.querySelectorAll("select")].find((s) => s.querySelector("option[value=ja]"));
          select.value = language;
          select.dispatchEvent(new Event("change", { bubbles: true }));
          ${until("document.documentElement.lang === language")}
          for (const to of ["/history", "/", "/settings"]) { window.__PMX_NAVIGATE__(to); await new Promise((r) => setTimeout(r, 300)); }
        }
        return 0;`);
    },
    open: () => page(`${open(`day-${n++ % 10}`)} window.__PMX_NAVIGATE__("/history"); return 0;`),
    again: async () => {
      if (n++ === 0) await page(open("day-0"));
      return page(`${until("document.querySelector('[data-testid=ai-generate]') && !document.querySelector('[data-testid=ai-generate]').disabled")}
        const before = (await window.__PMX_BRIDGE__.invoke("get_ai_content_state", { taskId: "day-0" })).current_result?.generated_at_ms ?? null;
        document.querySelector('[data-testid=ai-generate]').click();
        for (let i = 0; ; i++) {
          const s = await window.__PMX_BRIDGE__.invoke("get_ai_content_state", { taskId: "day-0" });
          if (!s.is_generating && (s.current_result?.generated_at_ms ?? null) !== before) break;
          if (i > 600) throw new Error("no result");
          await new Promise((r) => setTimeout(r, 300));
        }
        ${until("document.querySelector('[data-testid=ai-meta]') && !document.querySelector('[data-testid=ai-generate]').disabled")}
        return 0;`);
    },
  };
  const web = await waitFor(() => webProcessOf(program.pid), { timeout: 30_000, what: "the web process" });
  const memory = () => {
    const rollup = readFileSync(`/proc/${web}/smaps_rollup`, "utf8");
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(rollup)[1]);
    return { anonKiB: field("Anonymous"), pssKiB: field("Pss") };
  };
  // The heap after its collection, and the process once the engine had time to give freed pages back.
  const measure = async () => {
    const heap = await inspector.counts();
    await new Promise((r) => setTimeout(r, 5000));
    return { heap, memory: memory() };
  };
  const report = {};
  for (const kind of kinds) {
    n = 0;
    const points = [await measure()];
    for (let r = 0; r < 2; r++) {
      for (let i = 0; i < round; i++) await actions[kind]();
      await new Promise((r) => setTimeout(r, 2000));
      points.push(await measure());
    }
    const mib = (h) => +(h.total.bytes / 2 ** 20).toFixed(2);
    const perAction = (key) => +((points[2].memory[key] - points[1].memory[key]) / round).toFixed(1);
    report[kind] = {
      liveMiB: points.map((p) => mib(p.heap)),
      anonMiB: points.map((p) => +(p.memory.anonKiB / 1024).toFixed(1)),
      secondRoundKiBPerAction: { heap: +((points[2].heap.total.bytes - points[1].heap.total.bytes) / 1024 / round).toFixed(1), anon: perAction("anonKiB"), pss: perAction("pssKiB") },
      grownInSecondRound: grownClasses(points[1].heap, points[2].heap),
    };
    console.log(JSON.stringify({ [kind]: report[kind] }));
  }
  const text = JSON.stringify({ round, kinds: report }, null, 1);
  console.log(text);
  if (process.env.PMX_BENCH_REPORT) writeFileSync(process.env.PMX_BENCH_REPORT, `${text}\n`);
} finally {
  inspector?.close();
  if (program.exitCode === null) program.kill("SIGKILL");
  provider.close();
  provider.closeAllConnections?.();
  keyring.stop();
  rmSync(dataHome, { recursive: true, force: true });
}
