#pragma once
// What the recogniser slot asks for when it holds no recogniser, or no
// speaker engine when one is wanted.
#include <expected>
#include <memory>

#include "model/error.hpp"
#include "transcribe_core/transcriber.hpp"

namespace pmx::model {

class TranscriberLoader {
 public:
  virtual ~TranscriberLoader() = default;
  // A recogniser of the current default model, without speaker engine.
  virtual std::expected<transcribe_core::Transcriber, ModelError> load() = 0;
  virtual std::expected<std::shared_ptr<const transcribe_core::SpeakerDiarizationEngine>, ModelError>
  load_speaker() = 0;
};

}  // namespace pmx::model
