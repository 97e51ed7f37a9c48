// The real program window, driven through WebKitWebDriver under Xvfb.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, readFileSync, existsSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { binary, bridgeCall, buildDir, inPage, openSession, scratchDir, startNotificationServer, waitFor, withTimeout } from "./driver.mjs";
import { saveWindowPicture } from "./desktop.mjs";
import { seedTranscript } from "./transcripts.mjs";

const artifacts = path.join(buildDir, "e2e-artifacts");
const dataHome = scratchDir("pmx-e2e-");
const savePath = path.join(dataHome, "export.txt");
const logsPath = path.join(dataHome, "logs-export.txt");
const importedPath = path.join(dataHome, "talk.wav");
const notifications = path.join(dataHome, "notifications.jsonl");

const CLIPBOARD_READER = `
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk
text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
sys.stdout.write(text or "")
`;

// A loopback stand-in for a widget's host: records the paths asked for; a
// page tells the top window it was shown, "/hop" redirects to it, "/away"
// redirects to `away` (another host), and "/top" reports when its script ran.
function startFrameHost(name, away) {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    if (req.url === "/hop") return res.writeHead(302, { location: "/page" }).end();
    if (req.url === "/away") return res.writeHead(302, { location: `${away()}/page` }).end();
    res.writeHead(200, { "content-type": "text/html" });
    if (req.url === "/top") return res.end(`<script>fetch("/ran");</script>`);
    res.end(`<script>top.postMessage({ shown: ${JSON.stringify(name)}, at: location.pathname }, "*");</script>`);
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ origin: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() })),
  );
}

describe("application window", { timeout: 180_000 }, () => {
  let session;
  let close;
  let notificationServer;
  let widgetHost;
  let otherHost;

  before(async () => {
    // A server that reads body markup: file names in a body must reach it escaped.
    notificationServer = await startNotificationServer(notifications, "120", "body,body-markup");
    otherHost = await startFrameHost("other", () => "");
    widgetHost = await startFrameHost("widget", () => otherHost.origin);
    ({ session, close } = await openSession({
      env: {
        PMX_WECHAT_FRAME_ORIGIN: widgetHost.origin,
        XDG_DATA_HOME: dataHome,
        PELMAROTIX_TEST_DIALOGS: JSON.stringify({ save: [savePath, logsPath], open: [importedPath] }),
        LANGUAGE: "",
        LC_ALL: "",
        LC_MESSAGES: "",
        LANG: "zh_CN.UTF-8",
      },
    }));
  });
  after(async () => {
    await close?.();
    notificationServer?.kill("SIGKILL");
    widgetHost?.close();
    otherHost?.close();
  });

  it("loads the interface from the program's own scheme and shows the window", async () => {
    await waitFor(async () => (await session.getCurrentUrl()).startsWith("pelmarotix://localhost/"), { what: "page" });
    await waitFor(() => session.executeScript(`return !!document.querySelector('[data-testid="import-page"]')`), { what: "start page" });
    await waitFor(async () => (await bridgeCall(session, "shell:window.is_visible")).value === true, { what: "window shown by the page", timeout: 2_000 });

    // Every file the build produced is served with its type, names taken from the build's manifest.
    const manifest = JSON.parse(readFileSync(path.join(buildDir, "web/dist/.vite/manifest.json"), "utf8"));
    const entry = manifest["index.html"];
    const served = await inPage(
      session,
      `const out = [];
       for (const p of args[0]) { const r = await fetch(p); out.push([p, r.status, r.headers.get("content-type"), (await r.text()).length]); }
       return out;`,
      [`/${entry.file}`, `/${entry.css[0]}`, "/history/some-route"],
    );
    assert.deepEqual(served.map((s) => s.slice(0, 3)), [
      [`/${entry.file}`, 200, "text/javascript"],
      [`/${entry.css[0]}`, 200, "text/css"],
      ["/history/some-route", 200, "text/html"],
    ]);
    assert.equal(served[0][3], readFileSync(path.join(buildDir, "web/dist", entry.file), "utf8").length);
    // The page showed the window itself, and the start-up fallback never fired
    // once it had. On a loaded machine the page can ask later than the
    // fallback's three seconds; then the fallback is right to show it first.
    const logFile = path.join(dataHome, "app.pelmarotix/logs/pelmarotix.log");
    await waitFor(() => readFileSync(logFile, "utf8").includes("[app][ui] window_shown"), { what: "the page's window_shown line" });
    const log = readFileSync(logFile, "utf8");
    const fallback = log.indexOf("window_show_fallback");
    assert.ok(fallback < 0 || fallback < log.indexOf("[app][ui] window_shown"), "the fallback fired after the page had shown the window");
  });

  it("is the frameless main window of the configuration", async () => {
    const answers = {};
    for (const op of ["window.title", "window.inner_size", "window.is_decorated", "window.is_resizable", "app.name", "app.version"]) {
      answers[op] = (await bridgeCall(session, `shell:${op}`)).value;
    }
    assert.deepEqual(answers, {
      "window.title": "沛墨声",
      "window.inner_size": { width: 1000, height: 700 },
      "window.is_decorated": false,
      "window.is_resizable": true,
      "app.name": "pelmarotix",
      "app.version": "0.5.1",
    });
  });

  it("answers a command through the bridge with the exact record", async () => {
    const answer = await bridgeCall(session, "get_transcribe_runtime_state");
    assert.equal(answer.ok, true);
    assert.deepEqual(answer.value, { initialized: false, devices: [], loaded_backend: null, loaded_device: null });
  });

  it("answers a large record whole: non-ASCII text, escapes and controls come back as stored", async () => {
    // From 64 KiB an answer travels compressed to a page that can unpack it.
    assert.equal(await session.executeScript("return typeof DecompressionStream"), "function");
    const texts = ["今天的会议 İstanbul straße", "emoji 😀 and \"quotes\" \\ back\\slash", "two\nlines\ttab \u0001\u001f", "ｆｕｌｌ　width ü"];
    const lines = Array.from({ length: 1200 }, (_, i) => [1 + (i % 3), `${i} ${texts[i % texts.length]}`]);
    seedTranscript(path.join(dataHome, "app.pelmarotix", "pelmarotix.db"), "large-record", {
      filePath: "/nowhere/大きな.wav",
      lines,
      stepMs: 1000,
      lengthMs: 900,
    });
    const answer = await bridgeCall(session, "get_transcription_result", { taskId: "large-record" });
    assert.equal(answer.ok, true, JSON.stringify(answer.error));
    assert.ok(JSON.stringify(answer.value).length > 100_000);
    assert.deepEqual(answer.value, {
      task_id: "large-record",
      file_path: "/nowhere/大きな.wav",
      file_name: "大きな.wav",
      file_kind: "audio",
      file_size: null,
      segments: lines.map(([speaker, text], i) => ({
        id: `large-record-s${i}`,
        start_ms: i * 1000,
        end_ms: i * 1000 + 900,
        speaker,
        speaker_name: null,
        text,
      })),
      created_at_ms: 1,
      completed_at_ms: 2,
    });
  });

  it("delivers back-end events to a listener until it unlistens", async () => {
    const seen = await inPage(
      session,
      `const ui = window.__PMX_INTERFACE__;
       const seen = [];
       const stop = await ui.listenEvent("test://ping", (record) => seen.push([record.event, record.payload]));
       await ui.invokeCommand("shell:event.emit", { event: "test://ping", payload: { n: 1 } });
       for (let i = 0; i < 50 && seen.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
       stop();
       await ui.invokeCommand("shell:event.emit", { event: "test://ping", payload: { n: 2 } });
       await new Promise((r) => setTimeout(r, 300));
       return seen;`,
    );
    assert.deepEqual(seen, [["test://ping", { n: 1 }]]);
  });

  it("turns command failures into AppCommandError with a string code", async () => {
    const errors = await inPage(
      session,
      `const ui = window.__PMX_INTERFACE__;
       const out = [];
       for (const [cmd, a] of args[0]) {
         try { await ui.invokeCommand(cmd, a); out.push(null); }
         catch (e) { out.push({ isError: e instanceof ui.AppCommandError, name: e.name, code: e.code, typeOfCode: typeof e.code, message: e.message }); }
       }
       return out;`,
      [
        ["open_permission_settings", { permission: "microphone" }],
        ["open_permission_settings", {}],
        ["no_such_command", {}],
        ["shell:window.set_size", { width: 10, height: 10 }],
        ["shell:opener.open_url", { url: "ftp://example.com/file" }],
        ["shell:clipboard.write_text", { text: 5 }],
      ],
    );
    assert.equal(errors[0].isError, true);
    assert.equal(errors[0].name, "AppCommandError");
    assert.equal(errors[0].typeOfCode, "string");
    assert.match(errors[0].code, /^415\d{3}$/);
    for (const e of errors.slice(1)) assert.equal(e.code, "400900");
    assert.match(errors[1].message, /permission/);
    assert.equal(errors[2].message, "Command no_such_command not found");
    assert.equal(errors[3].message, "window.set_size not allowed");
    assert.match(errors[4].message, /not an allowed address/);
    assert.equal(errors[5].message, "clipboard.write_text: missing text argument `text`");
  });

  it("writes files only to paths picked in a dialog", async () => {
    const picked = await bridgeCall(session, "shell:dialog.save", { defaultPath: "export.txt" });
    assert.deepEqual(picked, { ok: true, value: savePath });
    const ok = await bridgeCall(session, "shell:fs.write_text_file", { path: savePath, contents: "transcript" });
    assert.equal(ok.ok, true);
    assert.equal(readFileSync(savePath, "utf8"), "transcript");
    const other = path.join(dataHome, "typed.txt");
    const refused = await bridgeCall(session, "shell:fs.write_text_file", { path: other, contents: "x" });
    assert.equal(refused.ok, false);
    assert.equal(existsSync(other), false);
    // A file picked to be opened (imported) may be looked at, never written.
    writeFileSync(importedPath, "RIFF");
    assert.deepEqual(await bridgeCall(session, "shell:dialog.open", { multiple: true }), { ok: true, value: [importedPath] });
    assert.deepEqual(await bridgeCall(session, "shell:fs.exists", { path: importedPath }), { ok: true, value: true });
    const overwrite = await bridgeCall(session, "shell:fs.write_text_file", { path: importedPath, contents: "gone" });
    assert.equal(overwrite.ok, false);
    assert.equal(readFileSync(importedPath, "utf8"), "RIFF");
  });

  it("answers asynchronous commands from the worker pool", async () => {
    const picked = await bridgeCall(session, "shell:dialog.save", { defaultPath: "pelmarotix-logs.txt" });
    assert.equal(picked.value, logsPath);
    const exported = await bridgeCall(session, "export_logs", { path: logsPath });
    assert.deepEqual(exported, { ok: true, value: null });
    assert.match(readFileSync(logsPath, "utf8"), /^===== pelmarotix\.log =====/);
  });

  it("sends notifications, writes the clipboard and reports the locale", async () => {
    assert.deepEqual(await bridgeCall(session, "shell:clipboard.write_text", { text: "第一段 transcript" }), { ok: true, value: null });
    const clipboard = await new Promise((resolve, reject) => {
      const reader = spawn("/usr/bin/python3", ["-c", CLIPBOARD_READER], { stdio: ["ignore", "pipe", "inherit"] });
      let out = "";
      reader.stdout.on("data", (d) => (out += d));
      const timer = setTimeout(() => reader.kill("SIGKILL"), 10_000);
      reader.on("exit", (code) => (clearTimeout(timer), code === 0 ? resolve(out) : reject(new Error(`clipboard reader: ${code}`))));
    });
    assert.equal(clipboard, "第一段 transcript");
    assert.deepEqual(await bridgeCall(session, "shell:notification.notify", { title: "转写完成", body: "3 files" }), { ok: true, value: null });
    assert.deepEqual(JSON.parse(readFileSync(notifications, "utf8").trim()), { app: "pelmarotix", summary: "转写完成", body: "3 files" });
    const named = { title: "转写完成", body: `<a href="https://x.test"><b>会议</b></a> & <img src="x">.mp3` };
    assert.deepEqual(await bridgeCall(session, "shell:notification.notify", named), { ok: true, value: null });
    const sent = readFileSync(notifications, "utf8").trim().split("\n").map((line) => JSON.parse(line));
    assert.equal(sent.at(-1).body, "&lt;a href=&quot;https://x.test&quot;&gt;&lt;b&gt;会议&lt;/b&gt;&lt;/a&gt; &amp; &lt;img src=&quot;x&quot;&gt;.mp3");
    assert.deepEqual(await bridgeCall(session, "shell:os.locale"), { ok: true, value: "zh-CN" });
  });

  it("gives an iframe of another origin nothing", async () => {
    // The page's policy runs no script a srcdoc frame carries; the driver
    // runs the probe inside the frame instead, as a script that got there would.
    const inline = await inPage(
      session,
      `const frame = document.createElement("iframe");
       frame.setAttribute("sandbox", "allow-scripts");
       frame.setAttribute("data-probe", "");
       frame.srcdoc = "<p>frame</p><script>parent.postMessage('inline ran', '*');<\\/script>";
       const ran = new Promise((resolve) => window.addEventListener("message", (e) => resolve(e.data), { once: true }));
       const loaded = new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
       document.body.appendChild(frame);
       await loaded;
       return await Promise.race([ran, new Promise((r) => setTimeout(() => r("no inline script"), 2000))]);`,
    );
    assert.equal(inline, "no inline script");
    await session.switchTo().frame(await session.findElement({ css: "iframe[data-probe]" }));
    let result;
    try {
      result = await session.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         (async () => {
           const out = { bridge: typeof window.__PMX_BRIDGE__ };
           try { out.parent = typeof parent.__PMX_BRIDGE__; } catch (e) { out.parent = "blocked"; }
           try {
             const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pmx;
             out.direct = h ? await h.postMessage({ token: "guess", cmd: "get_transcribe_runtime_state", args: {} }) : "no handler";
           } catch (e) { out.direct = "rejected"; }
           return out;
         })().then(done, (e) => done({ thrown: String(e) }));`,
      );
    } finally {
      await session.switchTo().defaultContent();
      await session.executeScript(`document.querySelector("iframe[data-probe]").remove();`);
    }
    assert.equal(result.bridge, "undefined", JSON.stringify(result));
    assert.equal(result.parent, "blocked");
    assert.ok(!String(result.direct).includes("initialized"), `frame reached a command: ${JSON.stringify(result)}`);
  });

  it("keeps a script injected into the page from reaching another origin or another loopback port", async () => {
    // Another origin on the loopback interface (127.0.0.2: no name lookup needed),
    // and another account's listener on a port of 127.0.0.1 that is not ours.
    const reached = [];
    const elsewhere = createServer((req, res) => (reached.push(req.url), res.writeHead(200, { "access-control-allow-origin": "*" }).end("x")));
    await new Promise((resolve) => elsewhere.listen(0, "127.0.0.2", resolve));
    const target = `http://127.0.0.2:${elsewhere.address().port}`;
    const theirs = [];
    const loopback = createServer((req, res) => (theirs.push(req.url), res.writeHead(200, { "access-control-allow-origin": "*" }).end("x")));
    await new Promise((resolve) => loopback.listen(0, "127.0.0.1", resolve));
    try {
      // Our own servers: the playback server (bound at start, before the page
      // was served) is the page's; the tool server, switched on before the
      // page loads again, is the agents' alone, and the page never reaches it.
      const started = /\[task\]\[source\] playback_server_started port=(\d+)/.exec(readFileSync(path.join(dataHome, "app.pelmarotix/logs/pelmarotix.log"), "utf8"));
      assert.ok(started, "the playback server started with the program");
      const playback = `http://127.0.0.1:${started[1]}`;
      assert.deepEqual(await bridgeCall(session, "set_mcp_enabled", { enabled: true }), { ok: true, value: { enabled: true } });
      const tools = (await bridgeCall(session, "get_mcp_server_info")).value.url;
      await session.executeScript("location.reload()");
      await waitFor(async () => (await session.executeScript("return document.readyState === 'complete' && !!window.__PMX_BRIDGE__").catch(() => false)), {
        timeout: 60_000,
        what: "the page loaded again",
      });
      const result = await inPage(
        session,
        `const [target, theirs, playback, tools] = args;
         const out = { violations: [] };
         document.addEventListener("securitypolicyviolation", (e) => out.violations.push(e.effectiveDirective + " " + e.blockedURI));
         const reach = async (url) => { try { await fetch(url, { mode: "no-cors" }); return "reached"; } catch (e) { return "blocked"; } };
         out.fetch = await reach(target + "/fetch");
         out.image = await new Promise((r) => { const i = new Image(); i.onload = () => r("reached"); i.onerror = () => r("blocked"); i.src = target + "/image.png"; });
         out.script = await new Promise((r) => { const s = document.createElement("script"); s.onload = () => r("reached"); s.onerror = () => r("blocked"); s.src = target + "/script.js"; document.head.appendChild(s); });
         try { out.beacon = navigator.sendBeacon(target + "/beacon", "x"); } catch (e) { out.beacon = "blocked"; }
         out.theirs = await reach(theirs + "/fetch");
         out.theirsMedia = await new Promise((r) => { const a = new Audio(); a.onloadedmetadata = () => r("reached"); a.onerror = () => r("blocked"); a.src = theirs + "/clip.wav"; });
         // The playback server stays reachable (an unknown token answers 404,
         // the player's error is no policy's); the tool server does not.
         out.played = await reach(playback + "/0");
         out.playedMedia = await new Promise((r) => { const a = new Audio(); a.onloadedmetadata = a.onerror = () => r("asked"); a.src = playback + "/1"; });
         out.tools = await reach(tools);
         return out;`,
        target,
        `http://127.0.0.1:${loopback.address().port}`,
        playback,
        new URL("/health", tools).href,
      );
      assert.deepEqual(
        [result.fetch, result.image, result.script, result.theirs, result.theirsMedia, result.played, result.tools],
        ["blocked", "blocked", "blocked", "blocked", "blocked", "reached", "blocked"],
        JSON.stringify(result),
      );
      // Refused by the policy, each with its report (the beacon's too, though it answers true).
      const seen = result.violations.map((v) => v.split(" ")[0].replace(/-elem$/, ""));
      assert.ok(seen.filter((d) => d === "connect-src").length >= 3, JSON.stringify(result));
      for (const directive of ["img-src", "script-src", "media-src"]) assert.ok(seen.includes(directive), JSON.stringify(result));
      assert.ok(!result.violations.some((v) => v.includes(new URL(playback).host)), JSON.stringify(result));
      assert.ok(result.violations.some((v) => v.startsWith("connect-src") && v.includes(new URL(tools).host)), JSON.stringify(result));
      assert.deepEqual(reached, []);
      assert.deepEqual(theirs, []);
    } finally {
      elsewhere.close();
      loopback.close();
      await bridgeCall(session, "set_mcp_enabled", { enabled: false });
    }
  });

  it("keeps a page script from a listener on the tool server's port after the server is switched off", async () => {
    // The page loads while the tool server runs; once it is off, a listener
    // of another program takes the freed port. A script already in the page
    // must not reach it, reload or not.
    assert.deepEqual(await bridgeCall(session, "set_mcp_enabled", { enabled: true }), { ok: true, value: { enabled: true } });
    const tools = new URL((await bridgeCall(session, "get_mcp_server_info")).value.url);
    await session.executeScript("location.reload()");
    await waitFor(async () => (await session.executeScript("return document.readyState === 'complete' && !!window.__PMX_BRIDGE__").catch(() => false)), {
      timeout: 60_000,
      what: "the page loaded again",
    });
    assert.deepEqual(await bridgeCall(session, "set_mcp_enabled", { enabled: false }), { ok: true, value: { enabled: false } });
    assert.equal((await bridgeCall(session, "get_mcp_server_info")).value.running, false);
    const reached = [];
    const squatter = createServer((req, res) => (reached.push(req.url), res.writeHead(200, { "access-control-allow-origin": "*" }).end("ok")));
    // The stopped server's port is free at once; a retry covers a slow close.
    await waitFor(
      () =>
        new Promise((resolve) => {
          squatter.once("error", () => resolve(false));
          squatter.listen(Number(tools.port), "127.0.0.1", () => resolve(true));
        }),
      { timeout: 30_000, what: `the freed port ${tools.port}` },
    );
    try {
      const result = await inPage(
        session,
        `const out = { violations: [] };
         document.addEventListener("securitypolicyviolation", (e) => out.violations.push(e.effectiveDirective + " " + e.blockedURI));
         try { const r = await fetch(args[0]); out.fetch = "reached " + r.status + " " + (await r.text()); } catch (e) { out.fetch = "blocked"; }
         try { await fetch(args[0], { mode: "no-cors" }); out.opaque = "reached"; } catch (e) { out.opaque = "blocked"; }
         return out;`,
        new URL("/health", tools).href,
      );
      assert.deepEqual([result.fetch, result.opaque], ["blocked", "blocked"], JSON.stringify(result));
      assert.ok(result.violations.some((v) => v.startsWith("connect-src") && v.includes(tools.host)), JSON.stringify(result));
      assert.deepEqual(reached, []);
    } finally {
      squatter.close();
    }
  });

  it("stays on its own pages: navigations away and new windows are refused", async () => {
    const logFile = path.join(dataHome, "app.pelmarotix/logs/pelmarotix.log");
    const opened = await session.executeScript(`const w = window.open("https://example.com/new"); return w === null;`);
    assert.equal(opened, true);
    const refusals = () => (readFileSync(logFile, "utf8").match(/\[shell\]\[window\] navigation_refused/g) ?? []).length;
    // A blank page is as foreign to the top frame as any other address.
    for (const address of ["https://example.com/away", "about:blank", "about:srcdoc"]) {
      const before = refusals();
      await session.executeScript(`location.href = arguments[0];`, address);
      await waitFor(() => refusals() > before, { timeout: 60_000, what: `the refused navigation to ${address}` });
      assert.ok((await session.getCurrentUrl()).startsWith("pelmarotix://localhost/"), address);
      assert.equal(await session.executeScript(`return typeof window.__PMX_BRIDGE__`), "object", address);
      assert.equal((await bridgeCall(session, "get_transcribe_runtime_state")).ok, true, address);
    }
  });

  it("shows the sign-in widget's frame origin in frames only, and no other origin", async () => {
    const logFile = path.join(dataHome, "app.pelmarotix/logs/pelmarotix.log");
    const refusals = () => (readFileSync(logFile, "utf8").match(/\[shell\]\[window\] navigation_refused/g) ?? []).length;
    // Adds a frame to the page, inside a frame sandboxed to scripts as the
    // sign-in page holds the widget, or directly.
    const ADD_FRAME = `const frame = document.createElement("iframe");
      frame.setAttribute("data-frame-policy", "");
      if (arguments[1]) {
        frame.setAttribute("sandbox", "allow-scripts");
        frame.srcdoc = "<iframe src='" + arguments[0] + "'></iframe>";
      } else frame.src = arguments[0];
      document.body.appendChild(frame);`;
    // What the added frame's page reports once it is shown.
    const shown = (src, nested) =>
      inPage(
        session,
        `const shown = new Promise((resolve) => window.addEventListener("message", function on(e) {
           if (e.data && e.data.shown) { window.removeEventListener("message", on); resolve(e.data); }
         }));
         (function () { ${ADD_FRAME} }).apply(null, args);
         return Promise.race([shown, new Promise((r) => setTimeout(() => r(null), 80000))]);`,
        src,
        nested,
      );
    // Refused by the page's policy or by the window's navigation check: either
    // way nothing reaches the other origin. An admitted frame added after it
    // is shown first, so the refused one had its chance.
    const refused = async (src, nested) => {
      await session.executeScript(ADD_FRAME, src, nested);
      assert.deepEqual(await shown(`${widgetHost.origin}/page`, nested), { shown: "widget", at: "/page" });
      assert.deepEqual(otherHost.requests, []);
    };
    await session.manage().setTimeouts({ script: 90_000 });

    assert.deepEqual(await shown(`${widgetHost.origin}/page`, true), { shown: "widget", at: "/page" });
    assert.deepEqual(await shown(`${widgetHost.origin}/hop`, false), { shown: "widget", at: "/page" });
    await refused(`${otherHost.origin}/page`, true);
    await refused(`${otherHost.origin}/page`, false);
    await refused(`${widgetHost.origin}/away`, true);
    assert.deepEqual(otherHost.requests, []);

    const before = refusals();
    await session.executeScript(`location.href = arguments[0];`, `${widgetHost.origin}/top`);
    await waitFor(() => refusals() > before, { timeout: 60_000, what: "the top frame kept to our pages" });
    assert.ok((await session.getCurrentUrl()).startsWith("pelmarotix://localhost/"));
    assert.equal(await session.executeScript(`return typeof window.__PMX_BRIDGE__`), "object");
    await session.executeScript(`document.querySelectorAll("[data-frame-policy]").forEach((f) => f.remove());`);
    assert.ok(!widgetHost.requests.includes("/ran"), "the widget host's page ran in the top frame");
  });

  it("saves a screenshot of the window", async () => {
    await inPage(session, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
    mkdirSync(artifacts, { recursive: true });
    saveWindowPicture(path.join(artifacts, "window.png"));
    assert.equal(readFileSync(path.join(artifacts, "window.png")).subarray(1, 4).toString(), "PNG");
  });

  it("hands a second launch over to the running window", async () => {
    assert.equal((await bridgeCall(session, "shell:window.hide")).ok, true);
    assert.equal((await bridgeCall(session, "shell:window.is_visible")).value, false);
    const child = spawn(binary, [], { env: { ...process.env, XDG_DATA_HOME: dataHome }, stdio: "ignore" });
    const code = await withTimeout(new Promise((resolve) => child.on("exit", (c) => resolve(c))), 15_000, "second launch").finally(
      () => child.exitCode === null && child.kill("SIGKILL"),
    );
    assert.equal(code, 0);
    await waitFor(async () => (await bridgeCall(session, "shell:window.is_visible")).value === true, { what: "window shown again" });
  });
});
