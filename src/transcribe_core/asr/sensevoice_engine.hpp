#pragma once
// The default engine: a CTC model that also takes a language and a text
// normalisation choice, answering timed tokens (60 ms per output row).
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "transcribe_core/asr/engine_support.hpp"
#include "transcribe_core/asr_engine.hpp"
#include "transcribe_core/features/fbank_extractor.hpp"
#include "transcribe_core/features/feature_processor.hpp"
#include "transcribe_core/onnx/session.hpp"

namespace pmx::transcribe_core {

class SenseVoiceEngine : public TimedAsrEngine {
 public:
  static constexpr std::size_t kMaxInputSamples = 400000;  // 25 s at 16 kHz
  static constexpr std::int32_t kTextNorm = 14;
  // Language, emotion, event and normalisation prompt rows before the text.
  static constexpr std::size_t kPromptRows = 4;

  static std::expected<SenseVoiceEngine, std::string> create(const AsrModelPaths& paths);

  AsrEngineType engine_type() const override { return AsrEngineType::Kind::SenseVoice; }
  AudioSpec input_spec() const override { return kEngineAudioSpec; }
  std::optional<std::size_t> max_input_samples() const override { return kMaxInputSamples; }
  std::expected<std::string, TranscribeCoreError> recognize(const AudioBuffer& audio,
                                                            TranscribeLanguage language) const override;
  std::expected<std::vector<TimedToken>, TranscribeCoreError> recognize_tokens(
      const AudioBuffer& audio, TranscribeLanguage language) const override;

  // The model's language input: zh 3, en 4, yue 7, ja 11, ko 12, else 0.
  static std::int32_t language_id(TranscribeLanguage language);
  // Best id of each valid row of batch row 0 after the prompt rows; the first
  // of equal maxima wins and NaN never does. `valid_rows` is the model's
  // encoder_out_lens (clamped to [0, rows]).
  static std::vector<std::uint32_t> row_ids(const asr::Logits3View& logits, std::int32_t valid_rows);
  // CTC collapse into tokens at 60·i − 30 ms (0 for row 0): blanks, repeats,
  // sentence marks (ids 1, 2), out-of-vocabulary ids and "<|...|>" specials
  // are not emitted.
  static std::vector<TimedToken> collapse(std::span<const std::uint32_t> ids,
                                          const std::vector<std::string>& vocabulary);

  std::size_t vocabulary_size() const { return vocabulary_.size(); }
  // The filter bank the model is fed from (tests pin its settings).
  const FbankExtractor& fbank() const { return fbank_; }

 private:
  SenseVoiceEngine(FbankExtractor fbank, FeatureProcessor processor, std::vector<std::string> vocabulary,
                   std::shared_ptr<onnx::Session> session)
      : fbank_(std::move(fbank)), processor_(std::move(processor)), vocabulary_(std::move(vocabulary)),
        session_(std::move(session)) {}

  FbankExtractor fbank_;
  FeatureProcessor processor_;
  std::vector<std::string> vocabulary_;
  std::shared_ptr<onnx::Session> session_;
};

}  // namespace pmx::transcribe_core
