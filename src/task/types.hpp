#pragma once
// A file task and what travels with it: its state machine, its JSON view,
// and the input and answer of a submission. Tasks live only in memory.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/events.hpp"
#include "common/language.hpp"
#include "history/records.hpp"

namespace pmx::task {

using Json = nlohmann::ordered_json;
using history::FileKind;
using TaskSource = analytics::events::TaskSource;

enum class TaskStatus { Queued, Processing, Failed };
enum class TaskStage { Preparing, Decoding, LoadingModel, DetectingSpeech, Diarizing, Transcribing, Finalizing };

std::string_view status_text(TaskStatus status);        // "queued"
std::string_view status_debug_name(TaskStatus status);  // "Queued"
std::string_view stage_text(TaskStage stage);           // "loading_model"
std::string_view source_text(TaskSource source);        // "gui"
std::string_view source_debug_name(TaskSource source);  // "Gui"

// Video for the fourteen video extensions of the name's last component, else audio.
FileKind infer_file_kind(std::string_view name);

// Milliseconds since the Unix epoch; 0 while the clock is before it.
std::uint64_t now_millis();

struct TaskError {
  std::string code;
  std::string message;
  bool operator==(const TaskError&) const = default;
};

struct SubmitFile {
  std::string file_path;
  std::optional<std::string> file_name;
  std::optional<std::uint64_t> file_size;
  std::optional<FileKind> file_kind;
  bool speaker_diarization_enabled = false;
  TranscribeLanguage language = TranscribeLanguage::Auto;
};

struct SubmitResponse {
  std::vector<std::string> task_ids;
  Json to_json() const;
};

// Every field of a task but its language; written with a fixed key order.
struct TaskSnapshot {
  std::string id;
  std::string file_path;
  std::string file_name;
  FileKind file_kind = FileKind::Audio;
  std::optional<std::uint64_t> file_size;
  bool speaker_diarization_enabled = false;
  TaskSource source = TaskSource::Gui;
  TaskStatus status = TaskStatus::Queued;
  std::uint8_t progress = 0;
  std::optional<TaskStage> stage;
  std::string message;
  std::optional<TaskError> error;
  std::uint64_t created_at_ms = 0;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::uint64_t> failed_at_ms;

  Json to_json() const;
  bool operator==(const TaskSnapshot&) const = default;
};

class TranscriptionTask {
 public:
  // A new queued task, or "file_path is required".
  static std::expected<TranscriptionTask, std::string> create(const SubmitFile& file, TaskSource source);

  // Each transition answers a refusal text naming the task and its status.
  std::expected<void, std::string> start();
  std::expected<void, std::string> update_progress(std::uint8_t progress, TaskStage stage, std::string message);
  void fail(TaskError error);
  std::expected<void, std::string> retry();

  TaskSnapshot to_snapshot() const { return view_; }
  const std::string& id() const { return view_.id; }
  TaskStatus status() const { return view_.status; }
  TaskSource source() const { return view_.source; }
  const std::string& file_path() const { return view_.file_path; }
  const std::string& file_name() const { return view_.file_name; }
  TranscribeLanguage language() const { return language_; }
  const TaskSnapshot& view() const { return view_; }

 private:
  TaskSnapshot view_;
  TranscribeLanguage language_ = TranscribeLanguage::Auto;
};

}  // namespace pmx::task
