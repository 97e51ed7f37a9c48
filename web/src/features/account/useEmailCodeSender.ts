import { useEffect, useRef, useState } from "react";
import { useElapsedSeconds } from "../../lib/elapsed";
import { errorMessage } from "../../lib/errors";
import { currentLocale, t } from "../../locales/i18n";
import { toast } from "../shell/stores";
import { sendEmailCode } from "./commands";
import { isValidEmail } from "./rules";

const COUNTDOWN_S = 60;

// The send button of every code form: one request at a time, then a minute
// before the next.
export function useEmailCodeSender() {
  const [sending, setSending] = useState(false);
  const [seconds, setSeconds] = useState(0);
  const busy = useRef(false);

  useEffect(() => {
    if (seconds <= 0) return;
    const timer = window.setTimeout(() => setSeconds((s) => s - 1), 1000);
    return () => window.clearTimeout(timer);
  }, [seconds]);

  const send = async (email: string) => {
    if (busy.current || seconds > 0) return;
    const address = email.trim();
    if (!isValidEmail(address)) {
      toast.error(t("errors:402011"));
      return;
    }
    busy.current = true;
    setSending(true);
    try {
      await sendEmailCode(address, currentLocale());
      setSeconds(COUNTDOWN_S);
      toast.success(t("account:codeSent"));
    } catch (error) {
      toast.error(errorMessage(error));
    } finally {
      busy.current = false;
      setSending(false);
    }
  };

  // A slow service shows the wait going by rather than a still button.
  const waited = useElapsedSeconds(sending);
  const label = sending
    ? t("account:login.sending", { seconds: waited })
    : seconds > 0
      ? t("account:login.resendIn", { seconds })
      : t("account:login.sendCode");
  return { send, sending, counting: seconds > 0, disabled: sending || seconds > 0, label };
}
