// A model directory's tokens.json, read from its file as the engines do.
#include "fuzz/fuzz_support.hpp"
#include "transcribe_core/model/tokens.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pmx::transcribe_core::load_tokens(pmx::fuzz::write_input("tokens.json", data, size));
  return 0;
}
