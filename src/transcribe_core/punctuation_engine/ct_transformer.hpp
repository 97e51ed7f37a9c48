#pragma once
// CT-Transformer punctuation restoration: the engine loaded from a punctuation
// model directory (tokens.json, config.yaml, the ONNX model) and the default
// factory that the recogniser builder asks for it.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe_core/punctuation_engine/add_punctuation.hpp"
#include "transcribe_core/punctuation_engine/punctuation_engine.hpp"

namespace pmx::transcribe_core {

namespace onnx {
class Session;
}

class CtTransformerPunctuationEngine final : public PunctuationEngine {
 public:
  // Reads tokens.json, then config.yaml, then opens the model (two intra-op
  // threads). The error is the message of the first step that failed.
  static std::expected<std::shared_ptr<CtTransformerPunctuationEngine>, std::string> create(
      PunctuationModelPaths paths);

  std::expected<std::string, TranscribeCoreError> punctuate(std::string_view text) const override;

  std::expected<std::string, std::string> add_punctuation(std::string_view text) const;
  // One predicted class per position the model scored (normally one per id).
  // Inferences on one engine run one at a time.
  std::expected<std::vector<std::uint64_t>, std::string> run_inference(std::span<const std::int32_t> ids) const;

  const punctuation::Vocabulary& vocabulary() const { return vocabulary_; }
  const punctuation::PunctuationTable& table() const { return table_; }
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }

 private:
  struct Loaded {  // only create() builds engines
    explicit Loaded() = default;
  };

 public:
  CtTransformerPunctuationEngine(Loaded, punctuation::Vocabulary vocabulary, punctuation::PunctuationTable table,
                                 std::shared_ptr<onnx::Session> session);

 private:

  punctuation::Vocabulary vocabulary_;
  punctuation::PunctuationTable table_;
  std::shared_ptr<onnx::Session> session_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

// Loads a CT-Transformer engine on the calling thread; the loader's message
// becomes the error's message unchanged.
class DefaultPunctuationEngineFactory final : public PunctuationEngineFactory {
 public:
  std::expected<std::shared_ptr<PunctuationEngine>, TranscribeCoreError> create_punctuation(
      PunctuationModelPaths paths) const override;
};

}  // namespace pmx::transcribe_core
