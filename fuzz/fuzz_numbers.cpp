// The number normaliser every transcript goes through; recognised text is
// UTF-8, but a broken byte must not crash it either.
#include "fuzz/fuzz_support.hpp"
#include "transcribe_core/numbers/numbers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pmx::transcribe_core::numbers::NUMBER_NORMALIZER->normalize(pmx::fuzz::text(data, size));
  return 0;
}
