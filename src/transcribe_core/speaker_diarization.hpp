#pragma once
// The interface through which the pipeline asks who spoke when.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "transcribe_core/audio/audio.hpp"
#include "transcribe_core/audio/audio_source.hpp"
#include "transcribe_core/error.hpp"
#include "transcribe_core/progress.hpp"
#include "transcribe_core/types.hpp"

namespace pmx::transcribe_core {

struct SpeakerSegment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::size_t speaker = 0;  // 0 for the first voice heard, then in order of appearance
  bool operator==(const SpeakerSegment&) const = default;
};

using SpeakerSegments = std::expected<std::vector<SpeakerSegment>, TranscribeCoreError>;

class SpeakerDiarizationEngine {
 public:
  virtual ~SpeakerDiarizationEngine() = default;
  virtual AudioSpec input_spec() const = 0;
  // The same as diarize_with_progress with a reporter that accepts everything.
  virtual SpeakerSegments diarize(const AudioBuffer& audio, std::span<const TranscribeSegmentRange> speech_ranges) const;
  virtual SpeakerSegments diarize_with_progress(const AudioBuffer& audio,
                                                std::span<const TranscribeSegmentRange> speech_ranges,
                                                CoreProgressReporter& reporter) const = 0;
  // The same over a source. An engine that can read its windows one at a
  // time overrides it; by default the source is read whole once.
  virtual SpeakerSegments diarize_source_with_progress(const AudioSource& audio,
                                                       std::span<const TranscribeSegmentRange> speech_ranges,
                                                       CoreProgressReporter& reporter) const;
};

class SpeakerDiarizationEngineFactory {
 public:
  virtual ~SpeakerDiarizationEngineFactory() = default;
  virtual std::expected<std::shared_ptr<SpeakerDiarizationEngine>, TranscribeCoreError> create_speaker(
      std::filesystem::path model_path) const = 0;
};

}  // namespace pmx::transcribe_core
