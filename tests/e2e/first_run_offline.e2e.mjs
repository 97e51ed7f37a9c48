// The first run with the model hub unreachable, in the real window: while the
// program retries the connection the panel says so (with the attempt), within
// 10 s of the first failed attempt; once it gives up the panel names the real
// reason (the model server cannot be reached), not the generic failure. The
// models page's card says it retries too. Every text is checked in all five
// interface languages.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { buildDir, chooseOption, freePort, openSession, pointerClickOn, root, scratchDir, waitFor } from "./driver.mjs";

const catalog = path.join(buildDir, "test-data/model-catalog.json");
const home = scratchDir("pmx-e2e-first-run-offline-");
const logFile = path.join(home, "data/app.pelmarotix/logs/pelmarotix.log");
const languages = ["en", "zh-Hans", "zh-Hant", "ja", "ko"];

const texts = Object.fromEntries(
  languages.map((lang) => {
    const read = (ns) => JSON.parse(readFileSync(path.join(root, `web/src/locales/${lang}/${ns}.json`), "utf8"));
    const settings = read("settings");
    const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    return [
      lang,
      {
        retrying: new RegExp(`^${escape(settings["models.startup.phase.retrying"]).replace("\\{\\{attempt\\}\\}", "[2-5]")}$`),
        cardRetrying: settings["models.retrying"],
        failed: settings["models.startup.failed"],
        resume: settings["models.startup.retry"],
        unreachable: read("errors")["411008"],
        generic: read("errors")["411005"],
      },
    ];
  }),
);

describe("first run with the model hub unreachable", { timeout: 420_000 }, () => {
  let session;
  let close;
  const js = (code, ...args) => session.executeScript(code, ...args);
  const panel = () =>
    js(`const p = document.querySelector('[data-testid="model-startup-panel"]');
        if (!p) return null;
        const pick = (s) => p.querySelector(s)?.textContent ?? null;
        return { state: p.dataset.state, status: pick('[data-testid="model-startup-status"]'),
                 heading: pick("h2"), error: pick('[data-testid="model-startup-error"]') };`);

  // The interface language, chosen on the settings page as a user does; then
  // back to the new-transcription page, where the panel is.
  async function useLanguage(lang) {
    if ((await js("return document.documentElement.lang")) !== lang) {
      await js("window.__PMX_NAVIGATE__('/settings');");
      const select = `[...document.querySelectorAll("select")].find((s) => s.querySelector("option[value=zh-Hant]") && s.querySelector("option[value=ja]"))`;
      await chooseOption(session, select, lang, { timeout: 20_000, what: "the language choice" });
      await waitFor(async () => (await js("return document.documentElement.lang")) === lang, { timeout: 30_000, what: `the interface in ${lang}` });
    }
    await js("window.__PMX_NAVIGATE__('/');");
    await waitFor(panel, { timeout: 20_000, what: "the first-run panel" });
  }

  // The panel in its retrying state; should the program have given up
  // meanwhile, resuming starts the retries again.
  async function retryingShown(lang) {
    const p = await panel();
    if (p?.state === "failed") {
      await pointerClickOn(session, `[...document.querySelectorAll('[data-testid="model-startup-panel"] button')].find((b) => b.textContent === args[0])`, { timeout: 10_000, what: "Resume" }, texts[lang].resume);
    }
    await waitFor(
      async () => {
        const now = await panel();
        return now && texts[lang].retrying.test(now.status ?? "");
      },
      { timeout: 10_000, interval: 100, what: `the retrying status in ${lang}` },
    );
  }

  before(async () => {
    const refused = `http://127.0.0.1:${await freePort()}`;
    ({ session, close } = await openSession({
      env: {
        HOME: home,
        XDG_DATA_HOME: path.join(home, "data"),
        PMX_MODEL_CATALOG: catalog,
        PMX_MODEL_PRIMARY_HUB: refused,
        PMX_MODEL_MIRROR_HUB: refused,
        LANG: "en_US.UTF-8",
        LC_ALL: "",
        LC_MESSAGES: "",
      },
    }));
    await session.manage().setTimeouts({ script: 30_000, pageLoad: 30_000, implicit: 0 });
  });
  after(async () => {
    await close?.();
  });

  it("says it is retrying within 10 s of the first failed attempt, in every language", async () => {
    // The first failed attempt is the first retry line of the log.
    await waitFor(() => existsSync(logFile) && readFileSync(logFile, "utf8").includes("[model][download] retry file="), {
      timeout: 60_000,
      what: "the first failed attempt in the log",
    });
    const shown = await waitFor(
      async () => {
        const p = await panel();
        return p && texts.en.retrying.test(p.status ?? "") ? p : null;
      },
      { timeout: 10_000, interval: 100, what: "the retrying status in English" },
    );
    assert.equal(shown.heading !== texts.en.failed, true);

    for (const [i, lang] of languages.entries()) {
      if (i > 0) {
        await useLanguage(lang);
        await retryingShown(lang);
      }
      // The models page's card of the default model says it retries, where it
      // used to stand at its last percentage with a spinner.
      await waitFor(
        async () => {
          await js("window.__PMX_NAVIGATE__('/settings/models');");
          const card = await waitFor(
            () =>
              js(`const b = document.querySelector('[data-testid="model-card"][data-model-id="sensevoice-small"] [data-testid="model-download"]');
                  return b ? { state: b.dataset.state, text: b.textContent.trim() } : null;`),
            { timeout: 20_000, what: "the default model's card" },
          );
          if (card.state === "retrying" && card.text === texts[lang].cardRetrying) return true;
          // Given up meanwhile: resume from the panel and look again.
          await js("window.__PMX_NAVIGATE__('/');");
          await waitFor(panel, { timeout: 20_000, what: "the first-run panel" });
          await retryingShown(lang);
          return false;
        },
        { timeout: 90_000, interval: 100, what: `the retrying card in ${lang}` },
      );
      await js("window.__PMX_NAVIGATE__('/');");
      await waitFor(panel, { timeout: 20_000, what: "the first-run panel" });
    }
  });

  it("names the unreachable server once it gives up, in every language", async () => {
    const failed = await waitFor(
      async () => {
        const p = await panel();
        return p?.state === "failed" ? p : null;
      },
      { timeout: 180_000, interval: 250, what: "the failed panel" },
    );
    const current = await js("return document.documentElement.lang");
    assert.equal(failed.error, texts[current].unreachable);
    for (const lang of languages) {
      await useLanguage(lang);
      const p = await panel();
      assert.equal(p.state, "failed", lang);
      assert.equal(p.heading, texts[lang].failed, lang);
      assert.equal(p.error, texts[lang].unreachable, lang);
      assert.notEqual(p.error, texts[lang].generic, lang);
    }
  });
});
