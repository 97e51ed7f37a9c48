#pragma once
// Errors of the account module (group 402): sign-in, token store, protected
// requests. A service failure is mapped to a variant by its business code or
// carried unchanged as Remote, so the interface still sees the 401 code.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/api_client_error.hpp"
#include "common/error.hpp"

namespace pmx::auth {

class AuthError : public ErrorCode {
 public:
  enum class Kind {
    LoginRequired,
    VerificationCodeTooFrequent,
    VerificationCodeNotFound,
    VerificationCodeUsed,
    VerificationCodeExpired,
    VerificationCodeIncorrect,
    EmailSendFailed,
    InvalidParameter,
    InvalidToken,
    RepositoryFailed,
    EmailInvalid,
    EmailRequired,
    EmailAlreadyBound,
    EmailAccountConflict,
    ExternalAccountAlreadyBound,
    LoginMethodUnavailable,
    LoginAuthorizationExpired,
    Remote,
  };

  explicit AuthError(Kind kind) : kind_(kind) {}
  // Logs "[auth][service] invalid_token error={}".
  static AuthError invalid_token(std::string detail);
  // Logs "[auth][repository] failed error={}".
  static AuthError repository_failed(std::string detail);
  static AuthError remote(ApiClientError error);
  // The business-code mapping; anything unmapped is Remote (logged).
  static AuthError from(ApiClientError error);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // Remote only.
  const ApiClientError* remote_error() const { return remote_ ? &*remote_ : nullptr; }

  std::string debug() const override;
  std::string message() const override;
  std::optional<std::string> source() const override;
  std::string_view code() const override;

 private:
  Kind kind_;
  std::string detail_;
  std::optional<ApiClientError> remote_;
};

// The failure of a protected request: no usable token (or it was rejected:
// then always LoginRequired), or the request itself failed.
struct ProtectedApiError {
  std::variant<AuthError, ApiClientError> error;

  AuthError to_auth() &&;
};

}  // namespace pmx::auth
