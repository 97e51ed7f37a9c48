/*
 * Describes the errors of file tasks as two tables, where each kind has a name, a code and a
 * message, and puts a class over each table through KindError. The traits hold only data; the
 * classes add factories for some of the kinds that carry a text or another error. A kind and its
 * row belong together, so a new kind needs both.
 */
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

struct TaskOperationErrorTraits {
  // The codes do not follow from the order here: UnsupportedFile comes seventh but has 408008, and
  // OperationFailed comes last with 408900.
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
  // The fourth text names the field that carries the detail; rows without it, such as EmptyFiles,
  // name none. The 512 in the QueueFull message is plain text tied to no constant here, so a
  // change of the limit must be made in it too.
  static constexpr auto kTable = error_table<Kind>({
      {Kind::EmptyFiles, {"EmptyFiles", "408001", "请至少选择一个文件"}},
      {Kind::FilePathRequired, {"FilePathRequired", "408002", "文件路径不能为空"}},
      {Kind::TaskNotFound, {"TaskNotFound", "408003", "任务不存在", "task_id"}},
      {Kind::InvalidState, {"InvalidState", "408004", "当前任务状态不允许执行该操作", "detail"}},
      {Kind::QueueUnavailable, {"QueueUnavailable", "408005", "任务队列不可用", "detail"}},
      {Kind::QueueFull, {"QueueFull", "408006", "排队任务不能超过 512 个"}},
      {Kind::UnsupportedFile, {"UnsupportedFile", "408008", "不支持该文件格式"}},
      {Kind::OperationFailed, {"OperationFailed", "408900", "任务操作失败", "detail"}},
  });
};

class TaskOperationError : public KindError<TaskOperationErrorTraits> {
 public:
  using KindError::KindError;
  // Unlike the two factories below, this one logs nothing, and its text is the bare task id rather
  // than a description.
  static TaskOperationError task_not_found(std::string task_id) { return TaskOperationError(Kind::TaskNotFound, std::move(task_id)); }
  // Log "[task][service] invalid_state error={}" / "[task][service] failed error={}".
  static TaskOperationError invalid_state(std::string detail);
  static TaskOperationError operation(std::string detail);

  // The task id of TaskNotFound, the detail of the variants that carry one.
  const std::string& field() const { return detail(); }
};

struct TranscriptionErrorTraits {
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
  // A message or code alone does not tell the kind: RecognitionFailed and InferenceFailed share a
  // message under 409009 and 409010, while Failed and Model share both the message and 409900.
  static constexpr auto kTable = error_table<Kind>({
      {Kind::FileNotFound, {"FileNotFound", "409001", "文件不存在或已被移动"}},
      {Kind::FfmpegMissing, {"FfmpegMissing", "409002", "缺少音频组件", "detail"}},
      {Kind::NoAudioTrack, {"NoAudioTrack", "409003", "文件中没有音频轨道"}},
      {Kind::EmptyAudio, {"EmptyAudio", "409004", "文件中没有可转写的音频内容"}},
      {Kind::DecodeFailed, {"DecodeFailed", "409005", "音频解码失败，文件可能已损坏或格式不受支持", "detail"}},
      {Kind::NoSpeech, {"NoSpeech", "409006", "没有检测到人声"}},
      {Kind::SpeechDetectionFailed, {"SpeechDetectionFailed", "409007", "语音检测失败", "detail"}},
      {Kind::SpeakerDiarizationFailed, {"SpeakerDiarizationFailed", "409008", "说话人区分失败", "detail"}},
      {Kind::RecognitionFailed, {"RecognitionFailed", "409009", "语音识别失败", "detail"}},
      {Kind::InferenceFailed, {"InferenceFailed", "409010", "语音识别失败", "detail"}},
      {Kind::ResultSaveFailed, {"ResultSaveFailed", "409011", "转录结果保存失败", "detail"}},
      {Kind::InvalidState, {"InvalidState", "409012", "当前任务状态无效", "detail"}},
      {Kind::Failed, {"Failed", "409900", "转录失败", "detail"}},
      // Without the model error inside, it reads as Failed.
      {Kind::Model, {"Model", "409900", "转录失败", kWrapped}},
  });
};

class TranscriptionError : public KindError<TranscriptionErrorTraits> {
 public:
  using KindError::KindError;
  static TranscriptionError model(model::ModelError error) {
    // The model error is moved into a shared const object, so every holder of the pointer reads
    // the same error and none can change it through it.
    return TranscriptionError(Kind::Model, std::make_shared<const model::ModelError>(std::move(error)));
  }
  static TranscriptionError decode_failed(std::string detail) { return TranscriptionError(Kind::DecodeFailed, std::move(detail)); }
};

}  // namespace pmx::task
