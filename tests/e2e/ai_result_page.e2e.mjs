// The AI journey in the real program window against the real back end: an
// own-key provider is added on the settings page (models fetched from a
// loopback chat-completions fake, the key kept in a real gnome-keyring), a
// stored transcript is organised from its result page with the draft
// streaming in, the final text shows as Markdown with math and the
// transcript's speaker colours and is exported through a scripted save
// dialog; the meeting notes are written, go stale after a new organising
// run, and a rate-limited run is reported once.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { bridgeCall, openSession, pointerClickOn, root, waitFor } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";
import { seedTranscript } from "./transcripts.mjs";

const require = createRequire(path.join(root, "web/package.json"));
const { By } = require("selenium-webdriver");

const home = mkdtempSync(path.join(tmpdir(), "pmx-e2e-ai-result-"));
const dataHome = path.join(home, "data");
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");
const settingsFile = path.join(dataHome, "app.pelmarotix", "settings.json");
const exported = path.join(home, "out", "weekly.md");
const apiKey = "sk-e2e-5e0d13c7";
const taskId = "sync-1";
const ORGANISED = [
  "# Weekly sync",
  "",
  "**Speaker 1**: we ship on Monday",
  "",
  "Speaker 2: I will test it",
  "",
  "| Owner | Task |",
  "|---|---|",
  "| Speaker 2 | Testing |",
  "",
  "Budget check: $x^2 + y^2 = z^2$",
  "",
  "```mermaid",
  "graph LR",
  "  Plan --> Ship",
  "```",
].join("\n");
const MINUTES = "## Minutes\n\n- Ship on Monday\n- Speaker 2 tests";

// The fake provider: its model list, and streamed answers picked by the
// prompt. While `gate` is closed an organising answer stops after its
// first line; "429" answers every chat request with a rate limit.
function startProvider() {
  const provider = { mode: "ok", chats: [], gate: Promise.resolve(), openGate: () => {} };
  provider.closeGate = () => {
    provider.gate = new Promise((resolve) => (provider.openGate = resolve));
  };
  const server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (piece) => (body += piece));
    req.on("end", async () => {
      if (req.headers.authorization !== `Bearer ${apiKey}`) {
        res.writeHead(401, { "content-type": "application/json" });
        return res.end('{"error":{"message":"bad key"}}');
      }
      if (req.method === "GET" && req.url === "/v1/models") {
        res.writeHead(200, { "content-type": "application/json" });
        return res.end(JSON.stringify({ object: "list", data: [{ id: "fake-chat" }] }));
      }
      if (req.method !== "POST" || req.url !== "/v1/chat/completions") {
        res.writeHead(404);
        return res.end();
      }
      const messages = JSON.parse(body).messages;
      const prompt = messages[messages.length - 1].content;
      provider.chats.push(prompt);
      if (provider.mode === "429") {
        res.writeHead(429, { "content-type": "application/json" });
        return res.end('{"error":{"message":"slow down"}}');
      }
      const chunk = (delta, finish = null) => `data: ${JSON.stringify({ model: "fake-chat", choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.write(chunk({ reasoning_content: "Grouping what each speaker said." }));
      let answer;
      if (prompt.startsWith("以下是新任务：判断")) answer = '{"reason":"a team meeting","scene":"meeting"}';
      else if (prompt.startsWith("以下是新任务：根据上面")) answer = MINUTES;
      else if (prompt.includes("Speaker 1:")) {
        const head = ORGANISED.slice(0, ORGANISED.indexOf("\n\n**"));
        res.write(chunk({ content: head }));
        await provider.gate;
        answer = ORGANISED.slice(head.length);
      } else answer = "OK";
      for (let i = 0; i < answer.length; i += 6) {
        res.write(chunk({ content: answer.slice(i, i + 6) }));
        await new Promise((r) => setTimeout(r, 2));
      }
      res.end(chunk({}, "stop") + "data: [DONE]\n\n");
    });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      provider.url = `http://127.0.0.1:${server.address().port}`;
      provider.close = () => {
        provider.openGate();
        server.closeAllConnections();
        server.close();
      };
      resolve(provider);
    });
  });
}

describe("AI organising on the result page in the real window", { timeout: 420_000 }, () => {
  let keyring;
  let provider;
  let session;
  let close;
  let providerId;
  const js = (code, ...args) => session.executeScript(code, ...args);
  const navigate = (to) => js("window.__PMX_NAVIGATE__(arguments[0]);", to);
  const panelText = (css) => js("const el = document.querySelector('[data-testid=ai-panel] ' + arguments[0]); return el ? el.textContent : null;", css);
  // Clicks what `find` answers, and tells whether the click landed: a toast
  // passing over the element or a re-render replacing it means trying again.
  const clickFound = async (element) => {
    try {
      await element.click();
      return true;
    } catch (error) {
      if (error.name === "ElementClickInterceptedError" || error.name === "StaleElementReferenceError") return false;
      throw error;
    }
  };
  // A button by its accessible name, clicked once it is enabled and has stopped moving.
  const press = async (name, { within = "", timeout = 60_000 } = {}) => {
    const find = "return [...document.querySelectorAll(arguments[1] + ' button')].find((b) => (b.getAttribute('aria-label') || b.textContent.trim()) === arguments[0]) || null;";
    let last = "";
    await waitFor(
      async () => {
        const rect = await js(`const b = (() => { ${find} })(); return b && !b.disabled ? JSON.stringify(b.getBoundingClientRect()) : null;`, name, within);
        const still = rect !== null && rect === last;
        last = rect;
        if (!still) return false;
        const button = await js(find, name, within);
        return button !== null && (await clickFound(button));
      },
      { timeout, interval: 150, what: `button "${name}"` },
    );
  };
  const tab = (name) =>
    waitFor(
      async () => {
        const t = await js("return [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === arguments[0]) || null;", name);
        return t !== null && (await clickFound(t));
      },
      { timeout: 60_000, what: `tab "${name}"` },
    );
  // Types into a React-controlled input until the page holds the text.
  const type = async (xpath, text) => {
    await waitFor(
      async () => {
        const input = await session.findElement(By.xpath(xpath));
        if (!(await input.isEnabled())) return false;
        if ((await input.getAttribute("value")) === text) return true;
        await input.clear();
        await input.sendKeys(text);
        return (await input.getAttribute("value")) === text;
      },
      { timeout: 30_000, interval: 200, what: `typing into ${xpath}` },
    );
  };
  // Every toast shown, even one replaced before a check looks (again after a reload).
  const recordToasts = () =>
    js(`window.__toasts = [];
      new MutationObserver((records) => {
        for (const r of records) for (const node of r.addedNodes) {
          if (!(node instanceof Element)) continue;
          const found = node.matches("[data-toast-kind]") ? [node] : [...node.querySelectorAll("[data-toast-kind]")];
          for (const t of found) window.__toasts.push(t.textContent);
        }
      }).observe(document, { childList: true, subtree: true });`);
  const toastsWith = async (text) => (await js("return window.__toasts;")).filter((t) => t.includes(text));
  const toast = (text) => waitFor(async () => (await toastsWith(text)).length > 0, { timeout: 60_000, what: `toast "${text}"` });

  before(async () => {
    mkdirSync(path.dirname(exported), { recursive: true });
    keyring = await startKeyring();
    provider = await startProvider();
    ({ session, close } = await openSession({
      env: {
        HOME: home,
        XDG_DATA_HOME: dataHome,
        DBUS_SESSION_BUS_ADDRESS: keyring.address,
        PELMAROTIX_TEST_DIALOGS: JSON.stringify({ save: [exported] }),
        // Mesa's software GL under Xvfb has crashed the web process's GPU
        // raster thread here; the page paints on the CPU instead.
        WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1",
      },
    }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
    await waitFor(() => js("return !!window.__PMX_BRIDGE__ && !!window.__PMX_NAVIGATE__"), { timeout: 60_000, what: "the page" });
    seedTranscript(database, taskId, {
      filePath: "/nowhere/weekly.m4a",
      lines: [[1, "We ship on Monday."], [2, "I will test it."], [1, "Good, that is settled."]],
      stepMs: 2000,
      lengthMs: 1500,
    });
    await recordToasts();
  });
  after(async () => {
    await close?.();
    provider?.close();
    keyring?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  it("adds an own-key provider on the settings page, with its models fetched and its key in the keyring", async () => {
    await navigate("/settings/ai/new");
    await waitFor(() => js("return !!document.querySelector('[data-testid=ai-provider-form-page] input')"), { timeout: 60_000, what: "the provider form" });
    const form = "//*[@data-testid='ai-provider-form-page']";
    await type(`${form}//label[starts-with(normalize-space(.), 'Name')]//input`, "Local fake");
    await type(`${form}//label[starts-with(normalize-space(.), 'URL')]//input`, `${provider.url}/v1`);
    await type(`${form}//input[@id='byok-api-key']`, apiKey);
    await press("Fetch models");
    await toast("Added 1 model");
    await waitFor(() => js("const m = document.querySelector('input[aria-label=\"Model 1\"]'); return m && m.value === 'fake-chat';"), { timeout: 30_000, what: "the fetched model" });
    await press("Save");
    await toast("AI service saved");
    // The form now edits the stored provider.
    await waitFor(() => js("return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Delete provider');"), {
      timeout: 30_000,
      what: "the stored provider's form",
    });
    const settings = (await bridgeCall(session, "get_ai_settings")).value;
    providerId = settings.byok.providers.find((p) => p.name === "Local fake").id;
    assert.deepEqual(settings.default_model, { provider_id: providerId, model_id: "fake-chat" });
    const stored = JSON.parse(readFileSync(settingsFile, "utf8")).ai;
    const mine = stored.byok.providers.find((p) => p.id === providerId);
    assert.equal(mine.name, "Local fake");
    assert.equal(await keyring.lookup("app.pelmarotix.byok", mine.credential_ref), apiKey);
    assert.doesNotMatch(readFileSync(settingsFile, "utf8"), new RegExp(apiKey));
    await press("Test connection");
    await toast("Connection test succeeded for fake-chat");
  });

  it("organises the transcript from its result page: draft, final Markdown with math and speaker colours, export", async () => {
    assert.ok(providerId, "the provider of the first test");
    await navigate(`/history/${taskId}`);
    await waitFor(() => js("return document.querySelectorAll('[data-group-index]').length === 3"), { timeout: 60_000, what: "the transcript" });
    await waitFor(
      () => js("const b = document.querySelector('button[aria-label=\"Organize with AI\"]'); return b && !b.disabled && b.title === 'Organize with AI · Local fake / fake-chat';"),
      { timeout: 60_000, what: "the generate button on the new provider" },
    );
    provider.closeGate();
    await press("Organize with AI");
    // Half the answer has streamed: the draft shows, without typesetting.
    await waitFor(async () => (await panelText(".ai-markdown h1")) === "Weekly sync", { timeout: 60_000, what: "the streamed draft" });
    assert.match(await panelText("[role=status]"), /Organizing…/);
    assert.equal(await js("return document.querySelectorAll('[data-testid=ai-panel] .katex').length"), 0);
    provider.openGate();

    await waitFor(async () => /^Local fake · fake-chat · /.test((await panelText("[data-testid=ai-meta]")) ?? ""), { timeout: 90_000, what: "the stored result" });
    await waitFor(() => js("return document.querySelectorAll('[data-testid=ai-panel] .katex').length === 1"), { timeout: 30_000, what: "typeset math" });
    assert.equal(await panelText(".ai-markdown table td"), "Speaker 2");
    // The diagram, drawn in its sandboxed frame from the library on our scheme.
    // A machine too loaded to draw within the frame's time limit shows the
    // source instead; showing the panel again tries once more.
    await waitFor(
      async () => {
        if (await js("return !!document.querySelector('[data-testid=ai-panel] .ai-mermaid img')")) return true;
        if (await js("return !!document.querySelector('[data-testid=ai-mermaid-fallback]')")) {
          await tab("Meeting notes");
          await tab("Organized");
        }
        return false;
      },
      { timeout: 180_000, interval: 500, what: "the drawn diagram" },
    );
    const diagram = decodeURIComponent(await js("const src = document.querySelector('[data-testid=ai-panel] .ai-mermaid img').src; return src.slice(src.indexOf(',') + 1);"));
    assert.match(diagram, /^<svg[^>]* width="[\d.]+"/);
    assert.match(diagram, />Plan<[\s\S]*>Ship</);
    assert.equal(await js("return document.querySelectorAll('iframe').length"), 0);
    const colours = await js(`
      const ai = [...document.querySelectorAll('[data-testid=ai-panel] .ai-speaker')].map((s) => [s.textContent, getComputedStyle(s).color]);
      const transcript = Object.fromEntries([...document.querySelectorAll('button[aria-label^="Rename speaker"]')].map((b) => [b.textContent, getComputedStyle(b).color]));
      return { ai, transcript };`);
    assert.deepEqual(colours.ai, [
      ["Speaker 1:", colours.transcript["Speaker 1"]],
      ["Speaker 2:", colours.transcript["Speaker 2"]],
    ]);
    assert.notEqual(colours.transcript["Speaker 1"], colours.transcript["Speaker 2"]);
    // The request carried the transcript under the page's speaker word.
    assert.ok(provider.chats.some((p) => p.includes("Speaker 1: We ship on Monday.") && p.includes("Speaker 2: I will test it.")));
    await tab("Meeting notes");
    await tab("Organized");

    await press("Export", { within: "[data-testid=ai-panel]" });
    await toast("Exported");
    await waitFor(() => existsSync(exported), { timeout: 30_000, what: "the exported file" });
    assert.equal(readFileSync(exported, "utf8"), ORGANISED);
  });

  it("draws a record's transcript beside its stored notes from the first, so a click aimed at it lands on it", async () => {
    // The notes take the left of the page; drawn first alone, the transcript
    // moved aside once they came, under a click aimed at its first paragraph.
    // The record was stored behind the page's back: the page is loaded again,
    // as at a start, so that its list holds it as a user's list does.
    await session.navigate().refresh();
    await waitFor(() => js("return !!window.__PMX_BRIDGE__ && !!window.__PMX_NAVIGATE__"), { timeout: 60_000, what: "the page again" });
    await recordToasts();
    await navigate("/history");
    await waitFor(() => js(`return !!document.querySelector('tr[data-task-id="${taskId}"]') && !document.querySelector('[data-group-index]')`), { timeout: 60_000, what: "the record in the list" });
    await js(`window.__firstDrawn = null;
      const watch = new MutationObserver(() => {
        if (!document.querySelector('[data-group-index="0"]')) return;
        window.__firstDrawn = { notes: !!document.querySelector('[data-testid=ai-panel]') };
        watch.disconnect();
      });
      watch.observe(document.body, { childList: true, subtree: true });`);
    // Opened as a person opens it: the pointer on the record's row in the list.
    await pointerClickOn(session, `document.querySelector('tr[data-task-id="${taskId}"] [data-testid="history-open"]')`, { what: "the record's open button" });
    await waitFor(() => js("return window.__firstDrawn"), { timeout: 60_000, what: "the transcript drawn" });
    assert.deepEqual(await js("return window.__firstDrawn"), { notes: true });
    await waitFor(async () => /^Local fake · fake-chat · /.test((await panelText("[data-testid=ai-meta]")) ?? ""), { timeout: 30_000, what: "the stored notes" });
  });

  it("gives a script in a frame sandboxed like the diagram frame only a refusal from the bridge, and runs no command", async () => {
    // The window's policy runs no inline script in such a frame: the driver
    // runs the probe inside it, as a script that got there would.
    await session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const frame = document.createElement("iframe");
       frame.setAttribute("sandbox", "allow-scripts");
       frame.setAttribute("data-probe", "");
       frame.srcdoc = "<p>probe</p>";
       frame.addEventListener("load", () => done(true), { once: true });
       document.body.appendChild(frame);`,
    );
    await session.switchTo().frame(await session.findElement({ css: "iframe[data-probe]" }));
    let answers;
    try {
      answers = await session.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const tries = {};
         const note = (k, f) => { try { tries[k] = String(f()); } catch (e) { tries[k] = "blocked"; } };
         note("parentBridge", () => typeof parent.__PMX_BRIDGE__);
         note("ownBridge", () => typeof window.__PMX_BRIDGE__);
         const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pmx;
         const call = (message) => handler ? handler.postMessage(message).then((a) => String(a), (e) => "error " + e) : Promise.resolve("no handler");
         const args = { taskId: arguments[0] };
         Promise.all([call({ cmd: "delete_history_record", args }), call({ token: "guessed", cmd: "delete_history_record", args })])
           .then((replies) => done({ tries, replies }));`,
        taskId,
      );
    } finally {
      await session.switchTo().defaultContent();
      await session.executeScript(`document.querySelector("iframe[data-probe]").remove();`);
    }
    assert.deepEqual(answers.tries, { parentBridge: "blocked", ownBridge: "undefined" });
    for (const reply of answers.replies) assert.ok(reply === "no handler" || /"ok":false/.test(reply), reply);
    const still = await bridgeCall(session, "get_transcription_result", { taskId });
    assert.equal(still.ok, true);
    assert.equal(still.value.task_id, taskId);
  });

  it("writes the meeting notes, marks them stale after a new organising run, and reports a rate-limited run once", async () => {
    await tab("Meeting notes");
    await press("Generate Meeting notes");
    await waitFor(async () => (await panelText(".ai-markdown h2")) === "Minutes", { timeout: 90_000, what: "the meeting notes" });
    await waitFor(() => js("const b = document.querySelector('button[aria-label=\"Regenerate Meeting notes\"]'); return b && !b.disabled;"), { timeout: 60_000, what: "the scene run's end" });

    const before = (await bridgeCall(session, "get_ai_content_state", { taskId })).value.current_result.generated_at_ms;
    await tab("Organized");
    await press("Regenerate");
    await waitFor(
      async () => {
        const s = (await bridgeCall(session, "get_ai_content_state", { taskId })).value;
        return !s.is_generating && s.current_result && s.current_result.generated_at_ms !== before;
      },
      { timeout: 90_000, what: "the second organising run" },
    );
    await tab("Meeting notes");
    await waitFor(() => js("return document.querySelector('[data-testid=ai-panel]').textContent.includes('The organized text has changed since this was generated.')"), {
      timeout: 60_000,
      what: "the stale notice",
    });

    provider.mode = "429";
    await tab("Organized");
    await press("Regenerate");
    await toast("The provider is rate limiting or out of quota");
    await waitFor(() => js("const b = document.querySelector('button[aria-label=\"Regenerate\"]'); return b && !b.disabled;"), { timeout: 60_000, what: "the failed run's end" });
    // Later change notices and reads bring no second toast; the stored text stays.
    await bridgeCall(session, "get_ai_content_state", { taskId });
    await tab("Meeting notes");
    await tab("Organized");
    assert.equal((await toastsWith("rate limiting")).length, 1);
    assert.equal(await panelText(".ai-markdown h1"), "Weekly sync");
  });
});
