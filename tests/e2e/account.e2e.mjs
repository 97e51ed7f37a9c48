// Signing in from the real window against a loopback fake of the maker's
// account service, with the token kept in a real gnome-keyring: the token is
// in the keyring and nowhere on disk, a restarted program is still signed in,
// and signing out removes it.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { openSession, waitFor } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";

const home = mkdtempSync(path.join(tmpdir(), "pmx-e2e-account-"));
const dataHome = path.join(home, "data");
const appDir = path.join(dataHome, "app.pelmarotix");

const base64url = (text) => Buffer.from(text).toString("base64url");
const exp = Math.floor(Date.now() / 1000) + 30 * 86400;
const token = `eyJhbGciOiJIUzI1NiJ9.${base64url(JSON.stringify({ exp, sub: "e2e-user-7f3a" }))}.c2lnbmF0dXJl`;
const email = "reader@example.org";
const code = "482913";
const profile = { id: "u-e2e", email, nickname: "Reader", level: 2, plan: "pro", phone: null };

// The fake account service: records every request, answers by path.
function startService() {
  const requests = [];
  const ok = (data) => JSON.stringify({ code: "0", message: "ok", data });
  const server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (piece) => (body += piece));
    req.on("end", () => {
      requests.push({ method: req.method, url: req.url, authorization: req.headers.authorization, body });
      const reply = (status, text) => {
        res.writeHead(status, { "content-type": "application/json" });
        res.end(text);
      };
      switch (req.url) {
        case "/v1/auth/send-email-code":
          return reply(200, ok(null));
        case "/v1/auth/email-login":
          return reply(200, ok({ token, tokenType: "Bearer", registered: false }));
        case "/v1/users/info":
          if (req.headers.authorization !== `Bearer ${token}`) return reply(401, "");
          return reply(200, ok(profile));
        case "/v1/analytics/events":
          return reply(200, JSON.stringify({ code: 0 }));
        default:
          return reply(404, "");
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() }),
    );
  });
}

function bridgeCall(session, cmd, args = {}) {
  return session.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__PMX_BRIDGE__.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
    cmd,
    args,
  );
}

// Every regular file under `dir` whose bytes contain `needle`.
function filesHolding(dir, needle) {
  const found = [];
  if (!existsSync(dir)) return found;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) found.push(...filesHolding(full, needle));
    else if (entry.isFile() && readFileSync(full).includes(needle)) found.push(full);
  }
  return found;
}

describe("sign-in from the window", { timeout: 240_000 }, () => {
  let keyring;
  let service;
  let window;

  async function start() {
    window = await openSession({
      env: {
        HOME: home,
        XDG_DATA_HOME: dataHome,
        DBUS_SESSION_BUS_ADDRESS: keyring.address,
        PMX_SERVICE_BASE_URL: service.url,
      },
    });
    const { session } = window;
    await waitFor(async () => (await session.getCurrentUrl()).startsWith("pelmarotix://localhost/"), {
      what: "page",
      timeout: 30_000,
    });
    await waitFor(() => session.executeScript("return typeof window.__PMX_BRIDGE__ === 'object';"), {
      what: "bridge",
      timeout: 30_000,
    });
    return session;
  }

  before(async () => {
    keyring = await startKeyring();
    service = await startService();
  });
  after(async () => {
    await window?.close();
    service?.close();
    keyring?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  it("keeps the token in the keyring only, survives a restart, and signing out removes it", async () => {
    let session = await start();
    assert.deepEqual(await bridgeCall(session, "has_access_token"), { ok: true, value: false });

    assert.deepEqual(await bridgeCall(session, "send_email_code", { email, locale: "en" }), { ok: true, value: null });
    const login = await bridgeCall(session, "email_login", { email, code });
    assert.equal(login.ok, true, JSON.stringify(login));
    assert.deepEqual(login.value, { isLoggedIn: true, tokenType: "Bearer", expiresAtEpochSeconds: exp });
    const loginRequest = service.requests.find((r) => r.url === "/v1/auth/email-login");
    assert.equal(loginRequest.body, JSON.stringify({ email, code, source: "DESKTOP" }));
    assert.deepEqual(await bridgeCall(session, "has_access_token"), { ok: true, value: true });

    // The token is in the Secret Service; the file beside it holds the rest.
    assert.equal(await keyring.lookup("app.pelmarotix.auth", "access_token"), token);
    const tokenFile = path.join(appDir, "access_token.json");
    assert.equal(statSync(tokenFile).mode & 0o777, 0o600);
    assert.deepEqual(JSON.parse(readFileSync(tokenFile, "utf8")), { tokenType: "Bearer", expiresAtEpochSeconds: exp });

    // The background sync after the sign-in fetched the profile with the token.
    const cached = await waitFor(
      async () => {
        const info = await bridgeCall(session, "get_user_info");
        return info.ok && info.value ? info.value : null;
      },
      { what: "the profile after the background sync", timeout: 60_000, interval: 200 },
    );
    assert.equal(cached.id, "u-e2e");
    assert.equal(cached.email, email);
    assert.ok(service.requests.some((r) => r.url === "/v1/users/info" && r.authorization === `Bearer ${token}`));

    // Nothing the program wrote (settings, database, profile, logs) holds the token.
    assert.deepEqual(filesHolding(home, token), []);

    // A restarted program is still signed in and can use the token from the keyring.
    await window.close();
    window = null;
    session = await start();
    assert.deepEqual(await bridgeCall(session, "has_access_token"), { ok: true, value: true });
    const before = service.requests.filter((r) => r.url === "/v1/users/info").length;
    const synced = await bridgeCall(session, "sync_user_info");
    assert.equal(synced.ok, true, JSON.stringify(synced));
    assert.equal(synced.value.id, "u-e2e");
    assert.ok(service.requests.filter((r) => r.url === "/v1/users/info").length > before);

    // Signing out removes the token from the keyring and the file.
    const out = await bridgeCall(session, "logout");
    assert.equal(out.ok, true, JSON.stringify(out));
    assert.deepEqual(await bridgeCall(session, "has_access_token"), { ok: true, value: false });
    assert.equal(await keyring.lookup("app.pelmarotix.auth", "access_token"), null);
    assert.equal(existsSync(tokenFile), false);

    // Neither the logs nor any other file of the program ever held the token or the code.
    assert.deepEqual(filesHolding(home, token), []);
    const logs = path.join(appDir, "logs");
    assert.ok(existsSync(logs));
    assert.deepEqual(filesHolding(logs, code), []);
    assert.deepEqual(filesHolding(logs, email), []);
  });
});
