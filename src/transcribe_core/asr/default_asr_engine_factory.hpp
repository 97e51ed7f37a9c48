#pragma once
// Builds the four built-in recognition engines from a model directory.
#include "transcribe_core/asr_engine.hpp"

namespace pmx::transcribe_core {

class DefaultAsrEngineFactory : public AsrEngineFactory {
 public:
  // `option` is not used here.
  std::expected<std::shared_ptr<AsrEngine>, TranscribeCoreError> create_asr(AsrEngineType type,
                                                                           AsrModelResources resources,
                                                                           bool option) const override;
};

}  // namespace pmx::transcribe_core
