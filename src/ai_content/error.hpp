/*
 * Gives failures of AI content generation one type, AiContentError, which KindError builds from
 * the traits below. Code that fails names a Kind; the name, code and Chinese message come from the
 * table. The error is returned as it is, as merge_lines does, or wrapped in an AppError, as the
 * official client does.
 */
#pragma once
// Errors of AI content generation (group 416).
#include "common/error.hpp"

namespace pmx::ai_content {

struct AiContentErrorTraits {
  enum class Kind {
    RecordNotFound,
    SourceReadFailed,
    EmptySource,
    // Comes from merge_lines past a size of 30000 and from the official service's code 200804.
    InputTooLong,
    InvalidSelection,
    OfficialUnavailable,
    InvalidOutput,
    ReadFailed,
    SaveFailed,
    Interrupted,
    OfficialBusy,
    // Also the fallback for official failures without a kind of their own, such as a stream that
    // ends before its done event.
    OfficialFailed,
    OfficialModelUnavailable,
    OutputTruncated,
    OfficialConcurrencyLimit,
    SceneUnavailable,
  };
  // A row names its Kind beside its texts. Codes 416011, 416012, 416015 and 416018 have no row.
  static constexpr auto kTable = error_table<Kind>({
      {Kind::RecordNotFound, {"RecordNotFound", "416001", "转写记录不存在"}},
      {Kind::SourceReadFailed, {"SourceReadFailed", "416002", "无法读取转写原文，请重试"}},
      {Kind::EmptySource, {"EmptySource", "416003", "原文为空，无法生成 AI 内容"}},
      {Kind::InputTooLong, {"InputTooLong", "416004", "AI 整理单次最多支持约 3 万汉字或 1 万英文单词，当前文本超出限制，请拆分后重试"}},
      {Kind::InvalidSelection, {"InvalidSelection", "416005", "请选择已配置的服务商和模型"}},
      {Kind::OfficialUnavailable, {"OfficialUnavailable", "416006", "官方 AI 服务尚未开放"}},
      {Kind::InvalidOutput, {"InvalidOutput", "416007", "AI 返回的内容无效，请重新生成"}},
      {Kind::ReadFailed, {"ReadFailed", "416008", "无法读取 AI 内容，请重试"}},
      {Kind::SaveFailed, {"SaveFailed", "416009", "AI 内容保存失败，请重试"}},
      {Kind::Interrupted, {"Interrupted", "416010", "AI 生成意外中断，请重新生成"}},
      {Kind::OfficialBusy, {"OfficialBusy", "416013", "官方 AI 服务繁忙，请稍后重试"}},
      {Kind::OfficialFailed, {"OfficialFailed", "416014", "官方 AI 生成未完成，请稍后重试"}},
      {Kind::OfficialModelUnavailable, {"OfficialModelUnavailable", "416016", "所选官方模型暂不可用"}},
      {Kind::OutputTruncated, {"OutputTruncated", "416017", "AI 整理结果超出官方服务的长度上限，请拆分原文后重试"}},
      {Kind::OfficialConcurrencyLimit, {"OfficialConcurrencyLimit", "416019", "同时进行的 AI 整理已达上限，请等待完成后再试"}},
      {Kind::SceneUnavailable, {"SceneUnavailable", "416020", "当前整理结果没有可生成的内容，请重新整理后再试"}},
  });
};

using AiContentError = KindError<AiContentErrorTraits>;
using AiKind = AiContentErrorTraits::Kind;

}  // namespace pmx::ai_content
