import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import i18next from "i18next";
import { beforeAll, describe, expect, it } from "vitest";
import { formatBytes, formatPercent } from "./format";
import { createTranslator, resolveSupportedLocale, pickLocale, switchLanguage, t } from "./i18n";
import { startLocaleOf } from "./choice";
import startLocaleCases from "./startLocales.json";
import { NAMESPACES, SUPPORTED_LOCALES, loadAllResources, type LocaleResources, type SupportedLocale } from "./index";
import { errorMessage, AppCommandError } from "../lib/errors";

const src = path.resolve(__dirname, "..");
const repo = path.resolve(src, "../..");

function files(dir: string, pattern: RegExp): string[] {
  return readdirSync(dir).flatMap((entry) => {
    const full = path.join(dir, entry);
    if (statSync(full).isDirectory()) return files(full, pattern);
    return pattern.test(entry) ? [full] : [];
  });
}

const baseKey = (key: string) => key.replace(/_(one|other)$/, "");
let resources: Record<SupportedLocale, LocaleResources>;
beforeAll(async () => {
  resources = await loadAllResources();
});

describe("resources", () => {
  it("hold the same keys in every language, plural forms aside, and no empty text", () => {
    for (const ns of NAMESPACES) {
      const reference = new Set(Object.keys(resources.en[ns] ?? {}).map(baseKey));
      for (const locale of SUPPORTED_LOCALES) {
        const texts = resources[locale][ns] ?? {};
        expect(new Set(Object.keys(texts).map(baseKey)), `${locale}/${ns}`).toEqual(reference);
        for (const [key, text] of Object.entries(texts)) expect(text.trim(), `${locale}/${ns}:${key}`).not.toBe("");
      }
    }
  });

  it("have a text for every key the code names", () => {
    const used = new Set<string>();
    for (const file of files(src, /\.tsx?$/)) {
      if (file.endsWith(".test.ts")) continue;
      for (const m of readFileSync(file, "utf8").matchAll(/\bt\(\s*"([a-z]+):([^"]+)"/gi)) used.add(`${m[1]}:${m[2]}`);
    }
    expect(used.size).toBeGreaterThan(0);
    const missing = [...used].filter((k) => {
      const [ns, key] = k.split(/:(.*)/s);
      const texts = (resources.en as Record<string, Record<string, string>>)[ns] ?? {};
      return !(key in texts) && !(`${key}_other` in texts);
    });
    expect(missing).toEqual([]);
  });

  it("translate every error code of the back end", () => {
    const codes = new Set<string>();
    for (const file of files(path.join(repo, "src"), /\.(cpp|hpp)$/)) {
      for (const m of readFileSync(file, "utf8").matchAll(/"(4\d{5})"/g)) codes.add(m[1]);
    }
    // The codes answered by areas still to come, and the two the list once lacked.
    for (const code of ["402014", "416017", "408007", "409006", "410004", "411005", "414001", "416001", "417016"]) codes.add(code);
    const errors = resources.en.errors ?? {};
    expect([...codes].filter((c) => !(c in errors))).toEqual([]);
    expect(Object.keys(errors)).toHaveLength(128);
  });
  // One word for one thing in a language: a user who reads 변환 on every page
  // should not meet another word for the same transcript in a message.
  it.each([
    ["ko", "transcription", "변환", /전사|받아쓰기|녹취/],
  ] as const)("%s names %s %s in every text", (locale, _thing, _word, others) => {
    const stray = NAMESPACES.flatMap((ns) =>
      Object.entries(resources[locale][ns] ?? {})
        .filter(([, text]) => others.test(text))
        .map(([key, text]) => `${ns}:${key} ${text}`),
    );
    expect(stray).toEqual([]);
  });

  // Fixed wording: users quote these texts, and the agent tool server answers
  // with the same English ones.
  it.each([
    ["410002", "File name is too long", "文件名过长"],
    ["410003", "File name contains unsupported characters", "文件名包含不支持的字符"],
    ["410004", "Transcription result does not exist", "转录结果不存在"],
    ["410005", "Speaker name cannot be empty", "说话人名称不能为空"],
    ["410007", "Speaker name contains unsupported characters", "说话人名称包含不支持的字符"],
    ["410008", "Speaker not found", "该说话人不存在"],
    ["410009", "Original file not found", "原文件不存在"],
    ["402002", "Verification codes are being requested too frequently", "验证码发送过于频繁"],
    ["402013", "This account already has an email", "账号已绑定邮箱"],
    ["402015", "The account with this email is already linked to another account of this kind", "该邮箱的账号已绑定其他同类账号"],
    ["402016", "This sign-in method is unavailable", "该登录方式暂不可用"],
  ])("words error %s exactly", (code, en, zh) => {
    expect([resources.en.errors?.[code], resources["zh-Hans"].errors?.[code]]).toEqual([en, zh]);
  });
});

describe("translator", () => {
  beforeAll(() => createTranslator("en"));

  it("resolves dotted keys, nesting, plurals and the Chinese bare-key plural", async () => {
    i18next.addResource("en", "settings", "models.nameById.qwen3-asr-0.6b-q6-k", "Qwen3-ASR 0.6B");
    expect(t("settings:models.nameById.qwen3-asr-0.6b-q6-k")).toBe("Qwen3-ASR 0.6B");
    expect(t("mcp:agentPrompt", { docUrl: "D", mcpUrl: "M" })).toBe(
      "Read the guide at D and use the MCP URL M to set up Pelmarotix MCP for me by following its steps.",
    );
    expect(t("tasks:notification.completedMany", { count: 1 })).toBe("Finished transcribing 1 file");
    expect(t("tasks:notification.partial", { count: 2, failed: 1 })).toBe("Transcribed 2 files, 1 failed");
    await switchLanguage("zh-Hans");
    expect(t("tasks:notification.completedMany", { count: 3 })).toBe("已转录完成 3 个文件");
    expect(t("update:waitForTasks", { count: 1 })).toBe("当前有 1 个转写任务正在运行，请等待任务完成后再更新。");
    await switchLanguage("ja");
    expect(t("update:waitForTasks", { count: 1 })).toContain("1 件");
    await switchLanguage("en");
  });

  it("shows the interface's text for every code, never the back end's", async () => {
    expect(errorMessage(new AppCommandError("413002", "启用开机自启动失败"))).toBe("Failed to enable startup");
    expect(errorMessage(new AppCommandError("499999", "  后端  "))).toBe("Operation failed");
    await switchLanguage("ko");
    expect(errorMessage(new AppCommandError("409099", "音频解码失败"))).toBe(String(resources.ko.errors?.["409900"]));
    await switchLanguage("zh-Hant");
    expect(errorMessage(new AppCommandError("499999", " "))).toBe("操作失敗");
    await switchLanguage("en");
  });
});

describe("resolveSupportedLocale", () => {
  it.each([
    ["zh-HK", "zh-Hant"],
    ["zh-TW", "zh-Hant"],
    ["zh-MO", "zh-Hant"],
    ["zh-Hant-CN", "zh-Hant"],
    ["zh-Hans-HK", "zh-Hans"],
    ["zh-SG", "zh-Hans"],
    ["zh-CN", "zh-Hans"],
    ["zh", "zh-Hans"],
    ["zh-Latn", null],
    ["en-GB", "en"],
    ["JA-jp", "ja"],
    ["ko", "ko"],
    ["fr-FR", null],
    ["de-DE", null],
    ["", null],
    ["not a tag", null],
    [null, null],
  ])("%s → %s", (tag, expected) => {
    expect(resolveSupportedLocale(tag)).toBe(expected);
  });

  // The program picks the first page it serves by the same rule (its own test reads this table too).
  it.each(startLocaleCases as [string, string | null, string][])("start language of %j with system %j → %s", (choice, system, expected) => {
    expect(startLocaleOf(choice, system)).toBe(expected);
  });

  it("picks the first supported tag, else English", () => {
    expect(pickLocale(["fr-FR", "zh-TW", "en"])).toBe("zh-Hant");
    expect(pickLocale(["fr", "de"])).toBe("en");
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "-"],
    [-5, "-"],
    [null, "-"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [10240, "10 KB"],
    [1.5 * 1024 ** 2, "1.5 MB"],
    [12 * 1024 ** 2, "12 MB"],
    [3.2 * 1024 ** 3, "3.2 GB"],
    [5000 * 1024 ** 3, "5000 GB"],
  ])("%s → %s", (count, text) => {
    expect(formatBytes(count, "en")).toBe(text);
  });

  it("formats percentages in the locale", () => {
    expect(formatPercent(42, "en")).toBe("42%");
    expect(formatPercent(62.4, "en")).toBe("62%");
  });
});
