#pragma once
// The account module's token service: whether someone is signed in, a token
// refreshed before it gets old, the storing of a token reply, the removal of a
// rejected token, requests that carry the token, and the sign-in operations.
// Every operation blocks its calling thread (HTTP, files, keyring): callers
// run them on the runtime, never on the window's thread, except the two
// file-only questions `has_access_token` and `avatar_url`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/access_token.hpp"
#include "auth/api_client.hpp"
#include "auth/error.hpp"

namespace pmx::auth {

// A token is refreshed once this many seconds or fewer remain.
inline constexpr std::int64_t kRefreshThresholdSeconds = 604800;

std::int64_t now_epoch_seconds();

// The `exp` claim of a JSON Web Token (the signature is not checked).
std::expected<std::int64_t, AuthError> parse_jwt_exp(std::string_view token);

// Percent-encodes every byte outside ALPHA, DIGIT, "-", "_" and "~", so that a
// value is exactly one path segment ("." and ".." included).
std::string encode_path_segment(std::string_view value);

enum class LoginProvider { Wechat };
enum class ExternalLoginStatus { Pending, Success, BindRequired, Failed, Expired };
std::string_view log_name(ExternalLoginStatus status);  // "Pending", "BindRequired", …

struct ExternalLoginStart {
  std::string authorize_url;
  std::string state;
  std::string poll_secret;
};
Json to_json(const ExternalLoginStart& start);

struct PollResponse {
  ExternalLoginStatus status = ExternalLoginStatus::Pending;
  std::optional<TokenResponse> jwt;
  std::optional<std::string> bind_token;
  std::optional<std::string> avatar_url;
};

struct ExternalLoginPoll {
  ExternalLoginStatus status = ExternalLoginStatus::Pending;
  std::optional<std::string> bind_token;
  std::optional<std::string> avatar_url;
};
Json to_json(const ExternalLoginPoll& poll);

struct EmailLoginOutcome {
  StoredAccessToken stored;
  bool registered = false;
};

struct PollOutcome {
  ExternalLoginPoll poll;
  std::optional<AuthSession> session;  // set when a token was stored
};

class AuthService {
 public:
  using Clock = std::function<std::int64_t()>;  // UTC seconds since the epoch

  AuthService(std::shared_ptr<AccessTokenRepository> repository, std::shared_ptr<ApiClient> client,
              Clock clock = now_epoch_seconds);

  AccessTokenRepository& repository() { return *repository_; }
  const ApiClient& client() const { return *client_; }

  // File only: a stored token whose expiry lies in the future.
  std::expected<bool, AuthError> has_access_token() const;
  // File only: the stored avatar address, whatever the expiry.
  std::expected<std::optional<std::string>, AuthError> avatar_url() const;

  std::expected<StoredAccessToken, AuthError> valid_access_token();
  // Removes the stored token only for Unauthorized and only while it is still `token`.
  void clear_rejected_token(std::string_view token, const ApiClientError& error);
  std::expected<StoredAccessToken, AuthError> store_token_response(const TokenResponse& reply,
                                                                   std::optional<std::string> avatar_url);

  template <class T = NoData>
  std::expected<T, ProtectedApiError> get_protected_api(std::string_view path) {
    return protected_call<T>(path, [&](const StoredAccessToken& t) {
      return client_->get_bearer<T>(path, t.token_type, t.token);
    });
  }
  template <class T = NoData>
  std::expected<T, ProtectedApiError> post_protected_api(std::string_view path, const Json& body) {
    return protected_call<T>(path, [&](const StoredAccessToken& t) {
      return client_->post_bearer<T>(path, t.token_type, t.token, body);
    });
  }
  template <class T = NoData>
  std::expected<T, AuthError> post_protected(std::string_view path, const Json& body) {
    auto out = post_protected_api<T>(path, body);
    if (!out) return std::unexpected(std::move(out.error()).to_auth());
    return std::move(*out);
  }

  std::expected<void, AuthError> send_email_code(std::string_view email, std::string_view locale);
  std::expected<EmailLoginOutcome, AuthError> email_login(std::string_view email, std::string_view code);
  std::expected<void, AuthError> delete_account(std::string_view code);

  std::expected<ExternalLoginStart, AuthError> external_login_start(LoginProvider provider);
  std::expected<PollOutcome, AuthError> external_login_poll(LoginProvider provider, std::string_view state,
                                                            std::string_view poll_secret);
  std::expected<StoredAccessToken, AuthError> external_login_register(LoginProvider provider,
                                                                      std::string_view bind_token,
                                                                      std::optional<std::string> avatar_url);
  std::expected<EmailLoginOutcome, AuthError> external_login_bind_email(LoginProvider provider,
                                                                        std::string_view bind_token,
                                                                        std::string_view email, std::string_view code,
                                                                        std::optional<std::string> avatar_url);
  std::expected<StoredAccessToken, AuthError> bind_account_email(std::string_view email, std::string_view code);

 private:
  template <class T, class Send>
  std::expected<T, ProtectedApiError> protected_call(std::string_view path, Send&& send) {
    auto token = valid_access_token();
    if (!token) return std::unexpected(ProtectedApiError{std::move(token.error())});
    auto out = send(*token);
    if (out) return std::move(*out);
    if (out.error().kind() == ApiClientError::Kind::Unauthorized) {
      log_protected_auth_failed(path);
      clear_rejected_token(token->token, out.error());
      return std::unexpected(ProtectedApiError{AuthError(AuthError::Kind::LoginRequired)});
    }
    return std::unexpected(ProtectedApiError{std::move(out.error())});
  }
  static void log_protected_auth_failed(std::string_view path);
  std::expected<StoredAccessToken, AuthError> refresh();

  std::shared_ptr<AccessTokenRepository> repository_;
  std::shared_ptr<ApiClient> client_;
  Clock clock_;
  std::mutex refresh_mutex_;
};

// Managed state of the account module (injected as `state` / `authState`).
struct AuthModuleState {
  std::shared_ptr<AuthService> service;

  // The data directory, the service base address and the Secret Service.
  static std::expected<AuthModuleState, AuthError> create(const std::filesystem::path& app_data_dir,
                                                          std::string_view base_url,
                                                          std::shared_ptr<secret::SecretStore> store);
};

}  // namespace pmx::auth
