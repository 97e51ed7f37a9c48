import { lazy, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Navigate, Route, Routes, useNavigate } from "react-router-dom";
import { APP_VERSION, WEBSITE_URL } from "../../app/buildConfig";
import { SelectMenu } from "../../components/SelectMenu";
import { Switch } from "../../components/Switch";
import type { ThemePreference } from "../../features/contract";
import { openRecordingDir } from "../../features/recording/commands";
import {
  getAnalyticsEnabled,
  getGeneralSettings,
  getRecordingDir,
  getUiLocale,
  setAnalyticsEnabled,
  setAutoStartEnabled,
  setRecordingDir,
  setUiLocale,
} from "../../features/settings/commands";
import { toast, useToastClearance } from "../../features/shell/stores";
// Drawn with the page, not loaded after it: a card arriving a moment later
// pushed the About rows down under a click aimed at them.
import UpdateSettings from "../../features/update/UpdateSettings";
import { setThemePreference, useThemeStore } from "../../features/theme/theme";
import { applyUiLocale, isLocaleChoice, type LocaleChoice } from "../../locales/i18n";
import { hasScriptBridge, platform } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";
import { ContactDialog } from "./ContactDialog";
import { exportLogsWithDialog } from "./logExport";
import { ModelRows } from "./models/ModelRows";
import { useSettingsModels, type SettingsModels } from "./models/useSettingsModels";
import { Card, LinkRow, PathSettingRow, Row } from "./rows";

const ModelsPage = lazy(() => import("./models/ModelsPage"));
const AiProvidersPage = lazy(() => import("../ai-settings/AiProvidersPage"));

const LANGUAGE_OPTIONS: Array<[LocaleChoice, string]> = [
  ["system", "settings:language.system"],
  ["zh-Hans", "settings:language.zhHans"],
  ["zh-Hant", "settings:language.zhHant"],
  ["en", "settings:language.english"],
  ["ja", "settings:language.japanese"],
  ["ko", "settings:language.korean"],
];

function LanguageRow() {
  const { t } = useTranslation();
  const [choice, setChoice] = useState<LocaleChoice>("system");
  // A choice made before the stored one arrives must not be overwritten by it.
  const chosen = useRef(false);

  useEffect(() => {
    if (!hasScriptBridge()) return;
    let cancelled = false;
    getUiLocale().then(
      (stored) => !cancelled && !chosen.current && isLocaleChoice(stored) && setChoice(stored),
      (error) => !cancelled && toast.error(errorMessage(error)),
    );
    return () => {
      cancelled = true;
    };
  }, []);

  const change = async (value: string) => {
    if (value === choice || !isLocaleChoice(value)) return;
    chosen.current = true;
    const previous = choice;
    setChoice(value);
    toast.dismiss();
    try {
      if (hasScriptBridge()) await setUiLocale(value);
      await applyUiLocale(value);
      toast.success(t("settings:language.updated"));
    } catch (error) {
      setChoice(previous);
      toast.error(errorMessage(error));
    }
  };

  return (
    <Row title={t("settings:language.title")}>
      <SelectMenu
        className="w-max min-w-40"
        label={t("settings:language.select")}
        value={choice}
        options={LANGUAGE_OPTIONS.map(([value, key]) => ({ value, label: t(key) }))}
        onChange={(v) => void change(v)}
      />
    </Row>
  );
}

function AppearanceRow() {
  const { t } = useTranslation();
  const { preference, ready, saving } = useThemeStore();
  const change = async (value: string) => {
    if (value === preference) return;
    toast.dismiss();
    try {
      await setThemePreference(value as ThemePreference);
      toast.success(t("settings:appearance.updated"));
    } catch (error) {
      toast.error(errorMessage(error));
    }
  };
  return (
    <Row title={t("settings:appearance.title")}>
      <SelectMenu
        className="w-max min-w-40"
        label={t("settings:appearance.select")}
        value={preference}
        disabled={!hasScriptBridge() || !ready || saving}
        options={[
          { value: "system", label: t("settings:appearance.system") },
          { value: "light", label: t("settings:appearance.light") },
          { value: "dark", label: t("settings:appearance.dark") },
        ]}
        onChange={(v) => void change(v)}
      />
    </Row>
  );
}

function AutoStartRow() {
  const { t } = useTranslation();
  const [enabled, setEnabled] = useState(false);
  const [loading, setLoading] = useState(hasScriptBridge());
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);

  useEffect(() => {
    if (!hasScriptBridge()) return;
    let cancelled = false;
    getGeneralSettings()
      .then(
        (s) => !cancelled && setEnabled(s.auto_start_enabled),
        (error) => !cancelled && toast.error(errorMessage(error)),
      )
      .finally(() => !cancelled && setLoading(false));
    return () => {
      cancelled = true;
    };
  }, []);

  const toggle = async () => {
    if (loading || busyRef.current || !hasScriptBridge()) return;
    const next = !enabled;
    busyRef.current = true;
    setEnabled(next);
    setBusy(true);
    toast.dismiss();
    try {
      const settings = await setAutoStartEnabled(next);
      setEnabled(settings.auto_start_enabled);
      toast.success(t("settings:autoStart.updated"));
    } catch (error) {
      setEnabled(!next);
      toast.error(errorMessage(error));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  return (
    <Row title={t("settings:autoStart.title")}>
      <Switch checked={enabled} label={t("settings:autoStart.toggle")} disabled={loading || busy} busy={loading || busy} onToggle={() => void toggle()} />
    </Row>
  );
}

function RecordingDirRow() {
  const { t } = useTranslation();
  const [path, setPath] = useState("");

  useEffect(() => {
    if (!hasScriptBridge()) return;
    let cancelled = false;
    getRecordingDir().then(
      (dir) => !cancelled && setPath(dir),
      (error) => !cancelled && toast.error(errorMessage(error)),
    );
    return () => {
      cancelled = true;
    };
  }, []);

  const change = async () => {
    try {
      const picked = await platform.openDialog({ directory: true, multiple: false, defaultPath: path || undefined, title: t("settings:recordingDir.choose") });
      const dir = Array.isArray(picked) ? picked[0] : picked;
      if (!dir) return;
      toast.dismiss();
      setPath(await setRecordingDir(dir));
      toast.success(t("settings:recordingDir.updated"));
    } catch (error) {
      toast.error(errorMessage(error));
    }
  };
  const open = () => openRecordingDir().catch((error) => toast.error(errorMessage(error)));

  return (
    <PathSettingRow
      title={t("settings:recordingDir.title")}
      path={path}
      placeholder={t("settings:recordingDir.loading")}
      changeDisabled={!hasScriptBridge()}
      onOpen={() => void open()}
      onChange={() => void change()}
    />
  );
}

function AnalyticsSwitch() {
  const { t } = useTranslation();
  const [enabled, setEnabled] = useState(true);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);

  useEffect(() => {
    if (!hasScriptBridge()) return;
    let cancelled = false;
    getAnalyticsEnabled().then(
      (v) => {
        if (cancelled) return;
        setEnabled(v);
        setLoaded(true);
      },
      (error) => !cancelled && toast.error(errorMessage(error)),
    );
    return () => {
      cancelled = true;
    };
  }, []);

  const toggle = async () => {
    if (!loaded || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      setEnabled(await setAnalyticsEnabled(!enabled));
    } catch (error) {
      toast.error(errorMessage(error));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };
  return (
    <Row title={t("settings:analytics.title")}>
      <Switch checked={enabled} label={t("settings:analytics.title")} disabled={!loaded} busy={busy} onToggle={() => void toggle()} />
    </Row>
  );
}

function ProductLine({ version }: { version: string }) {
  const { t } = useTranslation();
  const links: Array<[string, string]> = [
    ["settings:about.website", `${WEBSITE_URL}/`],
    ["settings:about.privacy", `${WEBSITE_URL}/privacy`],
    ["settings:about.terms", `${WEBSITE_URL}/terms`],
    ["settings:about.changelog", `${WEBSITE_URL}/changelog`],
  ];
  return (
    <div className="p-5">
      <div className="text-sm font-medium text-gray-900" data-testid="product-line">
        {t("common:appName")} v{version}
      </div>
      <p className="mt-1 text-xs text-gray-500">{t("settings:about.description")}</p>
      <div className="mt-2 flex flex-wrap gap-4 text-xs">
        {links.map(([key, href]) => (
          <a key={key} href={href} target="_blank" rel="noreferrer" className="text-blue-600 hover:underline">
            {t(key)}
          </a>
        ))}
      </div>
    </div>
  );
}

function SettingsIndex({ models }: { models: SettingsModels }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [version, setVersion] = useState(APP_VERSION);
  const [contactOpen, setContactOpen] = useState(false);

  useEffect(() => {
    if (!hasScriptBridge()) return;
    let cancelled = false;
    platform.appVersion().then(
      (v) => !cancelled && typeof v === "string" && setVersion(v),
      () => undefined,
    );
    return () => {
      cancelled = true;
    };
  }, []);

  // The last rows can be scrolled clear of a toast at the window's foot.
  const toastClearance = useToastClearance("2.5rem");
  return (
    <div
      className="mx-auto flex max-w-[896px] flex-col gap-6 px-6"
      style={toastClearance}
      data-testid="settings-page"
    >
      {/* The page's name fills the band above the cards that was left empty. */}
      <h1 className="-mb-2 px-1 text-lg font-semibold text-gray-900">{t("settings:title")}</h1>
      <Card>
        <LanguageRow />
        <AppearanceRow />
        <AutoStartRow />
      </Card>
      <Card>
        <ModelRows models={models} />
      </Card>
      <Card>
        <LinkRow title={t("byok:title")} onClick={() => navigate("/settings/ai")} />
      </Card>
      <Card>
        <RecordingDirRow />
      </Card>
      <UpdateSettings />
      <Card heading={t("settings:about.title")}>
        <LinkRow testId="contact-row" title={t("settings:about.contact")} onClick={() => setContactOpen(true)} />
        <LinkRow title={t("settings:about.exportLogs")} onClick={() => void exportLogsWithDialog()} />
        <AnalyticsSwitch />
        <ProductLine version={version} />
      </Card>
      <ContactDialog open={contactOpen} onClose={() => setContactOpen(false)} />
    </div>
  );
}

export default function SettingsPage() {
  const models = useSettingsModels();
  return (
    <Routes>
      <Route index element={<SettingsIndex models={models} />} />
      <Route path="models" element={<ModelsPage models={models} />} />
      <Route path="ai/:providerId?" element={<AiProvidersPage />} />
      <Route path="*" element={<Navigate to="/settings" replace />} />
    </Routes>
  );
}
