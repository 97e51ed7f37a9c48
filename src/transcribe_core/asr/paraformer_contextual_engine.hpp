#pragma once
// The hot-word (contextual) Chinese Paraformer. The hot-word list stays empty,
// so the bias is the encoder's output for the "no hot word" row, computed once
// at construction; recognition runs only the main model with that bias.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transcribe_core/asr/hotword_processor.hpp"
#include "transcribe_core/asr/paraformer_common.hpp"
#include "transcribe_core/asr_engine.hpp"

namespace pmx::transcribe_core {

class ParaformerContextualEngine : public AsrEngine {
 public:
  static constexpr std::size_t kBiasDim = 512;

  static std::expected<ParaformerContextualEngine, std::string> create(const AsrModelPaths& paths);

  AsrEngineType engine_type() const override { return AsrEngineType::Kind::ParaformerContextual; }
  AudioSpec input_spec() const override { return kEngineAudioSpec; }
  std::expected<std::string, TranscribeCoreError> recognize(const AudioBuffer& audio,
                                                            TranscribeLanguage language) const override;

  const HotwordProcessor& hotword_processor() const { return hotwords_; }
  // The features the model is fed from (tests pin their settings).
  const asr::ParaformerFrontEnd& front_end() const { return front_; }

  // The encoder's output for one row holding the single token `token_id`
  // (padded with 0 to the encoder's declared row length), read by the
  // output's declared layout: position 0 of row 0 of a time-major
  // [L, N, 512], or row 0 of a batch-major [N, 512].
  static std::expected<std::array<float, kBiasDim>, std::string> encode_no_bias(const onnx::Session& encoder,
                                                                                std::int32_t token_id);

 private:
  struct Shared {
    mutable std::mutex hotword_mutex;
    std::vector<std::string> hotword_list;
    mutable std::mutex bias_mutex;
    std::array<float, kBiasDim> bias_embed{};
  };

  ParaformerContextualEngine(asr::ParaformerFrontEnd front, HotwordProcessor hotwords,
                             std::shared_ptr<onnx::Session> backbone, std::shared_ptr<onnx::Session> encoder)
      : front_(std::move(front)), hotwords_(std::move(hotwords)), backbone_(std::move(backbone)),
        encoder_(std::move(encoder)), shared_(std::make_shared<Shared>()) {}

  asr::ParaformerFrontEnd front_;
  HotwordProcessor hotwords_;
  std::shared_ptr<onnx::Session> backbone_;
  // Kept loaded for hot words; run only at construction while the list is empty.
  std::shared_ptr<onnx::Session> encoder_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace pmx::transcribe_core
