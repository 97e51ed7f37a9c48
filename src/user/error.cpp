/*
 * Creates the profile errors, logging a warning as those with a detail are made, and sorts errors
 * of the account API into profile and account failures.
 */
#include "user/error.hpp"

#include "common/log.hpp"

namespace pmx::user {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::user::error";
}

UserInfoError UserInfoError::repository_failed(std::string detail) {
  log::warn(kTarget, "[user][repository] failed error={}", detail);
  return UserInfoError(Kind::RepositoryFailed, std::move(detail));
}

UserInfoError UserInfoError::operation_failed(std::string detail) {
  log::warn(kTarget, "[user][service] failed error={}", detail);
  return UserInfoError(Kind::OperationFailed, std::move(detail));
}

UserInfoError UserInfoError::from(auth::ApiClientError error) {
  // The code counts only in an error of kind Server.
  if (error.kind() == auth::ApiClientError::Kind::Server && error.server_code() == "200130") return user_not_found();
  return auth(auth::AuthError::from(std::move(error)));
}

UserInfoError UserInfoError::from(auth::ProtectedApiError error) {
  if (auto* failure = std::get_if<auth::AuthError>(&error.error)) return auth(std::move(*failure));
  // The overload above takes over, so code "200130" means UserNotFound on this path too.
  return from(std::move(std::get<auth::ApiClientError>(error.error)));
}

}  // namespace pmx::user
