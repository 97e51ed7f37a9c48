#pragma once
// The error of every history operation, group 410. The user message is the
// whole display text; the task id and the repository detail reach only logs.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pmx::history {

class HistoryError : public ErrorCode {
 public:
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

  // For the variants without a field.
  explicit HistoryError(Kind kind) : kind_(kind) {}

  static HistoryError result_not_found(std::string task_id);
  // Logs "[history][repository] failed error={detail}" once, here: every
  // database failure of the history is made through this.
  static HistoryError repository(std::string detail);

  Kind kind() const { return kind_; }
  // The task id of ResultNotFound, the detail of RepositoryFailed, else empty.
  const std::string& field() const { return field_; }

  std::string debug() const override;
  std::string message() const override;
  std::string_view code() const override;

 private:
  HistoryError(Kind kind, std::string field) : kind_(kind), field_(std::move(field)) {}
  Kind kind_;
  std::string field_;
};

}  // namespace pmx::history
