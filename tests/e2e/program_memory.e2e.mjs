// What bridge calls leave in the program itself, in the real window: a
// record's transcript read over and over, large enough that every answer is
// compressed on a worker and sent back packed. Nothing of an answer may stay
// behind once the page has it. The web engine keeps each message's value in
// its own context in our process until its next collection (a fraction of a
// KiB a call, given back when it collects): the slack covers that, not an
// answer's worth a call.
import assert from "node:assert/strict";
import { existsSync, readFileSync, rmSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { call, inPage, openSession, scratchDir, waitFor } from "./driver.mjs";
import { programPid } from "./desktop.mjs";
import { seedTranscript } from "./transcripts.mjs";

const dataHome = scratchDir("pmx-e2e-program-memory-");
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");
const anonymousKiB = (pid) => Number(/^Anonymous:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]);

describe("the program's own memory over many bridge calls", { timeout: 600_000 }, () => {
  let session;
  let close;
  let program;
  before(async () => {
    let driverPid;
    ({ session, close, driverPid } = await openSession({ env: { XDG_DATA_HOME: dataHome, HOME: dataHome } }));
    await session.manage().setTimeouts({ script: 300_000, pageLoad: 60_000, implicit: 0 });
    program = programPid(driverPid);
    await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
    const lines = Array.from({ length: 1200 }, (_, i) => [(i % 3) + 1, `Line ${i}: the budget for the next quarter, item by item, with every figure read out.`]);
    seedTranscript(database, "meeting", { filePath: "/nowhere/meeting.wav", lines, stepMs: 2500, lengthMs: 2000 });
  });
  after(async () => {
    await close?.();
    rmSync(dataHome, { recursive: true, force: true });
  });

  // Calls in batches from the page; answers the answer's length.
  const read = (times) =>
    inPage(
      session,
      `let length = 0;
       for (let i = 0; i < args[0]; i++) length = JSON.stringify(await window.__PMX_BRIDGE__.invoke("get_transcription_result", { taskId: "meeting" })).length;
       return length;`,
      times,
    );

  it("gives back every packed answer of 2 000 reads of a long transcript", async () => {
    const first = await call(session, "get_transcription_result", { taskId: "meeting" });
    const answerBytes = JSON.stringify(first).length;
    assert.ok(answerBytes > 64 * 1024, `an answer of ${answerBytes} bytes is sent packed`);
    // Worker arenas, the database's cache and the engine's first values settle first.
    for (let i = 0; i < 3; i++) assert.equal(await read(100), answerBytes);
    const before = anonymousKiB(program);
    const reads = 2000;
    for (let done = 0; done < reads; done += 250) assert.equal(await read(250), answerBytes);
    const grownKiB = anonymousKiB(program) - before;
    // Its packed copy kept per call, a tenth of the answer, is some 40 MiB here; the engine's values under 1 MiB.
    assert.ok(grownKiB < 12 * 1024, `the program grew ${grownKiB} KiB over ${reads} reads of ${answerBytes} bytes`);
  });
});
