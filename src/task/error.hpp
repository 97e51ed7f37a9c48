#pragma once
// The two errors of file tasks: TaskOperationError (group 408) answers the
// task operations and commands; TranscriptionError (group 409) ends one run
// of the worker and becomes the failed task's TaskError.
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "model/error.hpp"

namespace pmx::task {

class TaskOperationError : public ErrorCode {
 public:
  enum class Kind {
    EmptyFiles,
    FilePathRequired,
    TaskNotFound,
    InvalidState,
    QueueUnavailable,
    QueueFull,
    UnsupportedFile,
    OperationFailed,
  };

  explicit TaskOperationError(Kind kind, std::string field = {}) : kind_(kind), field_(std::move(field)) {}
  static TaskOperationError task_not_found(std::string task_id) { return TaskOperationError(Kind::TaskNotFound, std::move(task_id)); }
  // Log "[task][service] invalid_state error={}" / "[task][service] failed error={}".
  static TaskOperationError invalid_state(std::string detail);
  static TaskOperationError operation(std::string detail);

  Kind kind() const { return kind_; }
  // The task id of TaskNotFound, the detail of the variants that carry one.
  const std::string& field() const { return field_; }

  std::string debug() const override;
  std::string message() const override;
  std::string_view code() const override;

 private:
  Kind kind_;
  std::string field_;
};

class TranscriptionError : public ErrorCode {
 public:
  enum class Kind {
    FileNotFound,
    FfmpegMissing,
    NoAudioTrack,
    EmptyAudio,
    DecodeFailed,
    NoSpeech,
    SpeechDetectionFailed,
    SpeakerDiarizationFailed,
    RecognitionFailed,
    InferenceFailed,
    ResultSaveFailed,
    InvalidState,
    Failed,
    Model,
  };

  explicit TranscriptionError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  static TranscriptionError model(model::ModelError error);
  static TranscriptionError decode_failed(std::string detail) { return TranscriptionError(Kind::DecodeFailed, std::move(detail)); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  std::string debug() const override;
  std::string message() const override;
  std::string_view code() const override;

 private:
  Kind kind_;
  std::string detail_;
  std::shared_ptr<const model::ModelError> model_;
};

}  // namespace pmx::task
