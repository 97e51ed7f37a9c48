#pragma once
// The live recogniser: one thread per recording that takes the recorder's
// Jobs in cut order, recognises each with the shared recogniser and reports
// the segments to the board. It holds its lease until the job channel is
// closed and drained, so the recogniser cannot be unloaded meanwhile.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/channel.hpp"
#include "live_recording/board.hpp"
#include "live_recording/recorder.hpp"
#include "model/error.hpp"
#include "model/transcriber_slot.hpp"
#include "transcribe_core/transcriber.hpp"

namespace pmx::live_recording {

// Borrows the recogniser again (the slot reloads the default model).
using AcquireLease = std::function<std::expected<model::TranscriberLease, model::ModelError>()>;

struct RecognizerInputs {
  std::shared_ptr<Board> board;
  AcquireLease acquire;
  std::optional<model::TranscriberLease> lease;
  transcribe_core::TranscribeOptions options;  // the recording's language, the rest as file tasks
  Receiver<Job> jobs;
};

// Runs until the job channel is closed and every job reported.
void run_recognizer(RecognizerInputs inputs);

}  // namespace pmx::live_recording
