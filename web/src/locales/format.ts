// Number and date formats that follow the interface language.
const UNITS = ["B", "KB", "MB", "GB"] as const;

export function formatBytes(count: number | null | undefined, locale: string): string {
  if (count === null || count === undefined || !(count > 0)) return "-";
  // floor(log1024(count)), counted exactly rather than through floating logarithms
  let exponent = 0;
  while (exponent < UNITS.length - 1 && count >= 1024 ** (exponent + 1)) exponent++;
  const value = count / 1024 ** exponent;
  const digits = value >= 10 || exponent === 0 ? 0 : 1;
  return `${new Intl.NumberFormat(locale, { maximumFractionDigits: digits, useGrouping: false }).format(value)} ${UNITS[exponent]}`;
}

export function formatPercent(value: number, locale: string): string {
  return new Intl.NumberFormat(locale, { style: "percent", maximumFractionDigits: 0 }).format(value / 100);
}

// One date formatter per language and set of options, kept for the page's
// life. A formatter with a date and time style holds some 60 KiB of the
// engine's native memory, which its collector does not count: formatters
// made on every render pile up between collections, and the process keeps
// the memory they took after they are collected. The options in use are a
// handful of literals in the code, so the table stays small.
const dateFormats = new Map<string, Intl.DateTimeFormat>();

export function dateTimeFormat(locale: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${locale}\n${JSON.stringify(options)}`;
  let format = dateFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, options);
    dateFormats.set(key, format);
  }
  return format;
}
