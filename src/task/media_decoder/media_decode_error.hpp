#pragma once
// The error of every media tool operation. It has no user message: callers
// map it to their own errors.
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace pmx::task::media_decoder {

struct MediaDecodeError {
  enum class Kind { FfmpegMissing, NoAudioTrack, DecodeFailed, EmptyAudio, Cancelled };
  Kind kind;
  std::string detail;  // FfmpegMissing and DecodeFailed only

  // "DecodeFailed { detail: \"…\" }", "NoAudioTrack"
  std::string debug() const;
  bool operator==(const MediaDecodeError&) const = default;
};

// Asked at least every 100 ms while the tool runs; true ends the run with
// Cancelled (the child is killed and reaped).
using CancelCheck = std::function<bool()>;

// Logs "[task][media_decoder] failed stage={} detail={}" and gives DecodeFailed.
MediaDecodeError failed(std::string_view stage, std::string detail);
// A tool that cannot be started: FfmpegMissing "spawn failed: {}".
MediaDecodeError spawn_failed(const std::error_code& error);
// Logs "[task][media_decoder] ffmpeg unavailable detail={}" and gives FfmpegMissing.
MediaDecodeError ffmpeg_missing(std::string detail);
// A tool that started but did not do its part (no end within its time, ended
// by a signal): the tool's failure, never the file's, so FfmpegMissing. Logs
// "[task][media_decoder] tool failed detail={}".
MediaDecodeError tool_failed(std::string detail);
MediaDecodeError cancelled_error();

}  // namespace pmx::task::media_decoder
