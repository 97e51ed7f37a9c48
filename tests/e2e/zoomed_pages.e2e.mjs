// Every page in the real window zoomed to 175 % and 200 %, in the smallest
// window (800×600) at 150 %, and zoomed out to 50 %, in English and Japanese:
// the sidebar folds by itself to leave the page its room (and only then), no
// page scrolls sideways and
// no text is narrower than its box (a name cut at its end counts as whole
// when its tooltip shows it whole). Back at 100 % the sidebar comes back,
// unless the user folded it.
import assert from "node:assert/strict";
import { cpSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { buildDir, call, openSession, pointerClickOn, scratchDir, waitFor } from "./driver.mjs";
import { cutTexts, sidewaysScrolls } from "./page_fit.mjs";
import { seedTranscript } from "./transcripts.mjs";

const testData = path.join(buildDir, "test-data");
const dataHome = scratchDir("pmx-e2e-zoomed-");
const home = path.join(dataHome, "home");
const appDir = path.join(dataHome, "app.pelmarotix");
const database = path.join(appDir, "pelmarotix.db");
const LANGUAGES = ["en", "ja"];
const PAGES = ["/", "/tasks", "/recording", "/history", "/history/interview-1", "/mcp", "/settings", "/settings/models", "/settings/ai", "/settings/ai/new", "/profile"];
// `sidebar`: its width there. Zoomed out to 50 %, the engine's smallest
// font size makes every text larger than the layout's share of it.
const VIEWS = [
  { name: "175 %", size: { width: 1000, height: 700 }, zoom: 1.75, sidebar: 56 },
  { name: "200 %", size: { width: 1000, height: 700 }, zoom: 2, sidebar: 56 },
  { name: "800x600 at 150 %", size: { width: 800, height: 600 }, zoom: 1.5, sidebar: 56 },
  { name: "50 %", size: { width: 1000, height: 700 }, zoom: 0.5, sidebar: 192 },
];

describe("pages zoomed and in the smallest window", { timeout: 900_000 }, () => {
  let session;
  let close;
  const js = (code, ...args) => session.executeScript(code, ...args);
  const sidebarWidth = () => js(`return Math.round(document.querySelector("nav[aria-label=Navigation]").getBoundingClientRect().width)`);

  async function setView(size, zoom) {
    await session.manage().window().setRect(size);
    await call(session, "shell:webview.set_zoom", { value: zoom });
    await waitFor(async () => Math.abs((await js("return window.innerWidth")) - size.width / zoom) <= 3, { timeout: 30_000, what: `${size.width}x${size.height} at ${zoom * 100} %` });
  }

  // Drawn when its text and layout stop changing over a few frames (the
  // sidebar's labels fade, lazily loaded pages arrive, lists are read).
  const settled = () =>
    waitFor(
      () =>
        session.executeAsyncScript(`const done = arguments[arguments.length - 1];
          const shot = () => document.body.innerText + "|" + [...document.querySelectorAll("main *")].length + "|" + document.querySelector("main").scrollWidth;
          const first = shot();
          let frames = 0;
          const next = () => requestAnimationFrame(() => (++frames < 10 ? next() : done(shot() === first && document.getAnimations().length === 0 && !document.querySelector(".animate-spin"))));
          next();`),
      { timeout: 30_000, interval: 50, what: "the page drawn" },
    );

  before(async () => {
    mkdirSync(home, { recursive: true });
    mkdirSync(appDir, { recursive: true });
    cpSync(path.join(testData, "model-catalog-files"), path.join(appDir, "models"), { recursive: true });
    ({ session, close } = await openSession({
      env: { XDG_DATA_HOME: dataHome, HOME: home, PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"), LANG: "en_US.UTF-8", LANGUAGE: "" },
    }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
    for (let n = 1; n <= 3; n++) {
      seedTranscript(database, `interview-${n}`, { filePath: `/nowhere/quarterly-planning-interview-${n}.m4a`, lines: [[1, "Good morning, everyone."], [2, "The budget is fine."]], stepMs: 2000, lengthMs: 1500 });
    }
    // A failed task keeps the task list shown, with its longest row.
    const broken = path.join(dataHome, "broken.wav");
    writeFileSync(broken, Buffer.alloc(20_000, 7));
    await call(session, "import_media", { paths: [broken] });
    await waitFor(async () => (await call(session, "list_active_tasks")).every((t) => t.status === "failed"), { timeout: 120_000, what: "the task failed" });
  });
  after(async () => {
    await close?.();
  });

  it("folds the sidebar by itself and shows every page whole, and gives the sidebar back", async () => {
    const cut = [];
    const misfolded = [];
    let visits = 0;
    for (const language of LANGUAGES) {
      await call(session, "set_ui_locale", { uiLocale: language });
      // The history is read at the interface's start: started again, in the language.
      // The old document is marked, so that its answers are not taken for the new one's.
      await js("window.__pmxBeforeReload = true; location.reload();");
      await waitFor(() => js("return !window.__pmxBeforeReload && !!window.__PMX_NAVIGATE__ && document.documentElement.lang === arguments[0] && !document.querySelector('#root[data-first-page]')", language).catch(() => false), {
        timeout: 60_000,
        what: `the interface in ${language}`,
      });
      for (const view of VIEWS) {
        await setView(view.size, view.zoom);
        for (const page of PAGES) {
          await js("window.__PMX_NAVIGATE__(arguments[0])", page);
          await settled();
          const where = { language, view: view.name, page };
          const sidebar = await sidebarWidth();
          if (sidebar !== (page.startsWith("/history/") ? 56 : view.sidebar)) misfolded.push({ ...where, sidebar });
          for (const c of await js(`return (${cutTexts})(true)`)) cut.push({ ...where, ...c });
          for (const c of await js(`return (${sidewaysScrolls})()`)) cut.push({ ...where, ...c, sideways: true });
          visits += 1;
        }
      }
      // Room again: the sidebar the program folded comes back.
      await setView({ width: 1000, height: 700 }, 1);
      await js('window.__PMX_NAVIGATE__("/history")');
      await waitFor(async () => (await sidebarWidth()) === 192, { timeout: 30_000, what: "the sidebar back at 100 %" }).catch(() => misfolded.push({ language, back: "not unfolded at 100 %" }));
    }
    for (const c of cut) console.log(`cut: ${JSON.stringify(c)}`);
    assert.equal(visits, LANGUAGES.length * VIEWS.length * PAGES.length);
    assert.deepEqual(cut, []);
    assert.deepEqual(misfolded, [], "visits with the sidebar not as wide as the window gives it room for");

    // Folded by hand, it stays folded through a zoom and back.
    await pointerClickOn(session, `document.querySelector("[data-testid=title-bar] button")`, { what: "the sidebar toggle" });
    await waitFor(async () => (await sidebarWidth()) === 56, { timeout: 30_000, what: "the sidebar folded by hand" });
    await setView({ width: 1000, height: 700 }, 2);
    await setView({ width: 1000, height: 700 }, 1);
    await settled();
    assert.equal(await sidebarWidth(), 56);
  });
});
