import { afterEach, describe, expect, it, vi } from "vitest";
import { servedStart, windowHeldBack } from "./servedStart";

function page(dataset: Record<string, string>, search = "") {
  vi.stubGlobal("document", { documentElement: { dataset } });
  vi.stubGlobal("window", { location: { search } });
}

afterEach(() => vi.unstubAllGlobals());

describe("the answers served with the page", () => {
  it("name the route of a page loaded again, and no other", () => {
    const served = { startServed: "true", uiTheme: "dark", uiLocale: "en" };
    const cases: Array<[string, Record<string, string>, string | null]> = [
      ["a first start", served, null],
      ["loaded again at a result page", { ...served, startReloaded: "true", startRoute: "/history/0190-ab" }, "/history/0190-ab"],
      ["loaded again at the start", { ...served, startReloaded: "true", startRoute: "/" }, "/"],
      ["a route without the reload", { ...served, startRoute: "/settings" }, null],
      ["a route that is no path", { ...served, startReloaded: "true", startRoute: "settings" }, null],
    ];
    for (const [name, dataset, route] of cases) {
      page(dataset);
      expect(servedStart()?.reloadedRoute, name).toBe(route);
    }
  });

  it("hold the window back while it is in the tray, as the test switch does", () => {
    const cases: Array<[string, Record<string, string>, string, boolean]> = [
      ["a first start", { startServed: "true" }, "", false],
      ["loaded again, the window left as it was", { startServed: "true", startReloaded: "true", startRoute: "/", startWindow: "kept" }, "", true],
      ["loaded again, the window shown", { startServed: "true", startReloaded: "true", startRoute: "/" }, "", false],
      ["the test switch", {}, "?hold-window", true],
    ];
    for (const [name, dataset, search, held] of cases) {
      page(dataset, search);
      expect(windowHeldBack(), name).toBe(held);
    }
  });
});
