import { describe, expect, it } from "vitest";
import type { AiSettingsView, ProviderConfigView } from "../contract";
import { aiProviderChoices, resolveChoice } from "./choices";
import { formOf, INVALID_LIMIT, mergeFetchedModels, newProviderForm, outputLimitValid, parseOutputLimit, requiredMissing, saveInput, testInput } from "./providerForm";

const provider = (over: Partial<ProviderConfigView> = {}): ProviderConfigView => ({
  id: "p1",
  preset_id: "deepseek",
  is_builtin: true,
  name: "DeepSeek",
  api_base_url: "https://api.deepseek.com",
  has_api_key: true,
  protocol: "openai_chat_completions",
  models: [{ id: "deepseek-chat", name: "DeepSeek Chat" }],
  config: { max_output_tokens: null, output_token_parameter: "max_tokens", reasoning_effort: "default" },
  ...over,
});

describe("output limit", () => {
  it.each([
    ["", null, true],
    ["  ", null, true],
    ["4096", 4096, true],
    ["0", 0, false],
    ["-5", -5, false],
    ["2.5", 2.5, false],
    ["abc", INVALID_LIMIT, false],
    ["1e20", 1e20, false],
  ])("%j parses to %j, valid %s", (text, parsed, valid) => {
    expect(parseOutputLimit(text)).toBe(parsed);
    expect(outputLimitValid(parseOutputLimit(text))).toBe(valid);
  });
});

describe("fetched models", () => {
  it("replace an empty starter row, skip ids already present after trimming", () => {
    const merged = mergeFetchedModels([{ id: "", name: "" }], [
      { id: "m-1", name: "One" },
      { id: " m-2 ", name: "Two" },
      { id: "  m-1", name: "Again" },
    ]);
    expect(merged).toEqual({ models: [{ id: "m-1", name: "One" }, { id: "m-2", name: "Two" }], added: 2 });
  });

  it("keep the form's rows first and report nothing new", () => {
    const rows = [{ id: "b ", name: "" }, { id: "a", name: "A" }];
    const merged = mergeFetchedModels(rows, [{ id: "a", name: "A2" }, { id: "b", name: "" }, { id: "", name: "blank" }]);
    expect(merged).toEqual({ models: rows, added: 0 });
  });
});

describe("provider inputs", () => {
  it("send no preset id, no key unless typed, and model ids trimmed", () => {
    const form = formOf(provider());
    form.models = [{ id: " deepseek-chat ", name: "" }];
    expect(saveInput(form)).toEqual({
      id: "p1",
      name: "DeepSeek",
      api_base_url: "https://api.deepseek.com",
      models: [{ id: "deepseek-chat", name: "" }],
      config: { max_output_tokens: null, output_token_parameter: "max_tokens", reasoning_effort: "default" },
    });
    form.api_key = "sk-typed";
    expect(saveInput(form).api_key).toBe("sk-typed");
    expect(testInput(form)).toEqual({
      provider_id: "p1",
      api_base_url: "https://api.deepseek.com",
      api_key: "sk-typed",
      model: { id: "deepseek-chat", name: "" },
      config: { max_output_tokens: null, output_token_parameter: "max_tokens", reasoning_effort: "default" },
    });
  });

  it("leave the id out for a new provider", () => {
    const form = { ...newProviderForm(), name: "Mine", api_base_url: "http://h/v1", models: [{ id: "m", name: "" }] };
    expect("id" in saveInput(form)).toBe(false);
    expect("provider_id" in testInput(form)).toBe(false);
    expect(saveInput(form).config.output_token_parameter).toBe("max_completion_tokens");
  });

  it.each([
    ["blank model row", { models: [{ id: "  ", name: "" }] }, true],
    ["blank name", { name: " " }, true],
    ["blank address", { api_base_url: "" }, true],
    ["complete", {}, false],
  ])("required fields: %s", (_n, over, missing) => {
    expect(requiredMissing({ ...formOf(provider()), ...over })).toBe(missing);
  });
});

describe("provider choices", () => {
  const settings = (over: Partial<AiSettingsView> = {}): AiSettingsView => ({ default_model: null, byok: { providers: [] }, ...over });

  it("offer the two official models first and select the first on a fresh installation", () => {
    const choices = aiProviderChoices(settings(), "Pelmarotix");
    expect(choices.map((c) => [c.id, c.models.map((m) => m.id)])).toEqual([["pelmarotix", ["deepseek-flash", "deepseek-pro"]]]);
    const resolved = resolveChoice(settings(), "Pelmarotix");
    expect([resolved.provider?.id, resolved.model?.id]).toEqual(["pelmarotix", "deepseek-flash"]);
  });

  it("make a default on a keyless or removed provider invalid", () => {
    const keyless = settings({ default_model: { provider_id: "p1", model_id: "deepseek-chat" }, byok: { providers: [provider({ has_api_key: false })] } });
    expect(resolveChoice(keyless, "P").provider).toBeNull();
    const withKey = { ...keyless, byok: { providers: [provider()] } };
    expect(resolveChoice(withKey, "P").model?.id).toBe("deepseek-chat");
    expect(resolveChoice({ ...withKey, default_model: { provider_id: "p1", model_id: "gone" } }, "P").model).toBeNull();
  });
});
