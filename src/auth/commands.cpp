/*
 * Turns the interface's account commands into calls on the token service and answers with JSON or
 * an application error. A handler reads its arguments and looks up its services first, then makes
 * the blocking call, and only afterwards reports analytics. When the call has stored a new token,
 * the profile sync is started before the answer is built, so both run against the stored session.
 * Sign-out and account deletion end in the same clearing step. Nothing is kept here between
 * commands: token and cached profile live in services taken from managed state, which must be in
 * place before a command runs.
 */
#include "auth/commands.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/events.hpp"
#include "command/dispatcher.hpp"
#include "auth/auth_service.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "user/user_info_service.hpp"

// Must stand ahead of the first use of LoginProvider as a command argument, since a specialization
// has to be declared before it would be instantiated.
template <>
struct pmx::json::EnumNames<pmx::auth::LoginProvider> {
  static constexpr std::string_view type_name = "LoginProvider";
  // Names are tied to enumerators by position alone: index 0, "wechat", is LoginProvider::Wechat.
  // A new provider needs its name at the matching place and a larger array size.
  static constexpr std::array<std::string_view, 1> names = {"wechat"};
};

namespace pmx::auth {
namespace {

using command::CommandOutcome;
using command::Invocation;
using command::RunMode;
namespace ev = analytics::events;

constexpr std::string_view kTarget = "pelmarotix_lib::auth::access_token_command";

// The parameter is the injected name to look up, `state` or `authState` depending on the command.
// The returned pointer shares ownership, so the service outlives the handler if the background
// sync still holds it.
std::shared_ptr<AuthService> auth_of(const Invocation& in, std::string_view parameter) {
  return in.service<AuthModuleState>(parameter)->service;
}

CommandOutcome failed(AuthError error) { return std::unexpected(AppError(std::move(error))); }

// Starts the profile sync after a sign-in; the answer does not wait for it.
// Taken from managed state before the sign-in, so a success is never lost to
// a missing service.
class BackgroundSync {
 public:
  explicit BackgroundSync(const Invocation& in)
      : runtime_(in.service<Runtime>("app")), users_(in.service<user::UserModuleState>("app")->service) {}
  // Takes the pointer by value and moves it on, so a handler passes a copy and keeps its own. The
  // reason is "login_sync" after a sign-in and "email_bound" after an email was bound.
  void start(std::shared_ptr<AuthService> auth, std::string_view reason) const {
    user::sync_account_in_background(*runtime_, std::move(auth), users_, reason);
  }

 private:
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<user::UserInfoService> users_;
};

// Sends only the error's code, never its detail text. Call it before the error is moved into the
// answer.
void track_login_fail(const AuthError& error) { analytics::track(ev::LoginFail{error.code()}); }

// Removes the token, then the cached profile; the first failure ends it.
CommandOutcome clear_session(const Invocation& in, AuthService& auth) {
  log::info(kTarget, "[auth][service] clear_token");
  // If this removal fails, the cached profile stays untouched. If the later cache clearing fails,
  // the command answers an error although the token is already gone.
  if (auto removed = auth.repository().remove(); !removed) return failed(std::move(removed.error()));
  const auto users = in.service<user::UserModuleState>("app")->service;
  if (auto cleared = users->clear_cache(); !cleared) return std::unexpected(AppError(std::move(cleared.error())));
  return Json();
}

CommandOutcome has_access_token(Invocation& in) {
  auto answer = auth_of(in, "state")->has_access_token();
  if (!answer) return failed(std::move(answer.error()));
  return Json(*answer);
}

CommandOutcome account_avatar(Invocation& in) {
  auto answer = auth_of(in, "state")->avatar_url();
  if (!answer) return failed(std::move(answer.error()));
  // The first dereference opens the expected, the second the optional. No stored avatar is a
  // normal answer, sent as JSON null.
  return *answer ? Json(**answer) : Json();
}

CommandOutcome send_email_code(Invocation& in) {
  const auto email = in.arg<std::string>("email");
  const auto locale = in.arg<std::string>("locale");
  const auto auth = auth_of(in, "state");
  log::info(kTarget, "[auth][command] send_email_code email_len={}", email.size());
  auto sent = auth->send_email_code(email, locale);
  if (!sent) {
    const AuthError& error = sent.error();
    std::optional<std::string_view> cause;
    // A cause is reported only for a transport failure, where the request itself broke. For every
    // other error it stays empty and the code alone tells what happened.
    if (const auto* remote = error.remote_error(); remote && remote->kind() == ApiClientError::Kind::Transport)
      cause = transport_cause_name(remote->cause());
    // Has to run before the next line, because `error` refers into `sent` and the return moves it
    // away.
    analytics::track(ev::LoginCodeFail{cause, error.code()});
    return failed(std::move(sent.error()));
  }
  analytics::track(ev::LoginCodeSend{});
  return Json();
}

CommandOutcome email_login(Invocation& in) {
  const auto email = in.arg<std::string>("email");
  const auto code = in.arg<std::string>("code");
  const auto auth = auth_of(in, "authState");
  const BackgroundSync sync(in);
  log::info(kTarget, "[auth][command] email_login email_len={} code_len={}", email.size(), code.size());
  auto outcome = auth->email_login(email, code);
  if (!outcome) {
    track_login_fail(outcome.error());
    return failed(std::move(outcome.error()));
  }
  analytics::track(ev::LoginSuccess{outcome->registered, ev::LoginMethod::Email});
  sync.start(auth, "login_sync");
  return to_json(AuthSession::of(outcome->stored));
}

CommandOutcome logout(Invocation& in) {
  const auto auth = auth_of(in, "authState");
  log::info(kTarget, "[auth][command] logout");
  return clear_session(in, *auth);
}

CommandOutcome delete_account(Invocation& in) {
  const auto code = in.arg<std::string>("code");
  const auto auth = auth_of(in, "authState");
  log::info(kTarget, "[auth][command] delete_account code_len={}", code.size());
  // The remote deletion comes first: if it fails, for example on a wrong code, this handler does
  // not clear the session. Once it has succeeded, an error from the clearing step no longer means
  // that the account still exists.
  if (auto deleted = auth->delete_account(code); !deleted) return failed(std::move(deleted.error()));
  return clear_session(in, *auth);
}

CommandOutcome external_login_start(Invocation& in) {
  const auto provider = in.arg<LoginProvider>("provider");
  auto start = auth_of(in, "state")->external_login_start(provider);
  if (!start) return failed(std::move(start.error()));
  return to_json(*start);
}

CommandOutcome external_login_poll(Invocation& in) {
  const auto provider = in.arg<LoginProvider>("provider");
  const auto state = in.arg<std::string>("loginState");
  const auto secret = in.arg<std::string>("pollSecret");
  const auto auth = auth_of(in, "state");
  const BackgroundSync sync(in);
  auto outcome = auth->external_login_poll(provider, state, secret);
  if (!outcome) return failed(std::move(outcome.error()));
  // A session is present only when this poll stored a token, so a Pending poll sends no event and
  // starts no sync. The answer carries the poll result, not the session.
  if (outcome->session) {
    analytics::track(ev::LoginSuccess{false, ev::LoginMethod::Wechat});
    sync.start(auth, "login_sync");
  }
  return to_json(outcome->poll);
}

CommandOutcome external_login_register(Invocation& in) {
  const auto provider = in.arg<LoginProvider>("provider");
  const auto bind_token = in.arg<std::string>("bindToken");
  auto avatar = in.optional_arg<std::string>("avatarUrl");
  const auto auth = auth_of(in, "state");
  const BackgroundSync sync(in);
  auto stored = auth->external_login_register(provider, bind_token, std::move(avatar));
  if (!stored) {
    track_login_fail(stored.error());
    return failed(std::move(stored.error()));
  }
  // The registered flag is fixed to true here and to false in the poll handler; the email handlers
  // take it from the service's outcome.
  analytics::track(ev::LoginSuccess{true, ev::LoginMethod::Wechat});
  sync.start(auth, "login_sync");
  return to_json(AuthSession::of(*stored));
}

CommandOutcome external_login_bind_email(Invocation& in) {
  const auto provider = in.arg<LoginProvider>("provider");
  const auto bind_token = in.arg<std::string>("bindToken");
  const auto email = in.arg<std::string>("email");
  const auto code = in.arg<std::string>("code");
  auto avatar = in.optional_arg<std::string>("avatarUrl");
  const auto auth = auth_of(in, "state");
  const BackgroundSync sync(in);
  auto outcome = auth->external_login_bind_email(provider, bind_token, email, code, std::move(avatar));
  if (!outcome) {
    track_login_fail(outcome.error());
    return failed(std::move(outcome.error()));
  }
  // Counted as Wechat although an email code was used, because the sign-in began with the external
  // provider.
  analytics::track(ev::LoginSuccess{outcome->registered, ev::LoginMethod::Wechat});
  sync.start(auth, "login_sync");
  return to_json(AuthSession::of(outcome->stored));
}

CommandOutcome bind_account_email(Invocation& in) {
  const auto email = in.arg<std::string>("email");
  const auto code = in.arg<std::string>("code");
  const auto auth = auth_of(in, "state");
  const BackgroundSync sync(in);
  auto stored = auth->bind_account_email(email, code);
  if (!stored) return failed(std::move(stored.error()));
  // Binding yields a newly stored token, so the session is answered again, but no login event is
  // sent for success or failure.
  sync.start(auth, "email_bound");
  return to_json(AuthSession::of(*stored));
}

}  // namespace

// The strings are the names the commands are called by. Sync is kept for the two questions that
// read only a file; handlers that may wait on HTTP or the keyring are Async, so that they do not
// block the window's thread.
void register_auth_commands(command::CommandTable& table) {
  table.add("send_email_code", RunMode::Async, send_email_code);
  table.add("email_login", RunMode::Async, email_login);
  table.add("has_access_token", RunMode::Sync, has_access_token);
  table.add("account_avatar", RunMode::Sync, account_avatar);
  table.add("logout", RunMode::Async, logout);
  table.add("delete_account", RunMode::Async, delete_account);
  table.add("external_login_start", RunMode::Async, external_login_start);
  table.add("external_login_poll", RunMode::Async, external_login_poll);
  table.add("external_login_register", RunMode::Async, external_login_register);
  table.add("external_login_bind_email", RunMode::Async, external_login_bind_email);
  table.add("bind_account_email", RunMode::Async, bind_account_email);
}

}  // namespace pmx::auth
