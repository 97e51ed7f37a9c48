// Starts WebKitWebDriver and opens a WebDriver session on the real program
// window. Every step has a time-out, and the driver is always killed.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(path.join(root, "web/package.json"));
const { Builder } = require("selenium-webdriver");

export const binary = process.env.PMX_BINARY ?? path.join(root, "build/src/pelmarotix");

// Usage events and model downloads of test runs never leave the machine: a
// refused local port unless a test brings its own endpoint.
export const testEnv = {
  PMX_SERVICE_BASE_URL: "http://127.0.0.1:9",
  PMX_MODEL_PRIMARY_HUB: "http://127.0.0.1:9",
  PMX_MODEL_MIRROR_HUB: "http://127.0.0.1:9",
};

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function waitForDriver(url, deadline) {
  while (Date.now() < deadline) {
    try {
      const res = await fetch(`${url}/status`, { signal: AbortSignal.timeout(1000) });
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("WebKitWebDriver did not start");
}

// Opens a session; `env` is added to the program's environment, `program`
// replaces the program under test.
export async function openSession({ env = {}, args = [], program = binary } = {}) {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: { ...process.env, ...testEnv, ...env },
    stdio: ["ignore", "inherit", "inherit"],
  });
  const url = `http://127.0.0.1:${port}`;
  const kill = () => {
    if (driver.exitCode === null && driver.signalCode === null) driver.kill("SIGKILL");
  };
  try {
    await waitForDriver(url, Date.now() + 30_000);
    const capabilities = {
      browserName: "pelmarotix",
      "webkitgtk:browserOptions": { binary: program, args: ["--automation", ...args] },
    };
    const session = await withTimeout(
      new Builder().usingServer(url).withCapabilities(capabilities).build(),
      60_000,
      "creating the WebDriver session",
    );
    await session.manage().setTimeouts({ script: 10_000, pageLoad: 10_000, implicit: 0 });
    return {
      session,
      driverPid: driver.pid,
      async close() {
        try {
          await withTimeout(session.quit(), 5_000, "closing the session");
        } catch {
          // the program may already be gone
        } finally {
          kill();
        }
      },
    };
  } catch (error) {
    kill();
    throw error;
  }
}

// Polls `probe` until it returns a truthy value or the time is up.
export async function waitFor(probe, { timeout = 10_000, interval = 100, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last) return last;
    await new Promise((r) => setTimeout(r, interval));
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}
