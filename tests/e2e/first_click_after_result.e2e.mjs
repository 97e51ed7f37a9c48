// Leaving a transcript for another page in the real window: the page is drawn
// where it stays, so a click aimed at its first control the moment that
// control became usable, and made a person's reaction time later, acts. The
// pages tried are the agent server page (its switch) and the task list (the
// first failed task's report link); the click is the pointer's, at the place
// the control had when it became usable.
import assert from "node:assert/strict";
import { cpSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { buildDir, call, inPage, openSession, root, scratchDir, waitFor } from "./driver.mjs";
import { seedTranscript } from "./transcripts.mjs";

const { Key } = createRequire(path.join(root, "web/package.json"))("selenium-webdriver");
const testData = path.join(buildDir, "test-data");
const dataHome = scratchDir("pmx-e2e-leave-result-");
const home = path.join(dataHome, "home");
const appDir = path.join(dataHome, "app.pelmarotix");
const database = path.join(appDir, "pelmarotix.db");
const runs = 20;
// A person's time from seeing a control to clicking it.
const reactionMs = 250;

describe("the first click on a page entered from a transcript", { timeout: 900_000 }, () => {
  let session;
  let close;
  const js = (code, ...args) => session.executeScript(code, ...args);

  before(async () => {
    mkdirSync(home, { recursive: true });
    mkdirSync(appDir, { recursive: true });
    // The synthetic test models make the default model ready, so files can be imported.
    cpSync(path.join(testData, "model-catalog-files"), path.join(appDir, "models"), { recursive: true });
    ({ session, close } = await openSession({
      env: { XDG_DATA_HOME: dataHome, HOME: home, PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"), LANG: "en_US.UTF-8", LANGUAGE: "" },
    }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
    seedTranscript(database, "meeting", { filePath: "/nowhere/meeting.m4a", lines: [[1, "Good morning."], [2, "The budget is fine."]], stepMs: 2000, lengthMs: 1500 });
    // The interface reads the history at its start: start it again.
    // The old document is marked, so that its answers are not taken for the new one's.
    await js("window.__pmxBeforeReload = true; location.reload();");
    await waitFor(() => js("return !window.__pmxBeforeReload && !!window.__PMX_NAVIGATE__ && !document.querySelector('#root[data-first-page]') && document.documentElement.dataset.windowShown === 'true'").catch(() => false), {
      timeout: 60_000,
      what: "the page loaded again",
    });
    // Failed tasks stay in the task list, each with its report link first.
    const broken = path.join(dataHome, "broken.wav");
    writeFileSync(broken, Buffer.alloc(20_000, 7));
    await call(session, "import_media", { paths: [broken] });
    await waitFor(async () => (await call(session, "list_active_tasks")).every((t) => t.status === "failed"), { timeout: 120_000, what: "the task failed" });
  });
  after(async () => {
    await close?.();
  });

  // The transcript's page, shown with the sidebar folded.
  async function openTranscript() {
    await js('window.__PMX_NAVIGATE__("/history/meeting");');
    await waitFor(() => js(`return document.body.innerText.includes("The budget is fine.") && Math.round(document.querySelector("nav[aria-label=Navigation]").getBoundingClientRect().width) === 56`), {
      timeout: 60_000,
      what: "the transcript's page",
    });
  }

  // Leaves the transcript through the sidebar with the pointer, as a person
  // does; answers the centre of the page's first control (`control`, a CSS
  // selector) the moment it is there and enabled.
  async function leaveFor(link, control) {
    const at = await js(
      `const r = document.querySelector(arguments[0]).getBoundingClientRect();
       return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
      `nav a[href="${link}"]`,
    );
    await session.actions().move({ x: at.x, y: at.y }).click().perform();
    const usable = await inPage(
      session,
      `const find = () => { const el = document.querySelector(args[0]); return el && !el.disabled ? el : null; };
       const until = Date.now() + 60000;
       while (!find() && Date.now() < until) await new Promise((r) => requestAnimationFrame(r));
       const el = find();
       if (!el) return null;
       const r = el.getBoundingClientRect();
       return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
      control,
    );
    assert.ok(usable && !usable.thrown, `${control} on ${link}: ${JSON.stringify(usable)}`);
    return usable;
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // Where the control is now, for the message of a missed click.
  const whereNow = (control) =>
    js(`const el = document.querySelector(arguments[0]); const r = el?.getBoundingClientRect(); return r && { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`, control);

  it(`acts on a click ${reactionMs} ms after the first control is usable, on the agent server page and the task list, ${runs} times`, async () => {
    const sw = 'main button[role=switch][aria-label="Toggle MCP Server"]';
    const report = 'main [data-testid=task-row] button';
    const missed = [];
    for (let i = 0; i < runs; i++) {
      await openTranscript();
      let at = await leaveFor("/mcp", sw);
      const was = await js(`return document.querySelector(arguments[0]).getAttribute("aria-checked")`, sw);
      await sleep(reactionMs);
      await session.actions().move({ x: at.x, y: at.y }).click().perform();
      const switched = await waitFor(
        () => js(`return document.querySelector(arguments[0]).getAttribute("aria-checked") !== arguments[1];`, sw, was),
        { timeout: 15_000, what: "the switch turned" },
      ).catch(() => false);
      if (!switched) missed.push({ run: i, page: "/mcp", aimed: at, now: await whereNow(sw) });
      // Whatever the click did, the server is idle before the next run.
      await waitFor(() => js(`return !document.querySelector(arguments[0]).disabled`, sw), { timeout: 60_000, what: "the switch idle" });

      await openTranscript();
      at = await leaveFor("/tasks", report);
      await sleep(reactionMs);
      await session.actions().move({ x: at.x, y: at.y }).click().perform();
      const opened = await waitFor(() => js(`return !!document.querySelector('[role=dialog]')`), { timeout: 15_000, what: "the report dialog" }).catch(() => false);
      if (!opened) missed.push({ run: i, page: "/tasks", aimed: at, now: await whereNow(report) });
      else {
        await session.actions().sendKeys(Key.ESCAPE).perform();
        await waitFor(() => js(`return !document.querySelector('[role=dialog]')`), { timeout: 30_000, what: "the report dialog closed" });
      }
      // A click that missed is a click that waited its whole deadline: a few are proof enough.
      if (missed.length >= 6) break;
    }
    assert.deepEqual(missed, []);
  });
});
