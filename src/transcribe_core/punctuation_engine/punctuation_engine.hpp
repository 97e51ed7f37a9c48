#pragma once
// The interface through which slice recognition punctuates untimed text.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "transcribe_core/error.hpp"
#include "transcribe_core/resources.hpp"

namespace pmx::transcribe_core {

class PunctuationEngine {
 public:
  virtual ~PunctuationEngine() = default;
  virtual std::expected<std::string, TranscribeCoreError> punctuate(std::string_view text) const = 0;
};

class PunctuationEngineFactory {
 public:
  virtual ~PunctuationEngineFactory() = default;
  virtual std::expected<std::shared_ptr<PunctuationEngine>, TranscribeCoreError> create_punctuation(
      PunctuationModelPaths paths) const = 0;
};

// For models without a punctuation directory: the text comes back unchanged.
class NoopPunctuationEngine final : public PunctuationEngine {
 public:
  std::expected<std::string, TranscribeCoreError> punctuate(std::string_view text) const override;
};

}  // namespace pmx::transcribe_core
