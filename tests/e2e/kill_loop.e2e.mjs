// A short run of the kill loop (the long soak is `node tests/e2e/kill_loop.mjs 200`):
// the program killed at random moments of start-up and settings writes never
// leaves a settings file that fails to parse or a damaged database.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { killLoop } from "./kill_loop.mjs";

describe("killed at random moments", { timeout: 600_000 }, () => {
  it("leaves settings and database readable and starts again", async () => {
    const { counts, failures } = await killLoop(12);
    assert.deepEqual(failures, [], JSON.stringify(counts));
    assert.equal(counts.runs, 12);
  });
});
