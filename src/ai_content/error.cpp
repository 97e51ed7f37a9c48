/*
 * Lists the name, code and Chinese message of the sixteen kinds of AI content error, and looks an
 * entry up by the numeric value of its kind.
 */
#include "ai_content/error.hpp"

#include <array>

namespace pmx::ai_content {
namespace {

// Rows stand in the order of the Kind enumerators. The code cannot serve as the position:
// OfficialBusy is at index 10 but has code 416013.
constexpr std::array<ErrorInfo, 16> kTable = {{
    {"RecordNotFound", "416001", "转写记录不存在"},
    {"SourceReadFailed", "416002", "无法读取转写原文，请重试"},
    {"EmptySource", "416003", "原文为空，无法生成 AI 内容"},
    {"InputTooLong", "416004", "AI 整理单次最多支持约 3 万汉字或 1 万英文单词，当前文本超出限制，请拆分后重试"},
    {"InvalidSelection", "416005", "请选择已配置的服务商和模型"},
    {"OfficialUnavailable", "416006", "官方 AI 服务尚未开放"},
    {"InvalidOutput", "416007", "AI 返回的内容无效，请重新生成"},
    {"ReadFailed", "416008", "无法读取 AI 内容，请重试"},
    {"SaveFailed", "416009", "AI 内容保存失败，请重试"},
    {"Interrupted", "416010", "AI 生成意外中断，请重新生成"},
    {"OfficialBusy", "416013", "官方 AI 服务繁忙，请稍后重试"},
    {"OfficialFailed", "416014", "官方 AI 生成未完成，请稍后重试"},
    {"OfficialModelUnavailable", "416016", "所选官方模型暂不可用"},
    {"OutputTruncated", "416017", "AI 整理结果超出官方服务的长度上限，请拆分原文后重试"},
    {"OfficialConcurrencyLimit", "416019", "同时进行的 AI 整理已达上限，请等待完成后再试"},
    {"SceneUnavailable", "416020", "当前整理结果没有可生成的内容，请重新整理后再试"},
}};

}  // namespace

ErrorInfo AiContentErrorTraits::info(Kind kind) { return kTable[static_cast<std::size_t>(kind)]; }

}  // namespace pmx::ai_content
