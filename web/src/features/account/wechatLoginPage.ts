// The page that runs WeChat's web login widget. It is a file of its own,
// shown in a frame sandboxed to scripts alone (an opaque origin: no bridge,
// no storage, no access to the interface), and its own policy admits only
// the widget's script and the widget's frame. Written at build time, since
// both addresses are build settings.

export const WECHAT_MESSAGE_TYPE = "wechat-login";

export interface WeChatPageSettings {
  // Address of the widget script.
  widgetUrl: string;
  // Origin of the frame the widget draws its QR code in.
  frameOrigin: string;
}

export const DEFAULT_WECHAT_SETTINGS: WeChatPageSettings = {
  widgetUrl: "https://res.wx.qq.com/connect/zh_CN/htmledition/js/wxLogin.js",
  frameOrigin: "https://open.weixin.qq.com",
};

// Options arrive in the fragment; the page answers "ready" or "failed" once,
// tagged with the parent's token.
function pageScript(widgetUrl: string): string {
  return `(function () {
  var p = {};
  try { p = JSON.parse(decodeURIComponent(location.hash.slice(1))) || {}; } catch (e) {}
  var told = false;
  function tell(kind) {
    if (told) return;
    told = true;
    parent.postMessage({ type: ${JSON.stringify(WECHAT_MESSAGE_TYPE)}, token: p.token, kind: kind }, "*");
  }
  var s = document.createElement("script");
  s.src = ${JSON.stringify(widgetUrl).replace(/</g, "\\u003c")};
  s.onerror = function () { tell("failed"); };
  s.onload = function () {
    try {
      new WxLogin({
        self_redirect: true,
        id: "wechat-login-qr",
        appid: p.appid,
        scope: p.scope,
        redirect_uri: encodeURIComponent(p.redirect_uri || ""),
        state: p.state,
        stylelite: 1,
        fast_login: 1,
        color_scheme: p.color_scheme,
        onReady: function (ready) { if (ready !== false) tell("ready"); }
      });
    } catch (e) {
      tell("failed");
    }
  };
  document.head.appendChild(s);
})();`;
}

const originOf = (url: string) => new URL(url).origin;

async function sha256Base64(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  let binary = "";
  for (const byte of new Uint8Array(digest)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

export async function wechatLoginPage(settings: WeChatPageSettings): Promise<string> {
  const script = pageScript(settings.widgetUrl);
  const policy = [
    "default-src 'none'",
    `script-src 'sha256-${await sha256Base64(script)}' ${originOf(settings.widgetUrl)}`,
    "style-src 'unsafe-inline'",
    `frame-src ${originOf(settings.frameOrigin)}`,
    "img-src 'none'",
    "font-src 'none'",
    "connect-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
  return (
    `<!doctype html><html><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${policy}">` +
    `<style>html,body{margin:0;background:transparent;overflow:hidden}#wechat-login-qr{height:300px;text-align:center}#wechat-login-qr iframe{margin-top:25px}</style>` +
    `</head><body><div id="wechat-login-qr"></div><script>${script}</script></body></html>`
  );
}
