#include "task/error.hpp"

#include "common/log.hpp"

namespace pmx::task {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::task::error";

ErrorInfo operation_info(TaskOperationError::Kind kind) {
  using K = TaskOperationError::Kind;
  switch (kind) {
    case K::EmptyFiles: return {"EmptyFiles", "408001", "请至少选择一个文件"};
    case K::FilePathRequired: return {"FilePathRequired", "408002", "文件路径不能为空"};
    case K::TaskNotFound: return {"TaskNotFound", "408003", "任务不存在"};
    case K::InvalidState: return {"InvalidState", "408004", "当前任务状态不允许执行该操作"};
    case K::QueueUnavailable: return {"QueueUnavailable", "408005", "任务队列不可用"};
    case K::QueueFull: return {"QueueFull", "408006", "排队任务不能超过 512 个"};
    case K::UnsupportedFile: return {"UnsupportedFile", "408008", "不支持该文件格式"};
    case K::OperationFailed: return {"OperationFailed", "408900", "任务操作失败"};
  }
  return {"OperationFailed", "408900", "任务操作失败"};
}

ErrorInfo transcription_info(TranscriptionError::Kind kind) {
  using K = TranscriptionError::Kind;
  switch (kind) {
    case K::FileNotFound: return {"FileNotFound", "409001", "文件不存在或已被移动"};
    case K::FfmpegMissing: return {"FfmpegMissing", "409002", "缺少音频组件"};
    case K::NoAudioTrack: return {"NoAudioTrack", "409003", "文件中没有音频轨道"};
    case K::EmptyAudio: return {"EmptyAudio", "409004", "文件中没有可转写的音频内容"};
    case K::DecodeFailed: return {"DecodeFailed", "409005", "音频解码失败，文件可能已损坏或格式不受支持"};
    case K::NoSpeech: return {"NoSpeech", "409006", "没有检测到人声"};
    case K::SpeechDetectionFailed: return {"SpeechDetectionFailed", "409007", "语音检测失败"};
    case K::SpeakerDiarizationFailed: return {"SpeakerDiarizationFailed", "409008", "说话人区分失败"};
    case K::RecognitionFailed: return {"RecognitionFailed", "409009", "语音识别失败"};
    case K::InferenceFailed: return {"InferenceFailed", "409010", "语音识别失败"};
    case K::ResultSaveFailed: return {"ResultSaveFailed", "409011", "转录结果保存失败"};
    case K::InvalidState: return {"InvalidState", "409012", "当前任务状态无效"};
    case K::Failed: return {"Failed", "409900", "转录失败"};
    case K::Model: return {"Model", "409900", "转录失败"};
  }
  return {"Failed", "409900", "转录失败"};
}

bool carries_detail(TranscriptionError::Kind kind) {
  using K = TranscriptionError::Kind;
  return kind != K::FileNotFound && kind != K::NoAudioTrack && kind != K::EmptyAudio && kind != K::NoSpeech &&
         kind != K::Model;
}

}  // namespace

TaskOperationError TaskOperationError::invalid_state(std::string detail) {
  log::warn(kTarget, "[task][service] invalid_state error={}", detail);
  return TaskOperationError(Kind::InvalidState, std::move(detail));
}

TaskOperationError TaskOperationError::operation(std::string detail) {
  log::warn(kTarget, "[task][service] failed error={}", detail);
  return TaskOperationError(Kind::OperationFailed, std::move(detail));
}

std::string TaskOperationError::debug() const {
  std::string out(operation_info(kind_).variant);
  switch (kind_) {
    case Kind::TaskNotFound: return out + " { task_id: " + debug_quoted(field_) + " }";
    case Kind::InvalidState:
    case Kind::QueueUnavailable:
    case Kind::OperationFailed: return out + " { detail: " + debug_quoted(field_) + " }";
    default: return out;
  }
}

std::string TaskOperationError::message() const { return std::string(operation_info(kind_).message); }
std::string_view TaskOperationError::code() const { return operation_info(kind_).code; }

TranscriptionError TranscriptionError::model(model::ModelError error) {
  TranscriptionError out(Kind::Model);
  out.model_ = std::make_shared<const model::ModelError>(std::move(error));
  return out;
}

std::string TranscriptionError::debug() const {
  std::string out(transcription_info(kind_).variant);
  if (kind_ == Kind::Model) return out + "(" + (model_ ? model_->debug() : std::string()) + ")";
  if (carries_detail(kind_)) out += " { detail: " + debug_quoted(detail_) + " }";
  return out;
}

std::string TranscriptionError::message() const {
  if (kind_ == Kind::Model && model_) return model_->message();
  return std::string(transcription_info(kind_).message);
}

std::string_view TranscriptionError::code() const {
  if (kind_ == Kind::Model && model_) return model_->code();
  return transcription_info(kind_).code;
}

}  // namespace pmx::task
