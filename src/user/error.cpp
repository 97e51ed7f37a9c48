#include "user/error.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace pmx::user {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::user::error";
}

UserInfoError UserInfoError::auth(auth::AuthError error) {
  UserInfoError out(Kind::Auth);
  out.auth_ = std::move(error);
  return out;
}

UserInfoError UserInfoError::user_not_found() { return UserInfoError(Kind::UserNotFound); }

UserInfoError UserInfoError::repository_failed(std::string detail) {
  log::warn(kTarget, "[user][repository] failed error={}", detail);
  UserInfoError out(Kind::RepositoryFailed);
  out.detail_ = std::move(detail);
  return out;
}

UserInfoError UserInfoError::operation_failed(std::string detail) {
  log::warn(kTarget, "[user][service] failed error={}", detail);
  UserInfoError out(Kind::OperationFailed);
  out.detail_ = std::move(detail);
  return out;
}

UserInfoError UserInfoError::from(auth::ApiClientError error) {
  if (error.kind() == auth::ApiClientError::Kind::Server && error.server_code() == "200130") return user_not_found();
  return auth(auth::AuthError::from(std::move(error)));
}

UserInfoError UserInfoError::from(auth::ProtectedApiError error) {
  if (auto* failure = std::get_if<auth::AuthError>(&error.error)) return auth(std::move(*failure));
  return from(std::move(std::get<auth::ApiClientError>(error.error)));
}

std::string UserInfoError::debug() const {
  switch (kind_) {
    case Kind::Auth: return fmt::format("Auth({})", auth_->debug());
    case Kind::UserNotFound: return "UserNotFound";
    case Kind::RepositoryFailed: return fmt::format("RepositoryFailed {{ detail: {} }}", debug_quoted(detail_));
    case Kind::OperationFailed: return fmt::format("OperationFailed {{ detail: {} }}", debug_quoted(detail_));
  }
  return "UserNotFound";
}

std::string UserInfoError::message() const {
  switch (kind_) {
    case Kind::Auth: return auth_->message();
    case Kind::UserNotFound: return "用户不存在";
    case Kind::RepositoryFailed: return "用户数据读写失败";
    case Kind::OperationFailed: return "用户信息操作失败";
  }
  return {};
}

std::optional<std::string> UserInfoError::source() const {
  if (kind_ == Kind::Auth) return auth_->source();
  if (detail_.empty()) return std::nullopt;
  return detail_;
}

std::string_view UserInfoError::code() const {
  switch (kind_) {
    case Kind::Auth: return auth_->code();
    case Kind::UserNotFound: return "403001";
    case Kind::RepositoryFailed: return "403004";
    case Kind::OperationFailed: return "403900";
  }
  return "403900";
}

}  // namespace pmx::user
