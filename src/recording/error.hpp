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
    SourceTooFast,
  };
  static constexpr auto kTable = error_table<Kind>({
      {Kind::NoMicrophone, {"NoMicrophone", "415001", "没有可用的麦克风"}},
      {Kind::MicrophoneUnavailable, {"MicrophoneUnavailable", "415002", "无法打开麦克风，请检查麦克风权限"}},
      {Kind::MicrophoneDisconnected, {"MicrophoneDisconnected", "415003", "麦克风已断开，录音已停止"}},
      {Kind::WriteFailed, {"WriteFailed", "415004", "录音文件写入失败"}},
      {Kind::Unsupported, {"Unsupported", "415005", "当前设备暂不支持录音"}},
      {Kind::NoSpeech, {"NoSpeech", "415006", "没有识别到语音"}},
      {Kind::AlreadyActive, {"AlreadyActive", "415007", "已有录音正在进行"}},
      {Kind::NotActive, {"NotActive", "415008", "没有正在进行的录音"}},
      {Kind::SystemAudioUnavailable, {"SystemAudioUnavailable", "415009", "无法录制电脑播放的声音"}},
      {Kind::SystemAudioDisconnected, {"SystemAudioDisconnected", "415010", "播放设备已断开，录音已停止"}},
      {Kind::NoSound, {"NoSound", "415011", "没有收到声音"}},
      {Kind::MicrophonePermissionRefused, {"MicrophonePermissionRefused", "415012", "没有麦克风权限"}},
      {Kind::SystemAudioPermissionRefused, {"SystemAudioPermissionRefused", "415013", "没有录制系统声音的权限"}},
      {Kind::TranscriptionFailed, {"TranscriptionFailed", "415014", "部分内容未能转写，录音会保留"}},
      // A device that hands over audio faster than real time is no microphone
      // (a null or file device): capture stops and the recording pauses; a
      // stop then saves it when speech was heard and deletes it when not.
      {Kind::SourceTooFast, {"SourceTooFast", "415015", "录音设备送来的声音快于实时，不是真实的麦克风，录音已暂停；停止后，识别到语音则保存录音，否则删除录音"}},
  });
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
  static RecordingError source_too_fast(std::string_view detail);
};

}  // namespace pmx::recording
