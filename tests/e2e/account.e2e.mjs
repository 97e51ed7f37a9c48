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
import { createRequire } from "node:module";
import { bridgeCall, openSession, pointerClickOn, root, waitFor } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";

const require = createRequire(path.join(root, "web/package.json"));
const { By, Key } = require("selenium-webdriver");

const home = mkdtempSync(path.join(tmpdir(), "pmx-e2e-account-"));
const dataHome = path.join(home, "data");
const appDir = path.join(dataHome, "app.pelmarotix");

const base64url = (text) => Buffer.from(text).toString("base64url");
const exp = Math.floor(Date.now() / 1000) + 30 * 86400;
const token = `eyJhbGciOiJIUzI1NiJ9.${base64url(JSON.stringify({ exp, sub: "e2e-user-7f3a" }))}.c2lnbmF0dXJl`;
const email = "reader@example.org";
const code = "482913";
const profile = { id: "u-e2e", email, nickname: "Reader", level: 2, plan: "pro", phone: null };
// The account a QR sign-in gives: no e-mail until one is added.
const qrProfile = { id: "u-qr", email: null, nickname: null, level: 1, plan: "free", phone: null };
const qrToken = `eyJhbGciOiJIUzI1NiJ9.${base64url(JSON.stringify({ exp, sub: "e2e-qr-51c0" }))}.c2lnbmF0dXJl`;
const added = "scanner@example.org";

// The fake account service: records every request, answers by path.
function startService() {
  const requests = [];
  // QR sessions poll PENDING, PENDING, then SUCCESS.
  let polls = 0;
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
          if (req.headers.authorization === `Bearer ${qrToken}`) return reply(200, ok(qrProfile));
          if (req.headers.authorization !== `Bearer ${token}`) return reply(401, "");
          return reply(200, ok(profile));
        case "/v1/auth/wechat/web/sessions":
          polls = 0;
          return reply(200, ok({ authorizeUrl: "https://open.example/connect/qrconnect?appid=wx-e2e&scope=snsapi_login&state=qr-1", state: "qr-1", pollSecret: "ps-1" }));
        case "/v1/auth/wechat/web/sessions/qr-1/poll":
          polls += 1;
          return reply(200, ok(polls < 3 ? { status: "PENDING" } : { status: "SUCCESS", jwt: { token: qrToken, tokenType: "Bearer" } }));
        case "/v1/users/email":
          if (req.headers.authorization !== `Bearer ${qrToken}`) return reply(401, "");
          qrProfile.email = JSON.parse(body).email;
          return reply(200, ok({ token: qrToken, tokenType: "Bearer", registered: false }));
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

  async function start(env = {}) {
    window = await openSession({
      env: {
        HOME: home,
        XDG_DATA_HOME: dataHome,
        DBUS_SESSION_BUS_ADDRESS: keyring.address,
        PMX_SERVICE_BASE_URL: service.url,
        ...env,
      },
    });
    const { session } = window;
    // A loaded machine can take long over a script while the page starts.
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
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
  it("signs in on the account page by QR code and by e-mail code, adds an e-mail, signs out after asking, and remembers the address", async () => {
    await window?.close();
    let session = await start({ PELMAROTIX_TEST_DIALOGS: JSON.stringify({ message: [true] }) });
    const js = (code, ...args) => session.executeScript(code, ...args);
    const recordToasts = () =>
      js(`window.__toasts = [];
        new MutationObserver((records) => {
          for (const r of records) for (const node of r.addedNodes) {
            if (!(node instanceof Element)) continue;
            const found = node.matches("[data-toast-kind]") ? [node] : [...node.querySelectorAll("[data-toast-kind]")];
            for (const t of found) window.__toasts.push(t.textContent);
          }
        }).observe(document, { childList: true, subtree: true });`);
    const toast = (text) =>
      waitFor(async () => (await js("return window.__toasts;")).some((t) => t.includes(text)), { timeout: 60_000, what: `toast "${text}"` });
    const button = (name, within = "") =>
      `[...document.querySelectorAll(${JSON.stringify(within + " button")})].find((b) => (b.getAttribute("aria-label") || b.textContent.trim()) === ${JSON.stringify(name)})`;
    const press = (name, within = "") => pointerClickOn(session, button(name, within), { what: `button "${name}"` });
    const buttonText = (name, within = "") => js(`const b = ${button(name, within)}; return b ? b.textContent.trim() : null;`);
    // Clicked into, its text selected and typed over with keys, as a user
    // does; typed once, so a field that drops keys fails here.
    const type = async (css, text) => {
      await pointerClickOn(session, `document.querySelector(${JSON.stringify(css)})`, { what: css });
      await session.actions({ async: true }).keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).sendKeys(text).perform();
      await waitFor(async () => (await session.findElement(By.css(css)).getAttribute("value")) === text, { timeout: 30_000, what: `"${text}" in ${css}` });
    };
    const accountName = () => js("const n = document.querySelector('[data-testid=account-name]'); return n ? n.textContent : null;");
    await waitFor(() => js("return typeof window.__PMX_NAVIGATE__ === 'function';").catch(() => false), { timeout: 60_000, what: "the page's router" });
    await recordToasts();

    // Nobody signed in and no address remembered: the QR dialog opens by itself.
    await js(`window.__frames = [];
      new MutationObserver((records) => {
        for (const r of records) for (const node of r.addedNodes)
          if (node instanceof Element) for (const f of node.matches("iframe") ? [node] : node.querySelectorAll("iframe")) window.__frames.push({ src: f.src, sandbox: f.getAttribute("sandbox") });
      }).observe(document, { childList: true, subtree: true });`);
    await js("window.__PMX_NAVIGATE__('/profile');");
    const dialog = "[role=dialog]";
    await waitFor(() => js("return window.__frames.length > 0"), { timeout: 60_000, what: "the QR dialog's frame" });
    const [frame] = await js("return window.__frames;");
    assert.match(frame.src, /^pelmarotix:\/\/localhost\/assets\/wechat-login-[\w-]+\.html#/);
    assert.equal(frame.sandbox, "allow-scripts");
    // Without a network the widget cannot load: the browser link is offered, and polling signs in.
    await waitFor(() => buttonText("Sign in in browser", dialog), { timeout: 60_000, what: "the browser link" });
    await waitFor(async () => (await accountName()) === "WeChat user", { timeout: 60_000, what: "the QR sign-in" });
    assert.equal(await js("return !!document.querySelector('[role=dialog]')"), false);
    assert.equal(await keyring.lookup("app.pelmarotix.auth", "access_token"), qrToken);

    // Add an e-mail to the scanned account.
    await press("Add email");
    await type("[role=dialog] input[type=email]", added);
    await press("Send code", dialog);
    await waitFor(async () => /^Retry in \d+s$/.test((await js(`const b = [...document.querySelectorAll('[role=dialog] button')].find((x) => /^Retry in/.test(x.textContent.trim())); return b ? b.textContent.trim() : '';`))), {
      timeout: 30_000,
      what: "the code countdown",
    });
    await type("[role=dialog] input[autocomplete=one-time-code]", code);
    await press("Add", dialog);
    await toast("Email added");
    await waitFor(async () => (await accountName()) === added, { timeout: 60_000, what: "the added e-mail" });

    // Sign out after the (scripted) confirmation.
    await press("Sign out");
    await waitFor(() => js("return !!document.querySelector('#login-email')"), { timeout: 60_000, what: "the sign-in form" });
    await toast("Signed out");
    assert.equal(await keyring.lookup("app.pelmarotix.auth", "access_token"), null);

    // E-mail sign-in: a bad address is refused before anything is sent.
    const sent = () => service.requests.filter((r) => r.url === "/v1/auth/send-email-code").length;
    const before = sent();
    await type("#login-email", "reader@example");
    await press("Send code");
    await toast("Invalid email address");
    assert.equal(sent(), before);
    await type("#login-email", email);
    await press("Send code");
    await waitFor(async () => /^Retry in (60|59|58)s$/.test((await js(`const b = [...document.querySelectorAll('button')].find((x) => /^Retry in/.test(x.textContent.trim())); return b ? b.textContent.trim() : '';`))), {
      timeout: 30_000,
      what: "the code countdown",
    });
    assert.equal(sent(), before + 1);
    await type("#login-code", code);
    await press("Sign in");
    await waitFor(async () => (await accountName()) === email, { timeout: 60_000, what: "the signed-in account" });
    await waitFor(() => js("return !!document.querySelector('section[aria-label=Usage]')"), { timeout: 60_000, what: "the usage card" });
    assert.match(await js("return document.querySelector('section[aria-label=Usage]').textContent;"), /Files.*0 · 0 s.*Live recordings.*0 · 0 s/);

    // After a restart the remembered address is filled in once signed out.
    assert.equal((await bridgeCall(session, "logout")).ok, true);
    await window.close();
    window = null;
    session = await start();
    await waitFor(() => session.executeScript("return typeof window.__PMX_NAVIGATE__ === 'function';").catch(() => false), { timeout: 60_000, what: "the page's router" });
    await session.executeScript("window.__PMX_NAVIGATE__('/profile');");
    await waitFor(() => session.executeScript("const i = document.querySelector('#login-email'); return !!i && i.value === arguments[0];", email), {
      timeout: 60_000,
      what: "the remembered address",
    });
    // A remembered address: the QR dialog stays closed.
    assert.equal(await session.executeScript("return !!document.querySelector('[role=dialog]')"), false);
  });
});
