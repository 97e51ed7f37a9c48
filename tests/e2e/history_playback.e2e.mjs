// Source playback in the real program window: a stored transcript's audio,
// admitted through "allow_source_playback", plays in an <audio> element of
// the page from the loopback playback server, and seeking works. The playback
// server on its own (a test program recording every request) serves a WAV and
// an MP3 that load, seek and play; the WAV's seek is a Range request.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, it } from "node:test";
import { bridgeCall, buildDir, inPage, openSession, scratchDir, waitFor } from "./driver.mjs";
import { seedTranscript } from "./transcripts.mjs";

const dataHome = scratchDir("pmx-e2e-playback-");
const home = path.join(dataHome, "home");
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");
const wav = path.join(dataHome, "speech-10s.wav");
const mp3 = path.join(dataHome, "speech-10s.mp3");
const serverProgram = path.join(buildDir, "tests/task/playback_server");

// Ten seconds exactly: spoken words, padded with silence and cut.
function makeSpeech() {
  const raw = path.join(dataHome, "speech.wav");
  execFileSync("espeak-ng", ["-v", "en", "-w", raw, "The budget meeting starts now. Please take your seats."]);
  execFileSync("sox", [raw, "-r", "16000", "-c", "1", wav, "pad", "0", "10", "trim", "0", "10"]);
}

// One stored transcript pointing at the file, as a finished task leaves it.
function seedRecord(taskId, filePath) {
  seedTranscript(database, taskId, { filePath, lines: [[null, "The budget meeting starts now."]], stepMs: 3000, lengthMs: 3000 });
}

// The playback server program: its addresses by file number and every request
// it saw, as { file, range } in arrival order.
function startPlaybackServer(files) {
  const child = spawn(serverProgram, files, { stdio: ["pipe", "pipe", "inherit"] });
  const seen = { urls: [], requests: [], exited: null };
  let text = "";
  child.stdout.on("data", (chunk) => {
    text += chunk;
    for (let end = text.indexOf("\n"); end >= 0; end = text.indexOf("\n")) {
      const match = /^(url|request) (-?\d+) (.*)$/.exec(text.slice(0, end));
      text = text.slice(end + 1);
      if (match?.[1] === "url") seen.urls[Number(match[2])] = match[3];
      if (match?.[1] === "request") seen.requests.push({ file: Number(match[2]), range: match[3] });
    }
  });
  child.once("exit", (code) => { seen.exited = code; });
  return { child, seen };
}

// A loopback listener for a relay, started before the program so that the
// page's policy admits its port (the page reaches our own servers only).
async function relayListener() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// The relay `listener` in front of one address; with `slowFirst` its first
// connection is a slow network (256 KiB a second) and later ones full speed:
// on an idle machine the player would otherwise receive the whole WAV before
// it seeks and need no Range request at all.
function relay(listener, address, slowFirst) {
  const target = new URL(address);
  const upstreamPort = Number(target.port);
  let connections = 0;
  listener.server.on("connection", (client) => {
    const slow = slowFirst && connections++ === 0;
    const upstream = net.connect(upstreamPort, target.hostname);
    const closeBoth = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on("error", closeBoth);
    upstream.on("error", closeBoth);
    client.on("close", closeBoth);
    client.pipe(upstream);
    if (!slow) {
      upstream.pipe(client);
      return;
    }
    const slice = (256 * 1024) / 20; // bytes per 50 ms
    let sending = Promise.resolve();
    upstream.on("data", (chunk) => {
      upstream.pause();
      sending = sending.then(async () => {
        for (let at = 0; at < chunk.length && !client.destroyed; at += slice) {
          client.write(chunk.subarray(at, at + slice));
          await sleep(50);
        }
        upstream.resume();
      });
    });
    upstream.on("end", () => sending.then(() => client.end()));
  });
  return new URL(target.pathname, listener.origin).toString();
}

// Waits for the page's player (`player`, an expression naming the element)
// to play past 6.2 s after its seek to 6 s. WebKit's player now and then
// stops a few milliseconds past such a seek with every byte of the file
// buffered, neither paused nor seeking, and stays there: about once in 30
// runs idle, more often under load, with GStreamer's fallback sink and with
// ALSA's null device alike. Seeking there again, or pausing and playing, does
// not always start it; loading the file again does. One such stall is told
// in the output and the player loaded, sought and played again; a player
// that still does not move fails, with its state and the requests the server
// saw (`requests`, when the test has them).
async function playsPastSix(session, player, what, requests = null) {
  let state;
  const probe = async () => {
    state = await session.executeScript(`const a = ${player}; const b = a.buffered;
      return { t: a.currentTime, ended: a.ended, paused: a.paused, seeking: a.seeking, readyState: a.readyState,
        networkState: a.networkState, error: a.error && a.error.code,
        buffered: Array.from({ length: b.length }, (_, i) => [b.start(i), b.end(i)]) };`);
    return state.t > 6.2 || state.ended ? state : null;
  };
  const told = (e) =>
    new Error(`${e.message}: player ${JSON.stringify(state)}${requests ? `, requests ${JSON.stringify(requests())}` : ""}`);
  const holdsNext = () => state.buffered.some(([start, end]) => start <= state.t && end >= Math.min(state.t + 1, 9.9));
  try {
    return await waitFor(probe, { timeout: 20_000, what });
  } catch (e) {
    const stalled = state && !state.paused && !state.seeking && !state.error && holdsNext();
    if (!/^timed out/.test(e.message) || !stalled) throw told(e);
  }
  console.log(`${what}: the player stalled with its data buffered (${JSON.stringify(state)}); loading it again`);
  // A new pipeline, sought and played once it has the file's header; not
  // waiting for play(): a stalled player may never settle its promise.
  await session.executeScript(`const a = ${player};
    a.addEventListener("loadedmetadata", () => { a.currentTime = 6; a.play().catch(() => {}); }, { once: true });
    a.load();`);
  return waitFor(probe, { timeout: 40_000, what }).catch((e) => {
    throw told(e);
  });
}

describe("source playback in the window", { timeout: 180_000 }, () => {
  let session;
  let close;
  let relays = [];

  before(async () => {
    makeSpeech();
    relays = [await relayListener(), await relayListener()];
    mkdirSync(home, { recursive: true });
    // No sound card or sound server here: GStreamer plays into ALSA's null
    // device where its ALSA plugin is installed, else into its fallback sink.
    writeFileSync(path.join(home, ".asoundrc"), "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
    ({ session, close } = await openSession({
      env: { XDG_DATA_HOME: dataHome, HOME: home, PMX_TEST_PAGE_SERVERS: relays.map((r) => r.origin).join(" ") },
    }));
    await waitFor(() => existsSync(database), { timeout: 30_000, what: "the database" });
    await waitFor(() => session.executeScript("return !!window.__PMX_BRIDGE__"), {
      timeout: 30_000,
      what: "the command bridge",
    });
  });
  after(async () => {
    await close?.();
    for (const r of relays) r.server.close();
  });

  it("answers 410009 for a missing file and 410004 for an unknown record", async () => {
    seedRecord("missing-source", path.join(dataHome, "nowhere.wav"));
    const missing = await bridgeCall(session, "allow_source_playback", { taskId: "missing-source" });
    assert.equal(missing.ok, false);
    assert.deepEqual(missing.error, { code: "410009", message: "原文件不存在" });
    const unknown = await bridgeCall(session, "allow_source_playback", { taskId: "no-such-record" });
    assert.equal(unknown.ok, false);
    assert.equal(unknown.error.code, "410004");
  });

  it("plays the stored source from its address and seeks into it", async () => {
    seedRecord("with-source", wav);
    const admitted = await bridgeCall(session, "allow_source_playback", { taskId: "with-source" });
    assert.equal(admitted.ok, true, JSON.stringify(admitted));
    assert.match(admitted.value, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/);

    await session.executeScript(
      `const audio = document.createElement("audio");
       window.__pmxAudio = { audio, duration: null, error: null };
       audio.addEventListener("loadedmetadata", () => { window.__pmxAudio.duration = audio.duration; });
       audio.addEventListener("error", () => { window.__pmxAudio.error = String(audio.error && audio.error.code); });
       audio.preload = "auto";
       audio.src = arguments[0];
       document.body.appendChild(audio);
       audio.load();`,
      admitted.value,
    );
    const duration = await waitFor(
      () => session.executeScript("const s = window.__pmxAudio; return s.error ? { error: s.error } : s.duration;"),
      { timeout: 60_000, what: "loadedmetadata" },
    );
    assert.equal(typeof duration, "number", JSON.stringify(duration));
    assert.ok(Math.abs(duration - 10) <= 0.1, `duration ${duration}`);

    await inPage(
      session,
      `const audio = window.__pmxAudio.audio;
       audio.muted = true;
       audio.currentTime = 6;
       await audio.play();
       return true;`,
    );
    const position = await playsPastSix(session, "window.__pmxAudio.audio", "playback past 6 s");
    assert.ok(position.t > 6, JSON.stringify(position));
  });

  it("plays a served WAV and MP3, the WAV seeking through a Range request", async () => {
    // The WAV is large (192 kHz stereo float, 1 536 000 bytes a second) and its
    // first connection slow, so the player cannot have received its sixth
    // second when it seeks there. The MP3 (64 kb/s) arrives whole at once and
    // seeks in what it has.
    const big = path.join(dataHome, "speech-10s-192k.wav");
    execFileSync("sox", [wav, "-r", "192000", "-c", "2", "-e", "floating-point", "-b", "32", big]);
    execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", wav, "-c:a", "libmp3lame", "-b:a", "64k", mp3]);
    const bytesPerSecond = 192000 * 2 * 4;
    const { child, seen } = startPlaybackServer([big, mp3]);
    try {
      await waitFor(() => seen.urls.length === 2 || seen.exited !== null, { timeout: 30_000, what: "the addresses" });
      assert.equal(seen.exited, null, "the playback server ended");
      // The page reaches the test's server through the relays its policy admits.
      const urls = [relay(relays[0], seen.urls[0], true), relay(relays[1], seen.urls[1], false)];
      for (const [file, name] of [[0, "WAV"], [1, "MP3"]]) {
        await session.executeScript(
          `const audio = document.createElement("audio");
           window.__pmxServed = { audio, duration: null, error: null };
           audio.addEventListener("loadedmetadata", () => { window.__pmxServed.duration = audio.duration; });
           audio.addEventListener("error", () => { window.__pmxServed.error = String(audio.error && audio.error.code); });
           audio.muted = true;
           audio.preload = "metadata";
           audio.src = arguments[0];
           document.body.appendChild(audio);
           audio.load();`,
          urls[file],
        );
        const duration = await waitFor(
          () => session.executeScript("const s = window.__pmxServed; return s.error ? { error: s.error } : s.duration;"),
          { timeout: 60_000, what: `${name} loadedmetadata` },
        );
        assert.equal(typeof duration, "number", `${name}: ${JSON.stringify(duration)}`);
        assert.ok(Math.abs(duration - 10) <= 0.1, `${name} duration ${duration}`);

        const before = seen.requests.length;
        await inPage(
          session,
          `const audio = window.__pmxServed.audio;
           audio.currentTime = 6;
           await audio.play();
           return true;`,
        );
        const position = await playsPastSix(session, "window.__pmxServed.audio", `${name} playback past 6 s`, () =>
          seen.requests.slice(before),
        );
        assert.ok(position.t > 6, `${name}: ${JSON.stringify(position)}`);
        await session.executeScript("window.__pmxServed.audio.pause(); window.__pmxServed.audio.remove();");
        if (file !== 0) continue;
        // The seek asked the server for the file from about its sixth second.
        const starts = seen.requests
          .slice(before)
          .filter((r) => r.file === file)
          .map((r) => /^bytes=(\d+)-$/.exec(r.range)?.[1])
          .filter((start) => start !== undefined)
          .map(Number);
        assert.ok(
          starts.some((start) => Math.abs(start - 6 * bytesPerSecond) < bytesPerSecond / 2),
          `requests after the seek: ${JSON.stringify(seen.requests.slice(before))}`,
        );
      }
    } finally {
      child.stdin.end();
      child.kill();
    }
  });
});
