#pragma once
// One file task's run: decode through the media tool with progress, borrow
// the shared recogniser, run the whole-file pipeline and build the
// transcript. Owns the progress table of a running task.
#include <cstdint>
#include <filesystem>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/runtime.hpp"
#include "history/records.hpp"
#include "model/transcriber_slot.hpp"
#include "task/error.hpp"
#include "task/task_service.hpp"
#include "task/types.hpp"
#include "transcribe_core/progress.hpp"

namespace pmx::task {

// Where a running task's progress goes (the worker's store + event sink).
// An error text means the run must end: the task is gone, no longer
// processing, or its event could not be sent.
class TranscriptionProgressReporter {
 public:
  virtual ~TranscriptionProgressReporter() = default;
  virtual std::expected<void, std::string> report(std::uint8_t percent, TaskStage stage, std::string message) = 0;
};

// The shared recogniser as file tasks borrow it: the model module's
// TranscriberSlot in the program, a lender of test models in tests.
class RecogniserSlot {
 public:
  virtual ~RecogniserSlot() = default;
  virtual bool is_ready(bool with_speaker) = 0;
  virtual std::expected<model::TranscriberLease, model::ModelError> acquire(bool with_speaker) = 0;
  virtual void release_if_idle(std::string_view reason) = 0;
};

std::shared_ptr<RecogniserSlot> borrow_from(std::shared_ptr<model::TranscriberSlot> slot);

// Decoder percent (0–100) to task percent: 1 + 14 × p / 100.
std::uint8_t decode_percent(std::uint8_t decoder_percent);

// Turns pipeline progress into task rows and chooses the error of a failed pipeline.
class TaskCoreProgressReporter final : public transcribe_core::CoreProgressReporter {
 public:
  TaskCoreProgressReporter(TranscriptionProgressReporter& reporter, bool speaker_diarization_enabled)
      : reporter_(reporter), speakers_(speaker_diarization_enabled) {}

  transcribe_core::ReportResult report(transcribe_core::CoreProgress progress) override;
  TranscriptionError failure(const transcribe_core::TranscribeCoreError& error) const;

  // The percent, stage and message of a core progress for a task.
  static std::tuple<std::uint8_t, TaskStage, std::string_view> row(transcribe_core::CoreProgress progress,
                                                                  bool speaker_diarization_enabled);

 private:
  TranscriptionProgressReporter& reporter_;
  bool speakers_;
  mutable std::mutex mutex_;
  std::optional<transcribe_core::CoreProgressStage> last_stage_;
};

struct TranscriptionOutcome {
  history::TranscriptionResult result;
  double duration_secs = 0.0;
};

class TranscriptionService {
 public:
  // `spool_dir`: where decoded samples wait on disk during a run (empty: the
  // system's temporary directory).
  TranscriptionService(std::shared_ptr<RecogniserSlot> slot, Runtime& runtime, Track track = {},
                       std::filesystem::path spool_dir = {});

  // `stop` ends the decode at once (discard, exit): the tool is killed.
  std::expected<TranscriptionOutcome, TranscriptionError> transcribe(const TranscriptionTask& task,
                                                                     TranscriptionProgressReporter& reporter,
                                                                     std::stop_token stop = {}) const;
  std::expected<history::TranscriptionResult, TranscriptionError> recognize(
      const TranscriptionTask& task, transcribe_core::AudioBuffer audio,
      TranscriptionProgressReporter& reporter) const;
  std::expected<history::TranscriptionResult, TranscriptionError> recognize(
      const TranscriptionTask& task, const transcribe_core::AudioSource& audio,
      TranscriptionProgressReporter& reporter) const;

  RecogniserSlot& slot() const { return *slot_; }

 private:
  std::shared_ptr<RecogniserSlot> slot_;
  Runtime& runtime_;
  Track track_;
  std::filesystem::path spool_dir_;
};

}  // namespace pmx::task
