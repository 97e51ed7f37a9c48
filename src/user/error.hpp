#pragma once
// Errors of the profile module (group 403). Token and service failures that
// are not profile failures travel as Auth with the account error inside.
#include <optional>
#include <string>

#include "auth/api_client_error.hpp"
#include "auth/error.hpp"
#include "common/error.hpp"

namespace pmx::user {

class UserInfoError : public ErrorCode {
 public:
  enum class Kind { Auth, UserNotFound, RepositoryFailed, OperationFailed };

  static UserInfoError auth(auth::AuthError error);
  static UserInfoError user_not_found();
  // Logs "[user][repository] failed error={}".
  static UserInfoError repository_failed(std::string detail);
  // Logs "[user][service] failed error={}".
  static UserInfoError operation_failed(std::string detail);
  // Business code "200130" is UserNotFound; the rest goes through the account mapping.
  static UserInfoError from(auth::ApiClientError error);
  static UserInfoError from(auth::ProtectedApiError error);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  const auth::AuthError* auth_error() const { return auth_ ? &*auth_ : nullptr; }

  std::string debug() const override;
  std::string message() const override;
  std::optional<std::string> source() const override;
  std::string_view code() const override;

 private:
  explicit UserInfoError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string detail_;
  std::optional<auth::AuthError> auth_;
};

}  // namespace pmx::user
