#pragma once
// The one error type of the recognition core and of post-processing. It is not
// a command error: callers (tasks, live recording, models) map it to theirs.
#include <string>
#include <string_view>

namespace pmx::transcribe_core {

struct TranscribeCoreError {
  std::string message;
  // Set only for "no speech segments detected": a recording without speech is
  // not a failure of the engine and callers report it differently.
  bool no_speech = false;

  static TranscribeCoreError from(std::string_view message) { return {std::string(message), false}; }
  static TranscribeCoreError no_speech_detected();

  // The display form is the message alone.
  const std::string& display() const { return message; }
  bool operator==(const TranscribeCoreError&) const = default;
};

}  // namespace pmx::transcribe_core
