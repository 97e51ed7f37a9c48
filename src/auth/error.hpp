#pragma once
// Errors of the account module (group 402): sign-in, token store, protected
// requests. A service failure is mapped to a variant by its business code or
// carried unchanged as Remote, so the interface still sees the 401 code.
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "auth/api_client_error.hpp"
#include "common/error.hpp"

namespace pmx::auth {

struct AuthErrorTraits {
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
  static constexpr auto kTable = error_table<Kind>({
      {Kind::LoginRequired, {"LoginRequired", "402001", "用户未登录或登录已过期"}},
      {Kind::VerificationCodeTooFrequent, {"VerificationCodeTooFrequent", "402002", "验证码发送过于频繁"}},
      {Kind::VerificationCodeNotFound, {"VerificationCodeNotFound", "402003", "验证码不存在或已过期"}},
      {Kind::VerificationCodeUsed, {"VerificationCodeUsed", "402004", "验证码已使用"}},
      {Kind::VerificationCodeExpired, {"VerificationCodeExpired", "402005", "验证码已过期"}},
      {Kind::VerificationCodeIncorrect, {"VerificationCodeIncorrect", "402006", "验证码不正确"}},
      {Kind::EmailSendFailed, {"EmailSendFailed", "402007", "邮件发送失败"}},
      {Kind::InvalidParameter, {"InvalidParameter", "402008", "参数无效"}},
      {Kind::InvalidToken, {"InvalidToken", "402009", "登录信息无效，请重新登录", "detail"}},
      {Kind::RepositoryFailed, {"RepositoryFailed", "402010", "登录信息读写失败", "detail"}},
      {Kind::EmailInvalid, {"EmailInvalid", "402011", "邮箱格式不正确"}},
      {Kind::EmailRequired, {"EmailRequired", "402012", "请先绑定邮箱"}},
      {Kind::EmailAlreadyBound, {"EmailAlreadyBound", "402013", "账号已绑定邮箱"}},
      {Kind::EmailAccountConflict, {"EmailAccountConflict", "402014", "该邮箱已有账号，无法与当前账号自动合并"}},
      {Kind::ExternalAccountAlreadyBound, {"ExternalAccountAlreadyBound", "402015", "该邮箱的账号已绑定其他同类账号"}},
      {Kind::LoginMethodUnavailable, {"LoginMethodUnavailable", "402016", "该登录方式暂不可用"}},
      {Kind::LoginAuthorizationExpired, {"LoginAuthorizationExpired", "402017", "授权已过期，请重新登录"}},
      {Kind::Remote, {"Remote", "", "", kWrapped}},
  });
};

class AuthError : public KindError<AuthErrorTraits> {
 public:
  using KindError::KindError;
  // Logs "[auth][service] invalid_token error={}".
  static AuthError invalid_token(std::string detail);
  // Logs "[auth][repository] failed error={}".
  static AuthError repository_failed(std::string detail);
  static AuthError remote(ApiClientError error);
  // The business-code mapping; anything unmapped is Remote (logged).
  static AuthError from(ApiClientError error);

  // Remote only.
  const ApiClientError* remote_error() const {
    return kind() == Kind::Remote ? static_cast<const ApiClientError*>(inner()) : nullptr;
  }
};

// The failure of a protected request: no usable token (or it was rejected:
// then always LoginRequired), or the request itself failed.
struct ProtectedApiError {
  std::variant<AuthError, ApiClientError> error;

  AuthError to_auth() &&;
};

}  // namespace pmx::auth
