// The account page and the AI provider settings in Chromium, against the mock
// bridge built from the interface's own command table.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { createServer as createHttpsServer } from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { buildDir, launchChromium, serveInterface } from "./driver.mjs";
import { mockBridgeScript } from "./mock_bridge.mjs";

const shots = path.join(buildDir, "e2e-screenshots");

const provider = (id, over = {}) => ({
  id,
  preset_id: null,
  is_builtin: false,
  name: id,
  api_base_url: `https://${id}.example/v1`,
  has_api_key: true,
  protocol: "openai_chat_completions",
  models: [{ id: `${id}-a`, name: "" }, { id: `${id}-b`, name: "" }],
  config: { max_output_tokens: null, output_token_parameter: "max_completion_tokens", reasoning_effort: "default" },
  ...over,
});
const profile = { id: "u1", email: "reader@example.org", nickname: "Reader" };
// Scripted poll answers: each call takes the next entry; {reject} entries fail.
const scripted = () => {
  const next = window.__script.shift();
  return next && next.reject ? Promise.reject(next.reject) : next;
};
const unreachable = { reject: { code: "401003", message: "offline" } };
const pending = { status: "PENDING", bindToken: null, avatarUrl: null };
const WIDGET_ORIGIN = "https://res.wx.qq.com";
// The widget's host, played on loopback by a server with a throw-away
// certificate; `widget.mode` says what it answers: nothing usable
// ("unreachable"), a stand-in that is ready, or one that never is.
const widget = { mode: "unreachable" };
function serveWidget() {
  const dir = mkdtempSync(path.join(tmpdir(), "pmx-e2e-widget-"));
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=res.wx.qq.com", "-keyout", `${dir}/key.pem`, "-out", `${dir}/cert.pem`], { stdio: "ignore" });
  const server = createHttpsServer({ key: readFileSync(`${dir}/key.pem`), cert: readFileSync(`${dir}/cert.pem`) }, (req, res) => {
    if (widget.mode === "unreachable") {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { "content-type": "text/javascript", "cache-control": "no-store" });
    res.end(widgetStandIn(widget.mode === "ready"));
  });
  rmSync(dir, { recursive: true, force: true });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}
// Keeps the options it was given and what it could reach from its frame.
const widgetStandIn = (ready) => `window.WxLogin = function (options) {
  const reach = {};
  for (const [name, get] of [["parentBridge", () => typeof parent.__PMX_BRIDGE__], ["topMock", () => typeof top.__mock], ["storage", () => localStorage.length]])
    try { reach[name] = String(get()); } catch (e) { reach[name] = "blocked"; }
  window.__widget = { options: { ...options, onReady: typeof options.onReady }, reach };
  document.getElementById(options.id).textContent = "QR " + options.state;
  if (${ready}) options.onReady(true);
};`;

describe("account and AI provider pages in Chromium", { timeout: 300_000 }, () => {
  let server;
  let widgetServer;
  let browser;
  let base;

  before(async () => {
    mkdirSync(shots, { recursive: true });
    server = await serveInterface();
    widgetServer = await serveWidget();
    base = `http://127.0.0.1:${server.address().port}`;
    browser = await launchChromium([
      `--host-resolver-rules=MAP res.wx.qq.com 127.0.0.1:${widgetServer.address().port}`,
      "--ignore-certificate-errors",
    ]);
  });
  after(async () => {
    await browser?.close().catch(() => undefined);
    server?.close();
    widgetServer?.close();
  });

  const ACCOUNT_ANSWERS = {
    has_access_token: false,
    get_user_info: null,
    sync_user_info: null,
    get_usage_stats: { file_count: 1234, file_duration_ms: 90 * 60_000, recording_count: 2, recording_duration_ms: 59_999 },
    account_avatar: null,
    external_login_start: { authorizeUrl: "https://open.example/connect?appid=a&state=s1", state: "s1", pollSecret: "p1" },
    external_login_poll: pending,
  };

  async function open({ answers = {}, shell = {}, clock = false, scheme = "light", path: start, remembered, script, widget: mode = "unreachable" } = {}) {
    widget.mode = mode;
    const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1000, height: 700 } });
    const page = await context.newPage();
    // Every address the page asks for: nothing may leave the page's own server.
    const requested = [];
    context.on("request", (r) => requested.push(r.url()));
    page.__requested = requested;
    page.setDefaultTimeout(45_000);
    if (clock) await page.clock.install();
    if (remembered) await page.addInitScript((list) => localStorage.setItem("recentLoginEmails", JSON.stringify(list)), remembered);
    if (script) await page.addInitScript((s) => (window.__script = s), script);
    // Every toast shown, even one gone before a check looks.
    await page.addInitScript(() => {
      if (window.top !== window) return;
      window.__toasts = [];
      new MutationObserver((records) => {
        for (const r of records)
          for (const node of r.addedNodes) {
            if (!(node instanceof Element)) continue;
            const found = node.matches("[data-toast-kind]") ? [node] : [...node.querySelectorAll("[data-toast-kind]")];
            for (const t of found) window.__toasts.push(t.textContent);
          }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.addInitScript(mockBridgeScript({ answers: { ...ACCOUNT_ANSWERS, ...answers }, shell }));
    await page.goto(`${base}/`);
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "shell:window.set_focus"));
    if (start) await go(page, start);
    return page;
  }
  const go = (page, to) => page.evaluate((p) => window.__PMX_NAVIGATE__(p), to);
  const calls = (page, name) => page.evaluate((n) => window.__mock.calls.filter(([c]) => c === n).map(([, a]) => a), name);
  const waitCalls = (page, name, count) =>
    page.waitForFunction(([n, k]) => window.__mock.calls.filter(([c]) => c === n).length >= k, [name, count]);
  const toastWith = (page, text) => page.getByRole("alert").or(page.getByRole("status")).filter({ hasText: text }).first();
  const closeAll = async (page) => {
    assert.deepEqual(await page.evaluate(() => window.__mock.refused), []);
    assert.deepEqual(page.__requested.filter((u) => !u.startsWith(`${base}/`) && !u.startsWith("data:") && !u.startsWith(`${WIDGET_ORIGIN}/`)), []);
    await page.context().close();
  };
  const shot = async (page, name) => {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: path.join(shots, `${name}.png`) });
  };

  describe("account page", () => {
    it("checks the address, counts down the code button, signs in, remembers the address and signs out after asking", async () => {
      const page = await open({
        remembered: ["old@example.org"],
        answers: {
          send_email_code: null,
          email_login: () => ((window.__mock.answers.has_access_token = true), (window.__mock.answers.get_user_info = { id: "u1", email: "reader@example.org", nickname: "Reader" }), null),
          logout: null,
        },
        shell: { "dialog.message": true },
        path: "/profile",
      });
      await page.getByTestId("account-page").waitFor();
      const email = page.getByLabel("Email", { exact: true });
      assert.equal(await email.inputValue(), "old@example.org");
      await email.fill("reader@example");
      await page.getByRole("button", { name: "Send code" }).click();
      await toastWith(page, "Invalid email address").waitFor();
      assert.deepEqual(await calls(page, "send_email_code"), []);
      await email.fill(" reader@example.org ");
      await page.getByRole("button", { name: "Send code" }).click();
      await page.getByRole("button", { name: "Retry in 60s" }).waitFor();
      await page.getByRole("button", { name: /Retry in \d+s/ }).click({ force: true });
      assert.deepEqual(await calls(page, "send_email_code"), [{ email: "reader@example.org", locale: "en" }]);
      const submit = page.getByRole("button", { name: "Sign in", exact: true });
      await page.getByLabel("Verification code").fill("12345");
      assert.equal(await submit.isDisabled(), true);
      await page.getByLabel("Verification code").fill("12a456");
      assert.equal(await submit.isDisabled(), true);
      await page.getByLabel("Verification code").fill("482913");
      await submit.click();
      await page.getByTestId("account-name").filter({ hasText: "reader@example.org" }).waitFor();
      assert.deepEqual(await calls(page, "email_login"), [{ email: "reader@example.org", code: "482913" }]);
      assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("recentLoginEmails"))), ["reader@example.org", "old@example.org"]);
      const usage = page.getByRole("region", { name: "Usage" });
      assert.match(await usage.innerText(), /1,234 · 1 h 30 min/);
      assert.match(await usage.innerText(), /2 · 59 s/);
      assert.equal(await page.getByRole("button", { name: "Add email" }).count(), 0);
      await shot(page, "account-signed-in-light");
      await page.getByRole("button", { name: "Sign out" }).click();
      await page.getByRole("button", { name: "Send code" }).waitFor();
      const [question] = await calls(page, "shell:dialog.message");
      assert.equal(question.okLabel, "Sign out");
      assert.equal((await calls(page, "logout")).length, 1);
      await closeAll(page);
    });

    it("fetches the profile after a sign-in when none is cached yet", async () => {
      const page = await open({
        remembered: ["reader@example.org"],
        answers: {
          email_login: () => ((window.__mock.answers.has_access_token = true), null),
          sync_user_info: () => (window.__mock.answers.has_access_token ? { id: "u1", email: "reader@example.org", nickname: null } : null),
        },
        path: "/profile",
      });
      await page.getByLabel("Verification code").fill("482913");
      await page.getByRole("button", { name: "Sign in", exact: true }).click();
      await page.getByTestId("account-name").filter({ hasText: "reader@example.org" }).waitFor();
      await closeAll(page);
    });

    it("opens the QR dialog by itself once per run, and a scripted poll signs in", async () => {
      const page = await open({
        clock: true,
        script: [pending, pending, { status: "SUCCESS", bindToken: null, avatarUrl: null }],
        answers: { external_login_poll: scripted },
        path: "/profile",
      });
      const dialog = page.getByRole("dialog", { name: "Sign in with WeChat" });
      await dialog.getByRole("button", { name: "Sign in in browser" }).waitFor();
      await shot(page, "account-qr-light");
      await page.evaluate(() => ((window.__mock.answers.has_access_token = true), (window.__mock.answers.sync_user_info = { id: "u2", email: null, nickname: null })));
      for (let i = 1; i <= 3; i++) {
        await page.clock.runFor(1500);
        await waitCalls(page, "external_login_poll", i);
      }
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual((await calls(page, "external_login_poll"))[0], { provider: "wechat", loginState: "s1", pollSecret: "p1" });
      await page.getByTestId("account-name").filter({ hasText: "WeChat user" }).waitFor();
      await page.getByRole("button", { name: "Add email" }).waitFor();
      await closeAll(page);
    });

    it("says that no browser could be opened and offers the address to copy", async () => {
      const page = await open({
        path: "/profile",
        shell: { "opener.open_url": { reject: "failed to open https://open.example/connect: Operation not supported" } },
      });
      const dialog = page.getByRole("dialog", { name: "Sign in with WeChat" });
      await dialog.getByRole("button", { name: "Sign in in browser" }).click();
      const notice = dialog.getByTestId("no-browser");
      await notice.getByText("No browser could be opened. Copy this address into a browser to sign in:").waitFor();
      assert.equal(await notice.locator("input").inputValue(), "https://open.example/connect?appid=a&state=s1");
      assert.equal(await page.getByText("Internal system error").count(), 0);
      await notice.getByRole("button", { name: "Copy address" }).click();
      await waitCalls(page, "shell:clipboard.write_text", 1);
      assert.deepEqual((await calls(page, "shell:clipboard.write_text"))[0], { text: "https://open.example/connect?appid=a&state=s1" });
      await closeAll(page);
    });

    it("does not reopen the QR dialog after it was closed, and opens the browser link through the opener", async () => {
      const page = await open({ path: "/profile" });
      const dialog = page.getByRole("dialog", { name: "Sign in with WeChat" });
      await dialog.getByRole("button", { name: "Sign in in browser" }).click();
      await waitCalls(page, "shell:opener.open_url", 1);
      assert.equal((await calls(page, "shell:opener.open_url"))[0].url, "https://open.example/connect?appid=a&state=s1");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await go(page, "/");
      await go(page, "/profile");
      await page.getByTestId("account-page").waitFor();
      await page.getByRole("button", { name: "Send code" }).waitFor();
      assert.equal(await dialog.count(), 0);
      await closeAll(page);
    });

    it("draws WeChat's widget in a frame of its own page sandboxed to scripts, and offers the browser when it is not ready in 8 s", async () => {
      const page = await open({ clock: true, widget: "ready", path: "/profile" });
      const dialog = page.getByRole("dialog", { name: "Sign in with WeChat" });
      const frame = dialog.getByTestId("wechat-qr-frame");
      await frame.waitFor();
      assert.equal(await frame.getAttribute("sandbox"), "allow-scripts");
      assert.match(await frame.getAttribute("src"), new RegExp(`^${base}/assets/wechat-login-[\\w-]+\\.html#`));
      await page.frameLocator("[data-testid=wechat-qr-frame]").getByText("QR s1").waitFor();
      const widgetFrame = page.frames().find((f) => f.url().includes("/assets/wechat-login-"));
      const { options, reach } = await widgetFrame.evaluate(() => window.__widget);
      assert.deepEqual(options, {
        self_redirect: true,
        id: "wechat-login-qr",
        appid: "a",
        scope: "",
        redirect_uri: "",
        state: "s1",
        stylelite: 1,
        fast_login: 1,
        color_scheme: "light",
        onReady: "function",
      });
      assert.deepEqual(reach, { parentBridge: "blocked", topMock: "blocked", storage: "blocked" });
      await page.clock.runFor(8000);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await dialog.getByRole("button", { name: "Sign in in browser" }).count(), 0);
      await closeAll(page);

      const silent = await open({ clock: true, widget: "silent", path: "/profile" });
      const again = silent.getByRole("dialog", { name: "Sign in with WeChat" });
      await silent.frameLocator("[data-testid=wechat-qr-frame]").getByText("QR s1").waitFor();
      assert.equal(await again.getByRole("button", { name: "Sign in in browser" }).count(), 0);
      await silent.clock.runFor(8000);
      await again.getByRole("button", { name: "Sign in in browser" }).click();
      await waitCalls(silent, "shell:opener.open_url", 1);
      assert.equal((await calls(silent, "shell:opener.open_url"))[0].url, "https://open.example/connect?appid=a&state=s1");
      await closeAll(silent);
    });

    it("keeps polling through nine transport errors and fails on the tenth", async () => {
      const nineThenPending = [...Array(9).fill(unreachable), pending, ...Array(10).fill(unreachable)];
      const page = await open({ clock: true, script: nineThenPending, answers: { external_login_poll: scripted }, path: "/profile" });
      const dialog = page.getByRole("dialog", { name: "Sign in with WeChat" });
      await dialog.getByRole("button", { name: "Sign in in browser" }).waitFor();
      for (let i = 1; i <= 20; i++) {
        await page.clock.runFor(1500);
        await waitCalls(page, "external_login_poll", i);
      }
      await dialog.getByRole("button", { name: "Get a new QR code" }).waitFor();
      // The page's clock runs on between the steps: the toast may be gone already.
      await page.waitForFunction(() => window.__toasts.some((t) => t.includes("Couldn't connect to the server")));
      await page.clock.runFor(5000);
      assert.equal((await calls(page, "external_login_poll")).length, 20);
      await closeAll(page);
    });

    it("registers a scanned identity that needs binding when the user continues", async () => {
      const page = await open({
        clock: true,
        script: [{ status: "BIND_REQUIRED", bindToken: "bt", avatarUrl: "https://img.example/a.png" }],
        answers: { external_login_poll: scripted, external_login_register: null },
        path: "/profile",
      });
      await page.getByRole("dialog", { name: "Sign in with WeChat" }).waitFor();
      await page.clock.runFor(1500);
      await page.getByRole("button", { name: "Continue" }).click();
      await page.getByRole("dialog").waitFor({ state: "detached" });
      assert.deepEqual(await calls(page, "external_login_register"), [{ provider: "wechat", bindToken: "bt", avatarUrl: "https://img.example/a.png" }]);
      await closeAll(page);
    });
  });

  describe("AI provider settings", () => {
    const settings = (over = {}) => ({ default_model: null, byok: { providers: [provider("alpha"), provider("beta", { has_api_key: false })] }, ...over });

    it("chooses a provider's first model, shows the model select only on the selected card and sends users without a key to configure", async () => {
      const page = await open({
        answers: {
          get_ai_settings: settings(),
          set_default_ai_model: (a) => ({ ...window.__mock.answers.get_ai_settings, default_model: a.selection }),
        },
        path: "/settings/ai",
      });
      await page.getByTestId("ai-providers-page").waitFor();
      const official = page.getByRole("button", { name: /^Pelmarotix\b/ });
      await official.waitFor();
      assert.equal(await page.getByRole("combobox", { name: "Models" }).count(), 0);
      await page.getByRole("button", { name: /^alpha\b/ }).click();
      await page.waitForFunction(() => document.querySelector('[data-provider="alpha"] [aria-pressed="true"]'));
      assert.deepEqual(await calls(page, "set_default_ai_model"), [{ selection: { provider_id: "alpha", model_id: "alpha-a" } }]);
      await page.getByRole("combobox", { name: "Models" }).selectOption("alpha-b");
      await waitCalls(page, "set_default_ai_model", 2);
      assert.deepEqual((await calls(page, "set_default_ai_model"))[1], { selection: { provider_id: "alpha", model_id: "alpha-b" } });
      await page.locator('[data-provider="beta"]').getByText("API Key required").waitFor();
      await page.getByRole("button", { name: "Sign in to Pelmarotix" }).waitFor();
      await shot(page, "ai-providers-light");
      await page.locator('[data-provider="beta"]').getByRole("button", { name: "Configure" }).click();
      await page.getByTestId("ai-provider-form-page").waitFor();
      assert.equal(await page.getByRole("button", { name: "Delete Key" }).count(), 0);
      assert.equal(await page.getByRole("button", { name: "Show API Key" }).isDisabled(), true);
      await closeAll(page);
    });

    it("adds a provider: refuses blanks and bad limits, merges fetched models, saves with trimmed ids and replaces the route", async () => {
      const saved = provider("p-new", { name: "Mine", api_base_url: "http://127.0.0.1:9/v1", models: [{ id: "m-1", name: "One" }, { id: "m-2", name: "Two" }] });
      const page = await open({
        shell: { "dialog.message": true },
        answers: {
          get_ai_settings: settings(),
          list_byok_models: [{ id: "m-1", name: "One" }, { id: "m-2", name: "Two" }, { id: " m-1 ", name: "Dup" }],
          save_byok_provider: () => {
            const view = window.__saved;
            window.__mock.answers.get_ai_settings.byok.providers.push(view);
            return view;
          },
          test_byok_connection: null,
          reveal_byok_api_key: "sk-stored-secret",
          delete_byok_provider: null,
        },
        path: "/settings/ai",
      });
      await page.evaluate((v) => (window.__saved = v), saved);
      await page.getByRole("button", { name: "Custom API" }).click();
      await page.getByTestId("ai-provider-form-page").waitFor();
      await page.getByRole("button", { name: "Save" }).click();
      await toastWith(page, "Enter a name, API address, and model ID.").waitFor();
      assert.deepEqual(await calls(page, "save_byok_provider"), []);
      await page.getByLabel("Name").fill("Mine");
      await page.getByLabel("URL").fill("http://127.0.0.1:9/v1");
      await page.locator("#byok-api-key").fill("sk-typed");
      await page.getByRole("button", { name: "Fetch models" }).click();
      await toastWith(page, "Added 2 models. Save to apply.").waitFor();
      assert.deepEqual(await calls(page, "list_byok_models"), [{ input: { api_base_url: "http://127.0.0.1:9/v1", api_key: "sk-typed" } }]);
      assert.equal(await page.getByLabel("Model 2").inputValue(), "m-2");
      await page.getByLabel("Model 1").fill(" m-1 ");
      await page.getByText("Advanced settings (applies to all models)").click();
      const limit = page.getByLabel("Output limit (tokens)");
      for (const bad of ["0", "-5", "2.5"]) {
        await limit.fill(bad);
        await page.getByRole("button", { name: "Save" }).click();
        await toastWith(page, "The output limit must be a positive integer").waitFor();
        await page.getByRole("button", { name: "Test connection" }).click();
        await toastWith(page, "The output limit must be a positive integer").waitFor();
      }
      assert.deepEqual(await calls(page, "save_byok_provider"), []);
      assert.deepEqual(await calls(page, "test_byok_connection"), []);
      await limit.fill("");
      await page.getByRole("button", { name: "Test connection" }).click();
      await toastWith(page, "Connection test succeeded for m-1").waitFor();
      const config = { max_output_tokens: null, output_token_parameter: "max_completion_tokens", reasoning_effort: "default" };
      assert.deepEqual(await calls(page, "test_byok_connection"), [
        { input: { api_base_url: "http://127.0.0.1:9/v1", api_key: "sk-typed", model: { id: "m-1", name: "" }, config } },
      ]);
      await page.getByRole("button", { name: "Save" }).click();
      await toastWith(page, "AI service saved").waitFor();
      assert.deepEqual(await calls(page, "save_byok_provider"), [
        {
          input: {
            name: "Mine",
            api_base_url: "http://127.0.0.1:9/v1",
            api_key: "sk-typed",
            models: [{ id: "m-1", name: "" }, { id: "m-2", name: "Two" }],
            config,
          },
        },
      ]);
      // The stored key is shown only on request, and saving without editing it sends none.
      const key = page.locator("#byok-api-key");
      assert.equal(await key.inputValue(), "");
      await page.getByRole("button", { name: "Show API Key" }).click();
      await page.waitForFunction(() => document.querySelector("#byok-api-key")?.value === "sk-stored-secret");
      assert.deepEqual(await calls(page, "reveal_byok_api_key"), [{ providerId: "p-new" }]);
      await page.getByRole("button", { name: "Save" }).click();
      await waitCalls(page, "save_byok_provider", 2);
      assert.equal("api_key" in (await calls(page, "save_byok_provider"))[1].input, false);
      assert.equal((await calls(page, "save_byok_provider"))[1].input.id, "p-new");
      await shot(page, "ai-provider-form-light");
      // Deleting goes back one step: the list, since the saved form replaced "new".
      await page.getByRole("button", { name: "Delete provider" }).click();
      await page.getByTestId("ai-providers-page").waitFor();
      assert.deepEqual(await calls(page, "delete_byok_provider"), [{ providerId: "p-new" }]);
      const [question] = (await calls(page, "shell:dialog.message")).slice(-1);
      assert.equal(question.okLabel, "Delete provider");
      await closeAll(page);
    });

    it("returns to the list for an unknown provider id", async () => {
      const page = await open({ answers: { get_ai_settings: settings() }, path: "/settings/ai/nobody" });
      await page.getByTestId("ai-providers-page").waitFor();
      await page.getByRole("button", { name: /^alpha\b/ }).waitFor();
      await closeAll(page);
    });
  });
});
