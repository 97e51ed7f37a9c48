#pragma once
// The recogniser as the rest of the program sees it: the engines of one
// loaded model, and the pipeline that turns a whole buffer of audio into
// timed, punctuated, speaker-labelled segments with staged progress.
//
// Everything runs synchronously on the caller's thread (callers use the
// blocking pool); engines serialise their own inference, so copies of one
// Transcriber may run at the same time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/language.hpp"
#include "transcribe_core/asr_engine.hpp"
#include "transcribe_core/audio/audio.hpp"
#include "transcribe_core/audio/audio_source.hpp"
#include "transcribe_core/error.hpp"
#include "transcribe_core/progress.hpp"
#include "transcribe_core/punctuation_engine/punctuation_engine.hpp"
#include "transcribe_core/range_alignment.hpp"
#include "transcribe_core/resources.hpp"
#include "transcribe_core/speaker_diarization.hpp"
#include "transcribe_core/types.hpp"
#include "transcribe_core/vad/vad_engine.hpp"

namespace pmx::transcribe_core {

// The options of one run. The defaults are what file tasks and live
// recording use.
struct TranscribeOptions {
  std::string text_separator;         // between segment texts in the result's text
  std::uint64_t min_speech_ms = 300;  // shorter detected ranges are dropped first
  bool continue_on_asr_error = true;  // log and skip a piece that fails to recognise
  bool keep_raw_text_on_punctuation_error = true;
  TranscribeLanguage language = TranscribeLanguage::Auto;
};

template <class T>
using CoreResult = std::expected<T, TranscribeCoreError>;

// Cheap to copy: the engines are shared. A copy may carry a speaker engine or
// not (the model service attaches one only for runs that ask for speakers).
struct Transcriber {
  std::shared_ptr<const VadEngine> vad_engine;
  std::shared_ptr<const AsrEngine> asr_engine;
  std::shared_ptr<const PunctuationEngine> punctuation_engine;
  std::shared_ptr<const SpeakerDiarizationEngine> speaker_engine;  // diarization runs exactly when set
  AudioPreprocessor preprocessor;

  // The whole pipeline: detection, diarization, alignment, recognition.
  CoreResult<TranscribeResult> transcribe_with_options_and_progress(AudioBuffer audio,
                                                                    const TranscribeOptions& options,
                                                                    CoreProgressReporter& reporter) const;

  // The same pipeline over audio read a window at a time (a decoded file
  // spooled to disk): the detector reads it piece by piece, the speaker
  // engine window by window and the recogniser range by range, so memory
  // holds one window and the results, however long the file. Formats other
  // than the engines' own are read whole and converted, as buffers are.
  CoreResult<TranscribeResult> transcribe_source_with_options_and_progress(const AudioSource& audio,
                                                                           const TranscribeOptions& options,
                                                                           CoreProgressReporter& reporter) const;

  // The recognition loop of the pipeline over aligned ranges of `audio`
  // (stage-3 progress in milliseconds of speech); returns the segments that
  // hold a letter or digit. `post_detection` starts the first_asr_ready clock.
  CoreResult<std::vector<TranscribeSegment>> recognize_ranges(
      const AudioSource& audio, std::span<const SpeakerAlignedRange> ranges,
      std::span<const SpeakerSegment> speaker_segments, const TranscribeOptions& options,
      CoreProgressReporter& reporter, std::chrono::steady_clock::time_point post_detection) const;

  // One finished live segment: no speaker, index 0. The caller applies the
  // empty-text filter.
  CoreResult<std::vector<TranscribeSegment>> recognize_segment(AudioBuffer audio, const TranscribeSegmentRange& range,
                                                               const TranscribeOptions& options) const;

  // One speech range: converted for the engine, cut to its input limit,
  // recognised (timed tokens become lines; text is trimmed and punctuated)
  // and labelled with a speaker. Segments without text are not removed here.
  CoreResult<std::vector<TranscribeSegment>> recognize_slice(std::optional<std::size_t> speaker, AudioBuffer audio,
                                                             const TranscribeSegmentRange& range,
                                                             std::span<const SpeakerSegment> speaker_segments,
                                                             const TranscribeOptions& options,
                                                             std::size_t index) const;
};

// Where each model's files lie.
class ModelResolver {
 public:
  virtual ~ModelResolver() = default;
  virtual CoreResult<VadModelPaths> resolve_vad() const = 0;
  virtual CoreResult<AsrModelResources> resolve_asr(const AsrEngineType& type) const = 0;
  // None: the model is used without punctuation.
  virtual CoreResult<std::optional<PunctuationModelPaths>> resolve_punctuation() const = 0;
  // None: no speaker model.
  virtual CoreResult<std::optional<std::filesystem::path>> resolve_speaker() const = 0;
};

// Fixed paths; never fails. resolve_asr ignores the engine type.
class StaticModelResolver final : public ModelResolver {
 public:
  StaticModelResolver(VadModelPaths vad, AsrModelResources asr, std::optional<PunctuationModelPaths> punctuation,
                      std::optional<std::filesystem::path> speaker)
      : vad_(std::move(vad)),
        asr_(std::move(asr)),
        punctuation_(std::move(punctuation)),
        speaker_(std::move(speaker)) {}

  CoreResult<VadModelPaths> resolve_vad() const override { return vad_; }
  CoreResult<AsrModelResources> resolve_asr(const AsrEngineType&) const override { return asr_; }
  CoreResult<std::optional<PunctuationModelPaths>> resolve_punctuation() const override { return punctuation_; }
  CoreResult<std::optional<std::filesystem::path>> resolve_speaker() const override { return speaker_; }

 private:
  VadModelPaths vad_;
  AsrModelResources asr_;
  std::optional<PunctuationModelPaths> punctuation_;
  std::optional<std::filesystem::path> speaker_;
};

// Assembles a Transcriber from a resolver and one factory per engine kind.
class TranscriberBuilder {
 public:
  explicit TranscriberBuilder(AsrEngineType asr_engine_type = AsrEngineType::Kind::SenseVoice)
      : asr_engine_type_(std::move(asr_engine_type)) {}

  TranscriberBuilder& asr_engine_type(AsrEngineType type) {
    asr_engine_type_ = std::move(type);
    return *this;
  }
  TranscriberBuilder& model_resolver(std::shared_ptr<const ModelResolver> resolver) {
    model_resolver_ = std::move(resolver);
    return *this;
  }
  TranscriberBuilder& vad_engine_factory(std::shared_ptr<const VadEngineFactory> factory) {
    vad_engine_factory_ = std::move(factory);
    return *this;
  }
  TranscriberBuilder& asr_engine_factory(std::shared_ptr<const AsrEngineFactory> factory) {
    asr_engine_factory_ = std::move(factory);
    return *this;
  }
  TranscriberBuilder& punctuation_engine_factory(std::shared_ptr<const PunctuationEngineFactory> factory) {
    punctuation_engine_factory_ = std::move(factory);
    return *this;
  }
  TranscriberBuilder& speaker_diarization_engine_factory(
      std::shared_ptr<const SpeakerDiarizationEngineFactory> factory) {
    speaker_diarization_engine_factory_ = std::move(factory);
    return *this;
  }
  // Build the speaker engine as part of build().
  TranscriberBuilder& speaker_diarization_enabled(bool enabled) {
    speaker_diarization_enabled_ = enabled;
    return *this;
  }
  // Handed unchanged to AsrEngineFactory::create_asr.
  TranscriberBuilder& asr_factory_flag(bool flag) {
    asr_factory_flag_ = flag;
    return *this;
  }

  // Takes the parts out: the builder is spent afterwards.
  CoreResult<Transcriber> build();

 private:
  AsrEngineType asr_engine_type_;
  std::shared_ptr<const ModelResolver> model_resolver_;
  std::shared_ptr<const VadEngineFactory> vad_engine_factory_;
  std::shared_ptr<const AsrEngineFactory> asr_engine_factory_;
  std::shared_ptr<const PunctuationEngineFactory> punctuation_engine_factory_;
  std::shared_ptr<const SpeakerDiarizationEngineFactory> speaker_diarization_engine_factory_;
  bool speaker_diarization_enabled_ = false;
  bool asr_factory_flag_ = false;
};

}  // namespace pmx::transcribe_core
