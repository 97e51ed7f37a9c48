// The first run against a model hub that serves one damaged file, in the real
// window: the byte figures stay up from file to file (no flicker back to
// "Verifying model files"), a download of an unknown model asked for meanwhile
// is refused at once instead of waiting behind the running one, and the panel
// ends by saying that the downloaded file was damaged and will be fetched
// again, in all five languages.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { cpSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { buildDir, chooseOption, inPage, openSession, root, scratchDir, waitFor, startFakeHub } from "./driver.mjs";

const catalog = path.join(buildDir, "test-data/model-catalog.json");
const home = scratchDir("pmx-e2e-first-run-damaged-");
const files = path.join(home, "hub-files");
const languages = ["en", "zh-Hans", "zh-Hant", "ja", "ko"];

const texts = Object.fromEntries(
  languages.map((lang) => {
    const read = (ns) => JSON.parse(readFileSync(path.join(root, `web/src/locales/${lang}/${ns}.json`), "utf8"));
    const settings = read("settings");
    return [lang, { failed: settings["models.startup.failed"], verifying: settings["models.startup.phase.verifying"], damaged: read("errors")["411010"] }];
  }),
);

// The hub's copy of the speaker model, the last directory of the default
// model, has the right size and the wrong bytes.
function damagedFiles() {
  cpSync(path.join(buildDir, "test-data/model-catalog-files"), files, { recursive: true });
  const file = path.join(files, "speech_campplus_sv_zh-cn_16k-common-onnx/campplus_cn.onnx");
  const bytes = readFileSync(file);
  for (let i = 0; i < bytes.length; i += 97) bytes[i] ^= 0x5a;
  writeFileSync(file, bytes);
}

function startHub(bytesPerSecond) {
  return startFakeHub(catalog, files, bytesPerSecond);
}

describe("first run with a damaged file on the hub", { timeout: 420_000 }, () => {
  let hub;
  let session;
  let close;
  const js = (code, ...args) => session.executeScript(code, ...args);
  const panel = () =>
    js(`const p = document.querySelector('[data-testid="model-startup-panel"]');
        if (!p) return null;
        const pick = (s) => p.querySelector(s)?.textContent ?? null;
        return { state: p.dataset.state, heading: pick("h2"), error: pick('[data-testid="model-startup-error"]') };`);

  before(async () => {
    damagedFiles();
    const started = startHub(6000);
    hub = started.hub;
    const base = `http://127.0.0.1:${await started.port}`;
    ({ session, close } = await openSession({
      env: {
        HOME: home,
        XDG_DATA_HOME: path.join(home, "data"),
        PMX_MODEL_CATALOG: catalog,
        PMX_MODEL_PRIMARY_HUB: base,
        PMX_MODEL_MIRROR_HUB: base,
        LANG: "en_US.UTF-8",
        LC_ALL: "",
        LC_MESSAGES: "",
      },
    }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    // Every status line the panel shows, in order.
    await js(`window.__statuses = [];
      const look = () => {
        const s = document.querySelector('[data-testid="model-startup-status"]')?.textContent;
        if (s && window.__statuses.at(-1) !== s) window.__statuses.push(s);
      };
      look();
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });`);
  });
  after(async () => {
    await close?.();
    hub?.stdin.end();
    hub?.kill();
  });

  it("keeps the byte figures between files and refuses an unknown model without waiting", async () => {
    await waitFor(async () => (await js("return window.__statuses;")).some((s) => /B \/ \d+(\.\d)? KB · \d+%/.test(s)), {
      timeout: 60_000,
      what: "bytes in the panel",
    });
    // Asked while the default model downloads: answered at once, not after it.
    const refused = await inPage(
      session,
      `try { await window.__PMX_BRIDGE__.invoke("download_model", { modelId: "no-such-model", repair: true }); return "answered"; }
       catch (e) { return e.code ?? String(e); }`,
    );
    assert.equal(String(refused), "411001");
    const progress = await inPage(session, "return await window.__PMX_BRIDGE__.invoke('get_model_download_progress', {});");
    assert.ok(progress && !["completed", "failed"].includes(progress.phase), `still downloading: ${JSON.stringify(progress)}`);
  });

  it("says the downloaded file was damaged and will be fetched again, in every language", async () => {
    await waitFor(async () => (await panel())?.state === "failed", { timeout: 240_000, interval: 250, what: "the failed panel" });
    const statuses = await js("return window.__statuses;");
    const firstBytes = statuses.findIndex((s) => / · \d+%/.test(s));
    assert.ok(firstBytes >= 0, JSON.stringify(statuses));
    assert.deepEqual(
      statuses.slice(firstBytes).filter((s) => s === texts.en.verifying),
      [],
      `no flicker back to the phase text: ${JSON.stringify(statuses)}`,
    );

    for (const lang of languages) {
      if ((await js("return document.documentElement.lang")) !== lang) {
        await js("window.__PMX_NAVIGATE__('/settings');");
        const select = `[...document.querySelectorAll("select")].find((s) => s.querySelector("option[value=zh-Hant]") && s.querySelector("option[value=ja]"))`;
        await chooseOption(session, select, lang, { timeout: 30_000, what: "the language menu" });
        await waitFor(async () => (await js("return document.documentElement.lang")) === lang, { timeout: 30_000, what: `the interface in ${lang}` });
        await js("window.__PMX_NAVIGATE__('/');");
      }
      const p = await waitFor(panel, { timeout: 20_000, what: `the panel in ${lang}` });
      assert.equal(p.state, "failed", lang);
      assert.equal(p.heading, texts[lang].failed, lang);
      assert.equal(p.error, texts[lang].damaged, lang);
    }
  });
});
