// Recording devices and recovered recordings in the real window, in all five
// interface languages. ALSA's "null" device is not offered as a microphone; a
// device that never blocks (ALSA's file plugin, which reads as fast as it is
// asked) is held to the clock and stopped with its own message, the audio it
// delivered kept on disk; and a recording cut off by SIGKILL is told once at
// the next start, with where it lies, and never deleted.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { alive, programPid } from "./desktop.mjs";
import { bridgeCall, buildDir, chooseOption, inPage, openSession, pointerClickOn, root, scratchDir, waitFor } from "./driver.mjs";

const languages = ["en", "zh-Hans", "zh-Hant", "ja", "ko"];
const locale = (lang, ns) => JSON.parse(readFileSync(path.join(root, `web/src/locales/${lang}/${ns}.json`), "utf8"));
const words = Object.fromEntries(
  languages.map((lang) => {
    const recording = locale(lang, "recording");
    return [lang, { recording, appName: locale(lang, "common").appName, tooFast: locale(lang, "errors")["415015"] }];
  }),
);

const pacedPlugin = path.join(buildDir, "tests/support/alsa/libpmx_test_paced_pcm.so");
const testData = path.join(buildDir, "test-data");
const work = scratchDir("pmx-e2e-recording-devices-");
const models = path.join(work, "models");
cpSync(path.join(testData, "model-catalog-files"), models, { recursive: true });

// Two minutes of speech, 16 kHz mono s16: longer than any take here.
const speechRaw = path.join(work, "speech.raw");
{
  const wav = path.join(work, "speech.wav");
  execFileSync("espeak-ng", ["-v", "en", "-w", wav, "The budget meeting starts now. Please take your seats."]);
  execFileSync("sox", [wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", speechRaw, "pad", "0", "1", "repeat", "30"]);
}

function freshUser(name, asoundrc) {
  const dataHome = path.join(work, name);
  const home = path.join(dataHome, "home");
  const data = path.join(dataHome, "app.pelmarotix");
  mkdirSync(home, { recursive: true });
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(home, ".asoundrc"), asoundrc);
  return {
    data,
    recordings: path.join(home, "Documents/沛墨声/录音"),
    // The interface language comes from the stored settings of each start.
    settle(lang) {
      const file = path.join(data, "settings.json");
      const stored = existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : { schema_version: 6 };
      stored.general = { ...(stored.general ?? {}), auto_start_enabled: false, ui_locale: lang };
      stored.model = { ...(stored.model ?? {}), model_root: models, default_asr_model_id: "paraformer-large-en" };
      stored.mcp = { enabled: false };
      writeFileSync(file, JSON.stringify(stored));
    },
    env: {
      XDG_DATA_HOME: dataHome,
      HOME: home,
      PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"),
      LANG: "en_US.UTF-8",
      LC_ALL: "",
      LC_MESSAGES: "",
    },
  };
}

const call = (session, cmd, args = {}) => inPage(session, "return await window.__PMX_BRIDGE__.invoke(args[0], args[1]);", cmd, args);

async function openPage(env, to) {
  const opened = await openSession({ env });
  const { session } = opened;
  await session.manage().setTimeouts({ script: 30_000, pageLoad: 30_000, implicit: 0 });
  await waitFor(() => session.executeScript("return typeof window.__PMX_NAVIGATE__ === 'function' && document.documentElement.dataset.windowShown === 'true'"), {
    timeout: 60_000,
    what: "the page",
  });
  if (to) await session.executeScript("window.__PMX_NAVIGATE__(arguments[0]);", to);
  // Toasts come and go; keep every text shown.
  await session.executeScript(`
    window.__pmxToasts = [];
    new MutationObserver(() => {
      for (const e of document.querySelectorAll("[data-toast-kind]")) {
        const text = e.textContent.trim();
        if (!window.__pmxToasts.includes(text)) window.__pmxToasts.push(text);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });`);
  return opened;
}

function press(session, label) {
  return pointerClickOn(
    session,
    `Array.from(document.querySelectorAll('[data-testid="recording-page"] button')).find((x) => x.textContent.trim() === args[0])`,
    { what: label },
    label,
  );
}

describe("recording devices and recovered recordings in the real window", { timeout: 600_000 }, () => {
  it("offers no pseudo device, stops one faster than real time with its message, and Stop does what the message said", async () => {
    const user = freshUser(
      "fast",
      `pcm.injected { type file slave.pcm "null" file "/dev/null" infile "${speechRaw}" format "raw"
                 hint { show on description "Injected test microphone" } }
pcm.!default "injected"
`,
    );
    user.settle("en");
    const { session, close } = await openPage(user.env, "/recording");
    try {
      const sources = await call(session, "list_recording_sources");
      assert.ok(!sources.microphones.includes("null"), JSON.stringify(sources));
      assert.ok(sources.microphones.includes("injected"), JSON.stringify(sources));

      for (const [i, lang] of languages.entries()) {
        if (i > 0) {
          // The language changes on the settings page, as a user does it.
          await session.executeScript("window.__PMX_NAVIGATE__('/settings');");
          const select = `[...document.querySelectorAll("select")].find((s) => s.querySelector("option[value=zh-Hant]") && s.querySelector("option[value=ja]"))`;
          await chooseOption(session, select, lang, { timeout: 30_000, what: "the language menu" });
          await waitFor(async () => (await session.executeScript("return document.documentElement.lang")) === lang, {
            timeout: 30_000,
            what: `the interface in ${lang}`,
          });
          await session.executeScript("window.__PMX_NAVIGATE__('/recording');");
        }
        const { recording, tooFast } = words[lang];
        await press(session, i === 0 ? recording.start : recording.resume);
        await waitFor(() => session.executeScript("return window.__pmxToasts.includes(arguments[0]);", tooFast), {
          timeout: 60_000,
          what: `the faster-than-real-time message in ${lang}`,
        });
        await waitFor(
          async () => (await session.executeScript(`return document.querySelector('[data-testid="recording-status"]')?.textContent;`)) === recording["status.paused"],
          { timeout: 30_000, what: `paused in ${lang}` },
        );
      }

      // Five takes of a device that would have read minutes in a second: the
      // clock stayed near real time, and what it delivered is on disk.
      const live = await call(session, "get_live_recording");
      assert.equal(live.status, "paused");
      assert.ok(live.recordedMs < 30_000, `recorded ${live.recordedMs} ms`);
      const files = readdirSync(user.recordings).filter((f) => f.endsWith(".wav"));
      assert.equal(files.length, 1, files.join(","));
      const size = statSync(path.join(user.recordings, files[0])).size;
      assert.ok(size > 44 && size < 44 + 32_000 * 30, `${size} bytes`);

      // Stop does what the message said it would: the recording is saved
      // with its transcript when speech was heard, and deleted when not.
      const stopped = await bridgeCall(session, "stop_live_recording");
      const kept = existsSync(path.join(user.recordings, files[0]));
      if (stopped.ok) {
        assert.ok(kept, "a saved recording keeps its audio");
        assert.ok((await call(session, "list_history")).some((h) => h.task_id === stopped.value), JSON.stringify(stopped));
      } else {
        assert.equal(stopped.error?.code, "415006", JSON.stringify(stopped));
        assert.ok(!kept, "a recording without speech is deleted");
      }
    } finally {
      await call(session, "stop_live_recording").catch(() => undefined);
      await close();
    }
  });

  it("tells once at the next start where a recording cut off by a crash lies, and deletes nothing", async () => {
    const user = freshUser(
      "crash",
      `pcm_type.paced { lib "${pacedPlugin}" }
pcm.mic { type paced file "${speechRaw}" format "S16_LE" rate 16000 channels 1 }
pcm.!default "mic"
`,
    );
    const recovered = [];
    let cut = null;
    for (const lang of [...languages, null]) {
      user.settle(lang ?? "en");
      const opened = await openPage(user.env);
      const { session } = opened;
      try {
        if (cut) {
          const { recording, appName } = words[lang ?? "en"];
          const shown = await waitFor(
            () =>
              session.executeScript(`const d = document.querySelector('[role="dialog"]');
                const p = d?.querySelector('[data-testid="recovered-recording"]');
                return p ? { title: d.querySelector("h2").textContent, text: p.textContent } : null;`),
            { timeout: 30_000, what: `the recovered-recording notice in ${lang}` },
          );
          assert.equal(shown.title, recording.recoveredTitle);
          assert.equal(shown.text, recording.recoveredMessage.replace("{{path}}", cut).replace("{{appName}}", appName));
          assert.ok(existsSync(cut), cut);
          recovered.push(cut);
          await pointerClickOn(
            session,
            `Array.from(document.querySelectorAll('[role="dialog"] button')).find((b) => b.textContent.trim() === args[0])`,
            { what: "the notice's close button" },
            recording.recoveredClose,
          );
          await waitFor(async () => !(await session.executeScript(`return !!document.querySelector('[role="dialog"]');`)), { what: "the notice closed" });
          // Told once: a reload of the page does not tell it again.
          // Marked: the old document stays until the reload goes through.
          await session.executeScript("window.__beforeReload = true; location.reload();");
          await waitFor(() => session.executeScript("return !window.__beforeReload && document.readyState === 'complete' && typeof window.__PMX_NAVIGATE__ === 'function'").catch(() => false), {
            timeout: 60_000,
            what: "the reloaded page",
          });
          assert.equal(await call(session, "take_recovered_recording"), null);
        }
        if (lang === null) break;
        // Record a little, then kill the program mid-recording.
        await call(session, "start_live_recording");
        await waitFor(() => existsSync(path.join(user.data, "live_recording.json")), { timeout: 30_000, what: "the open recording on record" });
        const record = JSON.parse(readFileSync(path.join(user.data, "live_recording.json"), "utf8"));
        await waitFor(() => existsSync(record.path) && statSync(record.path).size > 44 + 32_000, { timeout: 60_000, what: "a second recorded" });
        const pid = programPid(opened.driverPid);
        process.kill(pid, "SIGKILL");
        await waitFor(() => !alive(pid), { timeout: 20_000, what: "the program killed" });
        cut = record.path;
      } finally {
        await opened.close();
      }
    }
    assert.equal(recovered.length, languages.length);
    for (const file of recovered) assert.ok(existsSync(file), `${file} kept`);
  });
});
