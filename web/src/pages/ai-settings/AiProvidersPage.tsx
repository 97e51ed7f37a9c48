import { ArrowLeft, Eye, EyeOff, Loader2, Plus, ShieldCheck, SlidersHorizontal, Trash2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate, useParams } from "react-router-dom";
import { Button } from "../../components/Button";
import { SelectMenu } from "../../components/SelectMenu";
import { aiProviderChoices, EMPTY_AI_SETTINGS, OFFICIAL_PROVIDER_ID, type ProviderChoice } from "../../features/ai/choices";
import {
  deleteByokApiKey,
  deleteByokProvider,
  getAiSettings,
  listByokModels,
  revealByokApiKey,
  saveByokProvider,
  setDefaultAiModel,
  testByokConnection,
} from "../../features/ai/commands";
import {
  formOf,
  mergeFetchedModels,
  newProviderForm,
  outputLimitValid,
  parseOutputLimit,
  REASONING_EFFORTS,
  requiredMissing,
  saveInput,
  testInput,
  type ProviderForm,
} from "../../features/ai/providerForm";
import type { AiSettingsView, ModelSelection, ProviderConfigView } from "../../features/contract";
import { confirmDialog } from "../../features/shell/dialogs";
import { toast } from "../../features/shell/stores";
import { hasScriptBridge } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import { errorMessage } from "../../lib/errors";
import { OfficialAccountButton } from "./OfficialAccountButton";

const inputClass =
  "h-10 w-full rounded-lg border border-gray-200 bg-surface px-3 text-sm text-gray-900 outline-none focus:border-primary disabled:opacity-60 aria-[invalid=true]:border-red-500";

// Without the bridge the list shows the two built-in presets, keyless.
function previewSettings(): AiSettingsView {
  const preset = (id: string, name: string, url: string, model: string): ProviderConfigView => ({
    id: `preview-${id}`,
    preset_id: id,
    is_builtin: true,
    name,
    api_base_url: url,
    has_api_key: false,
    protocol: "openai_chat_completions",
    models: [{ id: model, name: model }],
    config: { max_output_tokens: null, output_token_parameter: "max_completion_tokens", reasoning_effort: "default" },
  });
  return {
    default_model: null,
    byok: { providers: [preset("deepseek", "DeepSeek", "https://api.deepseek.com", "deepseek-chat"), preset("openai", "OpenAI", "https://api.openai.com/v1", "gpt-4o-mini")] },
  };
}

export default function AiProvidersPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { providerId } = useParams();
  const bridge = hasScriptBridge();
  const [settings, setSettings] = useState<AiSettingsView>(() => (bridge ? EMPTY_AI_SETTINGS : previewSettings()));
  const [loading, setLoading] = useState(bridge);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [fetching, setFetching] = useState(false);
  const [form, setForm] = useState<ProviderForm | null>(null);
  const [retry, setRetry] = useState(0);

  const reload = useCallback(async () => {
    if (!bridge) return;
    setLoading(true);
    setLoadError(null);
    try {
      setSettings(await getAiSettings());
    } catch (error) {
      setLoadError(errorMessage(error));
    } finally {
      setLoading(false);
    }
  }, [bridge]);

  useEffect(() => {
    void reload();
  }, [reload, retry]);

  // The form follows the route's provider id, not later reloads.
  const opened = useRef(false);
  const openedFor = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (loading) return;
    if (opened.current && openedFor.current === providerId) return;
    opened.current = true;
    openedFor.current = providerId;
    if (!providerId) return setForm(null);
    if (providerId === "new") return setForm(newProviderForm());
    const stored = settings.byok.providers.find((p) => p.id === providerId);
    if (!stored) {
      navigate("/settings/ai", { replace: true });
      return;
    }
    setForm(formOf(stored));
  }, [providerId, loading, settings, navigate]);

  const act = async (action: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await action();
    } catch (error) {
      toast.error(errorMessage(error));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const choose = (selection: ModelSelection) => {
    if (!bridge) {
      setSettings((s) => ({ ...s, default_model: selection }));
      return;
    }
    void act(async () => setSettings(await setDefaultAiModel(selection)));
  };

  const header = (title: string, back: string) => (
    <div className="mb-6 flex items-center gap-3">
      <button
        type="button"
        disabled={busy}
        onClick={() => navigate(back)}
        className="inline-flex h-8 items-center gap-1 rounded-lg px-2 text-sm text-gray-600 hover:bg-gray-100 disabled:opacity-50"
      >
        <ArrowLeft aria-hidden className="h-4 w-4" />
        {t("common:back")}
      </button>
      <h1 className="text-lg font-semibold text-gray-900">{title}</h1>
    </div>
  );

  if (form)
    return (
      <div className="mx-auto w-full max-w-3xl p-8" data-testid="ai-provider-form-page">
        {header(form.name || t("byok:customApi"), "/settings/ai")}
        <ProviderFormView
          form={form}
          setForm={setForm}
          stored={settings.byok.providers.find((p) => p.id === form.id) ?? null}
          busy={busy}
          fetching={fetching}
          onSave={() =>
            void act(async () => {
              if (!outputLimitValid(form.config.max_output_tokens)) return void toast.error(t("byok:invalidOutputLimit"));
              if (requiredMissing(form)) return void toast.error(t("byok:required"));
              const saved = await saveByokProvider(saveInput(form));
              setForm(formOf(saved));
              openedFor.current = saved.id;
              await reload();
              if (providerId === "new") navigate(`/settings/ai/${encodeURIComponent(saved.id)}`, { replace: true });
              toast.success(t("byok:saved"));
            })
          }
          onTest={() =>
            void act(async () => {
              if (!form.models[0] || !outputLimitValid(form.config.max_output_tokens)) return void toast.error(t("byok:invalidOutputLimit"));
              await testByokConnection(testInput(form));
              toast.success(t("byok:testSuccess", { model: form.models[0].id.trim() }));
            })
          }
          onFetch={() =>
            void act(async () => {
              setFetching(true);
              try {
                const input = { api_base_url: form.api_base_url, ...(form.id !== undefined ? { provider_id: form.id } : {}), ...(form.api_key ? { api_key: form.api_key } : {}) };
                const listed = await listByokModels(input);
                if (listed.length === 0) return void toast.error(t("byok:noModels"));
                const merged = mergeFetchedModels(form.models, listed);
                setForm((f) => (f ? { ...f, models: merged.models } : f));
                toast.success(merged.added ? t("byok:modelsFetched", { count: merged.added }) : t("byok:noNewModels"));
              } finally {
                setFetching(false);
              }
            })
          }
          onDeleteKey={() =>
            void act(async () => {
              if (!form.id) return;
              const ok = await confirmDialog(t("byok:deleteKeyConfirm", { name: form.name }), {
                title: t("byok:deleteKey"),
                okLabel: t("byok:deleteKey"),
                cancelLabel: t("common:cancel"),
                kind: "warning",
              });
              if (!ok) return;
              setForm(formOf(await deleteByokApiKey(form.id)));
              await reload();
              toast.success(t("byok:keyDeleted"));
            })
          }
          onDeleteProvider={() =>
            void act(async () => {
              if (!form.id) return;
              const ok = await confirmDialog(t("byok:deleteProviderConfirm", { name: form.name }), {
                title: t("byok:deleteProvider"),
                okLabel: t("byok:deleteProvider"),
                cancelLabel: t("common:cancel"),
                kind: "warning",
              });
              if (!ok) return;
              await deleteByokProvider(form.id);
              navigate(-1);
              await reload();
              toast.success(t("byok:providerDeleted"));
            })
          }
        />
      </div>
    );

  const choices = aiProviderChoices(settings, t("ai:official"));
  const selectedId = settings.default_model?.provider_id;
  return (
    <div className="mx-auto w-full max-w-5xl p-8" data-testid="ai-providers-page">
      {header(t("byok:title"), "/settings")}
      {loading && <p className="mb-4 text-sm text-gray-500">{t("byok:loading")}</p>}
      {loadError && (
        <div className="mb-4 flex items-center justify-between rounded-lg border border-amber-300 bg-amber-50 p-3 text-sm text-amber-800" role="alert">
          <div>{loadError}</div>
          <Button size="sm" disabled={loading} onClick={() => setRetry((r) => r + 1)}>
            {t("byok:retry")}
          </Button>
        </div>
      )}
      <p className="mb-4 text-sm text-gray-500">{t("byok:selectionHint")}</p>
      <div className="grid grid-cols-1 gap-4 min-[920px]:grid-cols-2">
        {choices.map((choice) => (
          <ProviderCard
            key={choice.id}
            choice={choice}
            stored={settings.byok.providers.find((p) => p.id === choice.id) ?? null}
            selected={choice.id === selectedId}
            selectedModel={choice.id === selectedId ? settings.default_model!.model_id : null}
            busy={busy}
            onChoose={(modelId) => choose({ provider_id: choice.id, model_id: modelId })}
            onEdit={() => navigate(`/settings/ai/${encodeURIComponent(choice.id)}`)}
          />
        ))}
        <button
          type="button"
          disabled={busy}
          onClick={() => navigate("/settings/ai/new")}
          className="flex min-h-[120px] items-center justify-center gap-2 rounded-2xl border-2 border-dashed border-gray-200 text-sm text-gray-600 hover:border-primary hover:text-primary disabled:opacity-50"
        >
          <Plus className="h-5 w-5" aria-hidden />
          {t("byok:customApi")}
        </button>
      </div>
    </div>
  );
}

interface CardProps {
  choice: ProviderChoice;
  stored: ProviderConfigView | null;
  selected: boolean;
  selectedModel: string | null;
  busy: boolean;
  onChoose(modelId: string): void;
  onEdit(): void;
}

function ProviderCard({ choice, stored, selected, selectedModel, busy, onChoose, onEdit }: CardProps) {
  const { t } = useTranslation();
  const official = choice.id === OFFICIAL_PROVIDER_ID;
  const Icon = official ? ShieldCheck : SlidersHorizontal;
  const shownModel = (selected ? choice.models.find((m) => m.id === selectedModel) : null) ?? choice.models[0];
  const press = () => {
    if (busy || choice.models.length === 0) return;
    onChoose(selected && selectedModel ? selectedModel : choice.models[0].id);
  };
  return (
    <div className={cn("flex flex-col rounded-2xl border bg-surface", selected ? "border-primary bg-blue-50/40" : "border-gray-200")} data-provider={choice.id}>
      <div className="relative">
        <button
          type="button"
          aria-pressed={selected}
          disabled={busy}
          onClick={press}
          className="flex w-full items-center gap-3 p-4 text-left disabled:opacity-60"
        >
          <Icon className="h-6 w-6 shrink-0 text-primary" aria-hidden />
          <span className="min-w-0 flex-1">
            <span className="block truncate font-medium text-gray-900">{choice.name}</span>
            {!(selected && choice.models.length > 1) && <span className="block truncate text-sm text-gray-500">{shownModel?.name || shownModel?.id}</span>}
          </span>
        </button>
        {selected && <span className="absolute right-4 top-4 rounded-full bg-primary px-2 py-0.5 text-xs text-white">{t("settings:models.active")}</span>}
        {selected && choice.models.length > 1 && (
          <div className="px-4 pb-3 pl-[3.25rem]">
            <SelectMenu
              label={t("byok:models")}
              value={selectedModel ?? ""}
              disabled={busy}
              options={choice.models.map((m) => ({ value: m.id, label: m.name || m.id }))}
              onChange={(id) => onChoose(id)}
            />
          </div>
        )}
      </div>
      <div className="mt-auto flex items-center justify-between border-t border-gray-100 px-4 py-3 text-sm">
        {official ? (
          <OfficialAccountButton busy={busy} />
        ) : (
          <>
            <div className={stored?.has_api_key ? "text-gray-500" : "text-amber-700"}>
              {stored?.has_api_key ? t("byok:keyConfigured") : t("byok:keyRequired")}
            </div>
            <Button size="sm" disabled={busy} onClick={onEdit}>
              {stored?.has_api_key ? t("byok:editConfiguration") : t("byok:configure")}
            </Button>
          </>
        )}
      </div>
    </div>
  );
}

interface FormProps {
  form: ProviderForm;
  setForm(update: (f: ProviderForm | null) => ProviderForm | null): void;
  stored: ProviderConfigView | null;
  busy: boolean;
  fetching: boolean;
  onSave(): void;
  onTest(): void;
  onFetch(): void;
  onDeleteKey(): void;
  onDeleteProvider(): void;
}

function ProviderFormView({ form, setForm, stored, busy, fetching, onSave, onTest, onFetch, onDeleteKey, onDeleteProvider }: FormProps) {
  const { t } = useTranslation();
  const bridge = hasScriptBridge();
  const keyStored = !!stored?.has_api_key;
  const [visible, setVisible] = useState(false);
  const [revealed, setRevealed] = useState<string | null>(null);
  const [revealing, setRevealing] = useState(false);
  const revealCounter = useRef(0);
  const [limitText, setLimitText] = useState(() => (typeof form.config.max_output_tokens === "number" ? String(form.config.max_output_tokens) : ""));

  // A new provider forgets what was shown of the previous one's key.
  useEffect(() => {
    revealCounter.current += 1;
    setVisible(false);
    setRevealed(null);
    setRevealing(false);
  }, [form.id]);

  const update = (patch: Partial<ProviderForm>) => setForm((f) => (f ? { ...f, ...patch } : f));
  const address = form.api_base_url.trim();
  const firstModel = form.models[0]?.id.trim() ?? "";
  const haveKey = !!form.api_key || keyStored;
  const limitValid = outputLimitValid(form.config.max_output_tokens);

  const toggleKey = async () => {
    if (visible) {
      setVisible(false);
      setRevealed(null);
      return;
    }
    if (form.api_key || !keyStored || !form.id) {
      setVisible(true);
      return;
    }
    const request = ++revealCounter.current;
    const id = form.id;
    setRevealing(true);
    try {
      const key = await revealByokApiKey(id);
      if (request !== revealCounter.current) return;
      setRevealed(key);
      setVisible(true);
    } catch (error) {
      if (request === revealCounter.current) toast.error(errorMessage(error));
    } finally {
      if (request === revealCounter.current) setRevealing(false);
    }
  };

  return (
    <div className="flex flex-col gap-5">
      <label className="flex flex-col gap-1 text-sm text-gray-700">
        {t("byok:name")}
        <input className={inputClass} value={form.name} disabled={busy} onChange={(e) => update({ name: e.target.value })} />
      </label>
      <label className="flex flex-col gap-1 text-sm text-gray-700">
        {t("byok:apiAddress")}
        <input
          className={inputClass}
          type="url"
          placeholder="https://api.example.com/v1"
          value={form.api_base_url}
          disabled={busy}
          onChange={(e) => update({ api_base_url: e.target.value })}
        />
        <span className="text-xs text-gray-500">{t("byok:addressHint")}</span>
      </label>
      <div className="flex flex-col gap-1 text-sm text-gray-700">
        <label htmlFor="byok-api-key">
          {t("byok:apiKey")} {keyStored && <span className="text-xs text-green-700">{t("byok:keySaved")}</span>}
        </label>
        <div className="flex gap-2">
          <div className="relative flex-1">
            <input
              id="byok-api-key"
              className={cn(inputClass, "pr-10")}
              type={visible ? "text" : "password"}
              autoComplete="off"
              spellCheck={false}
              placeholder={keyStored ? "••••••••••••" : t("byok:keyEnter")}
              value={form.api_key || (visible ? (revealed ?? "") : "")}
              disabled={busy || revealing}
              onChange={(e) => {
                setRevealed(null);
                update({ api_key: e.target.value });
              }}
            />
            <button
              type="button"
              aria-label={visible ? t("byok:hideKey") : t("byok:showKey")}
              aria-pressed={visible}
              disabled={revealing || (!form.api_key && (!keyStored || !bridge))}
              onClick={() => void toggleKey()}
              className="absolute right-2 top-2 flex h-6 w-6 items-center justify-center text-gray-500 disabled:opacity-40"
            >
              {revealing ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : visible ? <EyeOff className="h-4 w-4" aria-hidden /> : <Eye className="h-4 w-4" aria-hidden />}
            </button>
          </div>
          <Button disabled={!bridge || busy || !address || !firstModel || !haveKey} onClick={onTest}>
            {t("byok:test")}
          </Button>
        </div>
        {/* Without a model there is nothing to test: "Tests —." reads as a fault. */}
        {firstModel && <div className="text-xs text-gray-500">{t("byok:testHint", { model: firstModel })}</div>}
      </div>
      <div className="flex flex-col gap-2 text-sm text-gray-700">
        <div className="flex items-center justify-between">
          <div>{t("byok:models")}</div>
          <div className="flex gap-2">
            <Button size="sm" disabled={!bridge || busy || !address || !haveKey} onClick={onFetch}>
              {fetching && <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
              {fetching ? t("byok:fetchingModels") : t("byok:fetchModels")}
            </Button>
            <Button size="sm" disabled={busy} onClick={() => update({ models: [...form.models, { id: "", name: "" }] })}>
              {t("byok:addModel")}
            </Button>
          </div>
        </div>
        {form.models.map((model, index) => (
          <div key={index} className="flex gap-2">
            <input
              className={inputClass}
              aria-label={t("byok:modelNumber", { number: index + 1 })}
              placeholder={t("byok:modelId")}
              value={model.id}
              disabled={busy}
              onChange={(e) => update({ models: form.models.map((m, i) => (i === index ? { id: e.target.value, name: "" } : m)) })}
            />
            {form.models.length > 1 && (
              <button
                type="button"
                aria-label={t("byok:removeModel", { model: model.id || index + 1 })}
                disabled={busy}
                onClick={() => update({ models: form.models.filter((_, i) => i !== index) })}
                className="flex h-10 w-10 shrink-0 items-center justify-center rounded-lg text-gray-500 hover:bg-gray-100"
              >
                <Trash2 className="h-4 w-4" aria-hidden />
              </button>
            )}
          </div>
        ))}
        <div className="text-xs text-gray-500">{t("byok:fetchModelsHint")}</div>
      </div>
      <details className="rounded-lg border border-gray-200 p-3 text-sm text-gray-700">
        <summary className="cursor-pointer">{t("byok:advanced")}</summary>
        <div className="mt-3 flex flex-col gap-3">
          <div className="text-xs text-gray-500">{t("byok:addressHint")}</div>
          <div className="flex flex-col gap-1">
            <SelectMenu
              label={t("byok:reasoningEffort")}
              value={form.config.reasoning_effort}
              disabled={busy}
              options={REASONING_EFFORTS.map((v) => ({ value: v, label: t(`byok:reasoningLevels.${v}`) }))}
              onChange={(v) => update({ config: { ...form.config, reasoning_effort: v } })}
            />
            <div className="text-xs text-gray-500">{t("byok:reasoningHint")}</div>
          </div>
          <label className="flex flex-col gap-1">
            {t("byok:outputLimit")}
            <input
              className={inputClass}
              type="number"
              step={1}
              placeholder={t("byok:outputLimitPlaceholder")}
              aria-invalid={!limitValid}
              value={limitText}
              disabled={busy}
              onChange={(e) => {
                const raw = e.target.validity.badInput ? "x" : e.target.value;
                setLimitText(e.target.value);
                update({ config: { ...form.config, max_output_tokens: parseOutputLimit(raw) } });
              }}
            />
          </label>
          {keyStored && (
            <Button size="sm" className="self-start" disabled={!bridge || busy} onClick={onDeleteKey}>
              {t("byok:deleteKey")}
            </Button>
          )}
        </div>
      </details>
      <div className="flex gap-2">
        <Button variant="primary" disabled={!bridge || busy} onClick={onSave}>
          {busy && <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
          {t("byok:save")}
        </Button>
        {stored && !stored.is_builtin && (
          <Button disabled={!bridge || busy} onClick={onDeleteProvider}>
            {t("byok:deleteProvider")}
          </Button>
        )}
      </div>
    </div>
  );
}
