const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const CODE = /^\d{6}$/;

export const isValidEmail = (text: string) => EMAIL.test(text.trim());
export const isValidCode = (text: string) => CODE.test(text.trim());

export const RECENT_LOGIN_EMAILS_KEY = "recentLoginEmails";
const MAX_RECENT = 5;

export function readRecentLoginEmails(storage: Pick<Storage, "getItem"> | undefined = globalThis.localStorage): string[] {
  try {
    const value: unknown = JSON.parse(storage?.getItem(RECENT_LOGIN_EMAILS_KEY) ?? "null");
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
  } catch {
    return [];
  }
}

export function rememberLoginEmail(email: string, storage: Pick<Storage, "getItem" | "setItem"> | undefined = globalThis.localStorage): void {
  try {
    const list = [email, ...readRecentLoginEmails(storage).filter((e) => e !== email)].slice(0, MAX_RECENT);
    storage?.setItem(RECENT_LOGIN_EMAILS_KEY, JSON.stringify(list));
  } catch {
    // A full or missing storage only loses the suggestion.
  }
}

type Translate = (key: string, values?: Record<string, number>) => string;

export function formatUsageDuration(ms: number, t: Translate): string {
  const minutes = Math.floor(ms / 60000);
  const hours = Math.floor(minutes / 60);
  const days = Math.floor(hours / 24);
  if (days >= 1) return hours % 24 ? t("account:usage.dh", { d: days, h: hours % 24 }) : t("account:usage.d", { d: days });
  if (hours >= 1) return minutes % 60 ? t("account:usage.hm", { h: hours, m: minutes % 60 }) : t("account:usage.h", { h: hours });
  if (minutes >= 1) return t("account:usage.m", { m: minutes });
  return t("account:usage.s", { s: Math.floor(ms / 1000) });
}
