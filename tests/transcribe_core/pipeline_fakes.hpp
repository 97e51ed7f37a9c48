/*
 * Lets a test drive the pipeline without models: it sets the public fields, passes the fakes in
 * and afterwards reads the logs. The engine methods are const, so the logs are mutable members
 * that grow during calls. They are plain vectors without a lock, so calls on one fake have to come
 * one at a time. Failures travel as std::unexpected values, and where a fake reports progress, a
 * refusal from the reporter ends the call before the scripted error or answer is considered.
 */
#pragma once
// Scripted engines for the pipeline tests: each records what it was given and
// answers what the test told it to.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transcribe_core/transcriber.hpp"

namespace pmx::transcribe_core::fakes {

// samples is the length of the whole vector, not a count per channel: zeros(32000, 16000, 2) hands
// over 32000 values in total. value() throws if the buffer is refused.
inline AudioBuffer zeros(std::size_t samples, std::uint32_t rate = 16000, std::uint16_t channels = 1) {
  return AudioBuffer::create(std::vector<float>(samples, 0.0F), rate, channels).value();
}

inline TranscribeCoreError err(std::string_view message) { return TranscribeCoreError::from(message); }

struct RecordingReporter : CoreProgressReporter {
  std::vector<CoreProgress> reports;
  // Compared as a whole value, counts and stage together, so a test has to name the exact report
  // at which to cancel.
  std::optional<CoreProgress> fail_on;
  ReportResult report(CoreProgress progress) override {
    // Stored before the check, so the refused report is the last entry and a test can see that
    // nothing followed it.
    reports.push_back(progress);
    if (fail_on && *fail_on == progress) return std::unexpected(err("cancelled"));
    return {};
  }
};

// Answers fixed ranges and reports done = total = samples once.
struct FakeVad : VadEngine {
  std::vector<SpeechRange> ranges;
  std::optional<TranscribeCoreError> error;
  mutable std::vector<AudioSpec> seen;

  AudioSpec input_spec() const override { return kEngineAudioSpec; }
  // Makes a pipeline that asks for a stream fail visibly instead of going on with no speech.
  std::expected<std::unique_ptr<VadStream>, TranscribeCoreError> stream() const override {
    return std::unexpected(err("no streams here"));
  }
  SpeechRanges detect_segments_with_progress(const AudioBuffer& audio, CoreProgressReporter& reporter) const override {
    seen.push_back(audio.spec());
    const std::size_t n = audio.samples().size();
    // Comes before the scripted error, so when both are set the result is "cancelled".
    if (auto r = reporter.report({n, n, CoreProgressStage::DetectingSpeech}); !r) return std::unexpected(r.error());
    if (error) return std::unexpected(*error);
    return ranges;
  }
};

// Untimed engine: `answer` gives the text of each call (by call number, from 0).
struct FakeAsr : AsrEngine {
  // Can be changed by a test, to see the audio arrive in the format an engine asks for.
  AudioSpec spec = kEngineAudioSpec;
  std::optional<std::size_t> limit;
  std::function<CoreResult<std::string>(std::size_t call, const AudioBuffer&)> answer =
      [](std::size_t, const AudioBuffer&) -> CoreResult<std::string> { return "你好"; };
  mutable std::vector<std::size_t> calls;  // sample count of each call
  mutable std::vector<AudioSpec> specs;

  AsrEngineType engine_type() const override { return AsrEngineType::Kind::ParaformerChinese; }
  AudioSpec input_spec() const override { return spec; }
  std::optional<std::size_t> max_input_samples() const override { return limit; }
  CoreResult<std::string> recognize(const AudioBuffer& audio, TranscribeLanguage) const override {
    calls.push_back(audio.samples().size());
    specs.push_back(audio.spec());
    // The call was logged first, so size minus one is its number: 0 for the first call. The same
    // number indexes calls and specs.
    return answer(calls.size() - 1, audio);
  }
};

// Timed engine: `answer` gives the tokens of each call, times relative to the piece.
struct FakeTimedAsr : TimedAsrEngine {
  std::optional<std::size_t> limit;
  // Has no default, so a test must set it before the pipeline runs; calling an empty std::function
  // throws std::bad_function_call.
  std::function<CoreResult<std::vector<TimedToken>>(std::size_t call)> answer;
  mutable std::vector<TranscribeLanguage> languages;

  AsrEngineType engine_type() const override { return AsrEngineType::Kind::SenseVoice; }
  AudioSpec input_spec() const override { return kEngineAudioSpec; }
  std::optional<std::size_t> max_input_samples() const override { return limit; }
  // Fails so that a pipeline which takes plain text from a timed engine, and so loses the times,
  // is noticed.
  CoreResult<std::string> recognize(const AudioBuffer&, TranscribeLanguage) const override {
    return std::unexpected(err("the pipeline must ask for tokens"));
  }
  CoreResult<std::vector<TimedToken>> recognize_tokens(const AudioBuffer&, TranscribeLanguage language) const override {
    // languages doubles as the call counter for answer, so it has to grow before the call below.
    languages.push_back(language);
    return answer(languages.size() - 1);
  }
};

// Appends "。", or fails.
struct FakePunctuation : PunctuationEngine {
  bool fail = false;
  std::expected<std::string, TranscribeCoreError> punctuate(std::string_view text) const override {
    if (fail) return std::unexpected(err("punctuation broke"));
    return std::string(text) + "。";
  }
};

// Answers fixed speaker segments after one report of each of its stages.
struct FakeSpeaker : SpeakerDiarizationEngine {
  AudioSpec spec = kEngineAudioSpec;
  std::vector<SpeakerSegment> segments;
  std::optional<TranscribeCoreError> error;
  mutable std::vector<AudioSpec> seen;
  mutable std::vector<TranscribeSegmentRange> ranges_seen;

  AudioSpec input_spec() const override { return spec; }
  SpeakerSegments diarize_with_progress(const AudioBuffer& audio, std::span<const TranscribeSegmentRange> ranges,
                                        CoreProgressReporter& reporter) const override {
    seen.push_back(audio.spec());
    // The span does not own its elements, so they are copied. assign replaces the old content:
    // this holds the ranges of the latest call, while seen keeps one entry per call.
    ranges_seen.assign(ranges.begin(), ranges.end());
    // A refusal here skips the clustering report too, so a test can cancel at either stage and
    // check what was still reported.
    if (auto r = reporter.report({1, 1, CoreProgressStage::EmbeddingSpeakers}); !r) return std::unexpected(r.error());
    if (auto r = reporter.report({1, 1, CoreProgressStage::ClusteringSpeakers}); !r) return std::unexpected(r.error());
    if (error) return std::unexpected(*error);
    return segments;
  }
};

}  // namespace pmx::transcribe_core::fakes
