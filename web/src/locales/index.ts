// Translation resources: one flat JSON file per language and namespace
// (locales/<language>/<namespace>.json). Keys are whole dotted paths, so ids
// that contain dots themselves ("qwen3-asr-0.6b-q6-k") stay one key. English,
// the fallback, loads with the first page; every other language is its own chunk,
// loaded when it is chosen.
import english from "./en/index";
import { SUPPORTED_LOCALES, type SupportedLocale } from "./choice";

export { SUPPORTED_LOCALES, type SupportedLocale } from "./choice";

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
export type LocaleResources = Partial<Record<Namespace, Texts>>;

const languages = import.meta.glob<Record<string, Texts>>("./*/index.ts", { import: "default" });

function byNamespace(files: Record<string, Texts>): LocaleResources {
  const out: LocaleResources = {};
  for (const [file, texts] of Object.entries(files)) {
    const namespace = /([^/]+)\.json$/.exec(file)?.[1];
    if (namespace && (NAMESPACES as readonly string[]).includes(namespace)) out[namespace as Namespace] = texts;
  }
  return out;
}

export const englishResources: LocaleResources = byNamespace(english);

export async function loadLocaleResources(locale: SupportedLocale): Promise<LocaleResources> {
  if (locale === "en") return englishResources;
  return byNamespace(await languages[`./${locale}/index.ts`]());
}

export async function loadAllResources(): Promise<Record<SupportedLocale, LocaleResources>> {
  const entries = await Promise.all(SUPPORTED_LOCALES.map(async (l) => [l, await loadLocaleResources(l)] as const));
  return Object.fromEntries(entries) as Record<SupportedLocale, LocaleResources>;
}
