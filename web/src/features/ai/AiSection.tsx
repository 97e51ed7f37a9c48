import { Copy, Download, Loader2, Settings2, Sparkles } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { SelectMenu } from "../../components/SelectMenu";
import { hasScriptBridge, platform } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import { formatElapsed, useElapsedSeconds } from "../../lib/elapsed";
import { errorMessage } from "../../lib/errors";
import { dateTimeFormat } from "../../locales/format";
import { currentLocale, t as translate } from "../../locales/i18n";
import type { AiContentState, AiSettingsView, ModelSelection, SceneContentState } from "../contract";
import { toast } from "../shell/stores";
import { exportBaseName } from "../transcript/exportContent";
import { aiProviderChoices, EMPTY_AI_SETTINGS, resolveChoice } from "./choices";
import { getAiContentState, getAiSceneState, getAiSettings, setDefaultAiModel, startAiGeneration, startAiSceneGeneration } from "./commands";
import { AiOutline } from "./AiOutline";
import { AiMarkdown } from "./markdown/AiMarkdown";
import { reasoningPreview } from "./markdown/safety";
import { EMPTY_AI_STATE, useAiJobState } from "./useAiJobState";

const EMPTY_SCENE_STATE: SceneContentState = { current_result: null, is_generating: false, draft: null, thinking: null, error: null };
const sceneCommands = { read: getAiSceneState, start: startAiSceneGeneration };

type Job = ReturnType<typeof useAiJobState<AiContentState>> | ReturnType<typeof useAiJobState<SceneContentState>>;

function utf8Base64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

function statusOf(state: AiContentState | SceneContentState, scene: boolean): string {
  if (scene || !("progress" in state) || !state.progress) return scene ? translate("ai:sceneGenerating") : translate("ai:generating");
  const p = state.progress;
  if (p.stage === "outlining") return translate("ai:outlining");
  if (p.stage === "section") return translate("ai:organizingSection", { index: p.index, total: p.total });
  if (p.stage === "classifying") return translate("ai:classifying");
  return translate("ai:generating");
}

interface PanelProps {
  job: Job;
  scene: string | null;
  fileName: string;
  speakerColors: Record<string, string>;
  header: ReactNode;
  diagram?: (source: string) => ReactNode;
}

export function AiPanel({ job, scene, fileName, speakerColors, header, diagram }: PanelProps) {
  const { t } = useTranslation();
  const bridge = hasScriptBridge();
  const [exporting, setExporting] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  const { state, generating } = job;
  const result = state.current_result;
  const sceneLabel = scene ? t(`ai:scenes.${scene}`) : "";
  const stale = !!scene && !!result && "stale" in result && result.stale;

  const copy = async () => {
    if (!result) return;
    try {
      await platform.writeClipboardText(result.markdown);
      toast.success(t("ai:copied"));
    } catch {
      toast.error(t("ai:copyFailed"));
    }
  };
  const exportMarkdown = async () => {
    if (!result || exporting) return;
    setExporting(true);
    try {
      const suffix = scene ? sceneLabel : t("ai:fileSuffix");
      const path = await platform.saveDialog({
        title: t("ai:export"),
        defaultPath: `${exportBaseName(fileName, t("ai:defaultFileName"))}-${suffix}.md`,
        filters: [{ name: t("ai:markdownFilter"), extensions: ["md"] }],
      });
      if (!path) return;
      await platform.writeFile(path, utf8Base64(result.markdown));
      toast.success(t("ai:exported"));
    } catch (error) {
      toast.error(errorMessage(error));
    } finally {
      setExporting(false);
    }
  };

  const provider = result ? (result.provider === "byok" ? result.byok_provider_name || t("ai:byok") : t("ai:official")) : "";
  const time = result ? dateTimeFormat(currentLocale(), { dateStyle: "short", timeStyle: "short" }).format(result.generated_at_ms) : "";
  const draft = generating && state.draft ? state.draft : null;
  const waited = useElapsedSeconds(generating);
  return (
    <section className="flex h-full min-h-0 flex-col" data-testid="ai-panel">
      <div className="flex items-center justify-between gap-2 border-b border-gray-100 px-4 py-2">
        {header}
        <div className="flex gap-1">
          <button type="button" aria-label={t("ai:copy")} title={t("ai:copy")} disabled={!result || !bridge} onClick={() => void copy()} className="flex h-8 w-8 items-center justify-center rounded-lg text-gray-500 hover:bg-gray-100 disabled:opacity-40">
            <Copy className="h-4 w-4" aria-hidden />
          </button>
          <button type="button" aria-label={t("ai:export")} title={t("ai:export")} disabled={!result || !bridge || exporting} onClick={() => void exportMarkdown()} className="flex h-8 w-8 items-center justify-center rounded-lg text-gray-500 hover:bg-gray-100 disabled:opacity-40">
            {exporting ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : <Download className="h-4 w-4" aria-hidden />}
          </button>
        </div>
      </div>
      <div className="relative min-h-0 flex-1">
        <div ref={area} className="h-full overflow-y-auto px-4 py-4" data-testid="ai-scroll">
          <div className="mx-auto max-w-[640px]">
            {generating && (
              <div className="mb-4">
                <p className="flex items-center gap-2 text-sm text-gray-700" role="status">
                  <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
                  {statusOf(state, !!scene)}
                  <span className="tabular-nums text-gray-500" data-testid="ai-elapsed">
                    {t("ai:elapsed", { time: formatElapsed(waited) })}
                  </span>
                </p>
                <p className="mt-1 text-xs text-gray-500">{t("ai:generatingHint")}</p>
                {state.thinking && (
                  <details className="mt-2 rounded-lg border border-gray-200 p-2 text-xs text-gray-600">
                    <summary className="cursor-pointer">
                      {t("ai:thinkingProcess")} <span className="text-gray-500" data-testid="reasoning-preview">{reasoningPreview(state.thinking)}</span>
                    </summary>
                    <div className="mt-2 max-h-[240px] overflow-y-auto whitespace-pre-wrap">{state.thinking}</div>
                  </details>
                )}
              </div>
            )}
            {!result && !generating && <p className="text-sm text-gray-500">{scene ? t("ai:sceneEmpty", { scene: sceneLabel }) : t("ai:empty")}</p>}
            {draft !== null ? (
              <AiMarkdown markdown={draft} streaming speakerColors={speakerColors} />
            ) : (
              result && (
                <>
                  {stale && <p className="mb-3 rounded-lg border border-amber-300 bg-amber-50 p-2 text-sm text-amber-800">{t("ai:sceneStale", { scene: sceneLabel })}</p>}
                  <p className="mb-3 text-xs text-gray-500" data-testid="ai-meta">
                    {[provider, result.model, time].join(" · ")}
                  </p>
                  <AiMarkdown markdown={result.markdown} speakerColors={speakerColors} diagram={diagram} />
                </>
              )
            )}
          </div>
        </div>
        <AiOutline area={area} markdown={draft ?? result?.markdown ?? ""} />
      </div>
    </section>
  );
}

interface ControlProps {
  job: Job;
  scene: string | null;
  blocked: boolean;
}

export function AiGenerateControl({ job, scene, blocked }: ControlProps) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const bridge = hasScriptBridge();
  const [settings, setSettings] = useState<AiSettingsView>(EMPTY_AI_SETTINGS);
  const [loading, setLoading] = useState(bridge);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [open, setOpen] = useState(false);
  const [retry, setRetry] = useState(0);
  const toggle = useRef<HTMLButtonElement>(null);
  const popover = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!bridge) return;
    let cancelled = false;
    setLoading(true);
    getAiSettings().then(
      (s) => !cancelled && (setSettings(s), setLoadError(null)),
      (e) => !cancelled && setLoadError(errorMessage(e)),
    ).finally(() => !cancelled && setLoading(false));
    return () => {
      cancelled = true;
    };
  }, [bridge, retry]);

  useEffect(() => {
    if (!open) return;
    const onPointer = (e: PointerEvent) => {
      const target = e.target as Node;
      if (!popover.current?.contains(target) && !toggle.current?.contains(target)) setOpen(false);
    };
    document.addEventListener("pointerdown", onPointer, true);
    return () => document.removeEventListener("pointerdown", onPointer, true);
  }, [open]);

  const official = t("ai:official");
  const choices = aiProviderChoices(settings, official).filter((c) => c.configured);
  const { selection, provider, model } = resolveChoice(settings, official);
  const valid = !!provider && !!model;
  const save = async (next: ModelSelection) => {
    if (saving) return;
    setSaving(true);
    try {
      setSettings(await setDefaultAiModel(next));
      setLoadError(null);
    } catch (error) {
      toast.error(errorMessage(error));
    } finally {
      setSaving(false);
    }
  };

  const hasResult = !!job.state.current_result;
  const sceneLabel = scene ? t(`ai:scenes.${scene}`) : "";
  const label = scene
    ? job.generating
      ? t("ai:sceneGenerating")
      : hasResult
        ? t("ai:sceneRegenerate", { scene: sceneLabel })
        : t("ai:sceneGenerate", { scene: sceneLabel })
    : job.generating
      ? t("ai:generating")
      : hasResult
        ? t("ai:regenerate")
        : t("ai:generate");
  const tooltip = valid ? `${label} · ${provider!.name} / ${model!.name}` : `${label} · ${t("ai:selectProvider")}`;
  const disabled = !bridge || loading || !!loadError || saving || job.loading || !!job.queryError || job.generating || blocked;
  const press = () => {
    setOpen(false);
    if (!valid) return navigate("/settings/ai");
    void job.generate(selection);
  };

  return (
    <div className="group absolute bottom-10 right-10 z-20 flex flex-col items-end gap-2">
      <div className="relative">
        <button
          ref={toggle}
          type="button"
          aria-label={t("ai:generationOptions")}
          title={t("ai:generationOptions")}
          aria-expanded={open}
          onClick={() => setOpen((o) => !o)}
          className={cn("flex h-7 w-7 items-center justify-center rounded-full border border-gray-200 bg-surface text-gray-500 transition-opacity", open ? "opacity-100" : "opacity-0 focus-visible:opacity-100 group-hover:opacity-100 group-focus-within:opacity-100")}
        >
          <Settings2 className="h-4 w-4" aria-hidden />
        </button>
        {open && (
          <div
            ref={popover}
            role="dialog"
            aria-label={t("ai:generationOptions")}
            onKeyDown={(e) => {
              if (e.key !== "Escape") return;
              e.stopPropagation();
              setOpen(false);
              toggle.current?.focus();
            }}
            onBlur={(e) => {
              if (!e.currentTarget.contains(e.relatedTarget as Node) && e.relatedTarget !== toggle.current) setOpen(false);
            }}
            className="absolute bottom-9 right-0 flex w-64 flex-col gap-2 rounded-xl border border-gray-200 bg-overlay p-3 shadow-lg"
          >
            {loadError && (
              <p className="text-xs text-red-600">
                {loadError}{" "}
                <button type="button" className="underline" onClick={() => setRetry((r) => r + 1)}>
                  {t("ai:retry")}
                </button>
              </p>
            )}
            <SelectMenu
              label={t("ai:provider")}
              placeholder={t("ai:selectProvider")}
              value={provider?.id ?? ""}
              disabled={loading || saving || !!loadError}
              options={choices.map((c) => ({ value: c.id, label: c.name }))}
              onChange={(id) => {
                const chosen = choices.find((c) => c.id === id);
                if (chosen && chosen.models.length > 0) void save({ provider_id: chosen.id, model_id: chosen.models[0].id });
              }}
            />
            <SelectMenu
              label={t("ai:model")}
              placeholder={t("ai:selectModel")}
              value={model?.id ?? ""}
              disabled={!provider || loading || saving || !!loadError}
              options={(provider?.models ?? []).map((m) => ({ value: m.id, label: m.name || m.id }))}
              onChange={(id) => provider && void save({ provider_id: provider.id, model_id: id })}
            />
          </div>
        )}
      </div>
      <button
        type="button"
        aria-label={label}
        title={tooltip}
        disabled={disabled}
        onClick={press}
        data-testid="ai-generate"
        className="flex h-12 w-12 items-center justify-center rounded-full bg-primary text-white shadow-lg hover:bg-blue-700 disabled:opacity-60"
      >
        {job.generating ? <Loader2 className="h-5 w-5 animate-spin" aria-hidden /> : <Sparkles className="h-5 w-5" aria-hidden />}
      </button>
    </div>
  );
}

interface SectionProps {
  taskId: string;
  // The page's word for an unnamed speaker, which the organising prompt uses.
  speakerLabel: string;
  fileName: string;
  speakerColors: Record<string, string>;
  // The transcript view, shown beside the panel or alone.
  children: ReactNode;
  diagram?: (source: string) => ReactNode;
}

// The AI side of the result page: the organising job and, once the text has
// a scene, its scene document, with the floating generate control.
export function AiSection({ taskId, speakerLabel, fileName, speakerColors, children, diagram }: SectionProps) {
  const { t } = useTranslation();
  const organizeCommands = useMemo(
    () => ({ read: getAiContentState, start: (task: string, selection: ModelSelection) => startAiGeneration(task, selection, speakerLabel) }),
    [speakerLabel],
  );
  const organize = useAiJobState(taskId, organizeCommands, EMPTY_AI_STATE);
  const sceneJob = useAiJobState(taskId, sceneCommands, EMPTY_SCENE_STATE);
  const [tab, setTab] = useState<"organize" | "scene">("organize");
  // Switching tabs replaces the panel and its tab strip; the chosen tab takes the focus.
  const focusTab = useRef<"organize" | "scene" | null>(null);
  const choose = (id: "organize" | "scene") => {
    focusTab.current = id;
    setTab(id);
  };
  const resultScene = organize.state.current_result?.scene ?? null;
  const scene = resultScene && resultScene !== "other" ? resultScene : null;
  const activeTab = scene ? tab : "organize";
  const twoColumns = !!organize.state.current_result || organize.generating;
  // Stored notes take the left of the page and move the transcript aside:
  // until their state is read the columns stay empty, so the transcript is
  // first drawn where it stays and a click aimed at it lands on it.
  const layoutKnown = !organize.loading;
  const header = scene ? (
    <div role="tablist" aria-label={t("ai:title")} className="flex gap-1">
      {(["organize", "scene"] as const).map((id) => (
        <button
          key={id}
          type="button"
          role="tab"
          aria-selected={activeTab === id}
          tabIndex={activeTab === id ? 0 : -1}
          ref={(el) => {
            if (el && id === focusTab.current) {
              focusTab.current = null;
              el.focus();
            }
          }}
          onClick={() => choose(id)}
          onKeyDown={(e) => (e.key === "ArrowRight" || e.key === "ArrowLeft") && choose(id === "organize" ? "scene" : "organize")}
          className={cn("rounded-lg px-3 py-1 text-sm", activeTab === id ? "bg-blue-50 text-blue-600" : "text-gray-600 hover:bg-gray-100")}
        >
          {id === "organize" ? t("ai:tabOrganize") : t(`ai:scenes.${scene}`)}
        </button>
      ))}
    </div>
  ) : (
    <h2 className="text-sm font-semibold text-gray-900">{t("ai:title")}</h2>
  );
  const job = activeTab === "scene" ? sceneJob : organize;
  return (
    <div className="relative flex min-h-0 flex-1 flex-col">
      {organize.queryError && (
        <p className="m-2 rounded-lg border border-red-200 bg-red-50 p-2 text-sm text-red-700" role="alert">
          {organize.queryError}{" "}
          <button type="button" className="underline" onClick={organize.retryQuery}>
            {t("ai:retry")}
          </button>
        </p>
      )}
      <div className="flex min-h-0 flex-1 gap-4">
        {layoutKnown && twoColumns && (
          <div className="min-h-0 min-w-0 overflow-hidden rounded-xl border border-gray-200 bg-surface" style={{ flex: 65 }}>
            <AiPanel
              key={activeTab}
              job={job}
              scene={activeTab === "scene" ? scene : null}
              fileName={fileName}
              speakerColors={speakerColors}
              header={header}
              diagram={diagram}
            />
          </div>
        )}
        {layoutKnown && (
          <div className="flex min-h-0 min-w-0" style={{ flex: twoColumns ? 35 : 1 }}>
            {children}
          </div>
        )}
      </div>
      <AiGenerateControl job={job} scene={activeTab === "scene" ? scene : null} blocked={activeTab === "scene" && organize.generating} />
    </div>
  );
}
