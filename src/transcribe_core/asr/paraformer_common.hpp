#pragma once
// What the three Paraformer engines share: the front end built from a model
// directory and one guarded inference plus decoding.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "transcribe_core/asr/token_decoder.hpp"
#include "transcribe_core/audio/audio.hpp"
#include "transcribe_core/error.hpp"
#include "transcribe_core/features/fbank_extractor.hpp"
#include "transcribe_core/features/feature_processor.hpp"
#include "transcribe_core/onnx/session.hpp"
#include "transcribe_core/resources.hpp"

namespace pmx::transcribe_core::asr {

struct ParaformerFrontEnd {
  FbankExtractor fbank;
  FeatureProcessor processor;
  TokenDecoder decoder;

  // config.yaml, the extractor (Hamming, no dither whatever the config says,
  // so that one audio always gives one transcript), am.mvn and tokens.json;
  // the first error text.
  static std::expected<ParaformerFrontEnd, std::string> load(const AsrModelPaths& paths);

  // Stacked, normalised features of `audio` (T rows of D values).
  std::expected<FeatureMatrix, TranscribeCoreError> features(const AudioBuffer& audio) const;
};

// "模型文件不存在: {}"-style check; `format` has one {} for the quoted path.
std::expected<void, std::string> require_file(const std::filesystem::path& path, std::string_view format);

// The recognition model at `path` ("模型文件不存在: {}" when it is missing),
// opened with the Paraformer thread count.
std::expected<std::shared_ptr<onnx::Session>, std::string> open_recognition_model(const std::filesystem::path& path);

struct ParaformerRunMessages {
  // Logits whose data disagree with their shape.
  std::string_view convert_logits;
};

// Runs the model on `features` (with the optional bias embedding of
// [1, 1, bias.size()]), decodes batch row 0 and trims it. Fails with the
// step's message, or "未识别到有效文本" when nothing remains.
std::expected<std::string, TranscribeCoreError> run_paraformer(const onnx::Session& session, FeatureMatrix features,
                                                               std::span<const float> bias,
                                                               const TokenDecoder& decoder,
                                                               const ParaformerRunMessages& messages);

}  // namespace pmx::transcribe_core::asr
