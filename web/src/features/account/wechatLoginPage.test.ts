import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import { wechatWidgetOptions } from "../../pages/account/WeChatQrView";
import { wechatLoginPage } from "./wechatLoginPage";

describe("WeChat login page", () => {
  it("admits its own script by hash, and only the widget's script and frame origins", async () => {
    const page = await wechatLoginPage({ widgetUrl: "http://127.0.0.1:4100/stub/wxLogin.js?v=1", frameOrigin: "http://127.0.0.1:4101/connect" });
    const policy = /http-equiv="Content-Security-Policy" content="([^"]*)"/.exec(page)![1];
    const script = /<script>([\s\S]*)<\/script>/.exec(page)![1];
    const hash = createHash("sha256").update(script).digest("base64");
    expect(policy).toBe(
      `default-src 'none'; script-src 'sha256-${hash}' http://127.0.0.1:4100; style-src 'unsafe-inline'; frame-src http://127.0.0.1:4101; ` +
        "img-src 'none'; font-src 'none'; connect-src 'none'; base-uri 'none'; form-action 'none'",
    );
    expect(script).toContain('s.src = "http://127.0.0.1:4100/stub/wxLogin.js?v=1";');
    expect(page.match(/<script/g)).toHaveLength(1);
  });

  it.each([
    [
      "the query's app id, scope and redirect address, decoded once",
      "https://open.example/connect/qrconnect?appid=wx1&scope=snsapi_login&redirect_uri=https%3A%2F%2Facc.example%2Fcb%3Fa%3D1&state=x",
      { appid: "wx1", scope: "snsapi_login", redirect_uri: "https://acc.example/cb?a=1", state: "s1", color_scheme: "dark" },
    ],
    ["missing parts as empty text", "https://open.example/connect", { appid: "", scope: "", redirect_uri: "", state: "s1", color_scheme: "dark" }],
    ["nothing for an unreadable address", "not an address", null],
  ])("widget options take %s", (_name, authorizeUrl, expected) => {
    expect(wechatWidgetOptions({ authorizeUrl, state: "s1", pollSecret: "p" }, "dark")).toEqual(expected);
  });
});
