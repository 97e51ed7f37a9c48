#include "history/error.hpp"

#include "common/log.hpp"

namespace pmx::history {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::history::repository";

ErrorInfo info(HistoryError::Kind kind) {
  using K = HistoryError::Kind;
  switch (kind) {
    case K::FileNameEmpty: return {"FileNameEmpty", "410001", "文件名不能为空"};
    case K::FileNameTooLong: return {"FileNameTooLong", "410002", "文件名过长"};
    case K::FileNameInvalid: return {"FileNameInvalid", "410003", "文件名包含不支持的字符"};
    case K::SpeakerNameEmpty: return {"SpeakerNameEmpty", "410005", "说话人名称不能为空"};
    case K::SpeakerNameTooLong: return {"SpeakerNameTooLong", "410006", "说话人名称最多 32 个字符"};
    case K::SpeakerNameInvalid: return {"SpeakerNameInvalid", "410007", "说话人名称包含不支持的字符"};
    case K::SpeakerNotFound: return {"SpeakerNotFound", "410008", "该说话人不存在"};
    case K::ResultNotFound: return {"ResultNotFound", "410004", "转录结果不存在"};
    case K::SourceFileMissing: return {"SourceFileMissing", "410009", "原文件不存在"};
    case K::SourceAccessDenied: return {"SourceAccessDenied", "410010", "原文件授权已失效"};
    case K::RepositoryFailed: return {"RepositoryFailed", "410900", "历史记录操作失败"};
  }
  return {"RepositoryFailed", "410900", "历史记录操作失败"};
}

}  // namespace

HistoryError HistoryError::result_not_found(std::string task_id) {
  return HistoryError(Kind::ResultNotFound, std::move(task_id));
}

HistoryError HistoryError::repository(std::string detail) {
  log::warn(kTarget, "[history][repository] failed error={}", detail);
  return HistoryError(Kind::RepositoryFailed, std::move(detail));
}

std::string HistoryError::debug() const {
  std::string out(info(kind_).variant);
  if (kind_ == Kind::ResultNotFound) out += " { task_id: " + debug_quoted(field_) + " }";
  if (kind_ == Kind::RepositoryFailed) out += " { detail: " + debug_quoted(field_) + " }";
  return out;
}

std::string HistoryError::message() const { return std::string(info(kind_).message); }

std::string_view HistoryError::code() const { return info(kind_).code; }

}  // namespace pmx::history
