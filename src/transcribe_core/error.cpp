/*
 * Builds the error for absent speech, with its `no_speech` flag set.
 */
#include "transcribe_core/error.hpp"

namespace pmx::transcribe_core {

TranscribeCoreError TranscribeCoreError::no_speech_detected() {
  return {"no speech segments detected", true};
}

}  // namespace pmx::transcribe_core
