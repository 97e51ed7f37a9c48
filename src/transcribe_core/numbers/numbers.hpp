#pragma once
// The process-wide number normaliser every transcript goes through.

#include "transcribe_core/numbers/normalizer.hpp"

namespace pmx::transcribe_core::numbers {

// Built on first use (thread-safe) with the default configuration and the core
// rules, then only read: `NUMBER_NORMALIZER->normalize(text)`.
struct NumberNormalizerHandle {
  const ChineseNumberNormalizer& operator*() const;
  const ChineseNumberNormalizer* operator->() const { return &**this; }
};

inline constexpr NumberNormalizerHandle NUMBER_NORMALIZER{};

}  // namespace pmx::transcribe_core::numbers
