#pragma once
// Staged progress of a recognition run. The reporter is called synchronously
// from the run's thread; returning an error cancels the run with that error.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>

#include "transcribe_core/error.hpp"

namespace pmx::transcribe_core {

enum class CoreProgressStage : std::uint8_t {
  DetectingSpeech = 0,    // detector samples
  EmbeddingSpeakers = 1,  // speaker windows
  ClusteringSpeakers = 2,
  Recognizing = 3,  // milliseconds of speech
};

struct CoreProgress {
  std::size_t done = 0;
  std::size_t total = 0;
  CoreProgressStage stage = CoreProgressStage::DetectingSpeech;
  bool operator==(const CoreProgress&) const = default;
};

using ReportResult = std::expected<void, TranscribeCoreError>;

// Implementations must tolerate calls from any thread.
class CoreProgressReporter {
 public:
  virtual ~CoreProgressReporter() = default;
  virtual ReportResult report(CoreProgress progress) = 0;
};

class NoopProgressReporter final : public CoreProgressReporter {
 public:
  ReportResult report(CoreProgress) override { return {}; }
};

// Adapts a plain callable.
class CallbackProgressReporter final : public CoreProgressReporter {
 public:
  using Callback = std::function<ReportResult(CoreProgress)>;
  explicit CallbackProgressReporter(Callback callback) : callback_(std::move(callback)) {}
  ReportResult report(CoreProgress progress) override { return callback_(progress); }

 private:
  Callback callback_;
};

// The process-wide reporter that accepts everything.
CoreProgressReporter& noop_progress_reporter();

}  // namespace pmx::transcribe_core
