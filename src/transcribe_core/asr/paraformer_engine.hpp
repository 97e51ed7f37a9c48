#pragma once
// The Chinese and English Paraformer engines: one text per buffer, no token
// times. One implementation; the two differ only in kind, name and log line.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "transcribe_core/asr/paraformer_common.hpp"
#include "transcribe_core/asr_engine.hpp"

namespace pmx::transcribe_core {

class ParaformerEngine : public AsrEngine {
 public:
  struct Flavour {
    AsrEngineType::Kind kind;
    std::string_view name;        // in the audio-spec message
    std::string_view loaded_log;  // info line after loading
  };
  static const Flavour kChinese;
  static const Flavour kEnglish;

  static std::expected<ParaformerEngine, std::string> create(const Flavour& flavour, const AsrModelPaths& paths);

  AsrEngineType engine_type() const override { return flavour_.kind; }
  AudioSpec input_spec() const override { return kEngineAudioSpec; }
  // The language does not reach the model.
  std::expected<std::string, TranscribeCoreError> recognize(const AudioBuffer& audio,
                                                            TranscribeLanguage language) const override;

  // The features the model is fed from (tests pin their settings).
  const asr::ParaformerFrontEnd& front_end() const { return front_; }

 protected:
  ParaformerEngine(const Flavour& flavour, asr::ParaformerFrontEnd front, std::shared_ptr<onnx::Session> session)
      : flavour_(flavour), front_(std::move(front)), session_(std::move(session)) {}

 private:
  Flavour flavour_;
  asr::ParaformerFrontEnd front_;
  std::shared_ptr<onnx::Session> session_;
};

class ParaformerChineseEngine : public ParaformerEngine {
 public:
  static std::expected<ParaformerChineseEngine, std::string> create(const AsrModelPaths& paths);

 private:
  explicit ParaformerChineseEngine(ParaformerEngine base) : ParaformerEngine(std::move(base)) {}
};

class ParaformerEnglishEngine : public ParaformerEngine {
 public:
  static std::expected<ParaformerEnglishEngine, std::string> create(const AsrModelPaths& paths);

 private:
  explicit ParaformerEnglishEngine(ParaformerEngine base) : ParaformerEngine(std::move(base)) {}
};

}  // namespace pmx::transcribe_core
