/*
 * Builds recording errors that carry a detail text, writing a log line for each as it is made. The
 * named constructors differ only in kind and log tag and share one helper, so building an error
 * has a side effect: make it once per failure.
 */
#include "recording/error.hpp"

#include "common/log.hpp"

namespace pmx::recording {

namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::recording";

// Copies `detail` into the error, so callers may pass a view of a temporary, such as a formatted
// string.
RecordingError logged(RecordingErrorTraits::Kind kind, std::string_view line_tag, std::string_view detail) {
  log::error(kTarget, "{} detail={}", line_tag, detail);
  return RecordingError(kind, std::string(detail));
}
}  // namespace

// `ensure_recording_dir` reports through here too, so the wav tag also marks folder failures.
RecordingError RecordingError::write_failed(std::string_view detail) {
  return logged(Kind::WriteFailed, "[recording][wav] write_failed", detail);
}
RecordingError RecordingError::microphone_unavailable(std::string_view detail) {
  return logged(Kind::MicrophoneUnavailable, "[recording][capture] open_failed", detail);
}
RecordingError RecordingError::microphone_disconnected(std::string_view detail) {
  return logged(Kind::MicrophoneDisconnected, "[recording][capture] stream_failed", detail);
}
RecordingError RecordingError::system_audio_unavailable(std::string_view detail) {
  return logged(Kind::SystemAudioUnavailable, "[recording][capture] system_audio_open_failed", detail);
}
RecordingError RecordingError::system_audio_disconnected(std::string_view detail) {
  return logged(Kind::SystemAudioDisconnected, "[recording][capture] system_audio_stream_failed", detail);
}

RecordingError RecordingError::source_too_fast(std::string_view detail) {
  return logged(Kind::SourceTooFast, "[recording][capture] source_too_fast", detail);
}

}  // namespace pmx::recording
