#pragma once
#include <string_view>

#include "common/error.hpp"

namespace pmx::recording {

struct RecordingErrorTraits {
  enum class Kind {
    NoMicrophone,
    MicrophoneUnavailable,
    MicrophoneDisconnected,
    WriteFailed,
    Unsupported,
    NoSpeech,
    AlreadyActive,
    NotActive,
    SystemAudioUnavailable,
    SystemAudioDisconnected,
    NoSound,
    MicrophonePermissionRefused,
    SystemAudioPermissionRefused,
    TranscriptionFailed,
  };
  static ErrorInfo info(Kind kind);
};

// The recording subsystem's error, group 415. Detail variants are built by the
// named constructors, which log the detail.
class RecordingError : public KindError<RecordingErrorTraits> {
 public:
  using KindError::KindError;
  static RecordingError write_failed(std::string_view detail);
  static RecordingError microphone_unavailable(std::string_view detail);
  static RecordingError microphone_disconnected(std::string_view detail);
  static RecordingError system_audio_unavailable(std::string_view detail);
  static RecordingError system_audio_disconnected(std::string_view detail);
};

}  // namespace pmx::recording
