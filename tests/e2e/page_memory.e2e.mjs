// What the window's pages leave in the web process, in the real window. A
// toast used to set its height as a custom property on the document's root:
// each toast (every export shows one) restyled every element of the page
// twice, and the engine kept most of a MiB of the memory that took, export
// after export. The list that keeps its last rows clear of a toast now gets
// the height as padding of its own.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, rmSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { openSession, scratchDir, waitFor } from "./driver.mjs";
import { seedTranscript } from "./transcripts.mjs";

const dataHome = scratchDir("pmx-e2e-page-memory-");
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");
const out = path.join(dataHome, "out");
const saves = ["a.txt", "b.srt", "c.txt"].map((name) => path.join(out, name));
const batch = path.join(dataHome, "batch");

describe("memory the window's pages leave behind", { timeout: 420_000 }, () => {
  let session;
  let close;
  const js = (code, ...args) => session.executeScript(code, ...args);
  // A pointer click at the middle of the element, once it stands still and
  // nothing covers it.
  const click = async (css) => {
    let last = "";
    const at = await waitFor(
      async () => {
        const rect = await js(
          `const el = document.querySelector(arguments[0]);
           if (!el || el.disabled) return null;
           const r = el.getBoundingClientRect();
           const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);
           const top = document.elementFromPoint(x, y);
           return top && (top === el || el.contains(top)) ? JSON.stringify({ x, y }) : null;`,
          css,
        );
        const still = rect !== null && rect === last;
        last = rect;
        return still && JSON.parse(rect);
      },
      { timeout: 60_000, interval: 150, what: `${css} at rest` },
    );
    await session.actions().move({ x: at.x, y: at.y }).click().perform();
  };
  const until = (code, what, timeout = 60_000) => waitFor(() => js(`return !!(${code})`), { timeout, interval: 150, what });

  before(async () => {
    mkdirSync(out, { recursive: true });
    mkdirSync(batch, { recursive: true });
    ({ session, close } = await openSession({
      env: {
        XDG_DATA_HOME: dataHome,
        HOME: dataHome,
        PELMAROTIX_TEST_DIALOGS: JSON.stringify({ save: saves, open: [[batch]] }),
        WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1",
      },
    }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
    await until("window.__PMX_BRIDGE__ && window.__PMX_NAVIGATE__ && document.querySelector('nav')", "the page");
    seedTranscript(database, "meeting", { filePath: "/nowhere/meeting.wav", lines: [[1, "The budget meeting starts now."], [2, "Please take your seats."]], stepMs: 2500, lengthMs: 2000 });
    // The page reads the history at its start.
    await js("location.reload()");
    await until("window.__PMX_NAVIGATE__ && document.querySelector('nav')", "the page again");
    // Every change of the root element's attributes from here on (its inline style among them).
    await js(`window.__rootChanges = [];
      new MutationObserver((list) => { for (const m of list) window.__rootChanges.push(m.attributeName + "=" + document.documentElement.getAttribute(m.attributeName)); })
        .observe(document.documentElement, { attributes: true });`);
  });
  after(async () => {
    await close?.();
    rmSync(dataHome, { recursive: true, force: true });
  });

  it("exports with their toasts leave the document's root untouched", async () => {
    await js("window.__PMX_NAVIGATE__('/history/meeting')");
    await until("document.querySelectorAll('[data-group-index]').length > 0", "the transcript");
    for (const [i, label] of ["TXT text", "SRT subtitles", "TXT text"].entries()) {
      await until("!document.querySelector('[data-toast-kind]')", "no toast", 30_000);
      await click('section[aria-label="Original transcript"] button[aria-label="Export"][aria-haspopup=menu]');
      await until("document.querySelector('[role=menu]')", "the export menu");
      await click(`button[role=menuitem][data-format="${label.startsWith("SRT") ? "srt" : "txt"}"]`);
      await waitFor(() => existsSync(saves[i]), { timeout: 30_000, what: `${saves[i]} written` });
      await until("document.querySelector('[data-toast-kind=success]')", "the toast");
    }
    await until("!document.querySelector('[data-toast-kind]')", "the last toast gone", 30_000);
    assert.deepEqual(await js("return window.__rootChanges"), []);
  });

  it("the history list still keeps its last rows clear of a toast, on its own element", async () => {
    await js("window.__PMX_NAVIGATE__('/history')");
    await until("document.querySelector('tr[data-task-id=meeting]')", "the list");
    const padding = () => js("return parseFloat(getComputedStyle(document.querySelector('[data-testid=history-page]')).paddingBottom)");
    const idle = await padding();
    await click("tr[data-task-id=meeting] input[type=checkbox]");
    await click('button[aria-label="Export selected"]');
    await click('button[role=menuitem][data-format="txt"]');
    await until("document.querySelector('[data-toast-kind]')", "the batch's toast");
    const toastHeight = await js("return document.querySelector('[data-toast-kind]').getBoundingClientRect().height");
    const shown = await padding();
    assert.ok(shown >= idle + toastHeight, `padding ${shown} px with a toast of ${toastHeight} px (${idle} px without)`);
    await until("!document.querySelector('[data-toast-kind]')", "the toast gone", 30_000);
    assert.equal(await padding(), idle);
    assert.deepEqual(await js("return window.__rootChanges"), []);
  });
});
