#pragma once
// Errors of the own-key providers (group 417). The cause never reaches the
// user: each kind has its fixed message.
#include <string_view>

#include "common/error.hpp"

namespace pmx::ai_content {

struct ByokErrorTraits {
  enum class Kind {
    InvalidConfig,
    NotFound,
    MissingKey,
    Credentials,
    Settings,
    Authentication,
    Permission,
    RateLimit,
    Network,
    Timeout,
    Protocol,
    OutputTruncated,
    InvalidOutput,
    BuiltinProvider,
    DeletionIncomplete,
    KeyUpdateIncomplete,
  };
  static constexpr auto kTable = error_table<Kind>({
      {Kind::InvalidConfig, {"InvalidConfig", "417001", "AI 服务配置无效，请检查地址和模型参数"}},
      {Kind::NotFound, {"NotFound", "417002", "AI 服务或模型已不存在，请重新选择"}},
      {Kind::MissingKey, {"MissingKey", "417003", "请先保存 AI 服务密钥"}},
      {Kind::Credentials, {"Credentials", "417004", "无法访问系统凭据库，请检查系统授权"}},
      {Kind::Settings, {"Settings", "417005", "AI 设置保存失败，请重试"}},
      {Kind::Authentication, {"Authentication", "417006", "服务商密钥无效，请检查密钥"}},
      {Kind::Permission, {"Permission", "417007", "服务商拒绝访问，请检查模型权限"}},
      {Kind::RateLimit, {"RateLimit", "417008", "服务商限流或额度不足，请稍后重试"}},
      {Kind::Network, {"Network", "417009", "AI 服务请求失败，请检查网络或服务商状态"}},
      {Kind::Timeout, {"Timeout", "417010", "AI 服务请求超时，请稍后手动重试"}},
      {Kind::Protocol, {"Protocol", "417011", "AI 服务响应不兼容，请检查接口和模型"}},
      {Kind::OutputTruncated, {"OutputTruncated", "417012", "AI 输出达到上限被截断，请在服务商配置中调高输出上限"}},
      {Kind::InvalidOutput, {"InvalidOutput", "417013", "AI 返回的内容无效，请重新生成"}},
      {Kind::BuiltinProvider, {"BuiltinProvider", "417014", "内置服务商不能删除，可修改配置或删除密钥"}},
      {Kind::DeletionIncomplete, {"DeletionIncomplete", "417015", "密钥已删除，但设置更新和密钥恢复失败，请重试删除或重新填写密钥"}},
      {Kind::KeyUpdateIncomplete, {"KeyUpdateIncomplete", "417016", "AI 设置保存失败，密钥恢复未完成，请重新填写密钥后保存"}},
  });
};

using ByokError = KindError<ByokErrorTraits>;
using ByokKind = ByokErrorTraits::Kind;

// The error of a provider's HTTP status that is not a success: 3xx and
// 400/404/405/422 Protocol, 401 Authentication, 403 Permission, 429
// RateLimit, anything else Network.
ByokError byok_status_error(long status);

}  // namespace pmx::ai_content
