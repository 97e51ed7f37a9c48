#pragma once
// Errors of the profile module (group 403). Token and service failures that
// are not profile failures travel as Auth with the account error inside.
#include <memory>
#include <string>

#include "auth/api_client_error.hpp"
#include "auth/error.hpp"
#include "common/error.hpp"

namespace pmx::user {

struct UserInfoErrorTraits {
  enum class Kind { Auth, UserNotFound, RepositoryFailed, OperationFailed };
  static constexpr auto kTable = error_table<Kind>({
      {Kind::Auth, {"Auth", "", "", kWrapped}},
      {Kind::UserNotFound, {"UserNotFound", "403001", "用户不存在"}},
      {Kind::RepositoryFailed, {"RepositoryFailed", "403004", "用户数据读写失败", "detail"}},
      {Kind::OperationFailed, {"OperationFailed", "403900", "用户信息操作失败", "detail"}},
  });
};

class UserInfoError : public KindError<UserInfoErrorTraits> {
 public:
  using KindError::KindError;

  static UserInfoError auth(auth::AuthError error) {
    return UserInfoError(Kind::Auth, std::make_shared<const auth::AuthError>(std::move(error)));
  }
  static UserInfoError user_not_found() { return UserInfoError(Kind::UserNotFound); }
  // Logs "[user][repository] failed error={}".
  static UserInfoError repository_failed(std::string detail);
  // Logs "[user][service] failed error={}".
  static UserInfoError operation_failed(std::string detail);
  // Business code "200130" is UserNotFound; the rest goes through the account mapping.
  static UserInfoError from(auth::ApiClientError error);
  static UserInfoError from(auth::ProtectedApiError error);

  const auth::AuthError* auth_error() const {
    return kind() == Kind::Auth ? static_cast<const auth::AuthError*>(inner()) : nullptr;
  }
};

}  // namespace pmx::user
