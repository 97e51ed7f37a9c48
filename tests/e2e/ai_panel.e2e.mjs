// The AI panel of the result page in Chromium, against the mock bridge built
// from the interface's command table: starting a run, following its state,
// tabs for a scene, the model choice, copy and export.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { buildDir, launchChromium, serveInterface } from "./driver.mjs";
import { mockBridgeScript } from "./mock_bridge.mjs";

const shots = path.join(buildDir, "e2e-screenshots");

// Files a test serves in place of the built ones, by path pattern.
const replaced = new Map();

function serveReplaced(url, res) {
  for (const [pattern, body] of replaced)
    if (pattern.test(url.pathname)) {
      res.writeHead(200, { "content-type": "text/javascript", "cache-control": "no-store" });
      res.end(body);
      return true;
    }
  return false;
}

const segment = (id, start, end, speaker, text) => ({ id, start_ms: start, end_ms: end, speaker, speaker_name: null, text });
const TRANSCRIPT = {
  task_id: "t1",
  file_path: "/media/team sync.m4a",
  file_name: "team sync.m4a",
  file_kind: "audio",
  file_size: 1000,
  created_at_ms: 1,
  completed_at_ms: 2,
  segments: [segment("s0", 0, 1500, 1, "We ship on Monday."), segment("s1", 2000, 4000, 2, "I will test it."), segment("s2", 5000, 6000, 1, "Good.")],
};
// The program's loopback playback server, the one other address the page may use.
const PLAYBACK = "http://127.0.0.1:9/x";
const EMPTY = { current_result: null, is_generating: false, draft: null, thinking: null, progress: null, error: null };
const EMPTY_SCENE = { current_result: null, is_generating: false, draft: null, thinking: null, error: null };
const ORGANISED = "# Weekly sync\n\n**Speaker 1**: we ship on Monday\n\nSpeaker 2: I will test it ✓\n\nEnergy: $E=mc^2$";
const organised = (over = {}) => ({
  task_id: "t1",
  markdown: ORGANISED,
  provider: "official",
  model: "deepseek-flash",
  byok_provider_id: null,
  byok_provider_name: null,
  generated_at_ms: 1_700_000_000_000,
  scene: null,
  ...over,
});
const stored = (over) => ({ ...EMPTY, current_result: organised(over) });
const sceneDocument = (over = {}) => ({
  scene: "meeting",
  markdown: "## Minutes\n\n- Ship on Monday",
  provider: "byok",
  model: "fake-chat",
  byok_provider_id: "p1",
  byok_provider_name: "",
  generated_at_ms: 1_700_000_000_000,
  stale: false,
  ...over,
});
const keyless = {
  id: "p1",
  preset_id: null,
  is_builtin: false,
  name: "Own",
  api_base_url: "https://own.example/v1",
  has_api_key: false,
  protocol: "openai_chat_completions",
  models: [{ id: "m1", name: "" }],
  config: { max_output_tokens: null, output_token_parameter: "max_completion_tokens", reasoning_effort: "default" },
};

// The AI job states live in the page (window.__ai) so that a test can change
// them and send the change notice; with `hold` set, state reads wait until
// the test answers them, in any order.
const AI_ANSWERS = {
  get_ai_content_state: () => (window.__ai.hold ? new Promise((r) => window.__ai.held.push(r)) : structuredClone(window.__ai.content)),
  get_ai_scene_state: () => structuredClone(window.__ai.scene),
  start_ai_generation: () => ((window.__ai.content = { ...window.__ai.content, is_generating: true, progress: { stage: "organizing" } }), null),
  start_ai_scene_generation: () => ((window.__ai.scene = { ...window.__ai.scene, is_generating: true }), null),
  set_default_ai_model: (a) => ({ ...window.__mock.answers.get_ai_settings, default_model: a.selection }),
};

describe("the AI panel of the result page in Chromium", { timeout: 300_000 }, () => {
  let server;
  let browser;
  let base;

  before(async () => {
    mkdirSync(shots, { recursive: true });
    server = await serveInterface({ intercept: serveReplaced });
    base = `http://127.0.0.1:${server.address().port}`;
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close().catch(() => undefined);
    server?.close();
  });

  async function open({ content = EMPTY, scene = EMPTY_SCENE, answers = {}, shell = {}, scheme = "light" } = {}) {
    const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    // Every address the page asks for: nothing may leave the page's own server.
    const requested = [];
    context.on("request", (r) => requested.push(r.url()));
    page.__requested = requested;
    page.setDefaultTimeout(20_000);
    await page.addInitScript(([c, s]) => (window.__ai = { content: c, scene: s, hold: false, held: [] }), [content, scene]);
    // Every frame the page adds, as it was added, and what its frames tell the page.
    await page.addInitScript(() => {
      if (window.top !== window) return;
      window.__frames = [];
      window.__probes = [];
      window.addEventListener("message", (e) => e.data && e.data.type === "pmx-probe" && window.__probes.push(e.data.probes));
      new MutationObserver((records) => {
        for (const r of records)
          for (const node of r.addedNodes) {
            if (node.nodeName !== "IFRAME") continue;
            const attributes = Object.fromEntries(["sandbox", "aria-hidden", "tabindex"].map((k) => [k, node.getAttribute(k)]));
            window.__frames.push({ attributes, policy: /content="([^"]*)"/.exec(node.srcdoc)?.[1] ?? null, scripts: node.srcdoc.match(/<script[^>]*>/g) });
          }
      }).observe(document, { childList: true, subtree: true });
    });
    // Every toast shown, in order, even one replaced or gone before a check.
    await page.addInitScript(() => {
      window.__toasts = [];
      new MutationObserver((records) => {
        for (const r of records)
          for (const node of r.addedNodes) {
            if (!(node instanceof Element)) continue;
            const found = node.matches("[data-toast-kind]") ? [node] : [...node.querySelectorAll("[data-toast-kind]")];
            for (const t of found) window.__toasts.push(t.textContent);
          }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.addInitScript(
      mockBridgeScript({
        answers: { list_history: [], get_transcription_result: TRANSCRIPT, allow_source_playback: PLAYBACK, ...AI_ANSWERS, ...answers },
        shell,
      }),
    );
    await page.goto(`${base}/`);
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "shell:window.set_focus"));
    await page.evaluate(() => window.__PMX_NAVIGATE__("/history/t1"));
    await page.getByText("We ship on Monday.").waitFor();
    return page;
  }
  const calls = (page, name) => page.evaluate((n) => window.__mock.calls.filter(([c]) => c === n).map(([, a]) => a), name);
  const count = async (page, name) => (await calls(page, name)).length;
  const waitCount = (page, name, k) => page.waitForFunction(([n, m]) => window.__mock.calls.filter(([c]) => c === n).length >= m, [name, k]);
  const setContent = (page, over) => page.evaluate((o) => (window.__ai.content = { ...window.__ai.content, ...o }), over);
  const notify = (page, taskId = "t1") => page.evaluate((id) => window.__mock.emit("ai-content://changed", { task_id: id }), taskId);
  const toasts = (page) => page.evaluate(() => window.__toasts);
  // Two frames after the bridge's answers: whatever a read was going to change is on screen.
  const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(r)), 0)));
  const panel = (page) => page.getByTestId("ai-panel");
  const closeAll = async (page) => {
    assert.deepEqual(await page.evaluate(() => window.__mock.refused), []);
    assert.deepEqual(page.__requested.filter((u) => !u.startsWith(`${base}/`) && !u.startsWith("data:") && u !== PLAYBACK), []);
    await page.context().close();
  };
  const shot = async (page, name) => {
    await settle(page);
    await page.screenshot({ path: path.join(shots, `${name}.png`) });
  };

  it("starts one run for two quick presses, follows progress, reasoning and draft, and reports a failed run once", async () => {
    const page = await open();
    const generate = page.getByRole("button", { name: "Organize with AI", exact: true });
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll("button")].find((x) => x.getAttribute("aria-label") === "Organize with AI");
      return b && !b.disabled;
    });
    // A fresh install: the first official model, and only the official models to choose from.
    assert.equal(await generate.getAttribute("title"), "Organize with AI · Pelmarotix / DeepSeek Flash");
    assert.equal(await panel(page).count(), 0);
    const toggle = page.getByRole("button", { name: "AI options" });
    await toggle.click();
    const options = page.getByRole("dialog", { name: "AI options" });
    assert.deepEqual(await options.getByLabel("Provider").locator("option:not([disabled])").allTextContents(), ["Pelmarotix"]);
    assert.deepEqual(await options.getByLabel("Model").locator("option:not([disabled])").allTextContents(), ["DeepSeek Flash", "DeepSeek Pro"]);
    assert.equal(await options.getByLabel("Model").inputValue(), "deepseek-flash");
    await options.getByLabel("Model").focus();
    await page.keyboard.press("Escape");
    await options.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "AI options");

    // Two presses before the page can re-render.
    await page.evaluate(() => {
      const b = [...document.querySelectorAll("button")].find((x) => x.getAttribute("aria-label") === "Organize with AI");
      b.click();
      b.click();
    });
    await panel(page).getByRole("status").filter({ hasText: "Organizing…" }).waitFor();
    assert.deepEqual(await calls(page, "start_ai_generation"), [
      { taskId: "t1", selection: { provider_id: "pelmarotix", model_id: "deepseek-flash" }, speakerLabel: "Speaker" },
    ]);
    await page.getByText("Generation continues when you leave this page.").waitFor();
    await page.getByRole("button", { name: "Organizing…" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Organizing…" }).isDisabled(), true);

    const reasoning = `Plan first.\n${"x".repeat(51)}0123456789  \n`;
    await setContent(page, { progress: { stage: "section", index: 2, total: 3 }, thinking: reasoning, draft: "## Draft part\n\nSpeaker 1: so far $x$" });
    await notify(page);
    await panel(page).getByRole("status").filter({ hasText: "Organizing section 2 of 3…" }).waitFor();
    await panel(page).getByRole("heading", { name: "Draft part" }).waitFor();
    assert.equal(await panel(page).getByTestId("reasoning-preview").textContent(), `…${"x".repeat(50)}0123456789`);
    // Streaming: no typesetting yet, the label already coloured.
    assert.equal(await panel(page).locator(".katex").count(), 0);
    assert.equal(await panel(page).locator(".ai-speaker.ai-speaker-0").textContent(), "Speaker 1:");
    await shot(page, "ai-panel-draft-light");

    await setContent(page, { is_generating: false, progress: null, draft: null, thinking: null, error: { code: "417008", message: "429" } });
    await notify(page);
    await page.getByRole("alert").filter({ hasText: "The provider is rate limiting or out of quota" }).waitFor();
    // The same finished state read again brings no second toast.
    const reads = await count(page, "get_ai_content_state");
    await notify(page);
    await notify(page);
    await waitCount(page, "get_ai_content_state", reads + 2);
    await settle(page);
    assert.deepEqual(
      (await toasts(page)).filter((t) => t.includes("rate limiting")),
      ["The provider is rate limiting or out of quota. Try again later"],
    );
    // Nothing stored: the transcript has the page to itself again.
    await panel(page).waitFor({ state: "detached" });
    assert.equal(await page.getByRole("button", { name: "Organize with AI", exact: true }).isEnabled(), true);
    await closeAll(page);
  });

  it("applies only the newest read, ignores other transcripts' notices, and retries a failed read", async () => {
    const page = await open({ content: stored({ markdown: "# First" }) });
    await panel(page).getByRole("heading", { name: "First" }).waitFor();
    const before = await count(page, "get_ai_content_state");
    await page.evaluate(() => (window.__ai.hold = true));
    await notify(page, "t2");
    await notify(page);
    await notify(page);
    await waitCount(page, "get_ai_content_state", before + 2);
    await settle(page);
    assert.equal(await count(page, "get_ai_content_state"), before + 2);
    // The newer read answers first; the older one's answer comes late and is dropped.
    await page.evaluate((s) => window.__ai.held[1](s), stored({ markdown: "# Newer" }));
    await panel(page).getByRole("heading", { name: "Newer" }).waitFor();
    await page.evaluate((s) => window.__ai.held[0](s), stored({ markdown: "# Older" }));
    await settle(page);
    assert.equal(await panel(page).getByRole("heading", { name: "Older" }).count(), 0);
    assert.equal(await panel(page).getByRole("heading", { name: "Newer" }).count(), 1);

    // A failed read: the message and Retry above the columns, the button off until a read succeeds.
    await page.evaluate(() => {
      window.__ai.hold = false;
      window.__mock.answers.get_ai_content_state = { reject: { code: "400001", message: "database is locked" } };
    });
    await notify(page);
    const failure = page.getByRole("alert").filter({ has: page.getByRole("button", { name: "Retry" }) });
    await failure.waitFor();
    assert.equal(await page.getByRole("button", { name: "Regenerate", exact: true }).isDisabled(), true);
    await page.evaluate((s) => (window.__mock.answers.get_ai_content_state = s), stored({ markdown: "# Again" }));
    await failure.getByRole("button", { name: "Retry" }).click();
    await panel(page).getByRole("heading", { name: "Again" }).waitFor();
    await failure.waitFor({ state: "detached" });
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll("button")].find((x) => x.getAttribute("aria-label") === "Regenerate");
      return b && !b.disabled;
    });
    await closeAll(page);
  });

  it("shows a scene tab only for a real scene, with its own job, stale notice and export name", async () => {
    for (const scene of [null, "other"]) {
      const page = await open({ content: stored({ scene }) });
      await panel(page).getByRole("heading", { name: "Weekly sync" }).waitFor();
      assert.equal(await page.getByRole("tablist").count(), 0);
      assert.equal(await panel(page).getByRole("heading", { name: "Organize with AI" }).count(), 1);
      await closeAll(page);
    }

    const page = await open({
      content: stored({ scene: "meeting" }),
      scene: { ...EMPTY_SCENE, current_result: sceneDocument({ stale: true }) },
      shell: { "dialog.save": "/home/user/minutes.md" },
    });
    const tabs = page.getByRole("tablist", { name: "Organize with AI" });
    await tabs.waitFor();
    assert.deepEqual(await tabs.getByRole("tab").allTextContents(), ["Organized", "Meeting notes"]);
    assert.equal(await tabs.getByRole("tab", { name: "Organized" }).getAttribute("aria-selected"), "true");
    // By keys: the arrow moves to the other tab and the focus goes with it.
    await tabs.getByRole("tab", { name: "Organized" }).focus();
    await page.keyboard.press("ArrowRight");
    await panel(page).getByRole("heading", { name: "Minutes" }).waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute("role") === "tab" && document.activeElement.textContent === "Meeting notes");
    await page.keyboard.press("ArrowLeft");
    await panel(page).getByRole("heading", { name: "Weekly sync" }).waitFor();
    await page.waitForFunction(() => document.activeElement?.textContent === "Organized");
    await tabs.getByRole("tab", { name: "Meeting notes" }).click();
    await panel(page).getByRole("heading", { name: "Minutes" }).waitFor();
    await page.getByText("The organized text has changed since this was generated. You can generate it again.").waitFor();
    assert.match(await panel(page).getByTestId("ai-meta").textContent(), /^Your API key · fake-chat · /);
    await shot(page, "ai-panel-scene-stale-light");

    await panel(page).getByRole("button", { name: "Export" }).click();
    await page.getByRole("status").filter({ hasText: "Exported" }).waitFor();
    assert.deepEqual(await calls(page, "shell:dialog.save"), [
      { title: "Export", defaultPath: "team sync-Meeting notes.md", filters: [{ name: "Markdown document", extensions: ["md"] }] },
    ]);
    const [write] = await calls(page, "shell:fs.write_file");
    assert.deepEqual({ ...write, base64: Buffer.from(write.base64, "base64").toString("utf8") }, { path: "/home/user/minutes.md", base64: "## Minutes\n\n- Ship on Monday" });

    // The scene button starts the scene job with the current choice.
    const sceneButton = page.getByRole("button", { name: "Regenerate Meeting notes" });
    assert.equal(await sceneButton.getAttribute("title"), "Regenerate Meeting notes · Pelmarotix / DeepSeek Flash");
    await sceneButton.click();
    await panel(page).getByRole("status").filter({ hasText: "Generating…" }).waitFor();
    assert.deepEqual(await calls(page, "start_ai_scene_generation"), [{ taskId: "t1", selection: { provider_id: "pelmarotix", model_id: "deepseek-flash" } }]);
    assert.equal(await count(page, "start_ai_generation"), 0);

    // While the organised text is being regenerated the scene cannot start.
    await page.evaluate(() => {
      window.__ai.scene = { ...window.__ai.scene, is_generating: false };
      window.__ai.content = { ...window.__ai.content, is_generating: true, progress: { stage: "classifying" } };
    });
    await notify(page);
    await tabs.getByRole("tab", { name: "Meeting notes" }).click();
    await page.getByRole("button", { name: "Regenerate Meeting notes" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Regenerate Meeting notes" }).isDisabled(), true);
    await tabs.getByRole("tab", { name: "Organized" }).click();
    await panel(page).getByRole("status").filter({ hasText: "Identifying the content type…" }).waitFor();
    await closeAll(page);
  });

  it("renders the stored text with math and speaker colours, copies and exports it under the transcript's name", async () => {
    for (const scheme of ["light", "dark"]) {
      const page = await open({ scheme, content: stored(), shell: { "dialog.save": "/home/user/sync.md" } });
      const view = panel(page);
      await view.getByRole("heading", { name: "Weekly sync" }).waitFor();
      assert.match(await view.getByTestId("ai-meta").textContent(), /^Pelmarotix · deepseek-flash · \d/);
      assert.equal(await view.locator(".katex").count(), 1);
      // One heading of each level: nothing to outline.
      assert.equal(await view.getByRole("navigation", { name: "Outline" }).count(), 0);
      assert.deepEqual(await view.locator(".ai-speaker").allTextContents(), ["Speaker 1:", "Speaker 2:"]);
      const [first, second] = await view.locator(".ai-speaker").evaluateAll((els) => els.map((e) => getComputedStyle(e).color));
      assert.notEqual(first, second);
      // The transcript keeps its column beside the panel, the generate button its corner.
      const [ai, transcript] = await Promise.all([view.boundingBox(), page.getByRole("region", { name: "Original transcript" }).boundingBox()]);
      assert.ok(ai.x < transcript.x && ai.width > transcript.width, JSON.stringify({ ai, transcript }));
      await shot(page, `ai-panel-final-${scheme}`);
      if (scheme === "dark") {
        await closeAll(page);
        continue;
      }
      await view.getByRole("button", { name: "Copy", exact: true }).click();
      await page.getByRole("status").filter({ hasText: "Markdown copied" }).waitFor();
      assert.deepEqual(await calls(page, "shell:clipboard.write_text"), [{ text: ORGANISED }]);
      await view.getByRole("button", { name: "Export", exact: true }).click();
      await page.getByRole("status").filter({ hasText: "Exported" }).waitFor();
      const [dialog] = await calls(page, "shell:dialog.save");
      assert.equal(dialog.defaultPath, "team sync-AI-summary.md");
      const [write] = await calls(page, "shell:fs.write_file");
      assert.equal(Buffer.from(write.base64, "base64").toString("utf8"), ORGANISED);
      await closeAll(page);
    }
  });

  it("draws a flowchart through a sandboxed throw-away frame in both themes", async () => {
    const markdown = "# Flow\n\n```mermaid\ngraph TD\n  A[Start] --> B[Ship]\n```\n\nAfter the diagram.";
    for (const scheme of ["light", "dark"]) {
      const page = await open({ scheme, content: stored({ markdown }) });
      const image = panel(page).locator(".ai-mermaid img");
      await image.waitFor({ timeout: 60_000 });
      assert.equal(await image.getAttribute("alt"), "Mermaid diagram");
      const src = await image.getAttribute("src");
      assert.ok(src.startsWith("data:image/svg+xml;charset=utf-8,"), src.slice(0, 60));
      const svg = decodeURIComponent(src.slice(src.indexOf(",") + 1));
      assert.match(svg, />Start<[\s\S]*>Ship</);
      const [w, h] = /viewBox="([^"]+)"/.exec(svg)[1].split(/[\s,]+/).slice(2);
      assert.match(svg, new RegExp(`^<svg[^>]* width="${w}"`));
      assert.match(svg, new RegExp(`^<svg[^>]* height="${h}"`));
      assert.match(svg, scheme === "dark" ? /background-color: rgb\(28, 31, 34\)/ : /background-color: rgb\(255, 255, 255\)/);
      // The frame was hidden, sandboxed to scripts alone, and is gone again.
      const frames = await page.evaluate(() => window.__frames);
      assert.equal(frames.length, 1);
      assert.deepEqual(frames[0].attributes, { sandbox: "allow-scripts", "aria-hidden": "true", tabindex: "-1" });
      // No inline script: the window's policy, which the frame inherits there, admits scripts by address only.
      assert.equal(frames[0].policy, null);
      assert.equal(frames[0].scripts.length, 1);
      assert.match(frames[0].scripts[0], /^<script src="http:\/\/127\.0\.0\.1:\d+\/assets\/diagramFrame-[\w-]+\.js">$/);
      assert.equal(await page.locator("iframe").count(), 0);
      await shot(page, `ai-panel-diagram-${scheme}`);
      await closeAll(page);
    }
  });

  it("fits a diagram wider than the panel into it, whole", async () => {
    const chain = Array.from({ length: 14 }, (_, i) => `  N${i}[Step number ${i}] --> N${i + 1}[Step number ${i + 1}]`).join("\n");
    const page = await open({ content: stored({ markdown: `# Flow\n\n\`\`\`mermaid\ngraph LR\n${chain}\n\`\`\`\n` }) });
    const image = panel(page).locator(".ai-mermaid img");
    await image.waitFor({ timeout: 60_000 });
    await page.waitForFunction(() => document.querySelector(".ai-mermaid img")?.complete);
    const fit = await page.evaluate(() => {
      const img = document.querySelector(".ai-mermaid img");
      const box = img.closest(".ai-mermaid");
      return { natural: img.naturalWidth, shown: img.getBoundingClientRect().width, room: box.clientWidth, scroll: box.scrollWidth };
    });
    assert.ok(fit.natural > fit.room, `a diagram wider than the panel: ${JSON.stringify(fit)}`);
    assert.ok(fit.shown <= fit.room + 1 && fit.scroll <= fit.room + 1, `drawn inside the panel: ${JSON.stringify(fit)}`);
    await closeAll(page);
  });

  it("shows the source for a diagram of no size, a too-long one or one that reaches out, and the frame reaches no bridge", async () => {
    // A stand-in library that answers by the diagram's text and tries to get out of its frame.
    const library = `const here = document.currentScript.src;
    window.mermaid = {
      initialize() {},
      render(id, source) {
        if (source.includes("zero")) return Promise.resolve({ svg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 0 10"><text>zero</text></svg>' });
        if (source.includes("network")) {
          fetch(new URL("/leak", here)).catch(() => {});
          return new Promise(() => {});
        }
        const probes = {};
        for (const [name, get] of [["parentBridge", () => typeof parent.__PMX_BRIDGE__], ["topMock", () => typeof top.__mock], ["storage", () => localStorage.length]])
          try { probes[name] = String(get()); } catch (e) { probes[name] = "blocked"; }
        parent.postMessage({ cmd: "delete_history_record", args: { taskId: "t1" } }, "*");
        parent.postMessage({ type: "ai-mermaid", token: "guessed", result: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 9 9"><text>forged</text></svg>' }, "*");
        parent.postMessage({ type: "pmx-probe", probes }, "*");
        return Promise.resolve({ svg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 20"><text y="10">probe drawn</text></svg>' });
      },
    };`;
    const block = (name, source) => `## ${name}\n\n\`\`\`mermaid\n${source}\n\`\`\`\n`;
    const markdown = [block("zero", "graph TD\nzero"), block("long", "graph TD\n" + "A".repeat(50_001 - 9)), block("network", "graph TD\nnetwork"), block("probe", "graph TD\nprobe")].join("\n");
    replaced.set(/^\/assets\/mermaid\.min-[^/]+\.js$/, library);
    try {
      const page = await open({ content: stored({ markdown }) });
      const after = (heading) => panel(page).locator(`h2:text-is("${heading}") + *`);
      for (const name of ["zero", "long", "network"]) {
        await after(name).getByText("Unable to render this diagram; showing its source.").waitFor({ timeout: 60_000 });
        assert.ok((await after(name).locator("code.language-mermaid").textContent()).includes(name === "long" ? "AAAA" : name));
      }
      await after("probe").locator("img[alt='Mermaid diagram']").waitFor();
      assert.match(decodeURIComponent(await after("probe").locator("img").getAttribute("src")), /probe drawn/);
      // The too-long source never got a frame; the others' frames are gone.
      assert.equal((await page.evaluate(() => window.__frames)).length, 3);
      assert.equal(await page.locator("iframe").count(), 0);
      assert.deepEqual(await page.evaluate(() => window.__probes), [{ parentBridge: "blocked", topMock: "blocked", storage: "blocked" }]);
      assert.equal(await count(page, "delete_history_record"), 0);
      await closeAll(page);
    } finally {
      replaced.clear();
    }
  });

  it("outlines the first heading level with two headings and jumps to a chosen one", async () => {
    const section = (name) => `## ${name}\n\n${Array.from({ length: 20 }, (_, i) => `${name} point ${i + 1}.`).join("\n\n")}`;
    const markdown = ["# Report", section("Alpha"), "### Detail", section("Beta"), section("Gamma")].join("\n\n");
    const page = await open({ content: stored({ markdown }) });
    const view = panel(page);
    await view.getByRole("heading", { name: "Gamma" }).waitFor({ state: "attached" });
    const outline = view.getByRole("navigation", { name: "Outline" });
    const toggle = outline.getByRole("button", { name: "Outline" });
    await toggle.hover();
    const list = outline.getByRole("listitem");
    await list.first().waitFor();
    assert.deepEqual(await list.allTextContents(), ["Alpha", "Beta", "Gamma"]);
    await outline.getByRole("button", { name: "Gamma" }).click();
    await list.first().waitFor({ state: "detached" });
    // A smooth scroll that ends with the heading 20 px below the area's top.
    await page.waitForFunction(() => {
      const area = document.querySelector("[data-testid=ai-scroll]");
      const heading = [...area.querySelectorAll("h2")].find((h) => h.textContent === "Gamma");
      return Math.abs(heading.getBoundingClientRect().top - area.getBoundingClientRect().top - 20) <= 2;
    });
    await toggle.hover();
    await outline.getByRole("button", { name: "Gamma" }).waitFor();
    assert.equal(await outline.getByRole("button", { name: "Gamma" }).getAttribute("aria-current"), "location");
    assert.equal(await outline.getByRole("button", { name: "Alpha" }).getAttribute("aria-current"), null);
    await page.mouse.move(5, 790);
    await list.first().waitFor({ state: "detached" });
    // Scrolling back to the top: no heading is passed yet.
    await page.evaluate(() => document.querySelector("[data-testid=ai-scroll]").scrollTo({ top: 0 }));
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=ai-panel] nav [data-current]").length === 0);
    await closeAll(page);
  });

  it("sends a default on a keyless provider to the provider settings, and stores a model picked in the options", async () => {
    const settings = { default_model: { provider_id: "p1", model_id: "m1" }, byok: { providers: [keyless] } };
    const page = await open({ answers: { get_ai_settings: settings } });
    const generate = page.getByRole("button", { name: "Organize with AI", exact: true });
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll("button")].find((x) => x.getAttribute("aria-label") === "Organize with AI");
      return b && !b.disabled && b.title.endsWith("Select provider");
    });
    assert.equal(await generate.getAttribute("title"), "Organize with AI · Select provider");
    await page.getByRole("button", { name: "AI options" }).click();
    const options = page.getByRole("dialog", { name: "AI options" });
    assert.deepEqual(await options.getByLabel("Provider").locator("option:not([disabled])").allTextContents(), ["Pelmarotix"]);
    assert.equal(await options.getByLabel("Model").isDisabled(), true);
    await options.getByLabel("Provider").selectOption("pelmarotix");
    await waitCount(page, "set_default_ai_model", 1);
    assert.deepEqual(await calls(page, "set_default_ai_model"), [{ selection: { provider_id: "pelmarotix", model_id: "deepseek-flash" } }]);
    await page.waitForFunction(() =>
      [...document.querySelectorAll("button")].some((x) => x.getAttribute("title") === "Organize with AI · Pelmarotix / DeepSeek Flash"),
    );
    await options.getByLabel("Model").selectOption("deepseek-pro");
    await waitCount(page, "set_default_ai_model", 2);
    assert.deepEqual((await calls(page, "set_default_ai_model"))[1], { selection: { provider_id: "pelmarotix", model_id: "deepseek-pro" } });
    await closeAll(page);

    const again = await open({ answers: { get_ai_settings: settings } });
    await again.waitForFunction(() => {
      const b = [...document.querySelectorAll("button")].find((x) => x.getAttribute("aria-label") === "Organize with AI");
      return b && !b.disabled && b.title.endsWith("Select provider");
    });
    await again.getByRole("button", { name: "Organize with AI", exact: true }).click();
    await again.getByTestId("ai-providers-page").waitFor();
    assert.equal(await count(again, "start_ai_generation"), 0);
    await closeAll(again);
  });
});
