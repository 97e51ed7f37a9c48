#include "auth/error.hpp"

#include <array>

#include <fmt/format.h>

#include "common/log.hpp"

namespace pmx::auth {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::auth::error";

struct Row {
  AuthError::Kind kind;
  std::string_view variant;
  std::string_view code;
  std::string_view message;
  std::string_view business_code;  // empty: not mapped from a service code
};

using K = AuthError::Kind;
constexpr std::array kRows = {
    Row{K::LoginRequired, "LoginRequired", "402001", "用户未登录或登录已过期", ""},
    Row{K::VerificationCodeTooFrequent, "VerificationCodeTooFrequent", "402002", "验证码发送过于频繁", "200003"},
    Row{K::VerificationCodeNotFound, "VerificationCodeNotFound", "402003", "验证码不存在或已过期", "200004"},
    Row{K::VerificationCodeUsed, "VerificationCodeUsed", "402004", "验证码已使用", "200009"},
    Row{K::VerificationCodeExpired, "VerificationCodeExpired", "402005", "验证码已过期", "200016"},
    Row{K::VerificationCodeIncorrect, "VerificationCodeIncorrect", "402006", "验证码不正确", "200017"},
    Row{K::EmailSendFailed, "EmailSendFailed", "402007", "邮件发送失败", "200030"},
    Row{K::InvalidParameter, "InvalidParameter", "402008", "参数无效", "200131"},
    Row{K::InvalidToken, "InvalidToken", "402009", "登录信息无效，请重新登录", ""},
    Row{K::RepositoryFailed, "RepositoryFailed", "402010", "登录信息读写失败", ""},
    Row{K::EmailInvalid, "EmailInvalid", "402011", "邮箱格式不正确", ""},
    Row{K::EmailRequired, "EmailRequired", "402012", "请先绑定邮箱", "200031"},
    Row{K::EmailAlreadyBound, "EmailAlreadyBound", "402013", "账号已绑定邮箱", "200032"},
    Row{K::EmailAccountConflict, "EmailAccountConflict", "402014", "该邮箱已有账号，无法与当前账号自动合并", "200033"},
    Row{K::ExternalAccountAlreadyBound, "ExternalAccountAlreadyBound", "402015", "该邮箱的账号已绑定其他同类账号",
        "200034"},
    Row{K::LoginMethodUnavailable, "LoginMethodUnavailable", "402016", "该登录方式暂不可用", "200035"},
    Row{K::LoginAuthorizationExpired, "LoginAuthorizationExpired", "402017", "授权已过期，请重新登录", "200011"},
};

const Row& row(K kind) {
  for (const auto& r : kRows)
    if (r.kind == kind) return r;
  return kRows[0];
}

}  // namespace

AuthError AuthError::invalid_token(std::string detail) {
  log::warn(kTarget, "[auth][service] invalid_token error={}", detail);
  AuthError error(K::InvalidToken);
  error.detail_ = std::move(detail);
  return error;
}

AuthError AuthError::repository_failed(std::string detail) {
  log::warn(kTarget, "[auth][repository] failed error={}", detail);
  AuthError error(K::RepositoryFailed);
  error.detail_ = std::move(detail);
  return error;
}

AuthError AuthError::remote(ApiClientError inner) {
  AuthError error(K::Remote);
  error.remote_ = std::move(inner);
  return error;
}

AuthError AuthError::from(ApiClientError error) {
  if (error.kind() == ApiClientError::Kind::Server && error.server_code().size() == 6) {
    for (const auto& r : kRows)
      if (!r.business_code.empty() && r.business_code == error.server_code()) return AuthError(r.kind);
  }
  if (error.kind() == ApiClientError::Kind::Unauthorized) return AuthError(K::LoginRequired);
  log::warn(kTarget, "[api][remote] failed error={}", error.debug());
  return remote(std::move(error));
}

std::string AuthError::debug() const {
  if (kind_ == K::Remote) return fmt::format("Remote({})", remote_->debug());
  std::string out(row(kind_).variant);
  if (kind_ == K::InvalidToken || kind_ == K::RepositoryFailed)
    out += fmt::format(" {{ detail: {} }}", debug_quoted(detail_));
  return out;
}

std::string AuthError::message() const {
  if (kind_ == K::Remote) return remote_->message();
  return std::string(row(kind_).message);
}

std::optional<std::string> AuthError::source() const {
  if (kind_ == K::Remote) return remote_->source();
  if (detail_.empty()) return std::nullopt;
  return detail_;
}

std::string_view AuthError::code() const {
  if (kind_ == K::Remote) return remote_->code();
  return row(kind_).code;
}

AuthError ProtectedApiError::to_auth() && {
  if (auto* auth = std::get_if<AuthError>(&error)) return std::move(*auth);
  return AuthError::from(std::move(std::get<ApiClientError>(error)));
}

}  // namespace pmx::auth
