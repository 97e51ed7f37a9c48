import { Loader2, LogOut, User } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useLocation } from "react-router-dom";
import { Button } from "../../components/Button";
import { Modal } from "../../components/Modal";
import { accountAvatar, bindAccountEmail } from "../../features/account/commands";
import { formatUsageDuration, readRecentLoginEmails } from "../../features/account/rules";
import { accountName, useAccount } from "../../features/account/useAccount";
import type { UsageStats, UserProfile } from "../../features/contract";
import { getUsageStats } from "../../features/history/commands";
import { confirmDialog } from "../../features/shell/dialogs";
import { toast } from "../../features/shell/stores";
import { hasScriptBridge } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";
import { currentLocale } from "../../locales/i18n";
import { ExternalLoginDialog } from "./ExternalLoginDialog";
import { BindEmailForm, LoginPanel } from "./LoginPanel";

// Closing the automatic QR dialog once keeps it closed for this run.
let autoQrClosed = false;

function Avatar({ user }: { user: UserProfile | null }) {
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const id = user?.id;
  useEffect(() => {
    setUrl(null);
    setFailed(false);
    if (!id) return;
    let cancelled = false;
    accountAvatar().then(
      (address) => !cancelled && setUrl(address),
      () => {},
    );
    return () => {
      cancelled = true;
    };
  }, [id]);
  if (!url || failed)
    return (
      <span className="flex h-16 w-16 items-center justify-center rounded-full bg-gray-100 text-gray-400">
        <User className="h-8 w-8" aria-hidden />
      </span>
    );
  return <img src={url} alt="" referrerPolicy="no-referrer" className="h-16 w-16 rounded-full object-cover" onError={() => setFailed(true)} />;
}

function UsageCard() {
  const { t } = useTranslation();
  const [stats, setStats] = useState<UsageStats | null>(null);
  useEffect(() => {
    if (!hasScriptBridge()) return;
    let cancelled = false;
    getUsageStats().then(
      (s) => !cancelled && setStats(s),
      () => {},
    );
    return () => {
      cancelled = true;
    };
  }, []);
  if (!stats) return null;
  const number = (n: number) => new Intl.NumberFormat(currentLocale()).format(n);
  const row = (label: string, count: string, ms: number) => (
    <div className="flex items-center justify-between py-2 text-sm">
      <div className="text-gray-600">{label}</div>
      <div className="text-gray-900">
        {count} · {formatUsageDuration(ms, t)}
      </div>
    </div>
  );
  return (
    <section className="rounded-2xl border border-gray-200 bg-surface p-6" aria-label={t("account:usage.title")}>
      <h2 className="mb-2 text-base font-semibold text-gray-900">{t("account:usage.title")}</h2>
      {row(t("account:usage.files"), t("account:usage.fileCount", { formatted: number(stats.file_count) }), stats.file_duration_ms)}
      {row(
        t("account:usage.recordings"),
        t("account:usage.recordingCount", { formatted: number(stats.recording_count) }),
        stats.recording_duration_ms,
      )}
    </section>
  );
}

export default function AccountPage() {
  const { t } = useTranslation();
  const location = useLocation();
  const account = useAccount();
  const bridge = hasScriptBridge();
  const [email, setEmail] = useState(() => readRecentLoginEmails()[0] ?? "");
  const [code, setCode] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [loggingOut, setLoggingOut] = useState(false);
  const [qr, setQr] = useState<{ open: boolean; auto: boolean }>({ open: false, auto: false });
  const [binding, setBinding] = useState(false);
  const [bindBusy, setBindBusy] = useState(false);
  const autoOpenedFor = useRef<string | null>(null);

  useEffect(() => {
    if (account.checking || account.loggedIn || !bridge || autoQrClosed) return;
    if (autoOpenedFor.current === location.key || readRecentLoginEmails().length > 0) return;
    autoOpenedFor.current = location.key;
    setQr({ open: true, auto: true });
  }, [account.checking, account.loggedIn, bridge, location.key]);

  const submit = async () => {
    if (!email.trim() || !code.trim()) {
      toast.error(t("account:credentialsRequired"));
      return;
    }
    toast.dismiss();
    setSubmitting(true);
    try {
      if (await account.login(email, code)) setCode("");
    } finally {
      setSubmitting(false);
    }
  };

  const signOut = async () => {
    const confirmed = await confirmDialog(t("account:logoutConfirm"), {
      title: t("account:logoutTitle"),
      okLabel: t("account:logoutTitle"),
      cancelLabel: t("common:cancel"),
      kind: "warning",
    }).catch(() => false);
    if (!confirmed) return;
    toast.dismiss();
    setLoggingOut(true);
    try {
      await account.logout();
    } finally {
      setLoggingOut(false);
    }
  };

  const bindEmail = async (address: string, value: string) => {
    setBindBusy(true);
    try {
      await bindAccountEmail(address, value);
      toast.success(t("account:bindEmail.success"));
      void account.reload();
      setBinding(false);
    } catch (error) {
      toast.error(errorMessage(error));
    } finally {
      setBindBusy(false);
    }
  };

  const closeQr = () => {
    autoQrClosed = true;
    setQr({ open: false, auto: false });
  };

  return (
    <div className="mx-auto flex w-full max-w-[56rem] flex-col gap-4 p-8" data-testid="account-page">
      <div className="flex items-center justify-between">
        <h1 className="text-xl font-semibold text-gray-900">{t("common:nav.profile")}</h1>
        {account.checking && (
          <span className="inline-flex items-center gap-2 text-sm text-gray-500" role="status">
            <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
            {t("account:loading")}
          </span>
        )}
      </div>
      {account.loggedIn ? (
        <section className="flex items-center gap-4 rounded-2xl border border-gray-200 bg-surface p-6" aria-label={t("account:signedIn")}>
          <Avatar user={account.user} />
          <div className="min-w-0 flex-1">
            <p className="truncate text-base font-medium text-gray-900" data-testid="account-name">
              {accountName(account.user)}
            </p>
            {account.user && !account.user.email && (
              <Button size="sm" className="mt-2" onClick={() => setBinding(true)}>
                {t("account:bindEmail.title")}
              </Button>
            )}
          </div>
          <button
            type="button"
            aria-label={t("account:logout")}
            title={t("account:logout")}
            disabled={loggingOut}
            onClick={() => void signOut()}
            className="flex h-10 w-10 items-center justify-center rounded-full text-gray-500 hover:bg-gray-100 disabled:opacity-50"
          >
            {loggingOut ? <Loader2 className="h-5 w-5 animate-spin" aria-hidden /> : <LogOut className="h-5 w-5" aria-hidden />}
          </button>
        </section>
      ) : (
        <LoginPanel
          email={email}
          code={code}
          onEmail={setEmail}
          onCode={setCode}
          submitting={submitting}
          onSubmit={() => void submit()}
          onWeChat={() => setQr({ open: true, auto: false })}
        />
      )}
      <UsageCard />
      <ExternalLoginDialog open={qr.open} auto={qr.auto} onClose={closeQr} onSignedIn={() => void account.reload()} />
      <Modal open={binding} title={t("account:bindEmail.title")} closeLabel={t("common:window.close")} onClose={() => !bindBusy && setBinding(false)}>
        <div className="w-[340px]">
          <BindEmailForm hint={t("account:bindEmail.hint")} busy={bindBusy} onSubmit={(a, c) => void bindEmail(a, c)} />
        </div>
      </Modal>
    </div>
  );
}
