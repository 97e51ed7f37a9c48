#pragma once
// The error of every history operation, group 410. The user message is the
// whole display text; the task id and the repository detail reach only logs.
#include <string>

#include "common/error.hpp"

namespace pmx::history {

struct HistoryErrorTraits {
  enum class Kind {
    FileNameEmpty,
    FileNameTooLong,
    FileNameInvalid,
    SpeakerNameEmpty,
    SpeakerNameTooLong,
    SpeakerNameInvalid,
    SpeakerNotFound,
    ResultNotFound,
    SourceFileMissing,
    SourceAccessDenied,
    RepositoryFailed,
  };
  static constexpr auto kTable = error_table<Kind>({
      {Kind::FileNameEmpty, {"FileNameEmpty", "410001", "文件名不能为空"}},
      {Kind::FileNameTooLong, {"FileNameTooLong", "410002", "文件名过长"}},
      {Kind::FileNameInvalid, {"FileNameInvalid", "410003", "文件名包含不支持的字符"}},
      {Kind::SpeakerNameEmpty, {"SpeakerNameEmpty", "410005", "说话人名称不能为空"}},
      {Kind::SpeakerNameTooLong, {"SpeakerNameTooLong", "410006", "说话人名称最多 32 个字符"}},
      {Kind::SpeakerNameInvalid, {"SpeakerNameInvalid", "410007", "说话人名称包含不支持的字符"}},
      {Kind::SpeakerNotFound, {"SpeakerNotFound", "410008", "该说话人不存在"}},
      {Kind::ResultNotFound, {"ResultNotFound", "410004", "转录结果不存在", "task_id"}},
      {Kind::SourceFileMissing, {"SourceFileMissing", "410009", "原文件不存在"}},
      {Kind::SourceAccessDenied, {"SourceAccessDenied", "410010", "原文件授权已失效"}},
      {Kind::RepositoryFailed, {"RepositoryFailed", "410900", "历史记录操作失败", "detail"}},
  });
};

class HistoryError : public KindError<HistoryErrorTraits> {
 public:
  using KindError::KindError;

  static HistoryError result_not_found(std::string task_id) {
    return HistoryError(Kind::ResultNotFound, std::move(task_id));
  }
  // Logs "[history][repository] failed error={detail}" once, here: every
  // database failure of the history is made through this.
  static HistoryError repository(std::string detail);

  // The task id of ResultNotFound, the detail of RepositoryFailed, else empty.
  const std::string& field() const { return detail(); }
};

}  // namespace pmx::history
