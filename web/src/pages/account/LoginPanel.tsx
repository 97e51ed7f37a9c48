import { Loader2, Mail, MessageCircle } from "lucide-react";
import { useMemo, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { readRecentLoginEmails, isValidCode } from "../../features/account/rules";
import { useEmailCodeSender } from "../../features/account/useEmailCodeSender";
import { hasScriptBridge } from "../../lib/bridge";

export const inputClass =
  "h-10 w-full rounded-lg border border-gray-200 bg-surface px-3 text-sm text-gray-900 outline-none focus:border-primary disabled:opacity-60";

interface Props {
  email: string;
  code: string;
  onEmail(value: string): void;
  onCode(value: string): void;
  submitting: boolean;
  onSubmit(): void;
  onWeChat(): void;
}

// The e-mail code sign-in card, shared by the account page and the official
// service's account dialog.
export function LoginPanel({ email, code, onEmail, onCode, submitting, onSubmit, onWeChat }: Props) {
  const { t } = useTranslation();
  const sender = useEmailCodeSender();
  const recent = useMemo(() => readRecentLoginEmails(), []);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    onSubmit();
  };
  return (
    <form onSubmit={submit} className="rounded-2xl border border-gray-200 bg-surface p-6" aria-label={t("account:login.title")}>
      <div className="mb-4 flex items-start gap-3">
        <Mail className="mt-1 h-5 w-5 text-primary" aria-hidden />
        <div>
          <h2 className="text-base font-semibold text-gray-900">{t("account:login.title")}</h2>
          <p className="mt-1 text-sm text-gray-500">{t("account:login.description")}</p>
        </div>
      </div>
      <label className="mb-1 block text-sm text-gray-700" htmlFor="login-email">
        {t("account:login.email")}
      </label>
      <input
        id="login-email"
        name="email"
        type="email"
        autoComplete="email"
        list="recent-login-emails"
        className={inputClass}
        value={email}
        onChange={(e) => onEmail(e.target.value)}
      />
      <datalist id="recent-login-emails">
        {recent.map((address) => (
          <option key={address} value={address} />
        ))}
      </datalist>
      <label className="mb-1 mt-3 block text-sm text-gray-700" htmlFor="login-code">
        {t("account:login.code")}
      </label>
      <div className="flex gap-2">
        <input
          id="login-code"
          name="code"
          inputMode="numeric"
          autoComplete="one-time-code"
          className={inputClass}
          value={code}
          onChange={(e) => onCode(e.target.value)}
        />
        <Button className="shrink-0" disabled={!email.trim() || sender.disabled} onClick={() => void sender.send(email)}>
          {sender.sending && <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
          {sender.label}
        </Button>
      </div>
      <Button type="submit" variant="primary" className="mt-4 w-full" disabled={!email.trim() || !isValidCode(code) || submitting}>
        {submitting && <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
        {t("account:login.submit")}
      </Button>
      <div className="my-4 flex items-center gap-3 text-xs text-gray-500">
        <span className="h-px flex-1 bg-gray-200" />
        {t("account:login.otherMethods")}
        <span className="h-px flex-1 bg-gray-200" />
      </div>
      <div className="flex justify-center">
        <button
          type="button"
          aria-label={t("account:wechat.login")}
          title={t("account:wechat.login")}
          disabled={!hasScriptBridge()}
          onClick={onWeChat}
          className="flex h-10 w-10 items-center justify-center rounded-full bg-green-600 text-white hover:bg-green-700 disabled:opacity-50"
        >
          <MessageCircle className="h-5 w-5" aria-hidden />
        </button>
      </div>
    </form>
  );
}

interface BindProps {
  hint?: string;
  busy: boolean;
  onSubmit(email: string, code: string): void;
  onSkip?(): void;
}

// E-mail and code for linking an address to an account.
export function BindEmailForm({ hint, busy, onSubmit, onSkip }: BindProps) {
  const { t } = useTranslation();
  const sender = useEmailCodeSender();
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit(email.trim(), code.trim());
      }}
      className="flex flex-col gap-3"
    >
      {hint && <p className="text-sm text-gray-500">{hint}</p>}
      <input aria-label={t("account:login.email")} type="email" autoComplete="email" className={inputClass} value={email} onChange={(e) => setEmail(e.target.value)} />
      <div className="flex gap-2">
        <input
          aria-label={t("account:login.code")}
          inputMode="numeric"
          autoComplete="one-time-code"
          className={inputClass}
          value={code}
          onChange={(e) => setCode(e.target.value)}
        />
        <Button className="shrink-0" disabled={!email.trim() || sender.disabled} onClick={() => void sender.send(email)}>
          {sender.label}
        </Button>
      </div>
      <div className="flex gap-2">
        <Button type="submit" variant="primary" className="flex-1" disabled={busy || !email.trim() || !isValidCode(code)}>
          {busy && <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
          {t("account:bindEmail.submit")}
        </Button>
        {onSkip && (
          <Button disabled={busy} onClick={onSkip}>
            {t("account:bindEmail.skip")}
          </Button>
        )}
      </div>
    </form>
  );
}
