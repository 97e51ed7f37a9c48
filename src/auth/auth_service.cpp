/*
 * Signs the user in by email code or external login, keeps the access token in the repository, and
 * renews it before it expires. New tokens pass through store_token_response, which checks them,
 * takes the expiry from the JWT payload and saves the record. valid_access_token returns the
 * stored token or calls refresh when too little lifetime is left; refresh_mutex_ lets one refresh
 * run at a time. An external login is started, then polled, and may need registering or an email
 * binding with the bind token from the poll.
 */
#include "auth/auth_service.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "common/log.hpp"

namespace pmx::auth {
struct JwtClaims {
  std::int64_t exp = 0;
};
}  // namespace pmx::auth

namespace pmx::json {

template <>
struct Traits<auth::JwtClaims> {
  static Read<auth::JwtClaims> read(const Json& v) {
    auth::JwtClaims out;
    RecordReader r(v, "JwtClaims");
    r.required("exp", out.exp);
    return r.finish(std::move(out));
  }
};

template <>
struct Traits<auth::TokenResponse> {
  static Read<auth::TokenResponse> read(const Json& v) {
    auth::TokenResponse out;
    RecordReader r(v, "TokenResponse");
    r.required("token", out.token);
    r.required("tokenType", out.token_type);
    // A reply without `registered` counts as false; email_login and external_login_bind_email pass
    // the flag on.
    r.defaulted("registered", out.registered, false);
    return r.finish(std::move(out));
  }
};

template <>
struct EnumNames<auth::ExternalLoginStatus> {
  static constexpr std::string_view type_name = "ExternalLoginStatus";
  static constexpr std::array<std::string_view, 5> names = {"PENDING", "SUCCESS", "BIND_REQUIRED", "FAILED",
                                                            "EXPIRED"};
};

template <>
struct Traits<auth::ExternalLoginStart> {
  static Read<auth::ExternalLoginStart> read(const Json& v) {
    auth::ExternalLoginStart out;
    RecordReader r(v, "ExternalLoginStart");
    r.required("authorizeUrl", out.authorize_url);
    r.required("state", out.state);
    r.required("pollSecret", out.poll_secret);
    return r.finish(std::move(out));
  }
};

template <>
struct Traits<auth::PollResponse> {
  static Read<auth::PollResponse> read(const Json& v) {
    auth::PollResponse out;
    RecordReader r(v, "PollResponse");
    // Only the status must be present, so a reply without a token still parses;
    // external_login_poll handles a Success without `jwt`.
    r.required("status", out.status);
    r.optional("jwt", out.jwt);
    r.optional("bindToken", out.bind_token);
    r.optional("avatarUrl", out.avatar_url);
    return r.finish(std::move(out));
  }
};

}  // namespace pmx::json

namespace pmx::auth {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::auth::access_token_service";
constexpr std::string_view kExternalTarget = "pelmarotix_lib::auth::external_login";

// Base64url, as JSON Web Tokens carry their parts; `padded` wants canonical
// "=" padding, otherwise none is allowed. Unused trailing bits must be zero.
std::expected<std::string, std::string> decode_base64url(std::string_view in, bool padded) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // `body` counts the symbols before the padding. "YWI=" has size 4, body 3 and pad 1, matching (4
  // - 3 % 4) % 4 = 1. The outer % 4 makes the required pad 0 when body is a multiple of 4.
  std::size_t body = in.size();
  if (padded) {
    if (in.size() % 4 != 0) return std::unexpected(std::string("Invalid input length"));
    while (body > 0 && in.size() - body < 2 && in[body - 1] == '=') --body;
    const std::size_t pad = in.size() - body;
    if (pad != (4 - body % 4) % 4) return std::unexpected(std::string("Invalid padding"));
  }
  // One symbol left over holds 6 bits, too few for a byte; without this check a lone "A" would
  // decode to nothing.
  if (body % 4 == 1) return std::unexpected(std::string("Invalid input length"));
  std::string out;
  out.reserve(body * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const int v = value(in[i]);
    if (v < 0)
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(in[i]), i));
    // For "YQ" the values 24 and 16 make 1552 in 12 bits: the top 8 give 97, the letter "a", and 4
    // remain. Older bits may shift out of acc, but they have already been written.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Keeps one spelling per byte string: "YQ" leaves 0000, but "YR" leaves 0001 and fails.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(in[body - 1]),
                                       body - 1));
  return out;
}

// A token or type goes into an Authorization header: control characters
// could end the header line or smuggle another one.
bool has_control_character(std::string_view s) {
  // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::expected<StoredAccessToken, AuthError> login_required() {
  return std::unexpected(AuthError(AuthError::Kind::LoginRequired));
}

// The argument is ignored: every provider is logged under this one name.
constexpr std::string_view provider_log_name(LoginProvider) { return "Wechat"; }

}  // namespace

std::int64_t now_epoch_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The payload is the text between the first and second dot, or everything after the first when
// there is no second.
std::expected<std::int64_t, AuthError> parse_jwt_exp(std::string_view token) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::unexpected(AuthError::invalid_token("token 格式无效"));
  std::string_view payload = token.substr(first_dot + 1);
  if (const auto next = payload.find('.'); next != std::string_view::npos) payload = payload.substr(0, next);

  auto bytes = decode_base64url(payload, false);
  // JSON Web Tokens normally carry no padding, so that form is tried first. If both attempts fail,
  // the error reported is that of the padded one.
  if (!bytes) bytes = decode_base64url(payload, true);
  if (!bytes) return std::unexpected(AuthError::invalid_token("解码 token payload 失败: " + bytes.error()));
  auto claims = json::read_text<JwtClaims>(*bytes);
  if (!claims) return std::unexpected(AuthError::invalid_token("解析 token exp 失败: " + claims.error()));
  return claims->exp;
}

// Escapes byte by byte, so a "/" or "?" in the value cannot change the path: "a/b" becomes
// "a%2Fb", as 0x2F gives the digits 2 and F, and a UTF-8 "é" becomes "%C3%A9".
std::string encode_path_segment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string_view log_name(ExternalLoginStatus status) {
  switch (status) {
    case ExternalLoginStatus::Pending: return "Pending";
    case ExternalLoginStatus::Success: return "Success";
    case ExternalLoginStatus::BindRequired: return "BindRequired";
    case ExternalLoginStatus::Failed: return "Failed";
    case ExternalLoginStatus::Expired: return "Expired";
  }
  return "Pending";
}

Json to_json(const ExternalLoginStart& start) {
  Json out = Json::object();
  out["authorizeUrl"] = start.authorize_url;
  out["state"] = start.state;
  out["pollSecret"] = start.poll_secret;
  return out;
}

Json to_json(const ExternalLoginPoll& poll) {
  Json out = Json::object();
  out["status"] = json::enum_name(poll.status);
  // Both keys are written even without a value, as null, so a reader need not test for a missing
  // key.
  out["bindToken"] = poll.bind_token ? Json(*poll.bind_token) : Json();
  out["avatarUrl"] = poll.avatar_url ? Json(*poll.avatar_url) : Json();
  return out;
}

// The clock must return seconds since the epoch, as now_epoch_seconds does, because its result is
// compared with token expiry times.
AuthService::AuthService(std::shared_ptr<AccessTokenRepository> repository, std::shared_ptr<ApiClient> client,
                         Clock clock)
    : repository_(std::move(repository)), client_(std::move(client)), clock_(std::move(clock)) {}

std::expected<bool, AuthError> AuthService::has_access_token() const {
  auto file = repository_->load_file();
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return false;
  // At the very second of its expiry a token no longer counts. No refresh is tried here, and a
  // missing record is the answer false, not an error.
  return clock_() < (*file)->expires_at_epoch_seconds;
}

std::expected<std::optional<std::string>, AuthError> AuthService::avatar_url() const {
  auto file = repository_->load_file();
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::optional<std::string>{};
  return std::move((*file)->avatar_url);
}

std::expected<StoredAccessToken, AuthError> AuthService::valid_access_token() {
  auto loaded = repository_->load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return login_required();
  // A remaining lifetime equal to the threshold already refreshes. This test runs without
  // refresh_mutex_, so callers with a fresh token do not wait for a refresh in progress.
  if ((*loaded)->expires_at_epoch_seconds - clock_() > kRefreshThresholdSeconds) return std::move(**loaded);
  return refresh();
}

std::expected<StoredAccessToken, AuthError> AuthService::refresh() {
  std::lock_guard lock(refresh_mutex_);
  // Loads again under the lock: a caller that waited may find the token another thread has just
  // renewed, and then returns it instead of sending a second refresh.
  auto loaded = repository_->load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return login_required();
  const StoredAccessToken current = std::move(**loaded);
  if (current.expires_at_epoch_seconds - clock_() > kRefreshThresholdSeconds) return current;

  log::info(kTarget, "[auth][service] refresh_token");
  auto reply =
      client_->post_bearer<TokenResponse>("/v1/auth/token/refresh", current.token_type, current.token, Json::object());
  if (!reply) {
    // Must come before the next line, which moves the error away.
    clear_rejected_token(current.token, reply.error());
    return std::unexpected(AuthError::from(std::move(reply.error())));
  }

  // Sign-ins save without refresh_mutex_, so the record may have changed during the request.
  // Saving the reply without looking again would restore a signed-out session or overwrite a newer
  // one.
  auto after = repository_->load();
  if (!after) return std::unexpected(std::move(after.error()));
  if (!*after) return login_required();  // signed out meanwhile: the reply is dropped
  if ((*after)->token != current.token) {
    // Signed in anew meanwhile: that sign-in is the user's token now.
    if ((*after)->expires_at_epoch_seconds > clock_()) return std::move(**after);
    return login_required();
  }
  // The refresh reply carries no avatar, so the old one is handed on; otherwise saving would erase
  // it.
  return store_token_response(*reply, current.avatar_url);
}

// Removes the stored token only when the service rejected it and it is still the one that was
// sent, so a token from a newer sign-in stays. Network and other failures keep the token for a
// later try.
void AuthService::clear_rejected_token(std::string_view token, const ApiClientError& error) {
  if (error.kind() != ApiClientError::Kind::Unauthorized) return;
  auto loaded = repository_->load();
  if (!loaded || !*loaded) return;
  if ((*loaded)->token != token) return;
  log::info(kTarget, "[auth][service] clear_token");
  (void)repository_->remove();
}

// The checks run before save, so a reply that fails one leaves the stored record untouched. The
// reply is copied, not moved from, which lets callers read `registered` afterwards.
std::expected<StoredAccessToken, AuthError> AuthService::store_token_response(const TokenResponse& reply,
                                                                              std::optional<std::string> avatar_url) {
  if (has_control_character(reply.token) || has_control_character(reply.token_type))
    return std::unexpected(AuthError::invalid_token("token 含有控制字符"));
  auto exp = parse_jwt_exp(reply.token);
  if (!exp) return std::unexpected(std::move(exp.error()));
  StoredAccessToken record{reply.token, reply.token_type, *exp, std::move(avatar_url)};
  if (auto saved = repository_->save(record); !saved) return std::unexpected(std::move(saved.error()));
  return record;
}

// `path` goes into the log as given, so pass a form without private values.
void AuthService::log_protected_auth_failed(std::string_view path) {
  log::warn(kTarget, "[auth][service] protected_auth_failed path={}", path);
}

std::expected<void, AuthError> AuthService::send_email_code(std::string_view email, std::string_view locale) {
  // As in the other log lines of this class, the length stands in for the address.
  log::info(kTarget, "[auth][service] send_email_code email_len={}", email.size());
  Json body = Json::object();
  body["email"] = std::string(email);
  body["locale"] = std::string(locale);
  auto sent = client_->post_public<NoData>("/v1/auth/send-email-code", body);
  if (sent) return {};
  // Service code 100000 becomes EmailInvalid for this request only; the test must come before the
  // error is moved into AuthError::from.
  if (sent.error().kind() == ApiClientError::Kind::Server && sent.error().server_code() == "100000")
    return std::unexpected(AuthError(AuthError::Kind::EmailInvalid));
  return std::unexpected(AuthError::from(std::move(sent.error())));
}

std::expected<EmailLoginOutcome, AuthError> AuthService::email_login(std::string_view email, std::string_view code) {
  log::info(kTarget, "[auth][service] email_login email_len={} code_len={}", email.size(), code.size());
  Json body = Json::object();
  body["email"] = std::string(email);
  body["code"] = std::string(code);
  body["source"] = "DESKTOP";
  auto reply = client_->post_public<TokenResponse>("/v1/auth/email-login", body);
  if (!reply) return std::unexpected(AuthError::from(std::move(reply.error())));
  auto stored = store_token_response(*reply, std::nullopt);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return EmailLoginOutcome{std::move(*stored), reply->registered};
}

std::expected<void, AuthError> AuthService::delete_account(std::string_view code) {
  log::info(kTarget, "[auth][service] delete_account code_len={}", code.size());
  Json body = Json::object();
  body["code"] = std::string(code);
  auto done = post_protected<NoData>("/v1/users/delete", body);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// `provider` affects only the log line; the path is fixed. The returned state and poll secret are
// the arguments external_login_poll needs next.
std::expected<ExternalLoginStart, AuthError> AuthService::external_login_start(LoginProvider provider) {
  log::info(kExternalTarget, "[auth][service] external_login_start provider={}", provider_log_name(provider));
  auto start = client_->post_public<ExternalLoginStart>("/v1/auth/wechat/web/sessions", Json::object());
  if (!start) return std::unexpected(AuthError::from(std::move(start.error())));
  return std::move(*start);
}

std::expected<PollOutcome, AuthError> AuthService::external_login_poll(LoginProvider provider, std::string_view state,
                                                                       std::string_view poll_secret) {
  // An empty state would poll the collection itself.
  if (state.empty()) return std::unexpected(AuthError(AuthError::Kind::InvalidParameter));
  // The state becomes part of the path, so it is escaped; a slash in it would otherwise address
  // another resource.
  const std::string path = "/v1/auth/wechat/web/sessions/" + encode_path_segment(state) + "/poll";
  Json body = Json::object();
  body["pollSecret"] = std::string(poll_secret);
  // The logged path keeps the literal {state}, so the real state stays out of the transport log
  // line.
  auto reply = client_->post_public_as<PollResponse>(path, "/v1/auth/wechat/web/sessions/{state}/poll", body);
  if (!reply) return std::unexpected(AuthError::from(std::move(reply.error())));

  PollOutcome out;
  out.poll = {reply->status, reply->bind_token, reply->avatar_url};
  if (reply->status == ExternalLoginStatus::Success) {
    // Success without a token cannot sign anyone in, so it is turned into Failed. Returning here
    // also skips the line below, which would log Success.
    if (!reply->jwt) {
      log::warn(kExternalTarget, "[auth][service] external_login_poll success_without_token provider={}",
                provider_log_name(provider));
      out.poll = {ExternalLoginStatus::Failed, std::nullopt, std::nullopt};
      return out;
    }
    // A token that fails its checks or cannot be saved ends the poll with an error, so `session`
    // is set only once the token is stored.
    auto stored = store_token_response(*reply->jwt, reply->avatar_url);
    if (!stored) return std::unexpected(std::move(stored.error()));
    out.session = AuthSession::of(*stored);
  }
  // Pending is left out, or each poll of a waiting login would add a line.
  if (reply->status != ExternalLoginStatus::Pending)
    log::info(kExternalTarget, "[auth][service] external_login_poll provider={} status={}",
              provider_log_name(provider), log_name(reply->status));
  return out;
}

std::expected<StoredAccessToken, AuthError> AuthService::external_login_register(
    LoginProvider provider, std::string_view bind_token, std::optional<std::string> avatar_url) {
  log::info(kExternalTarget, "[auth][service] external_login_register provider={}", provider_log_name(provider));
  Json body = Json::object();
  body["bindToken"] = std::string(bind_token);
  body["source"] = "DESKTOP";
  auto reply = client_->post_public<TokenResponse>("/v1/auth/wechat/register", body);
  if (!reply) return std::unexpected(AuthError::from(std::move(reply.error())));
  // The avatar comes from the caller, who can take it from the poll result, because this reply has
  // no such field.
  return store_token_response(*reply, std::move(avatar_url));
}

std::expected<EmailLoginOutcome, AuthError> AuthService::external_login_bind_email(
    LoginProvider provider, std::string_view bind_token, std::string_view email, std::string_view code,
    std::optional<std::string> avatar_url) {
  log::info(kExternalTarget, "[auth][service] external_login_bind_email provider={} email_len={}",
            provider_log_name(provider), email.size());
  Json body = Json::object();
  body["bindToken"] = std::string(bind_token);
  body["code"] = std::string(code);
  body["email"] = std::string(email);
  body["source"] = "DESKTOP";
  auto reply = client_->post_public<TokenResponse>("/v1/auth/wechat/bind/email", body);
  if (!reply) return std::unexpected(AuthError::from(std::move(reply.error())));
  auto stored = store_token_response(*reply, std::move(avatar_url));
  if (!stored) return std::unexpected(std::move(stored.error()));
  return EmailLoginOutcome{std::move(*stored), reply->registered};
}

std::expected<StoredAccessToken, AuthError> AuthService::bind_account_email(std::string_view email,
                                                                            std::string_view code) {
  log::info(kExternalTarget, "[auth][service] bind_account_email email_len={}", email.size());
  Json body = Json::object();
  body["code"] = std::string(code);
  body["email"] = std::string(email);
  auto reply = post_protected_api<TokenResponse>("/v1/users/email", body);
  if (!reply) return std::unexpected(std::move(reply.error()).to_auth());
  // Read before saving, because store_token_response writes a whole new record and the reply has
  // no avatar.
  auto kept = avatar_url();
  if (!kept) return std::unexpected(std::move(kept.error()));
  return store_token_response(*reply, std::move(*kept));
}

std::expected<AuthModuleState, AuthError> AuthModuleState::create(const std::filesystem::path& app_data_dir,
                                                                  std::string_view base_url,
                                                                  std::shared_ptr<secret::SecretStore> store) {
  // The repository comes first, so a storage error is reported before an HTTP client is created.
  // The service is built only when both parts exist.
  auto repository = AccessTokenRepository::create(app_data_dir, std::move(store));
  if (!repository) return std::unexpected(std::move(repository.error()));
  auto client = ApiClient::create(base_url);
  if (!client) return std::unexpected(AuthError::from(std::move(client.error())));
  return AuthModuleState{std::make_shared<AuthService>(std::move(*repository), std::move(*client))};
}

}  // namespace pmx::auth
