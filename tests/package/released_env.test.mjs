// The released package's program, installed by the real dpkg into a scratch
// root and started with every test variable in its environment naming a
// loopback listener or a file of this test's own: fake hubs, service, AI
// presets, frame and page servers, update feed and installer programs, a
// model catalogue that does not read, scripted dialog answers, a media tool,
// a minute's start-up delay and a context that cannot be built. A released
// program reads none of them (docs/environment.md): nothing reaches the
// listener, nothing of the environment runs, every chooser is shown, and it
// starts as without them. Run as root under xvfb-run and dbus-run-session
// (scripts/test); the machine's own package database is never touched.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { alive, programPid } from "../e2e/desktop.mjs";
import { bridgeCall, call, inPage, openSession, root, scratchDir, waitFor } from "../e2e/driver.mjs";

const scratch = scratchDir("pmx-released-env-");
const out = path.join(scratch, "out");
const sysroot = path.join(scratch, "root");
const home = path.join(scratch, "home");
const version = "0.5.7";
const deb = path.join(out, `pelmarotix_${version}+deb12_amd64.deb`);
const marker = path.join(scratch, "environment-program-ran");
const record = path.join(scratch, "dialog-record.jsonl");
const picked = path.join(scratch, "picked");
const log = path.join(home, ".local/share/app.pelmarotix/logs/pelmarotix.log");

const run = (program, args, options = {}) => execFileSync(program, args, { encoding: "utf8", maxBuffer: 64 << 20, ...options });
const logText = () => (existsSync(log) ? readFileSync(log, "utf8") : "");
// "[2024-05-01][12:00:00][INFO][target] message": the record's time in seconds.
const loggedAt = (message) => {
  const line = logText()
    .split("\n")
    .find((l) => l.includes(message));
  const [, day, time] = line?.match(/^\[(\d{4}-\d\d-\d\d)\]\[(\d\d:\d\d:\d\d)\]/) ?? [];
  return day ? Date.parse(`${day}T${time}Z`) / 1000 : undefined;
};

function tool(name, body) {
  const file = path.join(scratch, name);
  writeFileSync(file, `#!/bin/sh\n${body}\n`);
  chmodSync(file, 0o755);
  return file;
}

// Starts a command without waiting for its answer: long commands outlast
// the driver's script time-out.
const startCall = (session, cmd, args) =>
  session.executeScript(`window.__PMX_BRIDGE__.invoke(arguments[0], arguments[1]).catch(() => {}); return null;`, cmd, args);

describe("the released package's program, with every test variable in its environment", { timeout: 1_800_000 }, () => {
  const connections = [];
  let listener;
  let base;
  let opened;
  let session;
  let pid;

  before(async () => {
    // One listener stands in for every server a test variable can name.
    listener = createServer((req, res) => {
      connections.push(`${req.method} ${req.url}`);
      res.writeHead(200, { "content-type": "application/json" }).end("{}");
    });
    listener.on("connection", () => connections.push("connection"));
    await new Promise((r) => listener.listen(0, "127.0.0.1", r));
    base = `http://127.0.0.1:${listener.address().port}`;

    run(path.join(root, "scripts/package"), ["--version", version, "--feed", "https://updates.example.test/update.json", "--out", out, "--fast"], {
      cwd: root,
      stdio: ["ignore", "pipe", "inherit"],
      timeout: 1_800_000,
    });
    mkdirSync(path.join(sysroot, "var/lib/dpkg/info"), { recursive: true });
    mkdirSync(path.join(sysroot, "var/lib/dpkg/updates"), { recursive: true });
    writeFileSync(path.join(sysroot, "var/lib/dpkg/status"), "");
    run("dpkg", [`--root=${sysroot}`, "--force-depends", "--install", deb], { stdio: ["ignore", "pipe", "pipe"] });
    // The package's media tool is the system's, through a link into /usr/bin.
    for (const name of ["ffmpeg", "ffprobe"]) symlinkSync(`/usr/bin/${name}`, path.join(sysroot, "usr/bin", name));
    mkdirSync(path.join(home, ".config"), { recursive: true });
    mkdirSync(picked);

    const ran = tool("environment-program", `echo "$0 $*" >> '${marker}'\nexit 0`);
    const badCatalog = path.join(scratch, "catalog.json");
    writeFileSync(badCatalog, "{ this is no catalogue");
    opened = await openSession({
      program: path.join(sysroot, "usr/bin/pelmarotix"),
      env: {
        HOME: home,
        XDG_DATA_HOME: path.join(home, ".local/share"),
        XDG_CONFIG_HOME: path.join(home, ".config"),
        LANG: "en_US.UTF-8",
        LANGUAGE: "",
        LC_ALL: "",
        PMX_MODEL_PRIMARY_HUB: base,
        PMX_MODEL_MIRROR_HUB: base,
        PMX_MODEL_ACCOUNT_UPSTREAM: "intruder",
        PMX_MODEL_ACCOUNT_CATALOG: "intruder",
        PMX_MODEL_ACCOUNT_CATALOG_MIRROR: "intruder",
        PMX_MODEL_ACCOUNT_WHISPER: "intruder",
        PMX_MODEL_CATALOG: badCatalog,
        PMX_SERVICE_BASE_URL: base,
        PELMAROTIX_OPENAI_BASE_URL: `${base}/openai/v1`,
        PELMAROTIX_DEEPSEEK_BASE_URL: `${base}/deepseek`,
        PMX_WECHAT_FRAME_ORIGIN: base,
        PMX_TEST_PAGE_SERVERS: base,
        PMX_UPDATE_ENDPOINT: `${base}/update.json`,
        PMX_UPDATE_PUBKEY: Buffer.from("untrusted comment: intruder\nRWQ\n").toString("base64"),
        PMX_UPDATE_PACKAGE_KIND: "",
        PMX_UPDATE_PACKAGE_RELEASE: "deb13",
        PMX_UPDATE_TOOLS: JSON.stringify({ pkexec: ran, sudo: ran, passwordDialog: ran, helper: ran, dpkgDeb: ran, dpkgQuery: ran }),
        PELMAROTIX_FFMPEG: ran,
        PELMAROTIX_FFPROBE: ran,
        PELMAROTIX_TEST_LISTING_LIMIT_MS: "1",
        PELMAROTIX_TEST_DIALOGS: JSON.stringify({
          open: [picked],
          save: [path.join(picked, "export.txt")],
          message: [true],
        }),
        PELMAROTIX_TEST_DIALOG_RECORD: record,
        PELMAROTIX_TEST_SERVICES_DELAY_MS: "60000",
        PELMAROTIX_TEST_BROKEN_CONTEXT: "1",
        PELMAROTIX_START_QUERY: "from=environment",
        PELMAROTIX_TEST_UNDEFINED_BEHAVIOUR: "1",
      },
    });
    session = opened.session;
    pid = programPid(opened.driverPid);
  });

  after(async () => {
    await opened?.close();
    if (pid && alive(pid)) process.kill(pid, "SIGKILL");
    listener?.close();
    listener?.closeAllConnections?.();
  });

  it("starts as it does without them", async () => {
    assert.equal(await call(session, "shell:app.version"), version);
    assert.equal(await call(session, "shell:app.bundle_type"), "deb");
    assert.equal(await session.executeScript("return location.search;"), "", "no query from the environment");
    await waitFor(() => session.executeScript(`return document.getElementById("root")?.childElementCount > 0 && document.body.innerText.trim().length > 0;`).catch(() => false), {
      timeout: 60_000,
      what: "the first page",
    });
    await waitFor(() => logText().includes("[app][startup] stage=setup_completed"), { timeout: 120_000, interval: 250, what: "the start's end" });
    // The delay asked for was a minute: the services were built at once.
    const built = loggedAt("[app][startup] stage=modules_ready") - loggedAt("[app][startup] stage=setup_started");
    assert.ok(built < 50, `the services took ${built} s`);
    // The built-in catalogue, not the file that does not read.
    const models = await call(session, "check_default_model");
    assert.equal(typeof models, "object");
    assert.ok(!existsSync(record), "no start-up notice written to the environment's file");
    assert.ok(alive(pid));
  });

  it("reaches none of the servers the environment names", async () => {
    // A frame and a fetch of the page: neither origin is in a released page's policy.
    await session.executeScript(
      `const frame = document.createElement("iframe"); frame.src = arguments[0] + "/frame"; document.body.appendChild(frame);`,
      base,
    );
    const fetched = await inPage(session, `try { await fetch(args[0] + "/page"); return "reached"; } catch (error) { return String(error); }`, base);
    assert.notEqual(fetched, "reached");

    // The built-in presets' addresses, not the environment's.
    const presets = JSON.stringify(await call(session, "list_byok_presets"));
    assert.ok(presets.includes("https://api.openai.com/v1"), presets);
    assert.ok(!presets.includes(base), presets);

    // The update check asks the built-in feed only (unreachable here).
    await waitFor(() => /\[update\]\[check\] failed key=error\.fetch/.test(logText()), { timeout: 180_000, interval: 250, what: "the update check" });
    // A sign-in code and a model download go to the built-in servers (unreachable here).
    const sent = await bridgeCall(session, "send_email_code", { email: "reader@example.org", locale: "en" });
    assert.equal(sent.ok, false, JSON.stringify(sent));
    // (The first page may have started the default model's download already.)
    await startCall(session, "download_model", { modelId: "paraformer-large-en", repair: false });
    await waitFor(() => /\[model\]\[download\] network_unavailable error=.*huggingface\.co/.test(logText()), {
      timeout: 300_000,
      interval: 250,
      what: "a download given up on both built-in hubs",
    });
    assert.match(logText(), /\[model\]\[download\] network_unavailable error=.*www\.modelscope\.cn/);
    assert.deepEqual(connections, [], "nothing reached the environment's listener");
  });

  it("runs no program the environment names", async () => {
    const wav = path.join(scratch, "tone.wav");
    run("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-ar", "16000", "-ac", "1", wav]);
    const imported = await call(session, "import_media", { paths: [wav] });
    assert.equal(imported.task_ids.length, 1);
    // No model is installed: the task ends failed, after its probe and decode through the package's media tool.
    await waitFor(async () => (await call(session, "list_active_tasks")).every((t) => t.status === "failed"), {
      timeout: 120_000,
      interval: 250,
      what: "the task's end",
    });
    assert.ok(!existsSync(marker), existsSync(marker) ? readFileSync(marker, "utf8") : "");
    // The listing kept its own time limit.
    assert.doesNotMatch(logText(), /did not end within/);
  });

  it("shows every chooser and dialog instead of taking a scripted answer", async () => {
    await session.executeScript(
      `window.__dialogs = {};
       for (const [name, cmd, args] of [
         ["save", "shell:dialog.save", { title: "Released save chooser", defaultPath: "export.txt" }],
         ["folder", "shell:dialog.open", { title: "Released folder chooser", directory: true }],
         ["message", "shell:dialog.message", { title: "Released message", message: "Shown?", buttons: "ok_cancel" }],
       ])
         window.__PMX_BRIDGE__.invoke(cmd, args).then((v) => { window.__dialogs[name] = { v }; }, (e) => { window.__dialogs[name] = { e: String(e) }; });`,
    );
    // Answers come in order: once this one is in, a scripted answer would have been too.
    assert.equal(await call(session, "shell:app.name"), "pelmarotix");
    assert.deepEqual(await session.executeScript("return window.__dialogs;"), {}, "no dialog answered without being shown");
    await waitFor(
      () => {
        const tree = run("xwininfo", ["-root", "-tree"]);
        return ["Released save chooser", "Released folder chooser", "Released message"].every((title) => tree.includes(`"${title}"`));
      },
      { timeout: 60_000, interval: 250, what: "the three dialogs on the display" },
    );
    // Nothing a scripted answer names is in the page's file scope.
    const write = await bridgeCall(session, "shell:fs.write_text_file", { path: path.join(picked, "export.txt"), contents: "x" });
    assert.equal(write.ok, false, JSON.stringify(write));
    assert.match(JSON.stringify(write.error), /was not picked in a dialog/);
    assert.ok(!existsSync(path.join(picked, "export.txt")));
  });
});
