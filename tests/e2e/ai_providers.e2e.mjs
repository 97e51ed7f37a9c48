// Own-key AI providers from the real window: the key goes to a real
// gnome-keyring and never into a file, the provider's models are listed, and
// the connection test streams a chat completion from a loopback fake provider.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { bridgeCall, openSession, waitFor } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";

const home = mkdtempSync(path.join(tmpdir(), "pmx-e2e-ai-providers-"));
const dataHome = path.join(home, "data");
const settingsFile = path.join(dataHome, "app.pelmarotix/settings.json");
const apiKey = "sk-e2e-4b1d9c0f";

// A chat-completions provider: the model list, and a reply streamed as
// server-sent events in small pieces with pauses between them.
function startProvider() {
  const requests = [];
  const server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (piece) => (body += piece));
    req.on("end", async () => {
      requests.push({ method: req.method, url: req.url, authorization: req.headers.authorization, body });
      if (req.headers.authorization !== `Bearer ${apiKey}`) {
        res.writeHead(401, { "content-type": "application/json" });
        return res.end('{"error":{"message":"bad key"}}');
      }
      if (req.method === "GET" && req.url === "/v1/models") {
        res.writeHead(200, { "content-type": "application/json" });
        return res.end(JSON.stringify({ object: "list", data: [{ id: "fake-chat" }, { id: " fake-mini " }, { id: "fake-chat" }] }));
      }
      if (req.method === "POST" && req.url === "/v1/chat/completions") {
        res.writeHead(200, { "content-type": "text/event-stream" });
        const chunk = (delta, finish = null) =>
          `data: ${JSON.stringify({ model: "fake-chat", choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
        const text = chunk({ reasoning_content: "thinking" }) + chunk({ content: "O" }) + chunk({ content: "K" }) +
          chunk({}, "stop") + "data: [DONE]\n\n";
        // Cut anywhere, even inside a line, with pauses in between.
        for (let i = 0; i < text.length; i += 17) {
          res.write(text.slice(i, i + 17));
          await new Promise((r) => setTimeout(r, 5));
        }
        return res.end();
      }
      res.writeHead(404);
      res.end();
    });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() }),
    );
  });
}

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

describe("own-key providers from the window", { timeout: 180_000 }, () => {
  let keyring;
  let provider;
  let window;
  let session;

  before(async () => {
    keyring = await startKeyring();
    provider = await startProvider();
    window = await openSession({
      env: { HOME: home, XDG_DATA_HOME: dataHome, DBUS_SESSION_BUS_ADDRESS: keyring.address },
    });
    session = window.session;
    await waitFor(async () => (await session.getCurrentUrl()).startsWith("pelmarotix://localhost/"), {
      what: "page",
      timeout: 30_000,
    });
    await waitFor(() => session.executeScript("return typeof window.__PMX_BRIDGE__ === 'object';"), {
      what: "bridge",
      timeout: 30_000,
    });
  });
  after(async () => {
    await window?.close();
    provider?.close();
    keyring?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  it("saves a provider with its key in the keyring, lists its models and streams a test reply", async () => {
    const fresh = await bridgeCall(session, "get_ai_settings");
    assert.equal(fresh.ok, true, JSON.stringify(fresh));
    assert.equal(fresh.value.default_model, null);
    assert.deepEqual(fresh.value.byok.providers.map((p) => [p.name, p.is_builtin, p.has_api_key]), [
      ["DeepSeek", true, false],
      ["OpenAI", true, false],
    ]);

    const baseUrl = `${provider.url}/v1/`;
    const saved = await bridgeCall(session, "save_byok_provider", {
      input: { name: " Local fake ", api_base_url: baseUrl, api_key: apiKey, models: [{ id: "fake-chat", name: "" }] },
    });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    assert.equal(saved.value.name, "Local fake");
    assert.equal(saved.value.api_base_url, `${provider.url}/v1`);
    assert.equal(saved.value.has_api_key, true);
    assert.equal("credential_ref" in saved.value, false);

    // The settings file names the keyring entry; the entry holds the key.
    const stored = JSON.parse(readFileSync(settingsFile, "utf8")).ai;
    const mine = stored.byok.providers.find((p) => p.id === saved.value.id);
    assert.match(mine.credential_ref, /^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual(stored.default_model, { provider_id: saved.value.id, model_id: "fake-chat" });
    assert.equal(await keyring.lookup("app.pelmarotix.byok", mine.credential_ref), apiKey);
    assert.deepEqual(await bridgeCall(session, "reveal_byok_api_key", { providerId: saved.value.id }), {
      ok: true,
      value: apiKey,
    });

    const models = await bridgeCall(session, "list_byok_models", {
      input: { provider_id: saved.value.id, api_base_url: baseUrl },
    });
    assert.deepEqual(models, {
      ok: true,
      value: [
        { id: "fake-chat", name: "fake-chat" },
        { id: "fake-mini", name: "fake-mini" },
      ],
    });

    const tested = await bridgeCall(session, "test_byok_connection", {
      input: { provider_id: saved.value.id, api_base_url: baseUrl, model: { id: "fake-chat", name: "Fake" } },
    });
    assert.equal(tested.ok, true, JSON.stringify(tested));
    assert.equal(tested.value.provider_id, saved.value.id);
    assert.equal(tested.value.model_id, "fake-chat");
    const chat = provider.requests.find((r) => r.url === "/v1/chat/completions");
    assert.equal(chat.authorization, `Bearer ${apiKey}`);
    const body = JSON.parse(chat.body);
    assert.equal(body.stream, true);
    assert.equal(body.model, "fake-chat");
    assert.deepEqual(body.messages.map((m) => m.role), ["system", "user"]);

    // A wrong typed key is the provider's refusal, not a success.
    const refused = await bridgeCall(session, "list_byok_models", {
      input: { api_base_url: baseUrl, api_key: "sk-wrong" },
    });
    assert.equal(refused.ok, false);
    assert.equal(refused.error.code, "417006");

    // Deleting the key removes the keyring entry; the provider stays.
    const dropped = await bridgeCall(session, "delete_byok_api_key", { providerId: saved.value.id });
    assert.equal(dropped.ok, true, JSON.stringify(dropped));
    assert.equal(dropped.value.has_api_key, false);
    assert.equal(await keyring.lookup("app.pelmarotix.byok", mine.credential_ref), null);
    const missing = await bridgeCall(session, "reveal_byok_api_key", { providerId: saved.value.id });
    assert.equal(missing.error.code, "417003");

    // No file of the program (settings, logs, database) ever held the key.
    assert.deepEqual(filesHolding(home, apiKey), []);
  });
});
