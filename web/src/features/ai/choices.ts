import type { AiSettingsView, ModelSelection, ProviderModel } from "../contract";

export const OFFICIAL_PROVIDER_ID = "pelmarotix";
export const OFFICIAL_MODELS: ProviderModel[] = [
  { id: "deepseek-flash", name: "DeepSeek Flash" },
  { id: "deepseek-pro", name: "DeepSeek Pro" },
];
export const EMPTY_AI_SETTINGS: AiSettingsView = { default_model: null, byok: { providers: [] } };

export interface ProviderChoice {
  id: string;
  name: string;
  models: ProviderModel[];
  configured: boolean;
}

// The official service first, then every own-key provider in stored order;
// an own-key provider is usable only once it holds a key.
export function aiProviderChoices(settings: AiSettingsView, officialName: string): ProviderChoice[] {
  return [
    { id: OFFICIAL_PROVIDER_ID, name: officialName, models: OFFICIAL_MODELS, configured: true },
    ...settings.byok.providers.map((p) => ({ id: p.id, name: p.name, models: p.models, configured: p.has_api_key })),
  ];
}

export interface ResolvedChoice {
  selection: ModelSelection;
  provider: ProviderChoice | null;
  model: ProviderModel | null;
}

// The stored default, or the first official model on a fresh installation;
// valid only when both its provider (configured) and model still exist.
export function resolveChoice(settings: AiSettingsView, officialName: string): ResolvedChoice {
  const choices = aiProviderChoices(settings, officialName).filter((c) => c.configured);
  const selection = settings.default_model ?? { provider_id: OFFICIAL_PROVIDER_ID, model_id: OFFICIAL_MODELS[0].id };
  const provider = choices.find((c) => c.id === selection.provider_id) ?? null;
  const model = provider?.models.find((m) => m.id === selection.model_id) ?? null;
  return { selection, provider, model };
}
