import { Loader2 } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { Modal } from "../../components/Modal";
import { readRecentLoginEmails } from "../../features/account/rules";
import { accountName, useAccount } from "../../features/account/useAccount";
import { hasScriptBridge } from "../../lib/bridge";
import { ExternalLoginDialog } from "../account/ExternalLoginDialog";
import { LoginPanel } from "../account/LoginPanel";

function AccountDialog({ onClose }: { onClose(): void }) {
  const { t } = useTranslation();
  const account = useAccount();
  const [email, setEmail] = useState(() => readRecentLoginEmails()[0] ?? "");
  const [code, setCode] = useState("");
  const [running, setRunning] = useState(false);
  const [qr, setQr] = useState(false);
  const run = async (action: () => Promise<boolean>) => {
    setRunning(true);
    try {
      if (await action()) {
        setCode("");
        onClose();
      }
    } finally {
      setRunning(false);
    }
  };
  return (
    <Modal open={!qr} title={t("ai:officialAccount")} closeLabel={t("ai:close")} onClose={() => !running && onClose()}>
      <div className="w-[360px]">
        {account.loggedIn ? (
          <div className="flex flex-col gap-4">
            {account.user && <p className="text-sm text-gray-900">{accountName(account.user)}</p>}
            <Button disabled={running} onClick={() => void run(account.logout)}>
              {running && <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
              {t("account:logout")}
            </Button>
          </div>
        ) : (
          <LoginPanel
            email={email}
            code={code}
            onEmail={setEmail}
            onCode={setCode}
            submitting={running}
            onSubmit={() => void run(() => account.login(email, code))}
            onWeChat={() => setQr(true)}
          />
        )}
      </div>
      <ExternalLoginDialog
        open={qr}
        onClose={() => setQr(false)}
        onSignedIn={() => {
          void account.reload();
          onClose();
        }}
      />
    </Modal>
  );
}

// The official service card's footer: sign in to the maker's account, or
// see and leave it.
export function OfficialAccountButton({ busy }: { busy: boolean }) {
  const { t } = useTranslation();
  const account = useAccount();
  const [open, setOpen] = useState(false);
  return (
    <>
      <Button size="sm" disabled={!hasScriptBridge() || busy} onClick={() => setOpen(true)}>
        {account.loggedIn ? t("ai:officialAccount") : t("ai:officialLogin")}
      </Button>
      {open && (
        <AccountDialog
          onClose={() => {
            setOpen(false);
            void account.reload();
          }}
        />
      )}
    </>
  );
}
