import { Loader2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { Modal } from "../../components/Modal";
import type { ExternalLoginStart } from "../../features/contract";
import { externalLoginBindEmail, externalLoginPoll, externalLoginRegister, externalLoginStart } from "../../features/account/commands";
import { toast } from "../../features/shell/stores";
import { errorCodeOf, errorMessage } from "../../lib/errors";
import { BindEmailForm } from "./LoginPanel";
import { WeChatQrView } from "./WeChatQrView";

export const POLL_INTERVAL_MS = 1500;
const MAX_TRANSPORT_ERRORS = 10;
const PROVIDER = "wechat";

type Phase =
  | { kind: "loading" }
  | { kind: "authorizing"; start: ExternalLoginStart }
  | { kind: "bind"; bindToken: string; avatarUrl: string | null; form: boolean }
  | { kind: "failed" };

interface Props {
  open: boolean;
  auto?: boolean;
  onClose(): void;
  onSignedIn(): void;
}

// QR sign-in: opens a session, polls it until the scan completes, and lets a
// scanned identity that needs it be linked to an earlier e-mail account.
export function ExternalLoginDialog({ open, auto, onClose, onSignedIn }: Props) {
  const { t } = useTranslation();
  const [phase, setPhase] = useState<Phase>({ kind: "loading" });
  const [attempt, setAttempt] = useState(0);
  const [busy, setBusy] = useState(false);
  const live = useRef(0);

  const succeed = useCallback(() => {
    toast.success(t("account:loginSuccess"));
    onSignedIn();
    onClose();
  }, [onClose, onSignedIn, t]);

  useEffect(() => {
    if (!open) return;
    const run = ++live.current;
    const alive = () => live.current === run;
    let timer = 0;
    setPhase({ kind: "loading" });
    const poll = (start: ExternalLoginStart, transportErrors: number) => {
      timer = window.setTimeout(async () => {
        try {
          const answer = await externalLoginPoll(PROVIDER, start.state, start.pollSecret);
          if (!alive()) return;
          if (answer.status === "PENDING") return poll(start, 0);
          if (answer.status === "SUCCESS") return succeed();
          if (answer.status === "BIND_REQUIRED")
            return setPhase({ kind: "bind", bindToken: answer.bindToken ?? "", avatarUrl: answer.avatarUrl, form: false });
          if (answer.status !== "EXPIRED") toast.error(t("account:authorizationFailed"));
          setPhase({ kind: "failed" });
        } catch (error) {
          if (!alive()) return;
          const errors = errorCodeOf(error) === "401003" ? transportErrors + 1 : MAX_TRANSPORT_ERRORS;
          if (errors < MAX_TRANSPORT_ERRORS) return poll(start, errors);
          toast.error(errorMessage(error));
          setPhase({ kind: "failed" });
        }
      }, POLL_INTERVAL_MS);
    };
    externalLoginStart(PROVIDER).then(
      (start) => {
        if (!alive()) return;
        setPhase({ kind: "authorizing", start });
        poll(start, 0);
      },
      (error) => {
        if (!alive()) return;
        toast.error(errorMessage(error));
        setPhase({ kind: "failed" });
      },
    );
    return () => {
      live.current += 1;
      window.clearTimeout(timer);
    };
  }, [open, attempt, succeed, t]);

  const bindAction = async (action: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await action();
      succeed();
    } catch (error) {
      toast.error(errorMessage(error));
      if (errorCodeOf(error) === "402017") setAttempt((a) => a + 1);
    } finally {
      setBusy(false);
    }
  };

  const close = () => {
    if (!busy) onClose();
  };
  const binding = phase.kind === "bind" && phase.form;
  return (
    <Modal open={open} title={binding ? t("account:bindEmail.title") : t("account:wechat.login")} closeLabel={t("common:window.close")} onClose={close}>
      <div className={phase.kind === "bind" ? "w-[340px]" : "flex min-h-[300px] w-[280px] flex-col items-center justify-center gap-4"}>
        {phase.kind === "loading" && <Loader2 className="h-6 w-6 animate-spin text-gray-400" aria-label={t("account:loading")} />}
        {phase.kind === "authorizing" && <WeChatQrView start={phase.start} />}
        {phase.kind === "failed" && <Button onClick={() => setAttempt((a) => a + 1)}>{t("account:wechat.retry")}</Button>}
        {phase.kind === "bind" && !phase.form && (
          <div className="flex flex-col gap-3">
            <p className="text-sm text-gray-600">{t("account:bindEmail.choiceHint")}</p>
            <Button variant="primary" disabled={busy} onClick={() => setPhase({ ...phase, form: true })}>
              {t("account:bindEmail.bindExisting")}
            </Button>
            <Button disabled={busy} onClick={() => void bindAction(() => externalLoginRegister(PROVIDER, phase.bindToken, phase.avatarUrl))}>
              {busy && <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
              {t("account:bindEmail.useDirectly")}
            </Button>
          </div>
        )}
        {phase.kind === "bind" && phase.form && (
          <BindEmailForm
            busy={busy}
            onSubmit={(email, code) => void bindAction(() => externalLoginBindEmail(PROVIDER, phase.bindToken, email, code, phase.avatarUrl))}
            onSkip={() => void bindAction(() => externalLoginRegister(PROVIDER, phase.bindToken, phase.avatarUrl))}
          />
        )}
        {auto && phase.kind !== "bind" && (
          <button type="button" className="text-sm text-gray-500 hover:underline" onClick={close}>
            {t("account:wechat.useEmail")}
          </button>
        )}
      </div>
    </Modal>
  );
}
