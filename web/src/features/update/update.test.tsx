import { renderToStaticMarkup } from "react-dom/server";
import { beforeAll, describe, expect, it } from "vitest";
import { createTranslator, switchLanguage } from "../../locales/i18n";
import { AppCommandError } from "../../lib/errors";
import ReleaseNotes from "./ReleaseNotes";
import { updateErrorMessage } from "./store";

beforeAll(async () => {
  await createTranslator("en");
});

describe("release notes", () => {
  it("render Markdown lists, emphasis and links, and raw HTML as text", () => {
    const out = renderToStaticMarkup(
      <ReleaseNotes body={"**Faster** start\n\n- Fix A\n- Fix *B*\n\n1. First\n\nSee [notes](https://example.com/n)\n\n<img src=x onerror=alert(1)>"} />,
    );
    expect(out).toContain("<strong>Faster</strong>");
    expect(out).toMatch(/<ul>\s*<li>Fix A<\/li>\s*<li>Fix <em>B<\/em><\/li>\s*<\/ul>/);
    expect(out).toContain("<ol>");
    expect(out).not.toContain("- Fix");
    expect(out).toContain('role="link"');
    expect(out).not.toMatch(/<img/);
    expect(out).toContain("&lt;img src=x onerror=alert(1)&gt;");
  });
});

describe("update error texts", () => {
  it.each([
    ["en", "error.signature", "download", "The update's signature is not valid; nothing was installed."],
    ["en", "error.notInstalled", "download", "The installer finished, but version 0.5.2 is not installed. The app was not restarted."],
    ["zh-Hans", "error.fetch", "check", "无法从服务器获取有效的版本信息"],
    ["ja", "error.notNewer", "download", "更新パッケージはバージョン 0.5.1 より新しくありません。何もインストールされていません。"],
    ["ko", "the raw cause: dpkg exit status 2", "download", "업데이트를 다운로드하지 못했습니다"],
    ["zh-Hant", "error.noSuchKey", "check", "檢查更新失敗"],
  ] as const)("%s: %s", async (locale, raw, step, text) => {
    await switchLanguage(locale);
    // The bridge hands a platform failure on as an error whose message is the updater's answer.
    expect(updateErrorMessage(new AppCommandError("400900", raw), step, { version: "0.5.2", currentVersion: "0.5.1" })).toBe(text);
  });
});
