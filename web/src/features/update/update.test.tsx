import { renderToStaticMarkup } from "react-dom/server";
import { beforeAll, describe, expect, it } from "vitest";
import { createTranslator, switchLanguage } from "../../locales/i18n";
import { AppCommandError } from "../../lib/errors";
import ReleaseNotes from "./ReleaseNotes";
import { skippedAttemptKey, updateErrorMessage } from "./store";
import type { UpdateHandle } from "./updater";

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
    ["en", "error.wrongPassword", "download", "Wrong password, try again."],
    [
      "en",
      "error.noAdminRights",
      "download",
      "Installing the update needs administrator rights, and no way to ask for them was found on this computer. The downloaded release is kept at /home/u/.local/share/app.pelmarotix/updates/pelmarotix_0.5.2_amd64.deb.\nTo install it, run this command in a terminal; it checks the release's signature before installing:\nsudo /usr/lib/pelmarotix/pelmarotix-update-helper install-file /home/u/.local/share/app.pelmarotix/updates/pelmarotix_0.5.2_amd64.deb",
    ],
    [
      "en",
      "error.notAllowed",
      "download",
      "Your account may not install software on this computer. The downloaded release is kept at /home/u/.local/share/app.pelmarotix/updates/pelmarotix_0.5.2_amd64.deb.\nAn administrator can install it with this command, which checks the release's signature before installing:\nsudo /usr/lib/pelmarotix/pelmarotix-update-helper install-file /home/u/.local/share/app.pelmarotix/updates/pelmarotix_0.5.2_amd64.deb",
    ],
    ["en", "error.authFailed", "download", "Authentication failed; nothing was installed. Choose Update now to try again."],
    ["en", "error.cancelled", "download", "The authentication was cancelled; nothing was installed."],
    ["zh-Hans", "error.authFailed", "download", "身份验证失败，未安装任何内容。请选择“立即更新”重试。"],
    ["ko", "error.wrongPassword", "download", "비밀번호가 틀렸습니다. 다시 시도해 주세요."],
    // The answer's own values: what is missing and the command that installs it, over the dialog's command.
    [
      "en",
      'error.dependsUnmet {"packages":"libfmt10 (>= 10.1.1+ds1), libyaml-cpp0.8 (>= 0.8.0)","command":"sudo apt-get install libfmt10 libyaml-cpp0.8"}',
      "download",
      "The update needs packages this computer does not have: libfmt10 (>= 10.1.1+ds1), libyaml-cpp0.8 (>= 0.8.0). Nothing was installed, and this version keeps working.\nInstall them with this command in a terminal, then choose Update now:\nsudo apt-get install libfmt10 libyaml-cpp0.8",
    ],
    [
      "zh-Hans",
      'error.dependsUnmet {"packages":"libfmt10","command":"sudo apt-get install libfmt10"}',
      "download",
      "此更新需要本机缺少的软件包：libfmt10。未安装任何内容，当前版本仍可正常使用。\n请在终端中运行以下命令安装这些软件包，然后选择“立即更新”：\nsudo apt-get install libfmt10",
    ],
    [
      "ja",
      'error.configureFailed {"command":"sudo apt-get --fix-broken install"}',
      "download",
      "更新は展開されましたが設定できなかったため、修復するまでアプリが起動しない可能性があります。ターミナルで次のコマンドを実行してください：\nsudo apt-get --fix-broken install",
    ],
    // No source has what is missing: no command is offered; no package lists yet: apt-get update is.
    [
      "en",
      'error.dependsUnavailable {"packages":"libfmt10 (>= 10.1.1+ds1), libx","unavailable":"libfmt10 (>= 10.1.1+ds1)"}',
      "download",
      "The update needs packages this computer does not have: libfmt10 (>= 10.1.1+ds1), libx. None of this computer's package sources has libfmt10 (>= 10.1.1+ds1), so no command can install them yet. Nothing was installed, and this version keeps working.",
    ],
    [
      "en",
      'error.dependsNoLists {"packages":"libfmt10","command":"sudo apt-get update"}',
      "download",
      "The update needs packages this computer does not have: libfmt10. Nothing was installed, and this version keeps working.\nThis computer has no package lists yet. Run this command in a terminal, then choose Update now:\nsudo apt-get update",
    ],
    [
      "zh-Hant",
      'error.configureUnavailable {"unavailable":"libyaml-cpp0.8 (>= 0.8.0)","command":"sudo apt-get --fix-broken install"}',
      "download",
      "更新已解開但無法完成設定，修復之前應用程式可能無法啟動。本機的套件來源中都沒有 libyaml-cpp0.8 (>= 0.8.0)。待套件來源提供後，請在終端機中執行以下命令：\nsudo apt-get --fix-broken install",
    ],
    // Values that are neither texts nor figures are not taken; a key glued to other text is no key.
    ["en", 'error.notInstalled {"version":true}', "download", "The installer finished, but version 0.5.2 is not installed. The app was not restarted."],
    ["en", "error.signature{}", "download", "Failed to download the update"],
    ["en", "error.busy", "download", "Another update is being installed. Wait for it to finish, then check for updates again."],
    [
      "en",
      "error.accountLocked",
      "download",
      "Your account is locked after too many failed logins, so your password was not tried and nothing was installed. Try again once the lock has passed, or ask an administrator to unlock it.",
    ],
    [
      "en",
      'error.accountLockedFor {"failures":3,"count":10}',
      "download",
      "Your account is locked after 3 failed logins, so your password was not tried and nothing was installed. It may try again in 10 minutes.",
    ],
    ["en", 'error.accountLockedFor {"failures":3,"count":1}', "download", "Your account is locked after 3 failed logins, so your password was not tried and nothing was installed. It may try again in 1 minute."],
    ["ko", 'error.accountLockedFor {"failures":5,"count":2}', "download", "로그인에 5번 실패하여 계정이 잠겼습니다. 비밀번호를 시도하지 않았고 아무것도 설치되지 않았습니다. 2분 뒤에 다시 시도할 수 있습니다."],
    ["en", 'error.accountLockedFor {"failures":', "download", "Failed to download the update"],
    ["ja", "error.timedOut", "download", "時間内に応答がなかったため、更新を中止しました。何もインストールされていません。「今すぐ更新」を選んでもう一度お試しください。"],
  ] as const)("%s: %s", async (locale, raw, step, text) => {
    await switchLanguage(locale);
    // The bridge hands a platform failure on as an error whose message is the updater's answer.
    const kept = "/home/u/.local/share/app.pelmarotix/updates/pelmarotix_0.5.2_amd64.deb";
    const values = { version: "0.5.2", currentVersion: "0.5.1", path: kept, command: `sudo /usr/lib/pelmarotix/pelmarotix-update-helper install-file ${kept}` };
    expect(updateErrorMessage(new AppCommandError("400900", raw), step, values)).toBe(text);
  });

  it("say what happened to the last automatic attempt the start-up check does not repeat", () => {
    const update = { rid: 1, currentVersion: "0.5.1", version: "0.5.2", date: null, body: null, rawJson: {} } satisfies UpdateHandle;
    expect(skippedAttemptKey({ ...update, lastAttempt: "failed" })).toBe("error.alreadyFailed");
    expect(skippedAttemptKey({ ...update, lastAttempt: "installed" })).toBe("error.alreadyTried");
    expect(skippedAttemptKey({ ...update, lastAttempt: "started" })).toBe("error.alreadyTried");
    expect(skippedAttemptKey({ ...update, installBlock: "error.notPackaged", lastAttempt: "failed" })).toBe("error.notPackaged");
  });
});
