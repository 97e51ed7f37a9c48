// The first page drawn ahead of the interface, in the real window: once the
// services are up the program serves the page with the stored theme and
// language and the build's copy of the first page in that language; the
// page's first script, written inside the page, shows the window while the
// page is still being parsed; the window paints before the interface's own
// code has run, and the interface then takes the page over.
import assert from "node:assert/strict";
import { after, describe, it } from "node:test";
import { call, openSession, pointerClickOn, scratchDir, waitFor } from "./driver.mjs";

describe("the first page drawn ahead of the interface", { timeout: 300_000 }, () => {
  const env = { XDG_DATA_HOME: scratchDir("pmx-e2e-first-page-") };
  let open;
  after(async () => open?.close());

  // The page as served: a page asked for before the services were up (a
  // loaded machine) is served without the answers, so it is loaded again.
  async function servedPage() {
    open = await openSession({ env });
    const { session } = open;
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    if ((await session.executeScript("return document.documentElement.dataset.startServed")) !== "true") {
      await session.executeScript("location.reload()");
      await waitFor(
        () =>
          session
            .executeScript(
              `return document.readyState === "complete" && document.documentElement.dataset.startServed === "true" &&
                performance.getEntriesByName("interface-committed").length === 1`,
            )
            .catch(() => false),
        { timeout: 60_000, what: "the page served again" },
      );
    }
    return session;
  }

  it("paints the stored language and theme before the interface starts, then hands the page over", async () => {
    let session = await servedPage();
    await call(session, "set_ui_locale", { uiLocale: "zh-Hans" });
    await call(session, "set_ui_theme", { uiTheme: "dark" });
    await open.close();
    open = undefined;

    session = await servedPage();
    await waitFor(() => session.executeScript("return document.documentElement.dataset.windowShown === 'true'"), {
      timeout: 60_000,
      what: "the window shown",
    });
    const page = await session.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const paint = performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint");
      const committed = performance.getEntriesByName("interface-committed")[0];
      const root = document.getElementById("root");
      const d = document.documentElement.dataset;
      const navigation = performance.getEntriesByType("navigation")[0];
      const early = window.__PMX_DRAWN_AHEAD__;
      const labels = (container) => [...container.querySelectorAll("nav a[aria-label]")].map((a) => a.getAttribute("aria-label"));
      fetch("/prerendered/" + d.firstPageLocale + ".html").then((r) => r.text()).then((markup) => {
        const drawn = document.createElement("div");
        drawn.innerHTML = markup;
        done({
          served: d.startServed, theme: d.uiTheme, locale: d.firstPageLocale, resolved: d.theme,
          paint: paint && paint.startTime, committed: committed && committed.startTime,
          inert: root.hasAttribute("inert") || root.hasAttribute("data-first-page"),
          sheets: [...document.styleSheets].map((sheet) => (sheet.href || "inline") + (sheet.disabled ? " disabled" : "")),
          entrySheetFetched: performance.getEntriesByType("resource").some((e) => e.name.includes("/assets/index-") && e.name.endsWith(".css")),
          showSentAt: early && early.sentAt, shownAt: early && early.shownAt, parsedAt: navigation.domContentLoadedEventStart,
          testIds: document.querySelectorAll("[data-testid]").length,
          liveLabels: labels(root), drawnLabels: labels(drawn),
        });
      }, (e) => done({ thrown: String(e) }));`);
    assert.equal(page.served, "true", JSON.stringify(page));
    assert.equal(page.theme, "dark");
    assert.equal(page.resolved, "dark");
    assert.equal(page.locale, "zh-Hans");
    assert.ok(page.paint > 0 && page.committed > 0, JSON.stringify(page));
    assert.ok(page.paint < page.committed, `painted at ${page.paint} ms, interface committed at ${page.committed} ms`);
    // The theme, the background and the show went out while the page was
    // still being parsed, from the script inside it: no script or style
    // sheet had to be fetched first.
    assert.ok(page.showSentAt > 0 && page.showSentAt < page.parsedAt, `show sent at ${page.showSentAt} ms, page parsed at ${page.parsedAt} ms`);
    assert.ok(page.shownAt >= page.showSentAt, JSON.stringify(page));
    // The style sheet is inside the page, once: the chunks loaded later do
    // not fetch a second copy, which would restyle the whole page.
    assert.equal(page.entrySheetFetched, false, JSON.stringify(page.sheets));
    assert.equal(page.sheets.filter((sheet) => !sheet.endsWith(" disabled") && !/katex|AiMarkdown/i.test(sheet)).length, 1, JSON.stringify(page.sheets));
    // The drawn page is the interface's own first page, in its language.
    assert.deepEqual(page.drawnLabels, page.liveLabels);
    assert.ok(page.liveLabels.includes("历史"), JSON.stringify(page.liveLabels));
    assert.equal(page.inert, false);
    assert.ok(page.testIds > 0);

    // The interface works: the sidebar takes the user to the history page.
    await pointerClickOn(session, `document.querySelector('nav a[aria-label="历史"]')`, { what: "the sidebar's history" });
    await waitFor(() => session.executeScript(`return !!document.querySelector('[data-testid="history-page"], [data-testid="history-empty"]')`), {
      timeout: 30_000,
      what: "the history page",
    });
  });

  // Services slower than the web engine's start (a first run, a slow disk, a
  // loaded machine): the page asked for before them waits for them, for a
  // while, and is then served drawn; past that wait it is served as built
  // and starts on its own.
  it("holds a page asked for before the services are up until they are, for a while", async () => {
    await open?.close();
    open = undefined;
    // 500 ms: the page, asked for ~200-400 ms into a start, waits well
    // inside the second; 4 000 ms: the second is over long before the
    // services, however slowly the web engine starts.
    for (const [delay, drawn] of [
      [500, true],
      [4000, false],
    ]) {
      open = await openSession({ env: { ...env, PELMAROTIX_TEST_SERVICES_DELAY_MS: String(delay) } });
      const { session } = open;
      await waitFor(() => session.executeScript("return document.documentElement.dataset.windowShown === 'true'"), {
        timeout: 60_000,
        what: "the window shown",
      });
      const page = await session.executeScript(`return {
        served: document.documentElement.dataset.startServed === "true",
        early: !!window.__PMX_DRAWN_AHEAD__,
        reloaded: performance.getEntriesByType("navigation")[0].type,
      }`);
      assert.deepEqual(page, { served: drawn, early: drawn, reloaded: "navigate" }, `services ${delay} ms late`);
      assert.equal(await call(session, "get_ui_theme"), "dark");
      await open.close();
      open = undefined;
    }
  });
});

