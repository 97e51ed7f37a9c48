// The punctuation model's word splitter and its batches.
#include "fuzz/fuzz_support.hpp"
#include "transcribe_core/punctuation_engine/add_punctuation.hpp"

// Splits the input into words, then into batches with an argument of 1 to 7 taken from its length,
// such as 3 for 9 bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace punctuation = pmx::transcribe_core::punctuation;
  const auto words = punctuation::split_words(pmx::fuzz::text(data, size));
  (void)punctuation::split_words_to_batches(words, 1 + size % 7);
  return 0;
}
