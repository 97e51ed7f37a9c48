import type { ModelItem } from "../../../features/contract";

// Reference ratings out of 5, hardware notes and language tags, by model id.
export const modelRatings: Record<string, { accuracy: number; speed: number }> = {
  "paraformer-large-zh-cn": { accuracy: 4, speed: 4.75 },
  "paraformer-large-en": { accuracy: 4, speed: 4.75 },
  "paraformer-large-zh-cn-contextual": { accuracy: 4, speed: 4.75 },
  "sensevoice-small": { accuracy: 4, speed: 4.75 },
  "qwen3-asr-0.6b-q6-k": { accuracy: 4.25, speed: 3 },
  "qwen3-asr-1.7b-q5-k-m": { accuracy: 4.5, speed: 2 },
  "whisper-small-q5-1": { accuracy: 3.5, speed: 4 },
  "whisper-large-v3-turbo-q5-0": { accuracy: 4.25, speed: 3 },
};

export const modelRequirements: Record<string, "low" | "high"> = {
  "qwen3-asr-0.6b-q6-k": "low",
  "qwen3-asr-1.7b-q5-k-m": "high",
  "whisper-large-v3-turbo-q5-0": "low",
};

export const modelLanguages: Record<string, string[]> = {
  "paraformer-large-zh-cn": ["zh"],
  "paraformer-large-en": ["en"],
  "paraformer-large-zh-cn-contextual": ["zh"],
  "sensevoice-small": ["zh", "en", "ja", "ko", "yue"],
  "qwen3-asr-0.6b-q6-k": ["zh", "en", "dialects", "ja", "multilingual"],
  "qwen3-asr-1.7b-q5-k-m": ["zh", "en", "dialects", "ja", "multilingual"],
  "whisper-small-q5-1": ["en", "multilingual"],
  "whisper-large-v3-turbo-q5-0": ["en", "multilingual"],
};

// Ids with a display name of their own in the translations.
const NAMED = new Set([
  "paraformer-large-zh-cn",
  "paraformer-large-en",
  "sensevoice-small",
  "qwen3-asr-0.6b-q6-k",
  "qwen3-asr-1.7b-q5-k-m",
  "whisper-small-q5-1",
  "whisper-large-v3-turbo-q5-0",
]);

export function modelDisplayName(item: Pick<ModelItem, "id" | "name">, t: (key: string) => string): string {
  return NAMED.has(item.id) ? t(`settings:models.nameById.${item.id}`) : item.name;
}

const sample = (id: string, name: string, ready: boolean, isDefault = false): ModelItem => ({
  id,
  name,
  description: "",
  files_ready: ready,
  check_failed: false,
  download_available: true,
  ready,
  is_default: isDefault,
  unready_parts: [],
});

// Shown in preview mode, with every action disabled.
export const SAMPLE_MODELS: ModelItem[] = [
  sample("paraformer-large-zh-cn", "Paraformer Chinese", true, true),
  sample("paraformer-large-en", "Paraformer English", false),
  sample("qwen3-asr-1.7b-q5-k-m", "Qwen3-ASR 1.7B", false),
];
