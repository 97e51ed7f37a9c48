// Starts WebKitWebDriver and opens a WebDriver session on the real program
// window. Every step has a time-out, and the driver is always killed. Also the
// pieces the Chromium tests and benchmarks share: the built interface served
// on loopback and a headless Chromium.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer } from "node:net";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(path.join(root, "web/package.json"));
const { Builder } = require("selenium-webdriver");

export const binary = process.env.PMX_BINARY ?? path.join(root, "build/src/pelmarotix");
export const buildDir = process.env.PMX_BUILD_DIR ?? path.join(root, "build");
// The interface as the build makes it.
export const dist = path.join(buildDir, "web/dist");

// A scratch directory under the system's temporary folder, removed when the
// test process exits (passed or failed): data folders of real-window runs hold
// models and media, and left behind they fill the disk within a day of runs.
const scratchDirs = [];
export function scratchDir(prefix) {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  if (scratchDirs.push(dir) === 1) {
    process.on("exit", () => {
      for (const d of scratchDirs) {
        try {
          rmSync(d, { recursive: true, force: true });
        } catch {
          // A program still writing there must not turn a pass into a failure.
        }
      }
    });
  }
  return dir;
}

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
    // The program's own page, loaded, before any test script runs: a script
    // that meets the first document being replaced fails in the driver.
    await waitFor(
      async () => {
        try {
          return await session.executeScript(
            // The first page drawn ahead of the interface is inert: wait for the interface itself.
            `return location.href !== "about:blank" && document.readyState === "complete" && !!window.__PMX_BRIDGE__ &&
              !document.querySelector("#root[data-first-page]");`,
          );
        } catch {
          return false;
        }
      },
      { timeout: 60_000, what: "the program's page" },
    );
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

// A user's click in the real window: the pointer moved onto the element's
// middle, pressed and released, so focus, blur and hit-testing happen as they
// do for a person (a script's click() skips all three).
export function pointerClick(session, element) {
  return session.actions({ async: true }).move({ origin: element }).press().release().perform();
}

// A user's click on the control a page expression names (`find`, with `args`
// as its `args`): waited for until it is there and enabled, brought into view
// as a user scrolls to it, then pressed with the pointer.
export async function pointerClickOn(session, find, { timeout = 60_000, what = find } = {}, ...args) {
  const element = await waitFor(
    () =>
      session.executeScript(
        `const args = arguments; const e = (() => ${find})();
         if (!e || e.disabled || e.getAttribute("aria-disabled") === "true") return null;
         e.scrollIntoView({ block: "nearest" });
         return e;`,
        ...args,
      ),
    { timeout, what: `${what} to click` },
  );
  await pointerClick(session, element);
}

// A user's choice in the menu a page expression names: the driver's click on
// the option, as WebDriver picks from a drop-down (the pop-up list itself is
// the toolkit's, out of the page's reach).
// A menu the page draws anew while it settles is looked up again.
export async function chooseOption(session, find, value, { timeout = 60_000, what = find } = {}) {
  await waitFor(
    async () => {
      try {
        const select = await session.executeScript(`return (() => ${find})() ?? null;`);
        if (!select) return false;
        if ((await select.getAttribute("value")) !== value) await (await select.findElement({ css: `option[value="${value}"]` })).click();
        return true;
      } catch (error) {
        if (error?.name === "StaleElementReferenceError") return false;
        throw error;
      }
    },
    { timeout, what },
  );
}

// Runs an async snippet in the page, with `args` as its `args`; answers what
// it returns, or {thrown} when it fails.
export function inPage(session, body, ...args) {
  return session.executeAsyncScript(
    `const done = arguments[arguments.length - 1]; const args = Array.from(arguments).slice(0, -1);
    (async () => { ${body} })().then(done, (e) => done({ thrown: String(e) }));`,
    ...args,
  );
}

// Asks the program to exit with `code` from its page, 100 ms after the
// script returns so that the driver's call is normally answered first. On a
// loaded machine the exit can still beat the answer and the driver then
// reports the session gone: that is the exit asked for, and callers check the
// exit itself. A script error is still an error.
export async function exitFromPage(session, code = 0) {
  try {
    await session.executeScript(
      `setTimeout(() => window.__PMX_BRIDGE__.invoke("shell:process.exit", { code: arguments[0] }), 100); return null;`,
      code,
    );
  } catch (error) {
    if (error?.name === "JavascriptError") throw error;
  }
}

// A raw bridge call from the page: {ok: true, value} or {ok: false, error}.
export function bridgeCall(session, cmd, args = {}) {
  return inPage(
    session,
    `try { return { ok: true, value: await window.__PMX_BRIDGE__.invoke(args[0], args[1]) }; }
     catch (error) { return { ok: false, error }; }`,
    cmd,
    args,
  );
}

// A bridge call that must succeed: answers its value.
export async function call(session, cmd, args = {}) {
  const answer = await bridgeCall(session, cmd, args);
  assert.equal(answer.ok, true, `${cmd}: ${JSON.stringify(answer)}`);
  return answer.value;
}

const contentTypes = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
};

// Serves `dir` (the built interface) on a loopback port; a path that names no
// file gets index.html, as the interface's router expects. `intercept(url, res)`
// may answer a request itself and return true.
export function serveInterface({ dir = dist, intercept } = {}) {
  const server = createHttpServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (intercept?.(url, res)) return;
    let file = path.join(dir, path.normalize(decodeURIComponent(url.pathname)));
    if (!file.startsWith(dir) || !existsSync(file) || statSync(file).isDirectory()) file = path.join(dir, "index.html");
    res.writeHead(200, { "content-type": contentTypes[path.extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Debian's Chromium, headless; `args` are added to the usual switches.
// Playwright gives every launch a fresh, temporary profile directory.
export function launchChromium(args = []) {
  const { chromium } = require("playwright-core");
  return withTimeout(
    chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      timeout: 20_000,
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        ...args,
      ],
    }),
    25_000,
    "launching Chromium",
  );
}

// Takes every connection and never writes a byte.
export function silentServer() {
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on("error", () => undefined);
    socket.on("close", () => sockets.delete(socket));
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        close() {
          for (const s of sockets) s.destroy();
          server.close();
        },
      }),
    ),
  );
}

// The fake model hub (tests/model/fake_hub) serving `files` by `catalog`,
// at `bytesPerSecond` when given; `port` resolves once it listens.
export function startFakeHub(catalog, files, bytesPerSecond) {
  const args = [catalog, files, ...(bytesPerSecond === undefined ? [] : [String(bytesPerSecond)])];
  const hub = spawn(path.join(buildDir, "tests/model/fake_hub"), args, { stdio: ["pipe", "pipe", "inherit"] });
  const port = new Promise((resolve, reject) => {
    let text = "";
    hub.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(Number(text.trim()));
    });
    hub.once("exit", (code) => reject(new Error(`fake hub ended with ${code}`)));
  });
  return { hub, port };
}

// The notification server on the private bus (fake_notifications.py), writing
// each notification to `file`; `args` go to the script after the file.
export async function startNotificationServer(file, ...args) {
  const server = spawn("/usr/bin/python3", [path.join(root, "tests/e2e/fake_notifications.py"), file, ...args], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  await withTimeout(
    new Promise((resolve, reject) => {
      server.stdout.on("data", (d) => String(d).includes("ready") && resolve());
      server.on("exit", (code) => reject(new Error(`notification server ended with ${code}`)));
    }),
    10_000,
    "notification server",
  );
  return server;
}
