#pragma once
// Value types passed between the detector, the engines, post-processing and
// the pipeline. All plain owned values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmx::transcribe_core {

// A range of speech in milliseconds from the start of the pipeline's audio.
struct TranscribeSegmentRange {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool operator==(const TranscribeSegmentRange&) const = default;
};

struct TimedToken {
  std::string text;
  // Relative to the recognised piece until the slice recogniser shifts it.
  std::uint64_t time_ms = 0;
  bool operator==(const TimedToken&) const = default;
};

struct TranscribeSegment {
  std::optional<std::size_t> speaker;  // 0-based; none without diarization
  std::string raw_text;                // engine text, trimmed, before punctuation
  std::string text;                    // final text
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool operator==(const TranscribeSegment&) const = default;
};

struct TranscribeResult {
  std::vector<TranscribeSegment> segments;
  std::string text;

  static TranscribeResult from_segments(std::vector<TranscribeSegment> segments, std::string_view separator);
};

}  // namespace pmx::transcribe_core
