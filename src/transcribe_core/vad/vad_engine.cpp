/*
 * Runs a detection over a whole recording through the streaming interface. The public entry points
 * lead by default to detect_pieces, which opens a fresh stream, pushes the audio in pieces,
 * reports progress after each and collects the ranges. An error from reading, detecting or
 * reporting ends the run, and the ranges found so far are dropped.
 */
#include "transcribe_core/vad/vad_engine.hpp"

#include <algorithm>
#include <chrono>

#include "common/log.hpp"

namespace pmx::transcribe_core {

namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::vad_engine";
}

SpeechRanges VadEngine::detect_segments(const AudioBuffer& audio) const {
  NoopProgressReporter reporter;
  return detect_segments_with_progress(audio, reporter);
}

SpeechRanges VadEngine::detect_segments_with_progress(const AudioBuffer& audio, CoreProgressReporter& reporter) const {
  // Goes straight to detect_pieces, because detect_source_with_progress sends whole buffers back
  // to this method.
  return detect_pieces(BufferAudioSource(audio), reporter);
}

SpeechRanges VadEngine::detect_source_with_progress(const AudioSource& audio, CoreProgressReporter& reporter) const {
  // A virtual call, so an engine that overrides the buffer form also serves sources held whole in
  // memory.
  if (const AudioBuffer* buffer = audio.whole()) return detect_segments_with_progress(*buffer, reporter);
  return detect_pieces(audio, reporter);
}

SpeechRanges VadEngine::detect_pieces(const AudioSource& audio, CoreProgressReporter& reporter) const {
  const auto started = std::chrono::steady_clock::now();
  auto opened = stream();
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::unique_ptr<VadStream> run = std::move(*opened);

  // Pieces are counted in samples, as they always were for whole buffers.
  const std::size_t channels = std::max<std::size_t>(audio.spec().channels, 1);
  // done and total count samples over all channels, while read takes frames, hence the division by
  // channels below. With two channels a piece is 480000 frames, or 960000 samples.
  const std::size_t total = audio.frames() * channels;
  const std::size_t piece_frames = std::max<std::size_t>(kDetectPieceSamples / channels, 1);
  std::vector<float> piece;
  std::vector<SpeechRange> ranges;
  for (std::size_t done = 0; done < total;) {
    if (auto read = audio.read(done / channels, piece_frames, piece); !read) return std::unexpected(std::move(read.error()));
    // An empty read ends the loop even if the source promised more; done would otherwise stop
    // growing.
    if (piece.empty()) break;
    auto found = run->push(piece);
    if (!found) return std::unexpected(std::move(found.error()));
    ranges.insert(ranges.end(), found->begin(), found->end());
    done += piece.size();
    if (auto reported = reporter.report({done, total, CoreProgressStage::DetectingSpeech}); !reported)
      return std::unexpected(std::move(reported.error()));
  }
  // Needed even after an early end: it flushes the stream and closes a range that is still open.
  auto rest = run->finish();
  if (!rest) return std::unexpected(std::move(rest.error()));
  ranges.insert(ranges.end(), rest->begin(), rest->end());

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log::info(kTarget, "[transcribe_core][vad] detection_done segments={} elapsed_ms={}", ranges.size(), elapsed);
  return ranges;
}

}  // namespace pmx::transcribe_core
