// What a screen reader gets from the real window: the accessibility bus
// started inside the test's session bus and turned on as a screen reader
// turns it on, the program's tree read over AT-SPI. Every text shown on every
// page stands in the tree; a toast's message is in its live region and the
// region tells of it when it appears; a toast leaves every history row
// reachable; and axe-core, run inside the window, finds nothing serious or
// critical on any page in either theme.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { enableAccessibility, missingTexts, nodes, startReadingClient, startTreeReader, VISIBLE_TEXTS } from "./a11y.mjs";
import { alive, programPid, webProcessOf } from "./desktop.mjs";
import { buildDir, inPage, openSession, pointerClick, pointerClickOn, root, scratchDir, waitFor, withTimeout } from "./driver.mjs";
import { seedTranscript } from "./transcripts.mjs";

const { Key } = createRequire(path.join(root, "web/package.json"))("selenium-webdriver");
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
    // spinners run for ever and do not count. Still over two drawn frames: a
    // fade that a page change starts a frame later (the sidebar's labels
    // coming back after a record's page) is not yet there on the first look.
    const still = () => js("return document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity)");
    await waitFor(async () => (await still()) && (await drawn(), await still()), {
      timeout: 30_000,
      what: `${page} still`,
    });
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

  // The toast on show closed with its own button, as a user clears it out
  // of the way; one that goes by itself meanwhile needs no closing.
  async function closeToast() {
    for (let i = 0; i < 5; i += 1) {
      const button = await js("return document.querySelector('[data-toast-kind] button')");
      if (!button) return;
      await pointerClick(session, button).catch(() => undefined);
      await waitFor(() => js("return !arguments[0].isConnected", button).catch(() => true), { timeout: 10_000, what: "the toast closed" }).catch(() => undefined);
    }
    assert.equal(await js("return !!document.querySelector('[data-toast-kind]')"), false, "a toast that stays after five closings");
  }

  // An empty name refused on the history page: the first record's Rename
  // pressed, its name cleared and Enter pressed, with real pointer and keys.
  // The field stays open, focused, under the error toast.
  async function refuseEmptyName() {
    await closeToast();
    await pointerClickOn(session, `document.querySelector('button[aria-label="Rename"]')`, { what: "the first record's Rename" });
    await waitFor(() => js(`return !!document.activeElement?.matches('input[aria-label="Rename"]')`), { timeout: 30_000, what: "the name field focused" });
    await session.actions({ async: true }).keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).sendKeys(Key.BACK_SPACE, Key.ENTER).perform();
    return waitFor(() => js(`return !!document.querySelector('[data-toast-kind="error"]')`), { timeout: 30_000, what: "the error toast" });
  }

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
          await refuseEmptyName();
        },
      },
    ];
    for (const c of cases) {
      await closeToast();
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
    await refuseEmptyName();
    const tree = await reader.tree();
    // A loaded machine may take the toast's whole life to read the tree; then
    // this tree cannot hold it, and the events above are the proof.
    if (await js(`return !!document.querySelector('[data-toast-kind="error"]')`)) {
      const alert = nodes(tree).find((n) => n.role === "notification" && nodes(n).some((d) => d.role !== "push button" && [d.name, d.text].some((t) => t?.includes("File name cannot be empty"))));
      assert.ok(alert, "the message is in the alert");
    }
  });

  it("keeps the page through a rename left with Escape and with Cancel, the focus back on the record's name", async () => {
    const rename = `document.querySelectorAll('button[aria-label="Rename"]')[1]`;
    for (const leave of ["Escape", "Cancel rename"]) {
      await visit("/history");
      const left = await js(`return ${rename}.closest("tr").dataset.taskId`);
      await pointerClickOn(session, rename, { what: "the second record's Rename" });
      await waitFor(() => js(`const f = document.activeElement; return !!f?.matches('input[aria-label="Rename"]') && f.closest("tr").dataset.taskId === arguments[0]`, left), {
        timeout: 30_000,
        what: "the name field focused",
      });
      if (leave === "Escape") await session.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
      else await pointerClickOn(session, `document.querySelector('button[aria-label="Cancel rename"]')`, { what: "Cancel rename" });
      await waitFor(() => js(`const el = document.activeElement; return el?.dataset.testid === "history-open" && el.closest("tr").dataset.taskId === arguments[0]`, left), {
        timeout: 20_000,
        what: `the focus on the record's name after ${leave}`,
      });
    }
  });

  it("leaves every history row reachable under an error toast", async () => {
    let blocked;
    for (let attempt = 0; attempt < 3 && blocked === undefined; attempt += 1) {
      await visit("/history");
      await refuseEmptyName();
      // The rename left with Escape; then, scrolled into view, each row's
      // name takes a click anywhere along it.
      await session.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
      const found = await inPage(
        session,
        `const frame = () => new Promise((r) => requestAnimationFrame(r));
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
    await closeToast();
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

// Every way the interface takes away the focused element (a field left with
// Enter, Escape, a button or a click outside; a popover, menu, dialog, toast,
// row or page that goes; a control disabled while its work runs), done with
// real keys in the real window while a client reads the tree around every
// event, as a screen reader does: after each the page still answers from the
// same web process, a child of the program; and where the work goes on, the
// focus stands on the control the action came from or on its natural next
// one, not on the page body, from where the next Tab starts again at the top.
describe("the focus and the page through every control that goes, under a reading client", { timeout: 1_200_000 }, () => {
  const where = path.join(scratch, "removals");
  const dataHome2 = path.join(where, "data");
  const data2 = path.join(dataHome2, "app.pelmarotix");
  const database2 = path.join(data2, "pelmarotix.db");
  const home2 = path.join(where, "home");
  const speechRaw = path.join(where, "speech.raw");
  const broken = path.join(where, "broken.wav");
  const exported = path.join(where, "exported");
  const env2 = {
    HOME: home2,
    XDG_DATA_HOME: dataHome2,
    PMX_MODEL_CATALOG: path.join(buildDir, "test-data", "model-catalog.json"),
    PELMAROTIX_TEST_DIALOGS: JSON.stringify({ save: [1, 2, 3].map((i) => path.join(exported, `transcript-${i}.srt`)) }),
    LANG: "en_US.UTF-8",
    LANGUAGE: "",
    LC_ALL: "",
    LC_MESSAGES: "",
  };
  let session;
  let close;
  let client;
  let program;
  let web;
  let restoreAccessibility;
  const js = (code, ...args) => session.executeScript(code, ...args);
  const press = (...k) => session.actions().sendKeys(...k).perform();

  // A real pointer click at the middle of the element, scrolled into view first.
  async function pointAt(selector) {
    const at = await js(
      `const el = document.querySelector(arguments[0]);
       if (!el) return null;
       el.scrollIntoView({ block: "nearest" });
       const r = el.getBoundingClientRect();
       return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
      selector,
    );
    assert.ok(at, `${selector} to click`);
    await session.actions().move({ x: at.x, y: at.y }).press().release().perform();
  }
  // Tab from wherever the focus is until it stands on the element; a bounded
  // walk, as a keyboard user's. Answers the control the last Tab left.
  async function tabTo(selector) {
    let left = null;
    for (let i = 0; i < 150; i += 1) {
      const at = await js(`return document.activeElement?.matches(arguments[0]) || (() => { ${FOCUSED} })()`, selector);
      if (at === true) return left;
      left = at;
      await press(Key.TAB);
    }
    assert.fail(`${selector} not reached with Tab`);
  }
  // The control reached as the row says: clicked with the pointer, or reached
  // with Tab and pressed with \`key\` (Enter or Space; none for a field, where
  // Tab alone puts the caret).
  async function reach(by, selector, key = Key.ENTER) {
    if (by === "pointer") return pointAt(selector);
    const left = await tabTo(selector);
    if (key) await press(key);
    return left;
  }
  // What the focused control is to a screen reader: its role and name.
  const FOCUSED = `
    const el = document.activeElement;
    if (!el || el === document.body) return { role: "none", name: "" };
    const implicit = { BUTTON: "button", SELECT: "combobox", A: "link", H1: "heading", H2: "heading", TEXTAREA: "textbox", TABLE: "table" };
    const role = el.getAttribute("role") || (el.tagName === "INPUT" ? ({ search: "searchbox", checkbox: "checkbox" }[el.type] ?? "textbox") : implicit[el.tagName] ?? el.tagName.toLowerCase());
    const name = (el.getAttribute("aria-label") || el.textContent || el.getAttribute("title") || "").replace(/\\s+/g, " ").trim();
    return { role, name };`;
  const nameOf = (selector) => js("return document.querySelector(arguments[0]).textContent.trim()", selector);

  async function visit(page, ready) {
    await js("window.__PMX_NAVIGATE__(arguments[0])", page);
    await waitFor(() => js(`return !document.querySelector('main [aria-busy="true"]') && !!document.querySelector(arguments[0])`, ready), {
      timeout: 60_000,
      what: `${page} drawn`,
    });
  }
  // A control's focus once its page says so: the field focused by the page itself.
  const focusedBy = (selector, what) =>
    waitFor(() => js("return !!document.activeElement?.matches(arguments[0])", selector), { timeout: 30_000, what });

  // The client has read all that came (as a user hears the field before
  // typing in it): its events have stopped coming.
  const heard = () => waitFor(async () => (await client.stats()).read === 0, { timeout: 60_000, interval: 500, what: "the reading client through the events" });
  // The name editor of a record opened by `by`: its field focused by the page.
  async function openRename(by, id) {
    await visit("/history", '[data-testid="history-open"]');
    await reach(by, `${REC(id)} button[aria-label="Rename"]`);
    await focusedBy(`${REC(id)} input[aria-label="Rename"]`, "the rename field focused");
    await heard();
  }
  // A record's page, drawn: its own title, not the page before it.
  async function openRecord(id) {
    await js("window.__PMX_NAVIGATE__(arguments[0])", `/history/${id}`);
    await waitFor(() => js(`return document.querySelector("section h1")?.textContent === arguments[0] && !!document.querySelector('[data-paragraph] button[aria-label^="Rename speaker"]')`, `meeting-${id.slice(4)}.wav`), {
      timeout: 60_000,
      what: `${id} drawn`,
    });
  }
  const REC = (i) => `tr[data-task-id="rec-${i}"]`;
  const NAME = (i) => `${REC(i)} [data-testid="history-open"]`;
  const PRIMARY = '[data-testid="recording-page"] button.bg-primary';

  before(async () => {
    mkdirSync(home2, { recursive: true });
    mkdirSync(data2, { recursive: true });
    mkdirSync(exported, { recursive: true });
    const parts = ["The budget meeting starts now.", "Please take your seats.", "Thank you all for coming."].map((text, i) => {
      const raw = path.join(where, `part${i}.wav`);
      const shaped = path.join(where, `part${i}-16k.wav`);
      execFileSync("espeak-ng", ["-v", "en", "-w", raw, text]);
      execFileSync("sox", [raw, "-r", "16000", "-c", "1", "-b", "16", shaped, "pad", "0", "1.5"]);
      return shaped;
    });
    execFileSync("sox", [...parts, ...parts, ...parts, "-t", "raw", "-e", "signed-integer", "-b", "16", "-r", "16000", "-c", "1", speechRaw]);
    // Bytes that no media tool opens: a task that fails.
    writeFileSync(broken, Buffer.from(Array.from({ length: 20000 }, (_, i) => (i * 7919 + 13) % 251)));
    const paced = path.join(buildDir, "tests/support/alsa/libpmx_test_paced_pcm.so");
    writeFileSync(
      path.join(home2, ".asoundrc"),
      `pcm_type.paced { lib "${paced}" }\npcm.mic { type paced file "${speechRaw}" format "S16_LE" rate 16000 channels 1 }\npcm.!default "mic"\n`,
    );
    cpSync(path.join(buildDir, "test-data", "model-catalog-files"), path.join(where, "models"), { recursive: true });
    writeFileSync(
      path.join(data2, "settings.json"),
      JSON.stringify({
        schema_version: 6,
        general: { auto_start_enabled: false },
        model: { model_root: path.join(where, "models"), default_asr_model_id: "paraformer-large-en" },
        mcp: { enabled: false },
      }),
    );
    restoreAccessibility = enableAccessibility();
    let driverPid;
    ({ session, close, driverPid } = await openSession({ env: env2 }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => existsSync(database2), { timeout: 30_000, what: "the database" });
    for (let i = 1; i <= 8; i += 1) {
      seedTranscript(database2, `rec-${i}`, {
        filePath: path.join(where, `meeting-${i}.wav`),
        lines: [[1, `Point ${i} of the agenda.`], [2, `Agreed on point ${i}.`]],
        stepMs: 8000,
        lengthMs: 2500,
      });
    }
    // The interface reads the history at its start; the old document is
    // marked, so that its answers are not taken for the new one's.
    await js("window.__pmxBeforeReload = true; location.reload();");
    await waitFor(() => js("return !window.__pmxBeforeReload && !!window.__PMX_NAVIGATE__ && document.documentElement.dataset.windowShown === 'true'").catch(() => false), {
      timeout: 60_000,
      what: "the page loaded again",
    });
    program = programPid(driverPid);
    web = await waitFor(() => webProcessOf(program), { timeout: 60_000, what: "the web process" });
    client = await startReadingClient("pelmarotix");
  });
  after(async () => {
    client?.close();
    await close?.();
    restoreAccessibility?.();
  });

  // Each row: what is done, and for work that goes on, the control the focus
  // must stand on afterwards, by its role and name (or answered by `act`,
  // read before it). Rows marked `by` run once with the pointer and once with
  // the keyboard: the editor, popover, dialog or menu opened by a real
  // pointer click, or reached with Tab and opened with Enter or Space. A
  // control opened by a script would not show what a user's click leads the
  // engine to. The renames saved with Enter, opened by the pointer, come
  // last: their page was the one that went.
  const BOTH = ["keyboard", "pointer"];
  const APPEARANCE = { role: "combobox", name: "Select appearance" };
  // The appearance changed from the keyboard: a toast comes.
  async function changeAppearance() {
    await visit("/settings", 'select[aria-label="Select appearance"]');
    await tabTo('select[aria-label="Select appearance"]');
    const before = await js(`return document.querySelector('select[aria-label="Select appearance"]').value`);
    await press(before === "dark" ? Key.ARROW_UP : Key.ARROW_DOWN);
    await waitFor(() => js(`const s = document.querySelector('select[aria-label="Select appearance"]'); return (s.value !== arguments[0] && !s.disabled) || s.value + " " + s.disabled`, before), {
      timeout: 30_000,
      what: "the new appearance stored",
    });
  }
  let failedTasks = false;
  async function failedTaskPage(button) {
    if (!failedTasks) {
      // Two files (one path twice is one task): the first discard leaves a row, the second none.
      const second = path.join(where, "broken-2.wav");
      cpSync(broken, second);
      await inPage(session, "return await window.__PMX_BRIDGE__.invoke('import_media', { paths: args[0] });", [broken, second]);
      failedTasks = true;
    }
    await visit("/tasks", `[data-testid="task-row"][data-status="failed"] button[aria-label="${button}"]`);
  }
  let providers = 0;
  const drawn = () => js("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
  const nameOfControl = (selector) => js(`const el = document.querySelector(arguments[0]); return (el.getAttribute("aria-label") || el.textContent || "").replace(/\\s+/g, " ").trim()`, selector);
  let exports = 0;

  const ROWS = [
    {
      what: "the appearance changed with an arrow key",
      act: changeAppearance,
      focus: APPEARANCE,
    },
    {
      what: "the toast dismissed with its button",
      by: BOTH,
      async act(by) {
        await changeAppearance();
        await waitFor(() => js(`return !!document.querySelector('[data-toast-kind] button')`), { timeout: 30_000, what: "a toast" });
        const left = await reach(by, "[data-toast-kind] button");
        await waitFor(() => js(`return !document.querySelector('[data-toast-kind]')`), { timeout: 30_000, what: "the toast gone" });
        // Back where it was before the toast had it: the select it was
        // clicked from, or the control Tab left for it.
        return by === "pointer" ? APPEARANCE : left;
      },
    },
    {
      what: "the contact dialog closed with Escape",
      by: BOTH,
      async act(by) {
        await visit("/settings", 'select[aria-label="Select appearance"]');
        await js(`[...document.querySelectorAll("main button")].find((b) => b.textContent.includes("Contact the author")).dataset.row = "contact"`);
        await reach(by, 'main button[data-row="contact"]');
        await waitFor(() => js(`return !!document.activeElement?.closest('[aria-modal="true"]')`), { timeout: 30_000, what: "the dialog's focus" });
        await heard();
        await press(Key.ESCAPE);
        await waitFor(() => js(`return !document.querySelector('[aria-modal="true"]')`), { timeout: 30_000, what: "the dialog gone" });
      },
      focus: { role: "button", name: "Contact the author" },
    },
    {
      what: "a paragraph edit saved with Enter",
      by: BOTH,
      async act(by) {
        await openRecord(by === "pointer" ? "rec-1" : "rec-3");
        await reach(by, '[data-paragraph="0"] [role="textbox"]', null);
        await focusedBy('[data-paragraph="0"] [role="textbox"]', "the paragraph focused");
        await press(Key.END, " Yes.", Key.ENTER);
        await waitFor(() => js(`const p = document.querySelector('[data-paragraph="0"] [role="textbox"]'); return p.textContent.endsWith("Yes.") && p.isContentEditable`), {
          timeout: 30_000,
          what: "the paragraph saved",
        });
        return { role: "button", name: await js(`const b = document.querySelector('[data-paragraph="0"] button[title="Play from here"]'); return (b.getAttribute("aria-label") || b.textContent).trim()`) };
      },
    },
    {
      what: "a paragraph edit cancelled with Escape",
      by: BOTH,
      async act(by) {
        await openRecord("rec-1");
        await reach(by, '[data-paragraph="1"] [role="textbox"]', null);
        await focusedBy('[data-paragraph="1"] [role="textbox"]', "the paragraph focused");
        await press(Key.END, " No.", Key.ESCAPE);
        await waitFor(() => js(`return !document.querySelector('[data-paragraph="1"] [role="textbox"]').textContent.endsWith("No.")`), { timeout: 30_000, what: "the edit thrown away" });
        return { role: "button", name: await js(`const b = document.querySelector('[data-paragraph="1"] button[title="Play from here"]'); return (b.getAttribute("aria-label") || b.textContent).trim()`) };
      },
    },
    {
      what: "a speaker rename confirmed with Enter",
      by: BOTH,
      async act(by) {
        const name = by === "pointer" ? "Bob" : "Ann";
        await openRecord(by === "pointer" ? "rec-6" : "rec-2");
        await reach(by, '[data-paragraph="0"] button[aria-label^="Rename speaker"]');
        await focusedBy('[data-testid="speaker-rename"] input:not([type="checkbox"])', "the speaker field focused");
        await heard();
        await press(name, Key.ENTER);
        await waitFor(() => js(`return !document.querySelector('[data-testid="speaker-rename"]') && document.querySelector('[data-paragraph="0"] button').textContent === arguments[0]`, name), {
          timeout: 30_000,
          what: "the speaker renamed",
        });
        return { role: "button", name: `Rename speaker: ${name}` };
      },
    },
    {
      what: "a speaker rename left with Escape",
      by: BOTH,
      async act(by) {
        await openRecord("rec-2");
        await reach(by, '[data-paragraph="1"] button[aria-label^="Rename speaker"]');
        await focusedBy('[data-testid="speaker-rename"] input:not([type="checkbox"])', "the speaker field focused");
        await heard();
        await press(Key.ESCAPE);
        await waitFor(() => js(`return !document.querySelector('[data-testid="speaker-rename"]')`), { timeout: 30_000, what: "the popover gone" });
        return { role: "button", name: await js(`return document.querySelector('[data-paragraph="1"] button[aria-label^="Rename speaker"]').getAttribute("aria-label")`) };
      },
    },
    {
      what: "the find bar closed with Escape",
      by: BOTH,
      async act(by) {
        await openRecord("rec-3");
        await reach(by, 'button[aria-label="Find"]', Key.SPACE);
        await focusedBy('[data-testid="find-bar"] input', "the find field focused");
        await heard();
        await press("agenda", Key.ESCAPE);
        await waitFor(() => js(`return !document.querySelector('[data-testid="find-bar"]')`), { timeout: 30_000, what: "the bar gone" });
      },
      focus: { role: "button", name: "Find" },
    },
    {
      what: "the find bar closed with its button",
      by: BOTH,
      async act(by) {
        await openRecord("rec-3");
        await reach(by, 'button[aria-label="Find"]');
        await focusedBy('[data-testid="find-bar"] input', "the find field focused");
        await heard();
        await reach(by, '[data-testid="find-bar"] button[aria-label="Close find"]');
        await waitFor(() => js(`return !document.querySelector('[data-testid="find-bar"]')`), { timeout: 30_000, what: "the bar gone" });
      },
      focus: { role: "button", name: "Find" },
    },
    {
      what: "the export menu left with Escape",
      by: BOTH,
      async act(by) {
        await openRecord("rec-3");
        await reach(by, 'section button[aria-haspopup="menu"]');
        await focusedBy('[role="menu"] [role="menuitem"]', "the menu's first format");
        await heard();
        await press(Key.ESCAPE);
        await waitFor(() => js(`return !document.querySelector('[role="menu"]')`), { timeout: 30_000, what: "the menu gone" });
        return { role: "button", name: await nameOfControl('section button[aria-haspopup="menu"]') };
      },
    },
    {
      what: "an export format chosen",
      by: BOTH,
      async act(by) {
        exports += 1;
        await openRecord("rec-3");
        await reach(by, 'section button[aria-haspopup="menu"]');
        await focusedBy('[role="menu"] [role="menuitem"]', "the menu's first format");
        await heard();
        await reach(by, '[role="menu"] [role="menuitem"]');
        await waitFor(() => existsSync(path.join(exported, `transcript-${exports}.srt`)), { timeout: 30_000, what: "the file exported" });
        await waitFor(() => js(`return !document.querySelector('section button[aria-haspopup="menu"]').disabled`), { timeout: 30_000, what: "the export over" });
        return { role: "button", name: await nameOfControl('section button[aria-haspopup="menu"]') };
      },
    },
    {
      what: "a record deleted",
      by: BOTH,
      async act(by) {
        const id = by === "pointer" ? 7 : 8;
        await visit("/history", REC(id));
        // The row that takes its place: the next one, or the one before at the end.
        const next = await js(
          `const row = document.querySelector(arguments[0]); const other = row.nextElementSibling ?? row.previousElementSibling;
           return other.querySelector('[data-testid="history-open"]').textContent.trim()`,
          REC(id),
        );
        await reach(by, `${REC(id)} button[aria-label="Delete transcription"]`);
        await waitFor(() => js(`return !document.querySelector(arguments[0])`, REC(id)), { timeout: 30_000, what: "the row gone" });
        return { role: "button", name: next };
      },
    },
    {
      what: "a rename left with Escape",
      by: BOTH,
      async act(by) {
        await openRename(by, 1);
        await press("x", Key.ESCAPE);
        return { role: "button", name: await nameOf(NAME(1)) };
      },
    },
    {
      what: "a rename cancelled with its button",
      by: BOTH,
      async act(by) {
        await openRename(by, 1);
        await press("x");
        if (by === "pointer") await pointAt(`${REC(1)} button[aria-label="Cancel rename"]`);
        else await press(Key.TAB, Key.TAB, Key.ENTER);
        await waitFor(() => js(`return !document.querySelector('input[aria-label="Rename"]')`), { timeout: 30_000, what: "the editor gone" });
        return { role: "button", name: await nameOf(NAME(1)) };
      },
    },
    {
      what: "a rename saved with its button",
      by: BOTH,
      async act(by) {
        await openRename(by, 2);
        await press(Key.END, "b");
        if (by === "pointer") await pointAt(`${REC(2)} button[aria-label="Save new name"]`);
        else await press(Key.TAB, Key.ENTER);
        await waitFor(() => js(`return !document.querySelector('input[aria-label="Rename"]') && document.querySelector(arguments[0])?.textContent.endsWith("b")`, NAME(2)), {
          timeout: 30_000,
          what: "the name saved",
        });
        return { role: "button", name: await nameOf(NAME(2)) };
      },
    },
    {
      what: "a rename saved by a click outside",
      async act() {
        await openRename("pointer", 2);
        await press(Key.END, "c");
        await pointAt('input[type="search"]');
        await waitFor(() => js(`return !document.querySelector('input[aria-label="Rename"]') && document.querySelector(arguments[0])?.textContent.endsWith("c")`, NAME(2)), {
          timeout: 30_000,
          what: "the name saved",
        });
      },
      focus: { role: "searchbox", name: "Search titles or transcript text" },
    },
    {
      what: "a record opened from the history (its page goes)",
      by: BOTH,
      async act(by) {
        await visit("/history", REC(4));
        const title = await nameOf(NAME(4));
        await reach(by, NAME(4));
        await waitFor(() => js(`return !!document.querySelector('[data-testid="paragraph-list"] [data-paragraph]')`), { timeout: 30_000, what: "the record shown" });
        return { role: "heading", name: title };
      },
    },
    {
      what: "a failed task retried",
      by: BOTH,
      async act(by) {
        await failedTaskPage("Retry task");
        await js(`document.querySelector('[data-testid="task-row"][data-status="failed"]').dataset.row = "retried"`);
        await reach(by, '[data-testid="task-row"][data-row="retried"] button[aria-label="Retry task"]');
        await waitFor(() => js(`return !document.querySelector('[data-testid="task-row"] button[disabled]') || document.activeElement?.outerHTML.slice(0, 100)`), { timeout: 30_000, what: "the retry answered" });
        await drawn();
      },
      // The focus stays on a control of the retried task's row (Retry again
      // once it has failed once more, else its Discard or Cancel).
      check: (at) => at.role === "button" && ["Retry task", "Discard task", "Cancel task"].includes(at.name),
    },
    {
      what: "a failed task's report dialog closed with Escape",
      by: BOTH,
      async act(by) {
        await failedTaskPage("Retry task");
        await waitFor(() => js(`return [...document.querySelectorAll('[data-testid="task-row"]')].every((r) => r.dataset.status === "failed")`), { timeout: 60_000, what: "every task failed" });
        await js(`[...document.querySelectorAll('[data-testid="task-row"] button')].find((b) => b.textContent.trim() === "Report a problem").dataset.row = "report"`);
        await reach(by, '[data-testid="task-row"] button[data-row="report"]');
        await waitFor(() => js(`return !!document.activeElement?.closest('[aria-modal="true"]')`), { timeout: 30_000, what: "the dialog's focus" });
        await heard();
        await press(Key.ESCAPE);
        await waitFor(() => js(`return !document.querySelector('[aria-modal="true"]')`), { timeout: 30_000, what: "the dialog gone" });
      },
      focus: { role: "button", name: "Report a problem" },
    },
    {
      what: "a failed task discarded",
      by: BOTH,
      async act(by) {
        await failedTaskPage("Discard task");
        // Every task failed again, so the row that takes the discarded one's place has its own Discard.
        await waitFor(() => js(`return [...document.querySelectorAll('[data-testid="task-row"]')].every((r) => r.dataset.status === "failed")`), { timeout: 60_000, what: "every task failed" });
        const count = await js(`return document.querySelectorAll('[data-testid="task-row"]').length`);
        await reach(by, '[data-testid="task-row"][data-status="failed"] button[aria-label="Discard task"]');
        await waitFor(() => js(`return document.querySelectorAll('[data-testid="task-row"]').length < arguments[0]`, count), { timeout: 30_000, what: "the row gone" });
        await drawn();
        // The same button of the row that took its place, or the page's heading once none is left.
        return count > 1 ? { role: "button", name: "Discard task" } : { role: "heading", name: "Tasks" };
      },
    },
    {
      what: "a recording started",
      async act() {
        await visit("/recording", `${PRIMARY}:not([disabled])`);
        await reach("keyboard", PRIMARY);
        await waitFor(() => js(`const b = document.querySelector(arguments[0]); return b?.textContent.trim() === "Stop" && !b.disabled`, PRIMARY), { timeout: 60_000, what: "the recording running" });
        await drawn();
      },
      // Start's place is Stop's, the page's one primary button.
      focus: { role: "button", name: "Stop" },
    },
    {
      what: "a recording stopped (its page goes for the record's)",
      async act() {
        await waitFor(() => js(`return document.querySelectorAll('[data-testid="live-segment"]').length >= 1`), { timeout: 120_000, what: "a live segment" });
        await tabTo(PRIMARY);
        await press(Key.ENTER);
        await waitFor(() => js(`return !!document.querySelector('[data-testid="paragraph-list"]')`), { timeout: 120_000, what: "the record shown" });
        await waitFor(() => js(`return !!document.querySelector('[data-testid="paragraph-list"] [data-paragraph]')`), { timeout: 60_000, what: "the record drawn" });
        return { role: "heading", name: await nameOf("section h1") };
      },
    },
    {
      what: "an AI provider saved",
      by: BOTH,
      async act(by) {
        providers += 1;
        await visit("/settings/ai/new", '[data-testid="ai-provider-form-page"] input');
        const field = async (label) => {
          const at = `ai-field-${label.replace(/\W/g, "")}`;
          await js(
            `const f = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue; f.dataset.row = arguments[1];`,
            label.startsWith("//") ? label : `//*[@data-testid='ai-provider-form-page']//label[starts-with(normalize-space(.), '${label}')]//input`,
            at,
          );
          return `[data-row="${at}"]`;
        };
        for (const [label, text] of [["Name", `Local ${providers}`], ["URL", "http://127.0.0.1:9/v1"], ["//input[@aria-label='Model 1']", "chat"]]) {
          await reach(by, await field(label), null);
          await press(text);
        }
        await js(`[...document.querySelectorAll('[data-testid="ai-provider-form-page"] button')].find((b) => b.textContent.trim() === "Save").dataset.row = "save"`);
        await reach(by, '[data-testid="ai-provider-form-page"] button[data-row="save"]');
        await waitFor(() => js(`return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Delete provider")`), { timeout: 30_000, what: "the provider saved" });
        return { role: "button", name: await nameOf('[data-testid="ai-provider-form-page"] button.bg-primary') };
      },
    },
    {
      what: "the AI options left with Escape",
      by: BOTH,
      async act(by) {
        await openRecord("rec-3");
        await reach(by, 'button[aria-label="AI options"]');
        await waitFor(() => js(`return !!document.querySelector('[role="dialog"][aria-label="AI options"]')`), { timeout: 30_000, what: "the options open" });
        // Into the options, as a keyboard user goes on from the button.
        await press(Key.TAB);
        await focusedBy('[role="dialog"][aria-label="AI options"] *', "the focus in the options");
        await heard();
        await press(Key.ESCAPE);
        await waitFor(() => js(`return !document.querySelector('[role="dialog"][aria-label="AI options"]')`), { timeout: 30_000, what: "the options gone" });
      },
      focus: { role: "button", name: "AI options" },
    },
    {
      what: "a rename saved with Enter",
      by: ["keyboard"],
      async act(by) {
        await openRename(by, 3);
        await press(Key.END, "-k", Key.ENTER);
        await waitFor(() => js(`return !document.querySelector('input[aria-label="Rename"]') && document.querySelector(arguments[0])?.textContent.endsWith("-k")`, NAME(3)), {
          timeout: 30_000,
          what: "the name saved",
        });
        return { role: "button", name: await nameOf(NAME(3)) };
      },
    },
    // Opened by the pointer, five times: the web process ended on most tries.
    ...[1, 2, 3, 5, 6].map((id, n) => ({
      what: `a rename opened by the pointer and saved with Enter (try ${n + 1})`,
      async act() {
        await openRename("pointer", id);
        await press(Key.END, "-b", Key.ENTER);
        await waitFor(() => js(`return !document.querySelector('input[aria-label="Rename"]') && document.querySelector(arguments[0])?.textContent.endsWith("-b")`, NAME(id)), {
          timeout: 30_000,
          what: "the name saved",
        });
        return { role: "button", name: await nameOf(NAME(id)) };
      },
    })),
  ];

  for (const row of ROWS) {
    for (const by of row.by ?? [undefined]) {
      it(`keeps the page and the focus where the work is after ${row.what}${by ? `, opened by the ${by}` : ""}`, async () => {
        const expected = (await row.act(by)) ?? row.focus;
        // The client has read what the action changed; then the same web
        // process answers.
        await heard();
        assert.ok(alive(web), `${row.what}: the web process ${web} ended`);
        assert.equal(webProcessOf(program), web, `${row.what}: the program's web process`);
        assert.equal(await withTimeout(js("return document.readyState"), 30_000, "the page's answer"), "complete");
        const matches = (at) => (row.check && !expected ? row.check(at) : at.role === expected.role && at.name === expected.name);
        let at;
        await waitFor(
          async () => {
            at = await js(FOCUSED);
            return matches(at);
          },
          { timeout: 20_000, interval: 250, what: "the focus" },
        ).catch(() => undefined);
        assert.ok(matches(at), `${row.what}: the focus on ${JSON.stringify(expected ?? "a control of the row")}, not on ${JSON.stringify(at)}`);
      });
    }
  }
});
