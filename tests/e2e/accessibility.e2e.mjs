// What a screen reader gets from the real window: the accessibility bus
// started inside the test's session bus and turned on as a screen reader
// turns it on, the program's tree read over AT-SPI. Every text shown on every
// page stands in the tree; a toast's message is in its live region and the
// region tells of it when it appears; a toast leaves every history row
// reachable; and axe-core, run inside the window, finds nothing serious or
// critical on any page in either theme.
import assert from "node:assert/strict";
import { cpSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { enableAccessibility, missingTexts, nodes, startTreeReader, VISIBLE_TEXTS } from "./a11y.mjs";
import { buildDir, inPage, openSession, root, scratchDir, waitFor } from "./driver.mjs";
import { seedTranscript } from "./transcripts.mjs";

const axeSource = readFileSync(createRequire(path.join(root, "web/package.json")).resolve("axe-core/axe.min.js"), "utf8");
const scratch = scratchDir("pmx-e2e-accessibility-");
const home = path.join(scratch, "home");
const dataHome = path.join(scratch, "data");
const data = path.join(dataHome, "app.pelmarotix");
const database = path.join(data, "pelmarotix.db");
const models = path.join(scratch, "models");
const env = { HOME: home, XDG_DATA_HOME: dataHome, LANG: "en_US.UTF-8", LANGUAGE: "", LC_ALL: "", LC_MESSAGES: "" };
const ROWS = 14;
const PAGES = ["/", "/tasks", "/recording", "/history", "/history/rec-1", "/mcp", "/settings", "/settings/models", "/settings/ai", "/settings/ai/new", "/profile"];

describe("the real window through a screen reader's eyes", { timeout: 900_000 }, () => {
  let session;
  let close;
  let reader;
  let restoreAccessibility;
  const js = (code, ...args) => session.executeScript(code, ...args);
  const drawn = () => js("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");

  async function start() {
    ({ session, close } = await openSession({ env }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => js("return document.documentElement.dataset.windowShown === 'true' && !!window.__PMX_NAVIGATE__").catch(() => false), {
      timeout: 60_000,
      what: "the window shown",
    });
  }

  async function visit(page) {
    await js("window.__PMX_NAVIGATE__(arguments[0])", page);
    await waitFor(() => js("return !document.querySelector('main [aria-busy=\"true\"]') && !!document.querySelector('main h1')"), {
      timeout: 30_000,
      what: `${page} drawn`,
    });
    // Fades and slides over (a text half faded in is not what a user reads);
    // spinners run for ever and do not count.
    await waitFor(() => js("return document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity)"), {
      timeout: 30_000,
      what: `${page} still`,
    });
    await drawn();
  }

  // The page's shown texts the tree lacks; the tree follows the page a little
  // later, so a text counts as lost only while it stays lost.
  async function lostTexts(what) {
    let lost;
    try {
      await waitFor(
        async () => {
          lost = missingTexts(await js(VISIBLE_TEXTS), await reader.tree());
          return lost.length === 0;
        },
        { timeout: 15_000, interval: 500, what },
      );
    } catch {
      // `lost` says what stayed lost
    }
    return lost;
  }

  before(async () => {
    mkdirSync(home, { recursive: true });
    mkdirSync(data, { recursive: true });
    writeFileSync(path.join(home, ".asoundrc"), "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
    cpSync(path.join(buildDir, "test-data", "model-catalog-files"), models, { recursive: true });
    writeFileSync(
      path.join(data, "settings.json"),
      JSON.stringify({
        schema_version: 6,
        general: { auto_start_enabled: false },
        model: { model_root: models, default_asr_model_id: "paraformer-large-en" },
        mcp: { enabled: false },
      }),
    );
    restoreAccessibility = enableAccessibility();
    // The records are stored before the program that lists them starts.
    await start();
    await waitFor(() => existsSync(database), { timeout: 30_000, what: "the database" });
    for (let i = 1; i <= ROWS; i += 1) {
      seedTranscript(database, `rec-${i}`, { filePath: path.join(scratch, `meeting-${i}.wav`), lines: [[1, `Point ${i} of the agenda.`]], stepMs: 3000, lengthMs: 2500 });
    }
    await close();
    await start();
    reader = await startTreeReader("pelmarotix");
  });
  after(async () => {
    reader?.close();
    await close?.();
    restoreAccessibility?.();
  });

  it("keeps every shown text of every page in the tree", async () => {
    const lost = [];
    for (const page of PAGES) {
      await visit(page);
      for (const l of await lostTexts(page)) lost.push({ page, ...l });
    }
    assert.deepEqual(lost, []);
  });

  // An empty name refused on the history page: the error toast, shown from
  // the page itself so that its few seconds are not spent on driver calls.
  const REFUSE_EMPTY_NAME = `
    const until = async (probe) => { for (let i = 0; i < 600 && !probe(); i += 1) await new Promise((r) => setTimeout(r, 50)); return probe(); };
    document.querySelector('[data-toast-kind] button')?.click();
    document.querySelector('button[aria-label="Rename"]').click();
    const field = await until(() => document.querySelector('input[aria-label="Rename"]'));
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(field, "");
    field.dispatchEvent(new Event("input", { bubbles: true }));
    await new Promise((r) => requestAnimationFrame(r));
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    return !!(await until(() => document.querySelector('[data-toast-kind="error"]')));`;

  it("puts a toast's message in its live region and tells of it as it appears, for a status and an alert", async () => {
    const cases = [
      {
        what: "the status of a changed appearance",
        role: "status bar",
        message: "Appearance updated",
        async show() {
          await visit("/settings");
          const select = await session.findElement({ css: 'select[aria-label="Select appearance"]' });
          const now = await select.getAttribute("value");
          await (await select.findElement({ css: `option[value="${now === "dark" ? "light" : "dark"}"]` })).click();
        },
      },
      {
        // WebKit gives an alert the role notification.
        what: "the alert of an empty name",
        role: "notification",
        message: "File name cannot be empty",
        async show() {
          await visit("/history");
          assert.equal(await inPage(session, REFUSE_EMPTY_NAME), true);
        },
      },
    ];
    for (const c of cases) {
      await js(`document.querySelector('[data-toast-kind] button')?.click()`);
      await reader.events();
      await c.show();
      // What the reader heard as the toast came: the objects each event names,
      // read at once, so a toast that has gone again still counts.
      const carries = (e) =>
        [e.source, typeof e.data === "object" ? e.data : null].some((o) => o?.region?.role === c.role && o.region.said.includes(c.message)) ||
        (typeof e.data === "string" && e.data.includes(c.message) && e.source.region?.role === c.role);
      const heard = [];
      const told = await waitFor(
        async () => {
          heard.push(...(await reader.events()));
          return heard.some(carries);
        },
        { timeout: 30_000, interval: 250, what: `${c.what} told` },
      ).catch(() => false);
      assert.ok(told, `${c.what}: an event on a live region of role ${c.role} carries the message; heard ${JSON.stringify(heard.slice(-8))}`);
    }
  });

  it("keeps a toast's message in the tree while it shows", async () => {
    await visit("/history");
    assert.equal(await inPage(session, REFUSE_EMPTY_NAME), true);
    const tree = await reader.tree();
    // A loaded machine may take the toast's whole life to read the tree; then
    // this tree cannot hold it, and the events above are the proof.
    if (await js(`return !!document.querySelector('[data-toast-kind="error"]')`)) {
      const alert = nodes(tree).find((n) => n.role === "notification" && nodes(n).some((d) => d.role !== "push button" && [d.name, d.text].some((t) => t?.includes("File name cannot be empty"))));
      assert.ok(alert, "the message is in the alert");
    }
  });

  it("keeps the page through a rename left with Escape and with Cancel, the focus back on the record's name", async () => {
    for (const leave of [
      `field.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));`,
      `document.querySelector('button[aria-label="Cancel rename"]').click();`,
    ]) {
      await visit("/history");
      const left = await inPage(
        session,
        `const until = async (probe) => { for (let i = 0; i < 600 && !probe(); i += 1) await new Promise((r) => setTimeout(r, 50)); return probe(); };
        document.querySelectorAll('button[aria-label="Rename"]')[1].click();
        const field = await until(() => document.activeElement?.matches('input[aria-label="Rename"]') && document.activeElement);
        const id = field.closest("tr").dataset.taskId;
        ${leave}
        return id;`,
      );
      assert.equal(typeof left, "string", JSON.stringify(left));
      await waitFor(() => js(`const el = document.activeElement; return el?.dataset.testid === "history-open" && el.closest("tr").dataset.taskId === arguments[0]`, left), {
        timeout: 20_000,
        what: "the focus on the record's name",
      });
    }
  });

  it("leaves every history row reachable under an error toast", async () => {
    let blocked;
    for (let attempt = 0; attempt < 3 && blocked === undefined; attempt += 1) {
      await visit("/history");
      assert.equal(await inPage(session, REFUSE_EMPTY_NAME), true);
      // Scrolled into view, each row's name takes a click anywhere along it.
      const found = await inPage(
        session,
        `document.querySelector('input[aria-label="Rename"]')?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
        const frame = () => new Promise((r) => requestAnimationFrame(r));
        await frame();
        const page = document.querySelector('[data-testid="history-page"]');
        page.scrollTop = page.scrollHeight;
        await frame();
        await frame();
        const out = [];
        const names = [...document.querySelectorAll('[data-testid="history-open"]')];
        for (const name of names) {
          name.scrollIntoView({ block: "nearest" });
          const box = name.getBoundingClientRect();
          for (const x of [box.left + 4, box.left + box.width / 2, box.right - 4]) {
            const hit = document.elementFromPoint(x, box.top + box.height / 2);
            if (!name.contains(hit)) out.push(name.textContent + " at " + Math.round(x) + " under " + (hit?.closest("[data-toast-kind]") ? "the toast" : hit?.tagName));
          }
        }
        return { rows: names.length, out, toast: !!document.querySelector('[data-toast-kind="error"]') };`,
      );
      assert.equal(found.rows, ROWS);
      if (found.toast) blocked = found.out;
    }
    assert.deepEqual(blocked, []);
  });

  it("shows the recording clock in the tree", async () => {
    await visit("/recording");
    assert.equal(await js(`return document.querySelector('[data-testid="recording-clock"]').textContent`), "00:00");
    const tree = await waitFor(async () => {
      const t = await reader.tree();
      return nodes(t).some((n) => n.text?.includes("00:00") || n.name.includes("00:00")) && t;
    }, { timeout: 20_000, interval: 500, what: "the clock in the tree" }).catch(() => null);
    assert.ok(tree, "the clock's 00:00 is in the tree");
  });

  // The appearance picked on the settings page, as a user picks it.
  async function useTheme(theme) {
    await visit("/settings");
    const select = await session.findElement({ css: 'select[aria-label="Select appearance"]' });
    if ((await select.getAttribute("value")) !== theme) await (await select.findElement({ css: `option[value="${theme}"]` })).click();
    await waitFor(() => js("return document.documentElement.dataset.theme === arguments[0]", theme), { timeout: 20_000, what: `the ${theme} theme` });
    await js(`document.querySelector('[data-toast-kind] button')?.click()`);
  }

  it("has no serious or critical axe-core finding on any page, in either theme", async () => {
    const findings = [];
    for (const theme of ["light", "dark"]) {
      await useTheme(theme);
      for (const page of PAGES) {
        await visit(page);
        if (!(await js("return !!window.axe"))) await js(axeSource);
        const result = await inPage(session, `return await axe.run(document, { resultTypes: ["violations"] });`);
        assert.equal(result.thrown, undefined, `axe on ${page}: ${result.thrown}`);
        for (const v of result.violations.filter((f) => f.impact === "serious" || f.impact === "critical")) {
          for (const n of v.nodes) findings.push({ theme, page, rule: v.id, target: n.target.join(" "), summary: n.failureSummary?.split("\n").slice(0, 2).join(" ") });
        }
      }
    }
    assert.deepEqual(findings, []);
  });
});
