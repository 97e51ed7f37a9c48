// Translation resources: one flat JSON file per language and namespace
// (locales/<language>/<namespace>.json). Keys are whole dotted paths, so ids
// that contain dots themselves ("qwen3-asr-0.6b-q6-k") stay one key.
export const SUPPORTED_LOCALES = ["en", "zh-Hans", "zh-Hant", "ja", "ko"] as const;
export type SupportedLocale = (typeof SUPPORTED_LOCALES)[number];

export const NAMESPACES = [
  "common",
  "errors",
  "settings",
  "transcription",
  "tasks",
  "history",
  "ai",
  "byok",
  "recording",
  "mcp",
  "account",
  "update",
] as const;
export type Namespace = (typeof NAMESPACES)[number];

export type Texts = Record<string, string>;
export type Resources = Record<SupportedLocale, Partial<Record<Namespace, Texts>>>;

const files = import.meta.glob<Texts>("./*/*.json", { eager: true, import: "default" });

export const resources: Resources = (() => {
  const all = Object.fromEntries(SUPPORTED_LOCALES.map((l) => [l, {}])) as Resources;
  for (const [file, texts] of Object.entries(files)) {
    const [, locale, namespace] = /^\.\/([^/]+)\/([^/]+)\.json$/.exec(file) ?? [];
    if ((SUPPORTED_LOCALES as readonly string[]).includes(locale) && (NAMESPACES as readonly string[]).includes(namespace)) {
      all[locale as SupportedLocale][namespace as Namespace] = texts;
    }
  }
  return all;
})();
