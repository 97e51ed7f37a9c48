import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { dateTimeFormat } from "../../locales/format";
import type { AiContentState } from "../contract";
import { AiPanel } from "./AiSection";
import { EMPTY_AI_STATE } from "./useAiJobState";

// Counts the date formatters made while it is in place.
const Original = Intl.DateTimeFormat;
let made = 0;
beforeEach(() => {
  made = 0;
  Intl.DateTimeFormat = class extends Original {
    constructor(...args: ConstructorParameters<typeof Original>) {
      super(...args);
      made++;
    }
  } as typeof Intl.DateTimeFormat;
});
afterEach(() => {
  Intl.DateTimeFormat = Original;
});

const stored: AiContentState = {
  ...EMPTY_AI_STATE,
  current_result: {
    task_id: "t1",
    markdown: "# Notes\n\n- a point",
    provider: "byok",
    model: "fake-chat",
    byok_provider_id: "p1",
    byok_provider_name: "Local fake",
    generated_at_ms: Date.UTC(2026, 0, 2, 3, 4),
    scene: "other",
  },
};

describe("date formats of the interface", () => {
  it("the AI panel's result line makes one formatter however often the panel is drawn", () => {
    const job = { state: stored, loading: false, queryError: null, generating: false, generate: async () => {}, retryQuery: () => {} };
    const drawn = Array.from({ length: 20 }, () =>
      renderToStaticMarkup(<AiPanel job={job} scene={null} fileName="a.wav" speakerColors={{}} header={null} />),
    );
    expect(drawn[0]).toContain("Local fake · fake-chat · ");
    expect(new Set(drawn).size).toBe(1);
    expect(made).toBeLessThanOrEqual(1);
  });

  it.each([
    ["the same language and options", "en", { dateStyle: "short" }, "en", { dateStyle: "short" }, true],
    ["another language", "en", { dateStyle: "short" }, "ja", { dateStyle: "short" }, false],
    ["other options", "en", { dateStyle: "short" }, "en", { dateStyle: "short", timeStyle: "short" }, false],
  ] as const)("%s: shared %s", (_name, localeA, optionsA, localeB, optionsB, shared) => {
    const a = dateTimeFormat(localeA, optionsA);
    const b = dateTimeFormat(localeB, optionsB);
    expect(a === b).toBe(shared);
    const when = Date.UTC(2026, 4, 6, 7, 8);
    expect(b.format(when)).toBe(new Original(localeB, optionsB).format(when));
  });
});
