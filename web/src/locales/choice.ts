// The interface's language choice and the reads that decide it at start.
// Kept apart from the translator so that the page's first script can start
// the reads before the rest of the interface has loaded.
import { getUiLocale } from "../features/settings/commands";
import { hasScriptBridge, platform } from "../lib/bridge";
import { errorCause } from "../lib/errors";
import { logWarn } from "../lib/log";
import { servedStart } from "../lib/servedStart";
import { isLocaleChoice, resolveSupportedLocale, startLocaleOf, type LocaleChoice, type SupportedLocale } from "./startLocale";

export { SUPPORTED_LOCALES, isLocaleChoice, resolveSupportedLocale, startLocaleOf, type LocaleChoice, type SupportedLocale } from "./startLocale";

export function pickLocale(tags: readonly string[]): SupportedLocale {
  for (const tag of tags) {
    const resolved = resolveSupportedLocale(tag);
    if (resolved) return resolved;
  }
  return "en";
}

export async function readStoredChoice(): Promise<LocaleChoice> {
  if (!hasScriptBridge()) return "system";
  try {
    const stored = await getUiLocale();
    return isLocaleChoice(stored) ? stored : "system";
  } catch (error) {
    logWarn("[settings][ui] ui_locale_read_failed", { error: errorCause(error) });
    return "system";
  }
}

export async function readSystemLocale(): Promise<SupportedLocale> {
  if (!hasScriptBridge()) {
    const list = navigator.languages?.length ? navigator.languages : [navigator.language];
    return pickLocale(list);
  }
  try {
    return resolveSupportedLocale(await platform.locale()) ?? "en";
  } catch (error) {
    logWarn("[settings][ui] system_locale_read_failed", { error: errorCause(error) });
    return "en";
  }
}

// The language to start in: from the answers served with the page when it
// has them (read once, at start: a later choice is the command's), else both
// reads go out at once, and the system's language counts only when the
// stored choice is "system".
export async function readStartLocale(): Promise<SupportedLocale> {
  const served = hasScriptBridge() ? servedStart() : null;
  if (served) return startLocaleOf(served.uiLocale, served.systemLocale);
  const system = readSystemLocale();
  const choice = await readStoredChoice();
  return choice === "system" ? system : choice;
}
