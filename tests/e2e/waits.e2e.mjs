// Waits with an end, in the real window: an account service and an own-key AI
// provider that take the connection and never answer a byte. "Send code"
// shows the seconds it has waited and ends after the first-byte limit in the
// "cannot reach the server" message; the AI panel shows the time waited and
// the run ends after its limit in the AI time-out error. The waiting texts are
// checked in all five languages; the account's error too.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { createRequire } from "node:module";
import { call, chooseOption, openSession, pointerClickOn, root, scratchDir, silentServer, waitFor } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";
import { seedTranscript } from "./transcripts.mjs";

const require = createRequire(path.join(root, "web/package.json"));
const { By, Key } = require("selenium-webdriver");

const languages = ["en", "zh-Hans", "zh-Hant", "ja", "ko"];
const locale = (lang, ns) => JSON.parse(readFileSync(path.join(root, `web/src/locales/${lang}/${ns}.json`), "utf8"));
const words = Object.fromEntries(
  languages.map((lang) => {
    const account = locale(lang, "account");
    const ai = locale(lang, "ai");
    const errors = locale(lang, "errors");
    const pattern = (text, name, value) =>
      new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replace(`\\{\\{${name}\\}\\}`, value)}$`);
    return [
      lang,
      {
        sendCode: account["login.sendCode"],
        sending: pattern(account["login.sending"], "seconds", "([1-9]\\d*)"),
        unreachable: errors["401003"],
        generate: ai.generate,
        elapsed: pattern(ai.elapsed, "time", "(\\d+:\\d\\d)"),
        aiTimeout: errors["417010"],
      },
    ];
  }),
);

const home = scratchDir("pmx-e2e-waits-");
const dataHome = path.join(home, "data");
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");
const taskId = "silent-1";

describe("waits with an end in the real window", { timeout: 600_000 }, () => {
  let keyring;
  let silent;
  let session;
  let close;
  const js = (code, ...args) => session.executeScript(code, ...args);
  const navigate = (to) => js("window.__PMX_NAVIGATE__(arguments[0]);", to);
  const toasts = () => js("return window.__toasts;");

  async function useLanguage(lang) {
    if ((await js("return document.documentElement.lang")) === lang) return;
    await navigate("/settings");
    const select = `[...document.querySelectorAll("select")].find((s) => s.querySelector("option[value=zh-Hant]") && s.querySelector("option[value=ja]"))`;
    await chooseOption(session, select, lang, { timeout: 30_000, what: "the language menu" });
    await waitFor(async () => (await js("return document.documentElement.lang")) === lang, { timeout: 30_000, what: `the interface in ${lang}` });
  }

  before(async () => {
    keyring = await startKeyring();
    silent = await silentServer();
    ({ session, close } = await openSession({
      env: {
        HOME: home,
        XDG_DATA_HOME: dataHome,
        DBUS_SESSION_BUS_ADDRESS: keyring.address,
        PMX_SERVICE_BASE_URL: silent.url,
        LANG: "en_US.UTF-8",
        LC_ALL: "",
        LC_MESSAGES: "",
      },
    }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
    await waitFor(() => js("return !!window.__PMX_BRIDGE__ && !!window.__PMX_NAVIGATE__"), { timeout: 60_000, what: "the page" });
    await js(`window.__toasts = [];
      new MutationObserver((records) => {
        for (const r of records) for (const node of r.addedNodes) {
          if (!(node instanceof Element)) continue;
          const found = node.matches("[data-toast-kind]") ? [node] : [...node.querySelectorAll("[data-toast-kind]")];
          for (const t of found) window.__toasts.push(t.textContent.trim());
        }
      }).observe(document, { childList: true, subtree: true });`);
  });
  after(async () => {
    await close?.();
    silent?.close();
    keyring?.stop();
  });

  it("shows the wait on Send code and ends it in the unreachable-server message, in every language", async () => {
    // A remembered address: the sign-in form, not the QR dialog, comes first.
    await js(`localStorage.setItem("recentLoginEmails", JSON.stringify(["reader@example.org"]));`);
    for (const lang of languages) {
      await useLanguage(lang);
      await navigate("/profile");
      await waitFor(() => js("return !!document.querySelector('#login-email')"), { timeout: 60_000, what: "the sign-in form" });
      // Clicked into, its text selected and typed over with keys, once.
      await pointerClickOn(session, "document.querySelector('#login-email')", { what: "the address field" });
      await session.actions({ async: true }).keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).sendKeys("reader@example.org").perform();
      await waitFor(async () => (await session.findElement(By.css("#login-email")).getAttribute("value")) === "reader@example.org", {
        timeout: 30_000,
        what: "the address",
      });
      const { sendCode, sending, unreachable } = words[lang];
      const before = (await toasts()).length;
      await pointerClickOn(session, `[...document.querySelectorAll("button")].find((x) => x.textContent.trim() === args[0])`, { timeout: 30_000, what: `"${sendCode}"` }, sendCode);
      // The button counts the seconds of the wait.
      await waitFor(async () => (await js(`return [...document.querySelectorAll("button")].map((b) => b.textContent.trim());`)).some((t) => sending.test(t)), {
        timeout: 10_000,
        what: `the waiting label in ${lang}`,
      });
      await waitFor(async () => (await toasts()).slice(before).includes(unreachable), { timeout: 60_000, what: `the unreachable message in ${lang}` });
      await waitFor(
        () => js(`return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === arguments[0] && !b.disabled);`, sendCode),
        { timeout: 10_000, what: `"${sendCode}" back` },
      );
    }
  });

  it("shows the time waited in the AI panel and ends a silent provider's run in the time-out error", async () => {
    await useLanguage("en");
    seedTranscript(database, taskId, {
      filePath: "/nowhere/silent.m4a",
      lines: [[1, "We ship on Monday."], [2, "I will test it."]],
      stepMs: 2000,
      lengthMs: 1500,
    });
    const settings = await call(session, "get_ai_settings");
    const deepseek = settings.byok.providers.find((p) => p.name === "DeepSeek");
    await call(session, "save_byok_provider", {
      input: { id: deepseek.id, name: "DeepSeek", api_base_url: `${silent.url}/v1`, api_key: "sk-e2e-silent", models: [{ id: "quiet", name: "" }] },
    });
    await call(session, "set_default_ai_model", { selection: { provider_id: deepseek.id, model_id: "quiet" } });
    await navigate(`/history/${taskId}`);
    const generate = words.en.generate;
    await pointerClickOn(session, `[...document.querySelectorAll("button")].find((b) => b.getAttribute("aria-label") === args[0])`, { what: "the generate button" }, generate);
    const status = () => js("const s = document.querySelector('[data-testid=ai-panel] [role=status]'); return s ? s.textContent : null;");
    const elapsedText = () => js("const s = document.querySelector('[data-testid=ai-elapsed]'); return s ? s.textContent : null;");

    // While it waits, every language shows the time going by.
    for (const lang of languages) {
      await useLanguage(lang);
      await navigate(`/history/${taskId}`);
      const seen = await waitFor(
        async () => {
          const text = await elapsedText();
          const m = text && words[lang].elapsed.exec(text);
          return m && m[1] !== "0:00" ? m[1] : null;
        },
        { timeout: 30_000, what: `the time waited in ${lang}` },
      );
      assert.ok(seen);
      assert.ok((await status()) !== null);
    }
    // The provider never answers: the run ends in the time-out error.
    const failed = await waitFor(
      async () => {
        const s = await call(session, "get_ai_content_state", { taskId });
        return !s.is_generating && s.error ? s : null;
      },
      { timeout: 180_000, interval: 500, what: "the timed-out run" },
    );
    // Within the wait above, well short of the five-minute idle limit that
    // alone bounded it before.
    assert.equal(failed.error.code, "417010");
    const last = languages[languages.length - 1];
    await waitFor(async () => (await toasts()).includes(words[last].aiTimeout), { timeout: 30_000, what: "the time-out message" });
  });
});
