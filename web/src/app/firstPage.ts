// The first page drawn ahead of React. The build renders it per language
// (prerender.tsx); the program serves the one of the start language inside
// the page's root element, with the start answers, once its services are up.
// The page then shows the window at once, so the user sees the interface
// while React, the translator and the pages are still loading; React's first
// commit replaces it.

// Markup that looks like the first render but does nothing: test ids go, so
// that nothing waiting for the interface takes it for the real page, and
// links lose their targets, so that a click before React has started cannot
// take the window away from the interface (the root is also inert).
export function prerenderedMarkup(html: string): string {
  return html.replace(/ data-testid="[^"]*"/g, "").replace(/ href="[^"]*"/g, "");
}

function documentParsed(): Promise<void> {
  if (document.readyState !== "loading") return Promise.resolve();
  return new Promise((resolve) => document.addEventListener("DOMContentLoaded", () => resolve(), { once: true }));
}

// The page parsed and its style sheets in: the entry runs as soon as it
// arrives (async), possibly before either.
export async function stylesReady(): Promise<void> {
  await documentParsed();
  // A disabled link is never fetched (the page's own sheet is written inside it).
  const pending = Array.from(document.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]:not([disabled])')).filter((link) => !link.sheet);
  await Promise.all(
    pending.map(
      (link) =>
        new Promise<void>((resolve) => {
          link.addEventListener("load", () => resolve(), { once: true });
          link.addEventListener("error", () => resolve(), { once: true });
        }),
    ),
  );
}

// True when the served first page is in place and in the page's own start
// language; one in another language is taken away.
export async function firstPageDrawn(locale: Promise<string>): Promise<boolean> {
  await documentParsed();
  const root = document.getElementById("root");
  if (!root?.hasAttribute("data-first-page")) return false;
  if ((await locale) === document.documentElement.dataset.firstPageLocale) return true;
  firstPageReplaced(root);
  root.replaceChildren();
  return false;
}

// React has taken the root over.
export function firstPageReplaced(root: HTMLElement): void {
  root.removeAttribute("inert");
  root.removeAttribute("data-first-page");
}
