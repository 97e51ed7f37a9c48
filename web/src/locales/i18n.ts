// The translator: language choice, start, run-time switch, and what follows a
// switch (document language and title, tray labels).
import i18next, { type TOptions } from "i18next";
import { initReactI18next } from "react-i18next";
import { setTrayMenuLabels } from "../features/app/commands";
import { hasScriptBridge } from "../lib/bridge";
import { errorCause, setErrorCauseSink, setErrorTranslator } from "../lib/errors";
import { logWarn } from "../lib/log";
import { readSystemLocale, type LocaleChoice } from "./choice";
import { NAMESPACES, SUPPORTED_LOCALES, englishResources, loadLocaleResources, type SupportedLocale } from "./index";

export { isLocaleChoice, pickLocale, readStoredChoice, resolveSupportedLocale, type LocaleChoice } from "./choice";

export async function resolveChoice(choice: LocaleChoice): Promise<SupportedLocale> {
  return choice === "system" ? readSystemLocale() : choice;
}

// The translate function for code outside components.
export function t(key: string, options?: TOptions): string {
  return i18next.t(key, options) as string;
}

// Switches the translator only (tests and previews).
export async function switchLanguage(locale: SupportedLocale): Promise<void> {
  await ensureLanguage(locale);
  await i18next.changeLanguage(locale);
}

export function currentLocale(): SupportedLocale {
  const lng = i18next.resolvedLanguage ?? i18next.language;
  return (SUPPORTED_LOCALES as readonly string[]).includes(lng) ? (lng as SupportedLocale) : "en";
}

function applyDocument(locale: SupportedLocale): void {
  if (typeof document === "undefined") return;
  document.documentElement.lang = locale;
  document.title = t("common:appName");
}

export async function syncTrayLabels(): Promise<void> {
  if (!hasScriptBridge()) return;
  try {
    await setTrayMenuLabels(t("common:tray.mainWindow"), t("common:tray.quit"));
  } catch (error) {
    logWarn("[app][ui] tray_labels_sync_failed", { error: errorCause(error) });
  }
}

async function ensureLanguage(locale: SupportedLocale): Promise<void> {
  if (locale === "en" || i18next.hasResourceBundle(locale, "common")) return;
  const bundles = await loadLocaleResources(locale);
  for (const [ns, texts] of Object.entries(bundles)) i18next.addResourceBundle(locale, ns, texts, true, true);
}

export async function createTranslator(locale: SupportedLocale): Promise<void> {
  const resources: Record<string, Record<string, Record<string, string>>> = { en: englishResources as Record<string, Record<string, string>> };
  if (locale !== "en") resources[locale] = (await loadLocaleResources(locale)) as Record<string, Record<string, string>>;
  await i18next.use(initReactI18next).init({
    resources,
    partialBundledLanguages: true,
    lng: locale,
    fallbackLng: "en",
    supportedLngs: [...SUPPORTED_LOCALES],
    ns: [...NAMESPACES],
    defaultNS: "common",
    // Keys are whole dotted paths; ids inside them may hold dots.
    keySeparator: false,
    interpolation: { escapeValue: false },
    returnEmptyString: false,
    returnNull: false,
  });
  setErrorTranslator({
    has: (code) => i18next.exists(`errors:${code}`),
    text: (key) => t(`errors:${key}`),
  });
  setErrorCauseSink((fields) => logWarn("[app][ui] error_cause_hidden", fields));
}

// `startLocale` is the language read at the page's start (readStartLocale).
export async function initTranslations(startLocale: Promise<SupportedLocale>): Promise<void> {
  const locale = await startLocale;
  await createTranslator(locale);
  applyDocument(locale);
  // The tray is not on the way to the first paint.
  void syncTrayLabels();
}

export async function applyUiLocale(choice: LocaleChoice): Promise<SupportedLocale> {
  const locale = await resolveChoice(choice);
  await ensureLanguage(locale);
  await i18next.changeLanguage(locale);
  applyDocument(locale);
  await syncTrayLabels();
  return locale;
}
