/*
 * Runs speech recognition from raw audio to the joined transcript, and builds the object that does
 * it. The detector's ranges are filtered by length, optionally given speakers, cut and aligned to
 * those speakers, then recognised in order and joined by TranscribeResult::from_segments. A buffer
 * is wrapped as an AudioSource, so both entry points share one path. Errors travel as
 * std::expected: a failing stage or progress report ends the run and its partial results are
 * dropped. TranscriberBuilder::build must succeed first, since it supplies the engines; a null
 * speaker_engine is its one accepted gap and means no diarization.
 */
#include "transcribe_core/transcriber.hpp"

#include <chrono>

#include "common/log.hpp"
#include "transcribe_core/slice_recognition.hpp"

namespace pmx::transcribe_core {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core";

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down: 1999 µs gives 1. The steady clock does not run backwards, so
// an earlier `since` cannot yield a negative count that the unsigned cast would turn huge.
std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// An inverted range counts as 0 instead of wrapping round: (500, 200) gives 0, (200, 500) gives
// 300. The total and the running sum in recognize_ranges both use it, so they agree at the end.
std::uint64_t length_ms(std::uint64_t start, std::uint64_t end) { return end > start ? end - start : 0; }

TranscribeCoreError fail(std::string_view message) { return TranscribeCoreError::from(message); }

}  // namespace

CoreResult<TranscribeResult> Transcriber::transcribe_with_options_and_progress(AudioBuffer audio,
                                                                               const TranscribeOptions& options,
                                                                               CoreProgressReporter& reporter) const {
  // The temporary source lives until the end of this full expression, so it outlasts the whole
  // synchronous run that refers to it.
  return transcribe_source_with_options_and_progress(BufferAudioSource(audio), options, reporter);
}

namespace {

// `audio` in `spec` as one buffer: converted from the buffer itself when it
// lies in memory, else read whole first.
CoreResult<ConvertedAudio> converted_whole(const AudioPreprocessor& preprocessor, const AudioSource& audio,
                                           AudioSpec spec, std::optional<AudioBuffer>& read_back) {
  // No read and no copy of the source here: `read_back` stays empty, and a borrowed result then
  // depends on the source's own buffer.
  if (const AudioBuffer* buffer = audio.whole()) return preprocessor.convert_to_spec(*buffer, spec);
  auto all = audio.read_all();
  if (!all) return std::unexpected(std::move(all.error()));
  // The samples go into the caller's variable, not a local, because the conversion may hand back a
  // view of them. A local would be destroyed on return and leave that view dangling.
  read_back = std::move(*all);
  auto converted = preprocessor.convert_to_spec(*read_back, spec);
  if (!converted) return std::unexpected(std::move(converted.error()));
  // A borrowed result still needs `read_back`, so it must stay filled. Otherwise the read audio is
  // freed at once, and a long file is not held in two formats during inference.
  if (converted->is_borrowed()) return converted;
  read_back.reset();  // only the converted copy is needed
  return converted;
}

// Ranges from the detector: on the source itself when it has the detector's
// format, else on a converted copy that lives only as long as detection.
SpeechRanges detect(const VadEngine& vad, const AudioPreprocessor& preprocessor, const AudioSource& audio,
                    CoreProgressReporter& reporter) {
  const AudioSpec spec = vad.input_spec();
  // Equal formats keep the windowed path, where the detector reads the source itself. Any
  // difference in the spec leads to the whole-buffer path below.
  if (audio.spec() == spec) return vad.detect_source_with_progress(audio, reporter);
  // Declared before `converted` so that it is destroyed after it; the converted audio may point
  // into it.
  std::optional<AudioBuffer> read_back;
  auto converted = converted_whole(preprocessor, audio, spec, read_back);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return vad.detect_segments_with_progress(converted->get(), reporter);
}

// The same for the speaker engine; logs speaker_audio_ready once its audio is there.
SpeakerSegments diarize(const SpeakerDiarizationEngine& engine, const AudioPreprocessor& preprocessor,
                        const AudioSource& audio, std::span<const TranscribeSegmentRange> ranges,
                        CoreProgressReporter& reporter) {
  auto started = Clock::now();
  const AudioSpec spec = engine.input_spec();
  // Logs how long the audio took to get ready, then restarts the clock, so the elapsed time in
  // speaker_diarize_done covers the engine alone and not reading or conversion.
  const auto ready = [&](AudioSpec got) {
    log::info(kTarget, "[transcribe_core][stage] speaker_audio_ready sample_rate={} channels={} elapsed_ms={}",
              got.sample_rate, got.channels, elapsed_ms(started));
    started = Clock::now();
  };
  SpeakerSegments diarized;
  if (audio.spec() == spec) {
    ready(spec);
    diarized = engine.diarize_source_with_progress(audio, ranges, reporter);
  } else {
    // Must outlive `converted`, as in detect(), and so is declared first.
    std::optional<AudioBuffer> read_back;
    auto converted = converted_whole(preprocessor, audio, spec, read_back);
    if (!converted) return std::unexpected(std::move(converted.error()));
    ready(converted->get().spec());
    diarized = engine.diarize_with_progress(converted->get(), ranges, reporter);
  }
  // A failed run logs no speaker_diarize_done; its error passes to the caller unchanged.
  if (diarized)
    log::info(kTarget, "[transcribe_core][stage] speaker_diarize_done speaker_segments={} elapsed_ms={}",
              diarized->size(), elapsed_ms(started));
  return diarized;
}

}  // namespace

CoreResult<TranscribeResult> Transcriber::transcribe_source_with_options_and_progress(
    const AudioSource& audio, const TranscribeOptions& options, CoreProgressReporter& reporter) const {
  if (audio.empty()) return std::unexpected(fail("audio buffer is empty"));
  if (auto r = reporter.report({0, 1, CoreProgressStage::DetectingSpeech}); !r) return std::unexpected(r.error());

  // The inner block frees the detector's list as soon as the kept ranges are copied out of it.
  std::vector<TranscribeSegmentRange> kept;
  {
    auto detected = detect(*vad_engine, preprocessor, audio, reporter);
    if (!detected) return std::unexpected(std::move(detected.error()));
    // The order test comes first because the lengths are unsigned: an inverted range would wrap to
    // a huge length and pass. It also drops empty ranges when min_speech_ms is 0. With 300, the
    // range 1000–1300 stays and 1000–1299 goes.
    for (const SpeechRange& r : *detected)
      if (r.end_ms > r.start_ms && r.end_ms - r.start_ms >= options.min_speech_ms) kept.push_back({r.start_ms, r.end_ms});
  }
  if (kept.empty()) return std::unexpected(TranscribeCoreError::no_speech_detected());
  const std::uint64_t audio_ms = audio.duration_ms();
  log::info(kTarget, "[transcribe_core][stage] vad_complete ranges={} audio_duration_ms={}", kept.size(), audio_ms);

  // Reported even without a speaker engine, so listeners see the same sequence of stages either
  // way.
  if (auto r = reporter.report({0, 1, CoreProgressStage::EmbeddingSpeakers}); !r) return std::unexpected(r.error());
  // Carried through to recognize_ranges, so the first_asr_ready time includes diarization and
  // alignment.
  const Clock::time_point post_detection = Clock::now();

  // Stays empty without an engine; partitioning, alignment and recognition below still run with
  // the empty list.
  std::vector<SpeakerSegment> speaker_segments;
  if (speaker_engine) {
    log::info(kTarget, "[transcribe_core][stage] speaker_diarize_start ranges={} audio_duration_ms={}", kept.size(),
              audio_ms);
    auto diarized = diarize(*speaker_engine, preprocessor, audio, kept, reporter);
    if (!diarized) return std::unexpected(std::move(diarized.error()));
    speaker_segments = std::move(*diarized);
  } else {
    log::info(kTarget, "[transcribe_core][stage] speaker_diarize_skipped ranges={}", kept.size());
  }

  const auto align_started = Clock::now();
  // Partitioning has to come first, since alignment works on the pieces it returns. The log line
  // therefore gives their number as raw_ranges, which can differ from the number of kept ranges.
  const std::vector<TranscribeSegmentRange> partitioned = partition_overlapping_ranges(kept, speaker_segments);
  const std::vector<SpeakerAlignedRange> aligned = align_ranges_with_speakers(partitioned, speaker_segments);
  log::info(kTarget,
            "[transcribe_core][stage] speaker_align_done aligned_ranges={} raw_ranges={} speaker_segments={} "
            "elapsed_ms={}",
            aligned.size(), partitioned.size(), speaker_segments.size(), elapsed_ms(align_started));
  if (aligned.empty()) return std::unexpected(fail("no speech segments remained after speaker alignment"));

  auto segments = recognize_ranges(audio, aligned, speaker_segments, options, reporter, post_detection);
  if (!segments) return std::unexpected(std::move(segments.error()));
  // recognize_ranges has already removed segments without a letter or digit, so an empty list
  // means that no usable text came out. That is an error here, not an empty transcript.
  if (segments->empty()) return std::unexpected(fail("all speech segments produced empty results"));
  return TranscribeResult::from_segments(std::move(*segments), options.text_separator);
}

CoreResult<std::vector<TranscribeSegment>> Transcriber::recognize_ranges(
    const AudioSource& audio, std::span<const SpeakerAlignedRange> ranges,
    std::span<const SpeakerSegment> speaker_segments, const TranscribeOptions& options, CoreProgressReporter& reporter,
    Clock::time_point post_detection) const {
  // Progress is weighted by speech length, not by number of ranges. For 0–1000 and 1500–2000 the
  // total is 1500 and the reports are 0, 1000 and 1500; the silence between them does not count.
  std::uint64_t total = 0;
  for (const SpeakerAlignedRange& r : ranges) total += length_ms(r.start_ms, r.end_ms);
  log::info(kTarget, "[transcribe_core][stage] first_asr_ready total_segments={} post_vad_elapsed_ms={}", ranges.size(),
            elapsed_ms(post_detection));
  if (auto r = reporter.report({0, total, CoreProgressStage::Recognizing}); !r) return std::unexpected(r.error());

  std::vector<TranscribeSegment> segments;
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const SpeakerAlignedRange& aligned = ranges[i];
    // Added before the slice is taken, so a range whose slice turns out empty still moves progress
    // and the last report reaches the total.
    done += length_ms(aligned.start_ms, aligned.end_ms);
    if (i == 0)
      log::info(kTarget, "[transcribe_core][segment] first_asr_start total_segments={} range_start_ms={} range_end_ms={}",
                ranges.size(), aligned.start_ms, aligned.end_ms);
    auto slice = audio.slice_by_time(aligned.start_ms, aligned.end_ms);
    if (!slice) return std::unexpected(std::move(slice.error()));
    if (!slice->empty()) {
      const TranscribeSegmentRange range{aligned.start_ms, aligned.end_ms};
      // `i` is the position among the aligned ranges, and ranges with an empty slice use up a
      // number too. An error that comes back from here ends the loop and discards the segments
      // gathered so far.
      auto recognized = recognize_slice(aligned.speaker, std::move(*slice), range, speaker_segments, options, i);
      if (!recognized) return std::unexpected(std::move(recognized.error()));
      std::move(recognized->begin(), recognized->end(), std::back_inserter(segments));
    }
    if (auto r = reporter.report({done, total, CoreProgressStage::Recognizing}); !r) return std::unexpected(r.error());
  }
  // Filtered once, after the loop, so a range that yields no text costs nothing but its own
  // segments.
  return keep_segments_with_text(std::move(segments));
}

CoreResult<std::vector<TranscribeSegment>> Transcriber::recognize_segment(AudioBuffer audio,
                                                                          const TranscribeSegmentRange& range,
                                                                          const TranscribeOptions& options) const {
  // Shares the recognition step with the pipeline but skips detection, alignment and progress
  // reports.
  return recognize_slice(std::nullopt, std::move(audio), range, {}, options, 0);
}

CoreResult<Transcriber> TranscriberBuilder::build() {
  // Moving out of the shared pointers leaves the members null, even if a later step fails. A
  // second build() without setting the parts again stops at "model_resolver is required".
  auto resolver = std::move(model_resolver_);
  auto vad_factory = std::move(vad_engine_factory_);
  auto asr_factory = std::move(asr_engine_factory_);
  auto punctuation_factory = std::move(punctuation_engine_factory_);
  auto speaker_factory = std::move(speaker_diarization_engine_factory_);
  if (!resolver) return std::unexpected(fail("model_resolver is required"));
  if (!vad_factory) return std::unexpected(fail("vad_engine_factory is required"));
  if (!asr_factory) return std::unexpected(fail("asr_engine_factory is required"));

  // These three lookups precede the creation of engines, so a model that cannot be resolved is
  // reported before one is built.
  auto vad_paths = resolver->resolve_vad();
  if (!vad_paths) return std::unexpected(std::move(vad_paths.error()));
  auto asr_resources = resolver->resolve_asr(asr_engine_type_);
  if (!asr_resources) return std::unexpected(std::move(asr_resources.error()));
  auto punctuation_paths = resolver->resolve_punctuation();
  if (!punctuation_paths) return std::unexpected(std::move(punctuation_paths.error()));

  Transcriber transcriber;
  auto vad = vad_factory->create_vad(std::move(*vad_paths));
  if (!vad) return std::unexpected(std::move(vad.error()));
  transcriber.vad_engine = std::move(*vad);
  auto asr = asr_factory->create_asr(asr_engine_type_, std::move(*asr_resources), asr_factory_flag_);
  if (!asr) return std::unexpected(std::move(asr.error()));
  transcriber.asr_engine = std::move(*asr);

  // Two layers: the expected was checked above, and this tests the optional inside it. The factory
  // is demanded just when there is a punctuation model to load.
  if (*punctuation_paths) {
    if (!punctuation_factory) return std::unexpected(fail("punctuation_engine_factory is required"));
    auto punctuation = punctuation_factory->create_punctuation(std::move(**punctuation_paths));
    if (!punctuation) return std::unexpected(std::move(punctuation.error()));
    transcriber.punctuation_engine = std::move(*punctuation);
  } else {
    transcriber.punctuation_engine = std::make_shared<NoopPunctuationEngine>();
  }

  if (speaker_diarization_enabled_) {
    auto speaker_path = resolver->resolve_speaker();
    if (!speaker_path) return std::unexpected(std::move(speaker_path.error()));
    // Enabled but without a speaker model is no error: speaker_engine stays null and the pipeline
    // logs speaker_diarize_skipped.
    if (*speaker_path) {
      if (!speaker_factory)
        return std::unexpected(fail("speaker_diarization_engine_factory is required when speaker diarization is enabled"));
      auto speaker = speaker_factory->create_speaker(std::move(**speaker_path));
      if (!speaker) return std::unexpected(std::move(speaker.error()));
      transcriber.speaker_engine = std::move(*speaker);
    }
  }
  return transcriber;
}

}  // namespace pmx::transcribe_core
