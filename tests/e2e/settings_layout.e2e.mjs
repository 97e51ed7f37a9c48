// The settings page in the real window, reached and used with the pointer as
// a person does. Its rows stand still once drawn: the update card used to be
// loaded a moment after the page and pushed the About rows down under a
// click aimed at them. And with a toast at the window's foot, the page's last
// rows can be scrolled clear of it.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { chooseOption, openSession, pointerClickOn, scratchDir, waitFor } from "./driver.mjs";

const dataHome = scratchDir("pmx-e2e-settings-layout-");

describe("the settings page's layout in the real window", { timeout: 300_000 }, () => {
  let session;
  let close;
  const js = (code, ...args) => session.executeScript(code, ...args);

  before(async () => {
    ({ session, close } = await openSession({
      env: { HOME: dataHome, XDG_DATA_HOME: dataHome, LANG: "en_US.UTF-8", LANGUAGE: "", LC_ALL: "", WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1" },
    }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await session.manage().window().setRect({ width: 1000, height: 700 });
    await waitFor(() => js("return document.documentElement.dataset.windowShown === 'true' && !!document.querySelector('nav')").catch(() => false), {
      timeout: 120_000,
      what: "the shown page",
    });
  });
  after(async () => {
    await close?.();
    rmSync(dataHome, { recursive: true, force: true });
  });

  it("draws the About rows where they stay, from the first frame they show", async () => {
    // Every drawn frame from the click on, the contact row's top once it is there.
    await js(`window.__contactTops = [];
      const frame = () => {
        const row = document.querySelector('[data-testid="contact-row"]');
        if (row) window.__contactTops.push(Math.round(row.getBoundingClientRect().top));
        if (window.__contactTops.length < 90) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);`);
    await pointerClickOn(session, `[...document.querySelectorAll("nav a")].find((a) => a.textContent.trim() === "Settings")`, { what: "the sidebar's Settings" });
    const tops = await waitFor(() => js("return window.__contactTops.length >= 90 && window.__contactTops"), {
      timeout: 60_000,
      what: "90 frames of the settings page",
    });
    assert.deepEqual([...new Set(tops)], [tops[0]], `the contact row moved after it was drawn: ${JSON.stringify(tops)}`);
  });

  it("lets the last rows be scrolled clear of a toast", async () => {
    await js("window.__PMX_NAVIGATE__('/settings')");
    // A toast of the page's own: the language changed with its menu, and back.
    const menu = `[...document.querySelectorAll("select")].find((s) => s.querySelector("option[value=zh-Hant]") && s.querySelector("option[value=ja]"))`;
    await chooseOption(session, menu, "en", { what: "the language menu" });
    await waitFor(() => js("return !!document.querySelector('[data-toast-kind]')"), { timeout: 30_000, what: "the toast" });
    const layout = await waitFor(
      () =>
        js(`const toast = document.querySelector('[data-toast-kind]');
          if (!toast) return null;
          const page = document.querySelector('[data-testid="settings-page"]');
          let scroller = page.parentElement;
          while (scroller && scroller.scrollHeight <= scroller.clientHeight) scroller = scroller.parentElement;
          if (scroller) scroller.scrollTop = scroller.scrollHeight;
          const cards = page.querySelectorAll(":scope > section");
          const last = cards[cards.length - 1].getBoundingClientRect();
          return { lastBottom: Math.round(last.bottom), toastTop: Math.round(toast.getBoundingClientRect().top), scrolls: !!scroller };`),
      { timeout: 30_000, what: "the page scrolled to its end with the toast up" },
    );
    assert.ok(layout.scrolls, "the settings page scrolls in a 700 px window");
    assert.ok(layout.lastBottom <= layout.toastTop, `the last card ends under the toast: ${JSON.stringify(layout)}`);
  });
});
