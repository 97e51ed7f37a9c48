#pragma once
// The hot-word (contextual) Chinese Paraformer. The hot-word list stays empty,
// so recognition always feeds the main model a zero bias embedding; the
// encoder model and the hot-word resources are still loaded and checked.
#include <array>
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

  static std::expected<ParaformerContextualEngine, std::string> create(const AsrModelPaths& paths,
                                                                       NormalSource normal = {});

  AsrEngineType engine_type() const override { return AsrEngineType::Kind::ParaformerContextual; }
  AudioSpec input_spec() const override { return kEngineAudioSpec; }
  std::expected<std::string, TranscribeCoreError> recognize(const AudioBuffer& audio,
                                                            TranscribeLanguage language) const override;

  const HotwordProcessor& hotword_processor() const { return hotwords_; }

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
  // Kept loaded for hot words; never run while the list is empty.
  std::shared_ptr<onnx::Session> encoder_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace pmx::transcribe_core
