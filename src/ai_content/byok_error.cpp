#include "ai_content/byok_error.hpp"

#include <array>

namespace pmx::ai_content {
namespace {

using K = ByokKind;
constexpr std::array<ErrorInfo, 16> kTable = {{
    {"InvalidConfig", "417001", "AI 服务配置无效，请检查地址和模型参数"},
    {"NotFound", "417002", "AI 服务或模型已不存在，请重新选择"},
    {"MissingKey", "417003", "请先保存 AI 服务密钥"},
    {"Credentials", "417004", "无法访问系统凭据库，请检查系统授权"},
    {"Settings", "417005", "AI 设置保存失败，请重试"},
    {"Authentication", "417006", "服务商密钥无效，请检查密钥"},
    {"Permission", "417007", "服务商拒绝访问，请检查模型权限"},
    {"RateLimit", "417008", "服务商限流或额度不足，请稍后重试"},
    {"Network", "417009", "AI 服务请求失败，请检查网络或服务商状态"},
    {"Timeout", "417010", "AI 服务请求超时，请稍后手动重试"},
    {"Protocol", "417011", "AI 服务响应不兼容，请检查接口和模型"},
    {"OutputTruncated", "417012", "AI 输出达到上限被截断，请在服务商配置中调高输出上限"},
    {"InvalidOutput", "417013", "AI 返回的内容无效，请重新生成"},
    {"BuiltinProvider", "417014", "内置服务商不能删除，可修改配置或删除密钥"},
    {"DeletionIncomplete", "417015", "密钥已删除，但设置更新和密钥恢复失败，请重试删除或重新填写密钥"},
    {"KeyUpdateIncomplete", "417016", "AI 设置保存失败，密钥恢复未完成，请重新填写密钥后保存"},
}};

}  // namespace

ErrorInfo ByokErrorTraits::info(Kind kind) { return kTable[static_cast<std::size_t>(kind)]; }

ByokError byok_status_error(long status) {
  if (status >= 300 && status <= 399) return ByokError(K::Protocol);
  switch (status) {
    case 400:
    case 404:
    case 405:
    case 422: return ByokError(K::Protocol);
    case 401: return ByokError(K::Authentication);
    case 403: return ByokError(K::Permission);
    case 429: return ByokError(K::RateLimit);
    default: return ByokError(K::Network);
  }
}

}  // namespace pmx::ai_content
