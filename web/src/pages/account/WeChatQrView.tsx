import wechatLoginPageUrl from "virtual:wechat-login-page";
import { ExternalLink } from "lucide-react";
import { useLayoutEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { ExternalLoginStart } from "../../features/contract";
import { WECHAT_MESSAGE_TYPE } from "../../features/account/wechatLoginPage";
import { toast } from "../../features/shell/stores";
import { useThemeStore } from "../../features/theme/theme";
import { Button } from "../../components/Button";
import { platform } from "../../lib/bridge";
import { errorCause, errorMessage } from "../../lib/errors";
import { logWarn } from "../../lib/log";

export const WIDGET_READY_MS = 8000;

// What the widget page needs from the authorisation address, or null when
// the address cannot be read.
export function wechatWidgetOptions(start: ExternalLoginStart, colorScheme: "light" | "dark") {
  let query: URLSearchParams;
  try {
    query = new URL(start.authorizeUrl).searchParams;
  } catch {
    return null;
  }
  return {
    appid: query.get("appid") ?? "",
    scope: query.get("scope") ?? "",
    redirect_uri: query.get("redirect_uri") ?? "",
    state: start.state,
    color_scheme: colorScheme,
  };
}

// WeChat's QR code, drawn by WeChat's widget inside a frame sandboxed to
// scripts alone, so the downloaded code never runs in the interface's page.
// Not ready in time, or not loaded at all: the browser link instead; the
// dialog's polling goes on either way.
export function WeChatQrView({ start }: { start: ExternalLoginStart }) {
  const { t } = useTranslation();
  const theme = useThemeStore((s) => s.resolvedTheme);
  const frame = useRef<HTMLIFrameElement>(null);
  const token = useMemo(() => crypto.randomUUID(), []);
  const options = useMemo(() => wechatWidgetOptions(start, theme), [start, theme]);
  const [ready, setReady] = useState(false);
  const [late, setLate] = useState(false);
  const [failed, setFailed] = useState(options === null);

  // Listening before the frame can load, so even a widget that fails at once is heard.
  useLayoutEffect(() => {
    const onMessage = (event: MessageEvent) => {
      if (!frame.current || event.source !== frame.current.contentWindow) return;
      const data = event.data as { type?: unknown; token?: unknown; kind?: unknown } | null;
      if (!data || data.type !== WECHAT_MESSAGE_TYPE || data.token !== token) return;
      if (data.kind === "ready") setReady(true);
      else setFailed(true);
    };
    window.addEventListener("message", onMessage);
    const timer = window.setTimeout(() => setLate(true), WIDGET_READY_MS);
    return () => {
      window.removeEventListener("message", onMessage);
      window.clearTimeout(timer);
    };
  }, [token]);

  // Without a browser set up the address is all the user can take elsewhere.
  const [noBrowser, setNoBrowser] = useState(false);
  const openInBrowser = () =>
    platform.openUrl(start.authorizeUrl).then(
      () => setNoBrowser(false),
      (error) => {
        logWarn("[account][ui] open_browser_failed", { error: errorCause(error) });
        setNoBrowser(true);
      },
    );
  const copyAddress = () =>
    platform.writeClipboardText(start.authorizeUrl).then(
      () => toast.success(t("account:wechat.addressCopied")),
      (error) => toast.error(errorMessage(error)),
    );

  const src = options ? `${wechatLoginPageUrl}#${encodeURIComponent(JSON.stringify({ token, ...options }))}` : null;
  return (
    <div className="flex w-full flex-col items-center gap-2">
      {src && !failed && (
        <iframe
          ref={frame}
          title={t("account:wechat.login")}
          sandbox="allow-scripts"
          referrerPolicy="no-referrer"
          src={src}
          data-testid="wechat-qr-frame"
          className="h-[300px] w-full border-0"
        />
      )}
      {(failed || (late && !ready)) && (
        <button
          type="button"
          className="inline-flex items-center gap-1 text-sm text-blue-600 hover:underline"
          onClick={() => void openInBrowser()}
        >
          <ExternalLink className="h-4 w-4" aria-hidden />
          {t("account:wechat.openInBrowser")}
        </button>
      )}
      {noBrowser && (
        <div role="alert" className="flex w-full flex-col gap-2 text-sm text-gray-700" data-testid="no-browser">
          <p>{t("account:wechat.noBrowser")}</p>
          <div className="flex items-center gap-2">
            <input
              readOnly
              value={start.authorizeUrl}
              aria-label={t("account:wechat.openInBrowser")}
              onFocus={(e) => e.currentTarget.select()}
              className="h-8 min-w-0 flex-1 rounded-md border border-gray-200 bg-gray-50 px-2 text-xs text-gray-800"
            />
            <Button size="sm" onClick={() => void copyAddress()}>
              {t("account:wechat.copyAddress")}
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}
