#include "recording/error.hpp"

#include "common/log.hpp"

namespace pmx::recording {

ErrorInfo RecordingErrorTraits::info(Kind kind) {
  switch (kind) {
    case Kind::NoMicrophone: return {"NoMicrophone", "415001", "没有可用的麦克风"};
    case Kind::MicrophoneUnavailable: return {"MicrophoneUnavailable", "415002", "无法打开麦克风，请检查麦克风权限"};
    case Kind::MicrophoneDisconnected: return {"MicrophoneDisconnected", "415003", "麦克风已断开，录音已停止"};
    case Kind::WriteFailed: return {"WriteFailed", "415004", "录音文件写入失败"};
    case Kind::Unsupported: return {"Unsupported", "415005", "当前设备暂不支持录音"};
    case Kind::NoSpeech: return {"NoSpeech", "415006", "没有识别到语音"};
    case Kind::AlreadyActive: return {"AlreadyActive", "415007", "已有录音正在进行"};
    case Kind::NotActive: return {"NotActive", "415008", "没有正在进行的录音"};
    case Kind::SystemAudioUnavailable: return {"SystemAudioUnavailable", "415009", "无法录制电脑播放的声音"};
    case Kind::SystemAudioDisconnected: return {"SystemAudioDisconnected", "415010", "播放设备已断开，录音已停止"};
    case Kind::NoSound: return {"NoSound", "415011", "没有收到声音"};
    case Kind::MicrophonePermissionRefused: return {"MicrophonePermissionRefused", "415012", "没有麦克风权限"};
    case Kind::SystemAudioPermissionRefused:
      return {"SystemAudioPermissionRefused", "415013", "没有录制系统声音的权限"};
    case Kind::TranscriptionFailed: return {"TranscriptionFailed", "415014", "部分内容未能转写，录音会保留"};
  }
  return {"Unsupported", "415005", "当前设备暂不支持录音"};
}

namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::recording";

RecordingError logged(RecordingErrorTraits::Kind kind, std::string_view line_tag, std::string_view detail) {
  log::error(kTarget, "{} detail={}", line_tag, detail);
  return RecordingError(kind, std::string(detail));
}
}  // namespace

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

}  // namespace pmx::recording
