/*
 * Keeps the shared normalizer in a function-local static, so every handle dereferences to the same
 * object.
 */
#include "transcribe_core/numbers/numbers.hpp"

namespace pmx::transcribe_core::numbers {

const ChineseNumberNormalizer& NumberNormalizerHandle::operator*() const {
  static const ChineseNumberNormalizer instance = ChineseNumberNormalizerBuilder{}.with_default_core_rules().build();
  return instance;
}

}  // namespace pmx::transcribe_core::numbers
