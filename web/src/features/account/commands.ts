import { callCommand } from "../contract";

export const hasAccessToken = () => callCommand("has_access_token");
export const getUserInfo = () => callCommand("get_user_info");
export const syncUserInfo = () => callCommand("sync_user_info");
export const sendEmailCode = (email: string, locale: string) => callCommand("send_email_code", { email, locale });
export const emailLogin = (email: string, code: string) => callCommand("email_login", { email, code });
export const logoutAccount = () => callCommand("logout");
export const externalLoginStart = (provider: string) => callCommand("external_login_start", { provider });
export const externalLoginPoll = (provider: string, loginState: string, pollSecret: string) =>
  callCommand("external_login_poll", { provider, loginState, pollSecret });
export const externalLoginRegister = (provider: string, bindToken: string, avatarUrl: string | null) =>
  callCommand("external_login_register", { provider, bindToken, avatarUrl });
export const externalLoginBindEmail = (provider: string, bindToken: string, email: string, code: string, avatarUrl: string | null) =>
  callCommand("external_login_bind_email", { provider, bindToken, email, code, avatarUrl });
export const bindAccountEmail = (email: string, code: string) => callCommand("bind_account_email", { email, code });
export const accountAvatar = () => callCommand("account_avatar");
