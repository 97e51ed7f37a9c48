#pragma once
// The interfaces of voice activity detection: a loaded detector, one
// incremental run over a stream of samples, and the factory that loads one.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "transcribe_core/audio/audio.hpp"
#include "transcribe_core/audio/audio_source.hpp"
#include "transcribe_core/error.hpp"
#include "transcribe_core/progress.hpp"
#include "transcribe_core/resources.hpp"

namespace pmx::transcribe_core {

// Milliseconds from the first sample given to the detector; end after start.
struct SpeechRange {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool operator==(const SpeechRange&) const = default;
};

using SpeechRanges = std::expected<std::vector<SpeechRange>, TranscribeCoreError>;

// One detection run; used by one caller at a time (it may move between threads).
class VadStream {
 public:
  virtual ~VadStream() = default;
  // Samples in the detector's input_spec; returns the ranges this push completed.
  virtual SpeechRanges push(std::span<const float> samples) = 0;
  // Last call: the remaining ranges, an open one closed at the end.
  virtual SpeechRanges finish() = 0;
};

class VadEngine {
 public:
  // Whole buffers are fed in pieces of this many samples, one report each.
  static constexpr std::size_t kDetectPieceSamples = 960000;

  virtual ~VadEngine() = default;
  virtual AudioSpec input_spec() const = 0;
  virtual std::expected<std::unique_ptr<VadStream>, TranscribeCoreError> stream() const = 0;

  // The samples are read as they are: the caller converts to input_spec() first.
  virtual SpeechRanges detect_segments(const AudioBuffer& audio) const;
  virtual SpeechRanges detect_segments_with_progress(const AudioBuffer& audio, CoreProgressReporter& reporter) const;
  // The same over a source read one piece at a time, so only one piece is in
  // memory. A source that lies whole in memory goes to the buffer form (an
  // engine may answer whole buffers its own way).
  virtual SpeechRanges detect_source_with_progress(const AudioSource& audio, CoreProgressReporter& reporter) const;

 private:
  SpeechRanges detect_pieces(const AudioSource& audio, CoreProgressReporter& reporter) const;
};

class VadEngineFactory {
 public:
  virtual ~VadEngineFactory() = default;
  virtual std::expected<std::shared_ptr<VadEngine>, TranscribeCoreError> create_vad(VadModelPaths paths) const = 0;
};

}  // namespace pmx::transcribe_core
