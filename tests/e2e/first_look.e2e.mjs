// What a new user sees first, in the real program window and in all five
// languages: Chinese, Japanese and Korean drawn with real glyphs (and, as a
// check of the check, boxes when the CJK font is hidden from the program);
// selects, the history search field and the contact dialog's button holding
// their whole labels; a failed task's reason read whole in the interface's
// language; the settings page's heading; no test hint on an empty provider
// form; the last transcript line clear of the floating AI button; a sign-in
// on a desktop without a browser that gives the address to copy.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { call, chooseOption, openSession, pointerClickOn, root, scratchDir, waitFor } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";
import { seedTranscript } from "./transcripts.mjs";

const { Key } = createRequire(path.join(root, "web/package.json"))("selenium-webdriver");

const LANGUAGES = ["en", "zh-Hans", "zh-Hant", "ja", "ko"];
const locale = (language, ns) => JSON.parse(readFileSync(path.join(root, "web/src/locales", language, `${ns}.json`), "utf8"));

// Runs in the page: draws each character of the text alone in the page's own
// font and compares the pictures with that of a character no font has (the
// missing-glyph box): how many characters are drawn as that box, and how many
// different pictures there are.
const GLYPH_PROBE = `
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 64;
  const g = canvas.getContext("2d", { willReadFrequently: true });
  g.font = "48px " + getComputedStyle(document.body).fontFamily;
  g.textBaseline = "top";
  const picture = (c) => {
    g.clearRect(0, 0, 64, 64);
    g.fillText(c, 4, 4);
    return Array.from(g.getImageData(0, 0, 64, 64).data.filter((_, i) => i % 4 === 3)).join(",");
  };
  const chars = [...new Set(arguments[0])];
  const box = picture("\u0378");
  const pictures = chars.map(picture);
  return { chars: chars.length, boxes: pictures.filter((p) => p === box).length, distinct: new Set(pictures).size };`;

// Runs in the page: every select option, search placeholder and one-line
// button label on the page that does not fit its control.
const CUT_CONTROLS = `
  const found = [];
  const canvas = document.createElement("canvas").getContext("2d");
  const width = (text, style) => {
    canvas.font = style.fontStyle + " " + style.fontWeight + " " + style.fontSize + " " + style.fontFamily;
    return canvas.measureText(text).width;
  };
  const inner = (el, style) => el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  for (const select of document.querySelectorAll("select")) {
    if (select.getClientRects().length === 0) continue;
    const style = getComputedStyle(select);
    // A disabled choice is never shown in the box (unless it is the placeholder
    // shown); the open list draws it whole.
    for (const option of select.options) if ((!option.disabled || option.selected) && width(option.text, style) > inner(select, style) + 1) found.push("select: " + option.text);
  }
  for (const input of document.querySelectorAll("input[placeholder]")) {
    if (input.getClientRects().length === 0 || input.value !== "") continue;
    const style = getComputedStyle(input);
    // A search field keeps room for its clear button even while empty.
    const room = inner(input, style) - (input.type === "search" ? 20 : 0);
    if (width(input.placeholder, style) > room + 1) found.push("placeholder: " + input.placeholder);
  }
  for (const button of document.querySelectorAll("button")) {
    const text = [...button.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
    if (text.length === 0 || button.getClientRects().length === 0) continue;
    const lines = new Set(text.flatMap((node) => {
      const range = document.createRange();
      range.selectNodeContents(node);
      return [...range.getClientRects()].map((r) => Math.round(r.top));
    }));
    if (lines.size > 1) found.push("button: " + button.textContent.trim());
  }
  return found;`;

async function start(env) {
  const home = scratchDir("pmx-e2e-first-look-");
  const dataHome = path.join(home, "data");
  const opened = await openSession({
    env: { HOME: home, XDG_DATA_HOME: dataHome, LANG: "en_US.UTF-8", LANGUAGE: "", LC_ALL: "", WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1", ...env },
  });
  await opened.session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
  const js = (code, ...args) => opened.session.executeScript(code, ...args);
  await waitFor(() => js("return document.documentElement.dataset.windowShown === 'true' && !!window.__PMX_NAVIGATE__").catch(() => false), {
    timeout: 120_000,
    what: "the shown page",
  });
  return { ...opened, js, home, database: path.join(dataHome, "app.pelmarotix", "pelmarotix.db") };
}

describe("a new user's first look in the real window", { timeout: 600_000 }, () => {
  let app;
  const js = (code, ...args) => app.js(code, ...args);
  const go = (to) => js("window.__PMX_NAVIGATE__(arguments[0]);", to);

  // Through the settings page's language menu, as the user does.
  async function switchLanguage(language) {
    await go("/settings");
    const menu = `[...document.querySelectorAll("select")].find((s) => s.querySelector("option[value=zh-Hant]") && s.querySelector("option[value=ja]"))`;
    await chooseOption(app.session, menu, language, { timeout: 30_000, what: "the language menu" });
    await waitFor(async () => (await js("return document.documentElement.lang")) === language, { timeout: 30_000, what: `the interface in ${language}` });
  }
  const settled = (testId) => waitFor(() => js(`return !!document.querySelector('[data-testid="${testId}"]')`), { timeout: 30_000, what: testId });

  before(async () => {
    app = await start({});
    await waitFor(() => existsSync(app.database), { timeout: 60_000, what: "the database" });
    const lines = Array.from({ length: 40 }, (_, i) => [1 + (i % 2), `Line ${i + 1}: the budget is fine and the plan holds for the next quarter.`]);
    seedTranscript(app.database, "look-1", { filePath: "/nowhere/look.m4a", lines, stepMs: 2000, lengthMs: 1500 });
    const empty = path.join(app.home, "empty.m4a");
    writeFileSync(empty, "");
    await call(app.session, "import_media", { paths: [empty] });
    // The history list was read at the start, before the transcript was stored.
    // Marked, so that the old document, still there until the reload goes
    // through, is not taken for the new one.
    await js("window.__beforeReload = true; location.reload();");
    await waitFor(() => js("return !window.__beforeReload && document.documentElement.dataset.windowShown === 'true' && !!window.__PMX_NAVIGATE__").catch(() => false), {
      timeout: 60_000,
      what: "the reloaded page",
    });
  });
  after(async () => {
    await app?.close();
  });

  it("installs a CJK font with the set-up", () => {
    assert.match(readFileSync(path.join(root, "scripts/bootstrap"), "utf8"), /^\s+fonts-noto-cjk$/m);
    assert.match(execFileSync("dpkg-query", ["-W", "-f=${Status}", "fonts-noto-cjk"], { encoding: "utf8" }), /install ok installed/);
  });

  for (const language of LANGUAGES) {
    it(`shows whole texts in ${language}`, async () => {
      await switchLanguage(language);
      const common = locale(language, "common");
      const settings = locale(language, "settings");
      const errors = locale(language, "errors");
      assert.equal(await js("return document.title"), common.appName);

      if (language !== "en") {
        // The title and the sidebar's labels, one full-width glyph each.
        const sidebar = await js("return document.title + [...document.querySelectorAll('nav a, nav button')].map((e) => e.textContent).join('')");
        const cjk = [...sidebar].filter((c) => /[\u3040-\u30ff\u3400-\u9fff\uac00-\ud7af]/u.test(c)).join("");
        assert.ok(cjk.length >= 6, `CJK text in the sidebar: ${sidebar}`);
        const probe = await js(GLYPH_PROBE, cjk);
        assert.deepEqual({ boxes: probe.boxes, distinct: probe.distinct }, { boxes: 0, distinct: probe.chars }, cjk);
      }

      // The settings page: its heading fills the band above the cards; the
      // language and appearance menus hold their longest labels.
      await settled("settings-page");
      assert.equal(await js("return document.querySelector('[data-testid=settings-page] h1')?.textContent"), settings.title);
      assert.deepEqual(await js(CUT_CONTROLS), []);
      // Aimed at the row's label, as a user aims: the language change's toast
      // at the window's foot covers the middle of this last row.
      await pointerClickOn(app.session, "document.querySelector('[data-testid=contact-row] span')", { what: "the contact row" });
      await waitFor(() => js("return !!document.querySelector('[role=dialog]')"), { what: "the contact dialog" });
      assert.deepEqual(await js(CUT_CONTROLS), []);
      await app.session.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
      await waitFor(() => js("return !document.querySelector('[role=dialog]')"), { what: "the dialog closed" });

      await go("/history");
      await settled("history-page");
      await waitFor(() => js("return !!document.querySelector('input[type=search]')"), { what: "the search field" });
      assert.deepEqual(await js(CUT_CONTROLS), []);

      await go("/");
      await waitFor(() => js("return document.querySelectorAll('select').length > 0"), { timeout: 30_000, what: "the import page's menus" });
      assert.deepEqual(await js(CUT_CONTROLS), []);

      // The empty file failed with its own reason, shown whole in this language.
      await go("/tasks");
      const status = await waitFor(
        () => js(`const s = document.querySelector('[data-testid=task-row][data-status=failed] [data-testid=task-status]');
          return s && { text: s.textContent, cut: s.scrollWidth > s.clientWidth || s.scrollHeight > s.clientHeight + 1 };`),
        { timeout: 60_000, what: "the failed task" },
      );
      assert.deepEqual(status, { text: errors["409004"], cut: false });

      await go("/settings/ai/new");
      await settled("ai-provider-form-page");
      assert.equal(await js("return document.body.innerText.includes('—')"), false, "no hint about a model that is not there");
    });
  }

  it("keeps the last transcript line clear of the floating AI button", async () => {
    await switchLanguage("en");
    await go("/history/look-1");
    await waitFor(() => js("return document.querySelectorAll('[data-testid=paragraph-list] [data-paragraph]').length > 0 && !!document.querySelector('[data-testid=ai-generate]')"), {
      timeout: 30_000,
      what: "the transcript and the AI button",
    });
    const overlap = await waitFor(
      async () => {
        const answer = await js(`const list = document.querySelector('[data-testid=paragraph-list]');
          list.scrollTop = list.scrollHeight;
          const rows = list.querySelectorAll('[data-paragraph]');
          const last = rows[rows.length - 1];
          if (!last || list.scrollTop + list.clientHeight < list.scrollHeight - 1) return null;
          const a = last.getBoundingClientRect();
          const b = document.querySelector('[data-testid=ai-generate]').getBoundingClientRect();
          return { overlap: Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top)) * (a.right > b.left ? 1 : 0), last: last.textContent };`);
        return answer && answer.last.includes("Line 40") ? answer : null;
      },
      { timeout: 30_000, what: "the last line at the bottom" },
    );
    assert.equal(overlap.overlap, 0);
  });
});

// The glyph check itself: with the CJK font hidden from the program, the same
// probe must see boxes.
describe("the glyph check without a CJK font", { timeout: 300_000 }, () => {
  let app;
  after(async () => {
    await app?.close();
  });

  it("sees boxes where the font is missing", async () => {
    const dir = scratchDir("pmx-e2e-no-cjk-");
    mkdirSync(dir, { recursive: true });
    const config = path.join(dir, "fonts.conf");
    writeFileSync(
      config,
      `<?xml version="1.0"?><!DOCTYPE fontconfig SYSTEM "fonts.dtd"><fontconfig>
        <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
        <cachedir>${dir}/cache</cachedir>
        <selectfont><rejectfont><glob>*CJK*</glob></rejectfont></selectfont>
      </fontconfig>`,
    );
    app = await start({ FONTCONFIG_FILE: config });
    const probe = await app.js(GLYPH_PROBE, "沛墨声转写历史设置");
    assert.deepEqual(probe, { chars: 9, boxes: 9, distinct: 1 });
  });
});

// "Sign in in browser" on a desktop with no browser for web addresses: the
// sign-in says so and gives the address to copy, instead of an internal error.
describe("signing in without a browser", { timeout: 300_000 }, () => {
  let app;
  let service;
  let keyring;
  after(async () => {
    await app?.close();
    service?.close();
    keyring?.stop();
  });

  it("shows the address to copy", async () => {
    const authorizeUrl = "https://open.example/connect/qrconnect?appid=wx-e2e&scope=snsapi_login&state=qr-1";
    const ok = (data) => JSON.stringify({ code: "0", message: "ok", data });
    service = createServer((req, res) => {
      req.resume();
      req.on("end", () => {
        res.writeHead(200, { "content-type": "application/json" });
        if (req.url === "/v1/auth/wechat/web/sessions") return res.end(ok({ authorizeUrl, state: "qr-1", pollSecret: "ps-1" }));
        if (req.url === "/v1/auth/wechat/web/sessions/qr-1/poll") return res.end(ok({ status: "PENDING" }));
        res.end(JSON.stringify({ code: 0 }));
      });
    });
    await new Promise((resolve) => service.listen(0, "127.0.0.1", resolve));
    keyring = await startKeyring();
    // The desktop's default for web addresses is removed, and nothing else is registered.
    const config = scratchDir("pmx-e2e-no-browser-");
    writeFileSync(
      path.join(config, "mimeapps.list"),
      "[Default Applications]\nx-scheme-handler/https=\nx-scheme-handler/http=\n[Removed Associations]\nx-scheme-handler/https=chromium.desktop;\nx-scheme-handler/http=chromium.desktop;\n",
    );
    app = await start({
      XDG_CONFIG_HOME: config,
      DBUS_SESSION_BUS_ADDRESS: keyring.address,
      PMX_SERVICE_BASE_URL: `http://127.0.0.1:${service.address().port}`,
    });
    const js = app.js;
    await js("window.__PMX_NAVIGATE__('/profile');");
    const link = `[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Sign in in browser')`;
    await waitFor(() => js(`return !!${link}`), { timeout: 90_000, what: "the browser link" });
    await pointerClickOn(app.session, link, { what: "the browser link" });
    const notice = await waitFor(
      () => js("const n = document.querySelector('[data-testid=no-browser]'); return n && { text: n.querySelector('p').textContent, address: n.querySelector('input').value };"),
      { timeout: 30_000, what: "the no-browser notice" },
    );
    assert.deepEqual(notice, { text: locale("en", "account")["wechat.noBrowser"], address: authorizeUrl });
    assert.equal(await js("return document.body.innerText.includes(arguments[0])", locale("en", "errors")["400900"]), false);
  });
});
