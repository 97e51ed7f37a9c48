// The answers the program serves with the page once its services are up
// (attributes of the document's root): the stored theme and language choice
// and the system's language. The page then reads them without a call; a page
// served before the services were up makes the calls instead.
export interface ServedStart {
  uiTheme: string;
  uiLocale: string;
  systemLocale: string | null;
}

export function servedStart(): ServedStart | null {
  if (typeof document === "undefined") return null;
  const data = document.documentElement.dataset;
  if (data.startServed !== "true") return null;
  return { uiTheme: data.uiTheme ?? "", uiLocale: data.uiLocale ?? "", systemLocale: data.systemLocale ?? null };
}
