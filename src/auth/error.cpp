/*
 * Builds account errors and folds failed requests into them. A Server failure is looked up by its
 * business code, Unauthorized becomes LoginRequired, and whatever is left is logged and wrapped as
 * Remote. Failures of protected requests take the same path unless they already are account
 * errors, which pass through unchanged.
 */
#include "auth/error.hpp"

#include <utility>

#include "common/log.hpp"

namespace pmx::auth {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::auth::error";

using K = AuthError::Kind;

// The service's business codes that name an account failure.
constexpr std::pair<std::string_view, K> kBusinessCodes[] = {
    {"200003", K::VerificationCodeTooFrequent},
    {"200004", K::VerificationCodeNotFound},
    {"200009", K::VerificationCodeUsed},
    {"200016", K::VerificationCodeExpired},
    {"200017", K::VerificationCodeIncorrect},
    {"200030", K::EmailSendFailed},
    {"200131", K::InvalidParameter},
    {"200031", K::EmailRequired},
    {"200032", K::EmailAlreadyBound},
    {"200033", K::EmailAccountConflict},
    {"200034", K::ExternalAccountAlreadyBound},
    {"200035", K::LoginMethodUnavailable},
    {"200011", K::LoginAuthorizationExpired},
};

}  // namespace

AuthError AuthError::invalid_token(std::string detail) {
  log::warn(kTarget, "[auth][service] invalid_token error={}", detail);
  return AuthError(K::InvalidToken, std::move(detail));
}

AuthError AuthError::repository_failed(std::string detail) {
  log::warn(kTarget, "[auth][repository] failed error={}", detail);
  return AuthError(K::RepositoryFailed, std::move(detail));
}

AuthError AuthError::remote(ApiClientError inner) {
  // Remote must always wrap an ApiClientError, because remote_error() casts the inner error to
  // that type unchecked.
  return AuthError(K::Remote, std::make_shared<const ApiClientError>(std::move(inner)));
}

AuthError AuthError::from(ApiClientError error) {
  // Table codes all have six characters, so other lengths skip the search. "200017" becomes
  // VerificationCodeIncorrect, shown as 402006; an unlisted code falls through to Remote.
  if (error.kind() == ApiClientError::Kind::Server && error.server_code().size() == 6) {
    for (const auto& [business_code, kind] : kBusinessCodes)
      if (business_code == error.server_code()) return AuthError(kind);
  }
  if (error.kind() == ApiClientError::Kind::Unauthorized) return AuthError(K::LoginRequired);
  log::warn(kTarget, "[api][remote] failed error={}", error.debug());
  return remote(std::move(error));
}

// Callable only on an expiring value, since it moves the held error out.
AuthError ProtectedApiError::to_auth() && {
  if (auto* auth = std::get_if<AuthError>(&error)) return std::move(*auth);
  return AuthError::from(std::move(std::get<ApiClientError>(error)));
}

}  // namespace pmx::auth
