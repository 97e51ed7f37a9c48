// Answers that come back after the bridge has been idle, in the real window.
// WebKit keeps the JavaScript engine that carries the page's messages only
// while they come: after ten idle seconds it drops it and makes a new one for
// the next message. A command whose answer came later than that (here "Send
// code" against an account service that never answers: 15 s) kept the old
// engine alive through the reply's context, and the program died in the
// engine's string table when the late answer let it go. Each round: the
// interface switches language (the page's own traffic, most of it outside
// Latin-1), late calls go out, ten quiet seconds pass (the scenario itself,
// not a wait for a result), every other round calls that start a new engine
// while the late ones still wait, then the late answers; the program must live
// through every round and answer each call as it should.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { bridgeCall, call, chooseOption, inPage, openSession, scratchDir, silentServer, waitFor } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";

const rounds = Number(process.env.PMX_LATE_ANSWER_ROUNDS ?? 10);
const languages = ["zh-Hans", "ja", "ko", "zh-Hant", "en"];
const lateCalls = 12;
const quietMs = 11_000;

describe("answers after an idle bridge in the real window", { timeout: 900_000 }, () => {
  const home = scratchDir("pmx-e2e-late-");
  let keyring;
  let silent;
  let session;
  let close;

  before(async () => {
    keyring = await startKeyring();
    silent = await silentServer();
    ({ session, close } = await openSession({
      env: {
        HOME: home,
        XDG_DATA_HOME: `${home}/data`,
        DBUS_SESSION_BUS_ADDRESS: keyring.address,
        PMX_SERVICE_BASE_URL: silent.url,
        LANG: "zh_CN.UTF-8",
      },
    }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => bridgeCall(session, "shell:app.name").then((a) => a.ok), { timeout: 60_000, what: "the bridge" });
  });
  after(async () => {
    await close?.();
    silent?.close();
    keyring?.stop();
  });

  const js = (code, ...args) => session.executeScript(code, ...args);

  async function useLanguage(lang) {
    await js("window.__PMX_NAVIGATE__(arguments[0]);", "/settings");
    const select = `[...document.querySelectorAll("select")].find((s) => s.querySelector("option[value=zh-Hant]") && s.querySelector("option[value=ja]"))`;
    await chooseOption(session, select, lang, { timeout: 60_000, what: "the language menu" });
    await waitFor(async () => (await js("return document.documentElement.lang")) === lang, { timeout: 60_000, what: `the interface in ${lang}` });
  }

  it("lives through late answers, round after round, and answers each call", async () => {
    await waitFor(() => js("return !!window.__PMX_NAVIGATE__"), { timeout: 60_000, what: "the interface" });
    for (let round = 1; round <= rounds; round++) {
      await useLanguage(languages[(round - 1) % languages.length]);
      // More traffic on the engine the late calls will keep: answers of many
      // different texts outside Latin-1.
      const echoed = await inPage(
        session,
        `const out = [];
         for (let i = 0; i < 300; i++) out.push(await window.__PMX_BRIDGE__.invoke("shell:path.join", { paths: ["/录音" + args[0], "第" + i + "段"] }));
         return out;`,
        round,
      );
      assert.equal(echoed[299], `/录音${round}/第299段`);
      // Out now, answered by the account service's time-out, in Chinese.
      await session.executeScript(
        `window.__late = [];
         for (let i = 0; i < arguments[0]; i++) {
           window.__late.push(window.__PMX_BRIDGE__.invoke("send_email_code", { email: "late" + i + "@example.org", locale: "zh-CN" })
             .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })));
         }
         Promise.all(window.__late).then((answers) => { window.__lateAnswers = answers; });
         window.__lateAnswers = null;`,
        lateCalls,
      );
      const quietUntil = Date.now() + quietMs;
      await waitFor(() => Date.now() >= quietUntil, { timeout: quietMs + 5_000, interval: 250, what: "the quiet seconds" });
      if (round % 2 === 0) {
        // Messages on a new engine while the late calls still wait, in both
        // directions with text outside Latin-1.
        const joined = await call(session, "shell:path.join", { paths: ["/转写", "記録", `第${round}回.txt`] });
        assert.equal(joined, `/转写/記録/第${round}回.txt`);
        await call(session, "get_ai_settings");
      }
      const answers = await waitFor(() => session.executeScript("return window.__lateAnswers;"), {
        timeout: 120_000,
        interval: 250,
        what: `the late answers of round ${round}`,
      });
      assert.equal(answers.length, lateCalls);
      for (const answer of answers) {
        assert.equal(answer.ok, false, JSON.stringify(answer));
        assert.equal(answer.error.code, "401003", JSON.stringify(answer));
      }
      // And right after the last late answer let go of its engine.
      const value = await inPage(session, `return await window.__PMX_BRIDGE__.invoke("shell:app.name");`);
      assert.equal(value, "pelmarotix");
    }
  });
});
