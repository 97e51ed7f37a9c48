// Every page of the interface in both themes and all five languages, in
// Chromium against the mock bridge: a screenshot of each into
// build/e2e-screenshots/screens/, and a check that no visible text is cut:
// no text element wider than its box, no placeholder or select label wider
// than its field, no one-line button label broken over two lines; no box
// that scrolls sideways; and no serious or critical finding of axe-core.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { buildDir, launchChromium, root, serveInterface } from "./driver.mjs";
import { mockBridgeScript } from "./mock_bridge.mjs";
import { cutTexts, sidewaysScrolls } from "./page_fit.mjs";

const shots = path.join(buildDir, "e2e-screenshots", "screens");
// PMX_SCREEN_LANGUAGES="en" narrows a run while working on one language.
const LANGUAGES = process.env.PMX_SCREEN_LANGUAGES?.split(",") ?? ["en", "zh-Hans", "zh-Hant", "ja", "ko"];
const THEMES = ["light", "dark"];
const axeSource = readFileSync(createRequire(path.join(root, "web", "package.json")).resolve("axe-core/axe.min.js"), "utf8");

const task = (id, status, over = {}) => ({
  id, file_path: `/media/${id}.m4a`, file_name: `${id}.m4a`, file_kind: "audio", source: "gui", status, progress: 40, created_at_ms: 1, ...over,
});
const record = (n) => ({
  task_id: `t${n}`, file_path: `/media/interview-${n}.wav`, file_name: `interview-${n}.wav`, file_kind: "audio", file_size: 1000,
  created_at_ms: 1_700_000_000_000 - n * 60_000, completed_at_ms: 1_700_000_000_000 - n * 60_000, preview: "The budget is fine.",
});
const segment = (id, start, end, speaker, text) => ({ id, start_ms: start, end_ms: end, speaker, speaker_name: null, text });
const transcript = {
  ...record(1),
  segments: [
    segment("s0", 0, 4000, 1, "Good morning, everyone. Let's start with the budget."),
    segment("s1", 5000, 9000, 2, "The budget is fine; we spent less than planned."),
    segment("s2", 9500, 14_000, 1, "Good. Then the schedule."),
  ],
};
const provider = {
  id: "alpha", preset_id: null, is_builtin: false, name: "alpha", api_base_url: "https://alpha.example/v1", has_api_key: true,
  protocol: "openai_chat_completions", models: [{ id: "alpha-a", name: "" }],
  config: { max_output_tokens: null, output_token_parameter: "max_completion_tokens", reasoning_effort: "default" },
};
const account = {
  has_access_token: false, get_user_info: null, sync_user_info: null, account_avatar: null,
  get_usage_stats: { file_count: 1234, file_duration_ms: 90 * 60_000, recording_count: 2, recording_duration_ms: 59_999 },
};

// Each screen: where it is, what the back end answers, and what to do there.
const SCREENS = [
  { name: "import", path: "/" },
  {
    // The first run offline: the default model's download failed, the sidebar says so.
    name: "first-run-failed",
    path: "/",
    answers: {
      check_default_model: { ready: false, download_available: true, model_root: "/models", default_asr_model_id: "sensevoice-small" },
      download_model: { reject: { code: "411008", message: "unreachable" } },
    },
  },
  {
    name: "tasks",
    path: "/tasks",
    answers: {
      list_active_tasks: [
        task("failed", "failed", { progress: 10, error: { code: "409005", message: "音频解码失败，文件可能已损坏或格式不受支持" } }),
        task("running", "processing", { stage: "transcribing", progress: 62 }),
        task("waiting", "queued", { progress: 0 }),
      ],
    },
  },
  { name: "recording", path: "/recording" },
  { name: "history", path: "/history", answers: { list_history: [record(1), record(2), record(3)] } },
  { name: "result", path: "/history/t1", answers: { list_history: [record(1)], get_transcription_result: transcript, allow_source_playback: "http://127.0.0.1:9/x" } },
  { name: "account", path: "/profile", answers: account },
  {
    name: "account-signed-in",
    path: "/profile",
    answers: { ...account, has_access_token: true, get_user_info: { id: "u1", email: "reader@example.org", nickname: "Reader" } },
  },
  { name: "mcp", path: "/mcp" },
  { name: "settings", path: "/settings" },
  { name: "contact", path: "/settings", then: (page) => page.getByTestId("contact-row").click() },
  { name: "models", path: "/settings/models" },
  { name: "ai-providers", path: "/settings/ai", answers: { ...account, get_ai_settings: { default_model: null, byok: { providers: [provider, { ...provider, id: "beta", name: "beta", has_api_key: false }] } } } },
  { name: "ai-provider-new", path: "/settings/ai/new", answers: account },
];

describe("every page in both themes and five languages", { timeout: 1_800_000 }, () => {
  let server;
  let browser;
  let base;

  before(async () => {
    mkdirSync(shots, { recursive: true });
    server = await serveInterface();
    base = `http://127.0.0.1:${server.address().port}`;
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close().catch(() => undefined);
    server?.close();
  });

  // The page is drawn when its text stops changing over a few frames.
  async function settled(page) {
    await page.waitForFunction(
      () => {
        const text = document.body.innerText;
        const state = (window.__settle ??= { text: "", since: performance.now() });
        if (state.text !== text) Object.assign(state, { text, since: performance.now() });
        return performance.now() - state.since > 300 && !document.querySelector(".animate-spin");
      },
      undefined,
      { polling: 50, timeout: 30_000 },
    );
    await page.evaluate(() => document.fonts.ready);
  }

  // axe-core's serious and critical findings on the page as drawn, and
  // whatever these rules find: a control's visible text is part of its name,
  // and a page has one top-level heading with none skipped below it.
  const NAMED_RULES = ["label-content-name-mismatch", "page-has-heading-one", "heading-order"];
  async function axeFindings(page) {
    await page.evaluate(axeSource);
    const result = await page.evaluate((rules) => window.axe.run(document, { resultTypes: ["violations"], rules }), Object.fromEntries(NAMED_RULES.map((r) => [r, { enabled: true }])));
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical" || NAMED_RULES.includes(v.id))
      .flatMap((v) => v.nodes.map((n) => ({ rule: v.id, target: n.target.join(" "), summary: n.failureSummary?.split("\n").slice(0, 2).join(" ") })));
  }

  // One screen drawn and checked; `view` names the window it is drawn in.
  async function visit(context, screen, language, theme, view, { axe }) {
    const page = await context.newPage();
    page.setDefaultTimeout(15_000);
    await page.addInitScript(mockBridgeScript({ answers: { get_ui_locale: language, get_ui_theme: theme, ...screen.answers } }));
    await page.goto(`${base}/`);
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "shell:window.set_focus"));
    assert.equal(await page.evaluate(() => document.documentElement.lang), language);
    await page.evaluate((p) => window.__PMX_NAVIGATE__(p), screen.path);
    await screen.then?.(page);
    await settled(page);
    await page.screenshot({ path: path.join(shots, `${screen.name}-${language}-${theme}${view.suffix}.png`) });
    const where = { screen: screen.name, language, theme, view: view.name };
    const cut = [
      ...(await page.evaluate(cutTexts, view.tooltipped)).map((c) => ({ ...where, ...c })),
      ...(await page.evaluate(sidewaysScrolls)).map((c) => ({ ...where, ...c, sideways: true })),
    ];
    const findings = axe ? (await axeFindings(page)).map((f) => ({ ...where, ...f })) : [];
    assert.deepEqual(await page.evaluate(() => window.__mock.refused), [], screen.name);
    await page.close();
    return { cut, findings };
  }

  // The default window in both themes, with axe-core; the smallest window
  // and the default one zoomed to 150 % (the web view's zoom draws the page
  // in a viewport that much smaller, at that scale), for cut texts and
  // sideways scrolling, in one theme: the layout is the same in both. Only
  // zoomed may a text be cut, and then only with its whole text on hover.
  const VIEWS = [
    { name: "1000x700", suffix: "", viewport: { width: 1000, height: 700 }, scale: 1, themes: THEMES, axe: true },
    { name: "minimum 800x600", suffix: "-800x600", viewport: { width: 800, height: 600 }, scale: 1, themes: ["light"], axe: false },
    { name: "zoom 150%", suffix: "-zoom150", viewport: { width: 667, height: 467 }, scale: 1.5, themes: ["dark"], axe: false, tooltipped: true },
  ];

  it("shows every text whole, with no sideways scrolling and no serious accessibility finding", async () => {
    const cut = [];
    const findings = [];
    const counts = {};
    let axeRuns = 0;
    for (const view of VIEWS) {
      for (const language of LANGUAGES) {
        for (const theme of view.themes) {
          const context = await browser.newContext({ colorScheme: theme, viewport: view.viewport, deviceScaleFactor: view.scale });
          for (const screen of SCREENS) {
            const found = await visit(context, screen, language, theme, view, { axe: view.axe });
            cut.push(...found.cut);
            findings.push(...found.findings);
            counts[view.name] = (counts[view.name] ?? 0) + 1;
            if (view.axe) axeRuns += 1;
          }
          await context.close();
        }
      }
    }
    console.log(`checked screens for cut texts and sideways scrolling: ${JSON.stringify(counts)}`);
    for (const c of cut) console.log(`cut: ${JSON.stringify(c)}`);
    console.log(`axe-core checked ${axeRuns} screens`);
    for (const f of findings) console.log(`axe: ${JSON.stringify(f)}`);
    for (const view of VIEWS) assert.equal(counts[view.name], SCREENS.length * LANGUAGES.length * view.themes.length, view.name);
    assert.equal(axeRuns, SCREENS.length * LANGUAGES.length * THEMES.length);
    assert.deepEqual(cut, []);
    assert.deepEqual(findings, []);
  });
});
