// The language rules the page's first script needs too (drawAhead.ts, built
// on its own), apart from the reads in choice.ts.
export const SUPPORTED_LOCALES = ["en", "zh-Hans", "zh-Hant", "ja", "ko"] as const;
export type SupportedLocale = (typeof SUPPORTED_LOCALES)[number];

export type LocaleChoice = "system" | SupportedLocale;

export function isLocaleChoice(value: unknown): value is LocaleChoice {
  return value === "system" || (SUPPORTED_LOCALES as readonly unknown[]).includes(value);
}

export function resolveSupportedLocale(tag: string | null | undefined): SupportedLocale | null {
  if (!tag) return null;
  let locale: Intl.Locale;
  try {
    locale = new Intl.Locale(tag);
  } catch {
    return null;
  }
  const language = locale.language.toLowerCase();
  if (language === "en" || language === "ja" || language === "ko") return language;
  if (language !== "zh") return null;
  const script = locale.script?.toLowerCase();
  if (script === "hant") return "zh-Hant";
  if (script === "hans") return "zh-Hans";
  if (script) return null;
  const region = locale.region?.toUpperCase();
  return region === "TW" || region === "HK" || region === "MO" ? "zh-Hant" : "zh-Hans";
}

// The start language from the stored choice and the system's language tag,
// the rule the program also applies to pick the first page it serves.
export function startLocaleOf(storedChoice: unknown, systemTag: string | null): SupportedLocale {
  const choice = isLocaleChoice(storedChoice) ? storedChoice : "system";
  return choice === "system" ? (resolveSupportedLocale(systemTag) ?? "en") : choice;
}
