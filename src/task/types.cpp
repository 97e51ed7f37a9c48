/*
 * Holds the rules of a file task: how one is built from a submission, which status changes it
 * accepts, and how it is written as JSON. create leaves a task Queued, start moves it to
 * Processing, update_progress works only in that status, fail ends it in Failed, and retry takes
 * Failed back to Queued. A refused transition returns a text and leaves the task unchanged.
 * Nothing here locks, so callers that share a task between threads must serialise access
 * themselves.
 */
#include "task/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/id.hpp"
#include "common/utf8.hpp"

namespace pmx::task {

namespace {

// Lower case and without the dot, as infer_file_kind compares them. The array size must match the
// list: a spare empty entry would match a name ending in a dot.
constexpr std::array<std::string_view, 14> kVideoExtensions = {
    "mp4", "m4v", "mkv", "mov", "avi", "flv", "3gp", "mts", "mpg", "vob", "webm", "m2ts", "mpeg", "ts"};

// True for empty text too. The cast is needed because isspace is undefined for most negative
// values, which bytes above 127 become where char is signed.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The last component as a path means it: "/a/b/" gives "b"; none for "/" or "".
std::optional<std::string> last_component(const std::string& path) {
  std::filesystem::path p(path);
  std::string last;
  for (const auto& part : p) {
    const auto& text = part.native();
    // A trailing slash yields an empty part and the root yields "/"; neither may replace the last
    // real name.
    if (text.empty() || text == "/" || text == ".") continue;
    last = text;
  }
  if (last.empty() || last == "..") return std::nullopt;
  // A name that lossy_utf8 would alter gives none, and create then uses the whole path as the file
  // name.
  if (lossy_utf8(last) != last) return std::nullopt;
  return last;
}

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// There is no default case, so a compiler can warn when a new status lacks its text; the last
// return covers values outside the enum.
std::string_view status_text(TaskStatus status) {
  switch (status) {
    case TaskStatus::Queued: return "queued";
    case TaskStatus::Processing: return "processing";
    case TaskStatus::Failed: return "failed";
  }
  return "failed";
}

std::string_view status_debug_name(TaskStatus status) {
  switch (status) {
    case TaskStatus::Queued: return "Queued";
    case TaskStatus::Processing: return "Processing";
    case TaskStatus::Failed: return "Failed";
  }
  return "Failed";
}

std::string_view stage_text(TaskStage stage) {
  switch (stage) {
    case TaskStage::Preparing: return "preparing";
    case TaskStage::Decoding: return "decoding";
    case TaskStage::LoadingModel: return "loading_model";
    case TaskStage::DetectingSpeech: return "detecting_speech";
    case TaskStage::Diarizing: return "diarizing";
    case TaskStage::Transcribing: return "transcribing";
    case TaskStage::Finalizing: return "finalizing";
  }
  return "finalizing";
}

std::string_view source_text(TaskSource source) { return source == TaskSource::Gui ? "gui" : "mcp"; }
std::string_view source_debug_name(TaskSource source) { return source == TaskSource::Gui ? "Gui" : "Mcp"; }

// Reads "/a/Clip.MP4" as "Clip.MP4", then "MP4", then "mp4", which is video. A name with no dot,
// or with its only dot in front like ".mp4", counts as audio.
FileKind infer_file_kind(std::string_view name) {
  const auto slash = name.rfind('/');
  const auto component = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return FileKind::Audio;
  std::string extension(component.substr(dot + 1));
  if (lossy_utf8(extension) != extension) return FileKind::Audio;
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  const bool video = std::find(kVideoExtensions.begin(), kVideoExtensions.end(), extension) != kVideoExtensions.end();
  return video ? FileKind::Video : FileKind::Audio;
}

std::uint64_t now_millis() {
  const auto ms = pmx::now_millis();
  // A negative value would wrap to a huge unsigned one.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Json SubmitResponse::to_json() const { return Json{{"task_ids", task_ids}}; }

// Keys come out in the order assigned here, since ordered_json preserves insertion order; absent
// optionals are written as null, so every key is present.
Json TaskSnapshot::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["file_path"] = file_path;
  out["file_name"] = file_name;
  out["file_kind"] = history::file_kind_text(file_kind);
  out["file_size"] = optional_json(file_size);
  out["speaker_diarization_enabled"] = speaker_diarization_enabled;
  out["source"] = source_text(source);
  out["status"] = status_text(status);
  out["progress"] = progress;
  out["stage"] = stage ? Json(stage_text(*stage)) : Json(nullptr);
  out["message"] = message;
  out["error"] = error ? Json{{"code", error->code}, {"message", error->message}} : Json(nullptr);
  out["created_at_ms"] = created_at_ms;
  out["started_at_ms"] = optional_json(started_at_ms);
  out["failed_at_ms"] = optional_json(failed_at_ms);
  return out;
}

std::expected<TranscriptionTask, std::string> TranscriptionTask::create(const SubmitFile& file, TaskSource source) {
  const std::string path(trim(file.file_path));
  if (path.empty()) return std::unexpected(std::string("file_path is required"));
  TranscriptionTask task;
  auto& v = task.view_;
  v.id = id::new_uuid_v7();
  v.file_path = path;
  if (file.file_name && !is_blank(*file.file_name)) {
    v.file_name = *file.file_name;
  } else {
    v.file_name = last_component(path).value_or(path);
  }
  // Must follow the choice of name: the kind is inferred from file_name, which may differ from the
  // path's last component.
  v.file_kind = file.file_kind.value_or(infer_file_kind(v.file_name));
  v.file_size = file.file_size;
  v.speaker_diarization_enabled = file.speaker_diarization_enabled;
  v.source = source;
  v.status = TaskStatus::Queued;
  v.progress = 0;
  v.message = "等待开始";
  v.created_at_ms = now_millis();
  task.language_ = file.language;
  return task;
}

std::expected<void, std::string> TranscriptionTask::start() {
  if (view_.status != TaskStatus::Queued) {
    return std::unexpected(fmt::format("task {} cannot start from {}", view_.id, status_debug_name(view_.status)));
  }
  view_.status = TaskStatus::Processing;
  view_.stage = TaskStage::Preparing;
  view_.progress = std::max<std::uint8_t>(view_.progress, 1);
  view_.message = "准备转录";
  view_.error.reset();
  view_.started_at_ms = now_millis();
  return {};
}

std::expected<void, std::string> TranscriptionTask::update_progress(std::uint8_t progress, TaskStage stage,
                                                                    std::string message) {
  if (view_.status != TaskStatus::Processing) {
    return std::unexpected(
        fmt::format("task {} cannot update progress from {}", view_.id, status_debug_name(view_.status)));
  }
  // The percent never falls within a run and stops at 99: 40 after 50 stays 50, and 100 becomes
  // 99. Stage and message are replaced regardless.
  view_.progress = std::max(view_.progress, std::min<std::uint8_t>(progress, 99));
  view_.stage = stage;
  view_.message = std::move(message);
  return {};
}

// Checks no status, unlike the other transitions, and leaves progress where the run stopped.
void TranscriptionTask::fail(TaskError error) {
  view_.status = TaskStatus::Failed;
  view_.stage.reset();
  view_.message = "转录失败";
  view_.error = std::move(error);
  view_.failed_at_ms = now_millis();
}

std::expected<void, std::string> TranscriptionTask::retry() {
  if (view_.status != TaskStatus::Failed) {
    return std::unexpected(fmt::format("task {} cannot retry from {}", view_.id, status_debug_name(view_.status)));
  }
  view_.status = TaskStatus::Queued;
  view_.stage.reset();
  // Without this reset, update_progress would hold the next run at the old percent, say 70, until
  // it got past it. started_at_ms keeps the earlier run's time until start overwrites it.
  view_.progress = 0;
  view_.message = "等待重试";
  view_.error.reset();
  view_.failed_at_ms.reset();
  return {};
}

}  // namespace pmx::task
