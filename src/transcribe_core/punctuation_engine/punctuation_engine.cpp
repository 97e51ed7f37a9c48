/*
 * Supplies the pass-through punctuator, which answers with its own copy of the text and never an
 * error.
 */
#include "transcribe_core/punctuation_engine/punctuation_engine.hpp"

namespace pmx::transcribe_core {

std::expected<std::string, TranscribeCoreError> NoopPunctuationEngine::punctuate(std::string_view text) const {
  return std::string(text);
}

}  // namespace pmx::transcribe_core
