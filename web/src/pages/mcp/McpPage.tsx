import { AlertTriangle, BookOpen, Copy, Loader2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { WEBSITE_URL } from "../../app/buildConfig";
import { Button } from "../../components/Button";
import { Switch } from "../../components/Switch";
import type { McpServerInfo } from "../../features/contract";
import { getMcpServerInfo, getMcpSettings, setMcpEnabled } from "../../features/mcp/commands";
import { openExternalUrl } from "../../features/shell/dialogs";
import { toast } from "../../features/shell/stores";
import { hasScriptBridge, platform } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import { errorCause, errorMessage } from "../../lib/errors";
import { logInfo, logWarn } from "../../lib/log";
import { HiddenPageHeading } from "../../components/PageHeading";

export const MCP_URL_PLACEHOLDER = "[MCP URL]";
const DOC_URL = `${WEBSITE_URL}/docs/mcp-setup.md`;
const TUTORIAL_URL = `${WEBSITE_URL}/docs/mcp`;

// The agent tool server: switch it, see whether it runs, copy the prompt
// that lets an agent connect itself.
export default function McpPage() {
  const { t } = useTranslation();
  const bridge = hasScriptBridge();
  const [enabled, setEnabled] = useState(false);
  const [info, setInfo] = useState<McpServerInfo | null>(null);
  const [loading, setLoading] = useState(bridge);
  const [toggling, setToggling] = useState(false);
  const [opening, setOpening] = useState(false);
  const togglingRef = useRef(false);

  useEffect(() => {
    if (!bridge) return;
    let cancelled = false;
    Promise.all([getMcpSettings(), getMcpServerInfo()])
      .then(
        ([settings, server]) => {
          if (cancelled) return;
          setEnabled(settings.enabled);
          setInfo(server);
        },
        (error) => !cancelled && toast.error(errorMessage(error)),
      )
      .finally(() => !cancelled && setLoading(false));
    return () => {
      cancelled = true;
    };
  }, [bridge]);

  const toggle = async () => {
    if (!bridge || loading || togglingRef.current) return;
    const next = !enabled;
    togglingRef.current = true;
    setEnabled(next);
    setToggling(true);
    try {
      let stored: boolean;
      try {
        stored = (await setMcpEnabled(next)).enabled;
      } catch (error) {
        setEnabled(!next);
        toast.error(errorMessage(error));
        return;
      }
      setEnabled(stored);
      try {
        setInfo(await getMcpServerInfo());
      } catch (error) {
        toast.error(errorMessage(error));
      }
    } finally {
      togglingRef.current = false;
      setToggling(false);
    }
  };

  const url = info?.url ?? null;
  const prompt = t("mcp:agentPrompt", { docUrl: DOC_URL, mcpUrl: url ?? MCP_URL_PLACEHOLDER });
  const running = info?.running === true;
  const otherUserPort = running ? (info?.other_user_port ?? null) : null;

  const copy = async () => {
    try {
      await platform.writeClipboardText(prompt);
      toast.success(t("mcp:copied"));
    } catch (error) {
      toast.error(errorMessage(error));
    }
  };
  const openTutorial = async () => {
    setOpening(true);
    try {
      await platform.openUrl(TUTORIAL_URL);
      logInfo("[mcp][ui] tutorial_opened");
    } catch (error) {
      logWarn("[mcp][ui] tutorial_open_failed", { error: errorCause(error) });
      toast.error(t("mcp:openTutorialFailed"));
    } finally {
      setOpening(false);
    }
  };

  return (
    <div className="mx-auto flex max-w-[896px] flex-col gap-4 px-6 pb-10 pt-6" data-testid="mcp-page">
      <HiddenPageHeading>{t("common:nav.mcp")}</HiddenPageHeading>
      <p className="text-sm text-gray-600">{t("mcp:description")}</p>
      <section className="divide-y divide-gray-200 rounded-xl border border-gray-200 bg-surface">
        <div className="flex min-h-16 items-center justify-between gap-4 p-5">
          <div>
            <div className="flex items-center gap-3">
              <div className="text-sm font-medium text-gray-900">{t("mcp:enable")}</div>
              <span data-testid="mcp-status" className={cn("flex items-center gap-1.5 text-xs", running ? "text-blue-600" : "text-gray-500")}>
                <span className={cn("h-2 w-2 rounded-full", running ? "bg-blue-600" : "bg-gray-400")} />
                {running ? t("mcp:running") : t("mcp:stopped")}
              </span>
            </div>
            <p className="mt-0.5 text-xs text-gray-500">{t("mcp:enableDescription")}</p>
          </div>
          <Switch checked={enabled} label={t("mcp:toggle")} disabled={!bridge || loading || toggling} busy={toggling} onToggle={() => void toggle()} />
        </div>
        {otherUserPort !== null && (
          <p data-testid="mcp-port-warning" role="alert" className="flex items-start gap-2 bg-amber-50 p-4 text-sm text-amber-800">
            <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" />
            <span>{t("mcp:portTakenByOtherUser", { port: otherUserPort })}</span>
          </p>
        )}
        <div className="p-5">
          <div className="text-sm font-medium text-gray-900">{t("mcp:agentPromptLabel")}</div>
          <p data-testid="mcp-prompt" className="mt-2 select-text whitespace-pre-wrap break-words rounded-lg bg-gray-50 p-3 font-mono text-xs text-gray-800">
            {prompt}
          </p>
          <div className="mt-3 flex gap-2">
            <Button size="sm" disabled={!url} onClick={() => void copy()} data-testid="mcp-copy">
              <Copy className="h-4 w-4" />
              {t("mcp:copyPrompt")}
            </Button>
            <Button size="sm" disabled={opening} onClick={() => void openTutorial()}>
              {opening ? <Loader2 className="h-4 w-4 animate-spin" /> : <BookOpen className="h-4 w-4" />}
              {opening ? t("mcp:opening") : t("mcp:tutorial")}
            </Button>
          </div>
        </div>
      </section>
    </div>
  );
}
