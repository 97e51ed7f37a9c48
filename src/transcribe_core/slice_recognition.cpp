/*
 * Turns one slice of audio into transcript segments. recognize_slice converts the slice to the
 * engine's format, split_asr_audio cuts it to the engine's input limit, and each piece then goes
 * one of two ways: an engine with timed tokens yields lines, while any other yields plain text
 * that is trimmed, punctuated and given the piece's span. speaker_by_overlap is asked only on the
 * plain path, and only when the caller named no speaker. Pieces are handled in order, so their
 * segments come out in that order too.
 */
#include "transcribe_core/slice_recognition.hpp"

#include <algorithm>
#include <chrono>

#include "common/log.hpp"
#include "transcribe_core/timeline/lines.hpp"
#include "transcribe_core/timeline/text_classes.hpp"
#include "transcribe_core/transcriber.hpp"

namespace pmx::transcribe_core {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::recognize";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

std::size_t round_up(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

}  // namespace

std::expected<std::vector<AsrPiece>, TranscribeCoreError> split_asr_audio(AudioBuffer audio,
                                                                          const TranscribeSegmentRange& range,
                                                                          std::optional<std::size_t> limit) {
  std::vector<AsrPiece> pieces;
  const std::size_t count = audio.samples().size();
  if (!limit || count <= *limit) {
    pieces.push_back({std::move(audio), range});
    return pieces;
  }
  const AudioSpec spec = audio.spec();
  // Counts samples over all channels. A rate below 1000 Hz gives 0 here, which would divide by
  // zero further down.
  const std::size_t per_ms = static_cast<std::size_t>(spec.sample_rate / 1000) * spec.channels;
  if (per_ms == 0) return std::unexpected(TranscribeCoreError::from("ASR sample rate is too small for millisecond boundaries"));
  // The limit rounded down to whole milliseconds: at 16 kHz mono a limit of 1000 samples leaves
  // 992.
  const std::size_t usable = *limit / per_ms * per_ms;
  if (usable == 0) return std::unexpected(TranscribeCoreError::from("ASR input limit is too small"));

  // Spreads the samples evenly instead of filling pieces to the limit. With 2000 samples and
  // usable 992 this gives 3 pieces and a chunk of 667 rounded up to 672, so 672, 672 and 656
  // rather than 992, 992 and 16. Since usable is itself a multiple of per_ms, the rounding cannot
  // push a chunk above it.
  const std::size_t piece_count = (count + usable - 1) / usable;
  const std::size_t chunk = round_up((count + piece_count - 1) / piece_count, per_ms);
  const std::vector<float>& samples = audio.samples();
  for (std::size_t s = 0; s < count; s += chunk) {
    const std::size_t e = std::min(s + chunk, count);
    auto piece = AudioBuffer::create(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(s),
                                                        samples.begin() + static_cast<std::ptrdiff_t>(e)),
                                     spec);
    if (!piece) return std::unexpected(std::move(piece.error()));
    const std::uint64_t start_ms = range.start_ms + s / per_ms;
    // The last piece takes the range's own end, so rounding in the sample count cannot shorten or
    // stretch the slice.
    const std::uint64_t end_ms = e == count ? range.end_ms : range.start_ms + e / per_ms;
    pieces.push_back({std::move(*piece), {start_ms, end_ms}});
  }
  return pieces;
}

std::optional<std::size_t> speaker_by_overlap(std::span<const SpeakerSegment> segments,
                                              const TranscribeSegmentRange& range) {
  std::optional<std::size_t> best;
  std::uint64_t best_overlap = 0;
  for (const SpeakerSegment& segment : segments) {
    const std::uint64_t lo = std::max(segment.start_ms, range.start_ms);
    const std::uint64_t hi = std::min(segment.end_ms, range.end_ms);
    // Leaves out segments that merely touch the range, and keeps the unsigned subtraction below
    // from wrapping.
    if (hi <= lo) continue;
    if (hi - lo >= best_overlap) {  // ties: the later segment
      best_overlap = hi - lo;
      best = segment.speaker;
    }
  }
  return best;
}

std::vector<TranscribeSegment> keep_segments_with_text(std::vector<TranscribeSegment> segments) {
  // Judges the final text, not raw_text.
  std::erase_if(segments, [](const TranscribeSegment& s) { return !timeline::contains_alphanumeric(s.text); });
  return segments;
}

// An ASR failure either ends the slice, discarding segments already gathered from earlier pieces,
// or with continue_on_asr_error costs only the piece it happened in. Failures to convert or split
// the audio always end the slice.
CoreResult<std::vector<TranscribeSegment>> Transcriber::recognize_slice(
    std::optional<std::size_t> speaker, AudioBuffer audio, const TranscribeSegmentRange& range,
    std::span<const SpeakerSegment> speaker_segments, const TranscribeOptions& options, std::size_t index) const {
  const AsrEngine& asr = *asr_engine;
  auto converted = preprocessor.convert_to_spec(audio, asr.input_spec());
  if (!converted) return std::unexpected(std::move(converted.error()));
  // A borrowed conversion is the slice itself: move it on instead of copying.
  AudioBuffer engine_audio = converted->is_borrowed() ? std::move(audio) : AudioBuffer(converted->get());

  auto pieces = split_asr_audio(std::move(engine_audio), range, asr.max_input_samples());
  if (!pieces) return std::unexpected(std::move(pieces.error()));

  std::vector<TranscribeSegment> out;
  for (const AsrPiece& piece : *pieces) {
    const auto started = std::chrono::steady_clock::now();
    if (const TimedAsrEngine* timed = asr.timed()) {
      auto tokens = timed->recognize_tokens(piece.audio, options.language);
      if (!tokens) {
        if (!options.continue_on_asr_error) return std::unexpected(std::move(tokens.error()));
        log::warn(kTarget, "[transcribe_core][segment] timed_asr_failed index={} elapsed_ms={} action=continue detail={}",
                  index + 1, elapsed_ms(started), tokens.error().message);
        continue;
      }
      // Token times count from the start of the piece. They are shifted before the split because
      // the end passed to it is already on the range's timeline.
      for (TimedToken& token : *tokens) token.time_ms += piece.range.start_ms;
      std::vector<TranscribeSegment> lines = timeline::split(*tokens, piece.range.end_ms, speaker);
      log::info(kTarget, "[transcribe_core][segment] timed_asr_done index={} start_ms={} end_ms={} lines={} elapsed_ms={}",
                index + 1, piece.range.start_ms, piece.range.end_ms, lines.size(), elapsed_ms(started));
      std::move(lines.begin(), lines.end(), std::back_inserter(out));
      continue;
    }

    auto recognized = asr.recognize(piece.audio, options.language);
    if (!recognized) {
      if (!options.continue_on_asr_error) return std::unexpected(std::move(recognized.error()));
      log::warn(kTarget, "[transcribe_core][segment] asr_failed index={} elapsed_ms={} action=continue", index + 1,
                elapsed_ms(started));
      continue;
    }
    log::info(kTarget, "[transcribe_core][segment] asr_done index={} elapsed_ms={} raw_len={}", index + 1,
              elapsed_ms(started), recognized->size());
    std::string raw_text(timeline::trim(*recognized));
    // Blank output is not an error: the piece just adds no segment.
    if (raw_text.empty()) {
      log::warn(kTarget, "[transcribe_core][segment] asr_empty index={} elapsed_ms={}", index + 1, elapsed_ms(started));
      continue;
    }

    const auto punctuation_started = std::chrono::steady_clock::now();
    std::string text;
    if (auto punctuated = punctuation_engine->punctuate(raw_text)) {
      log::info(kTarget, "[transcribe_core][segment] punct_done index={} elapsed_ms={} raw_len={} text_len={}",
                index + 1, elapsed_ms(punctuation_started), raw_text.size(), punctuated->size());
      text = std::move(*punctuated);
    } else if (options.keep_raw_text_on_punctuation_error) {
      // Copied, not moved, because raw_text still goes into the segment below.
      text = raw_text;
    } else {
      return std::unexpected(std::move(punctuated.error()));
    }

    // The lookup uses the whole slice's range, not the piece's, so all pieces of one slice get the
    // same speaker.
    const std::optional<std::size_t> who = speaker ? speaker : speaker_by_overlap(speaker_segments, range);
    out.push_back({who, std::move(raw_text), std::move(text), piece.range.start_ms, piece.range.end_ms});
  }
  return out;
}

}  // namespace pmx::transcribe_core
