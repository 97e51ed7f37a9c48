import { useCallback, useEffect, useRef, useState } from "react";
import type { UserProfile } from "../contract";
import { hasScriptBridge } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";
import { t } from "../../locales/i18n";
import { toast } from "../shell/stores";
import { emailLogin, getUserInfo, hasAccessToken, logoutAccount, syncUserInfo } from "./commands";
import { rememberLoginEmail } from "./rules";

export interface AccountState {
  checking: boolean;
  loggedIn: boolean;
  user: UserProfile | null;
}

const SIGNED_OUT: AccountState = { checking: false, loggedIn: false, user: null };

// Each user of the hook holds its own copy of the account state. Every check,
// reload, sign-in and sign-out takes a new generation, and only the newest
// generation's result is applied, so a slow check never undoes a sign-out.
export function useAccount() {
  const bridge = hasScriptBridge();
  const [state, setState] = useState<AccountState>({ checking: bridge, loggedIn: false, user: null });
  const generation = useRef(0);
  const mounted = useRef(true);
  const current = (g: number) => mounted.current && g === generation.current;

  const check = useCallback(async (g: number): Promise<UserProfile | null | false> => {
    try {
      if (!(await hasAccessToken())) {
        if (current(g)) setState(SIGNED_OUT);
        return false;
      }
      const user = await getUserInfo();
      if (current(g)) setState({ checking: false, loggedIn: true, user });
      return user;
    } catch (error) {
      if (current(g)) {
        setState((s) => ({ ...s, checking: false }));
        toast.error(errorMessage(error));
      }
      return false;
    }
  }, []);

  const reload = useCallback(async () => {
    if (!bridge) return;
    const g = ++generation.current;
    const cached = await check(g);
    if (cached === false || !current(g)) return;
    try {
      const user = await syncUserInfo();
      if (current(g)) setState({ checking: false, loggedIn: user !== null, user });
    } catch (error) {
      if (current(g) && cached === null) toast.error(errorMessage(error));
    }
  }, [bridge, check]);

  const login = useCallback(
    async (email: string, code: string) => {
      const g = ++generation.current;
      try {
        await emailLogin(email.trim(), code.trim());
      } catch (error) {
        toast.error(errorMessage(error));
        return false;
      }
      rememberLoginEmail(email.trim());
      toast.success(t("account:loginSuccess"));
      // The profile is fetched in the background after a sign-in and may not
      // be cached yet: then it is asked for, rather than showing no name.
      const cached = await check(g);
      if (cached === null && current(g)) {
        try {
          const user = await syncUserInfo();
          if (current(g) && user) setState({ checking: false, loggedIn: true, user });
        } catch {
          // The signed-in state stays; the next reload fetches the profile.
        }
      }
      return true;
    },
    [check],
  );

  const logout = useCallback(async () => {
    const g = ++generation.current;
    try {
      await logoutAccount();
    } catch (error) {
      toast.error(errorMessage(error));
      return false;
    }
    if (current(g)) setState(SIGNED_OUT);
    toast.success(t("account:logoutSuccess"));
    return true;
  }, []);

  const signedOut = useCallback(() => {
    generation.current += 1;
    setState(SIGNED_OUT);
  }, []);

  useEffect(() => {
    mounted.current = true;
    void reload();
    return () => {
      mounted.current = false;
    };
  }, [reload]);

  return { ...state, reload, login, logout, signedOut };
}

export function accountName(user: UserProfile | null): string {
  if (!user) return t("account:signedIn");
  return user.email || user.nickname || t("account:wechat.accountName");
}
