import type { ProviderConfigView, ProviderModel, ProviderRequestConfig, SaveProviderInput, TestConnectionInput } from "../contract";

export const REASONING_EFFORTS = ["default", "none", "minimal", "low", "medium", "high", "xhigh", "max"] as const;

// An output limit the field could not parse is kept as this marker, shown
// blank but refused by Save and Test.
export const INVALID_LIMIT = "invalid" as const;
export type OutputLimit = number | null | typeof INVALID_LIMIT;

export interface ProviderForm {
  id?: string;
  preset_id?: string | null;
  name: string;
  api_base_url: string;
  api_key: string;
  models: ProviderModel[];
  config: Omit<ProviderRequestConfig, "max_output_tokens"> & { max_output_tokens: OutputLimit };
}

export function newProviderForm(): ProviderForm {
  return {
    name: "",
    api_base_url: "",
    api_key: "",
    models: [{ id: "", name: "" }],
    config: { max_output_tokens: null, output_token_parameter: "max_completion_tokens", reasoning_effort: "default" },
  };
}

export function formOf(p: ProviderConfigView): ProviderForm {
  return {
    id: p.id,
    preset_id: p.preset_id,
    name: p.name,
    api_base_url: p.api_base_url,
    api_key: "",
    models: p.models.map((m) => ({ ...m })),
    config: { ...p.config },
  };
}

export function parseOutputLimit(text: string): OutputLimit {
  if (text.trim() === "") return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : INVALID_LIMIT;
}

export function outputLimitValid(limit: OutputLimit): limit is number | null {
  return limit === null || (typeof limit === "number" && Number.isSafeInteger(limit) && limit > 0);
}

// Model ids are trimmed before they leave the page: the back end refuses ids
// with white space at either end with a bare configuration error.
const trimmedModels = (models: ProviderModel[]) => models.map((m) => ({ id: m.id.trim(), name: m.name }));

export function requiredMissing(form: ProviderForm): boolean {
  return !form.name.trim() || !form.api_base_url.trim() || form.models.some((m) => !m.id.trim());
}

// The page never sends the preset id, and the key only when one was typed.
export function saveInput(form: ProviderForm): SaveProviderInput {
  const input: SaveProviderInput = {
    name: form.name,
    api_base_url: form.api_base_url,
    models: trimmedModels(form.models),
    config: { ...form.config, max_output_tokens: form.config.max_output_tokens as number | null },
  };
  if (form.id !== undefined) input.id = form.id;
  if (form.api_key) input.api_key = form.api_key;
  return input;
}

export function testInput(form: ProviderForm): TestConnectionInput {
  const first = form.models[0];
  const input: TestConnectionInput = {
    api_base_url: form.api_base_url,
    model: { id: first.id.trim(), name: first.name },
    config: { ...form.config, max_output_tokens: form.config.max_output_tokens as number | null },
  };
  if (form.id !== undefined) input.provider_id = form.id;
  if (form.api_key) input.api_key = form.api_key;
  return input;
}

// Keeps the form's non-blank rows in order and appends each listed model not
// yet present, trimmed; answers the merged rows and how many were added.
export function mergeFetchedModels(rows: ProviderModel[], listed: ProviderModel[]): { models: ProviderModel[]; added: number } {
  const models = rows.filter((m) => m.id.trim() !== "");
  const seen = new Set(models.map((m) => m.id.trim()));
  let added = 0;
  for (const m of listed) {
    const id = m.id.trim();
    if (!id || seen.has(id)) continue;
    seen.add(id);
    models.push({ id, name: m.name });
    added += 1;
  }
  return { models, added };
}
