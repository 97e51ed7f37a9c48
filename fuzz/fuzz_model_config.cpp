// A model directory's config.yaml: reads or fails, never hangs or grows.
#include "fuzz/fuzz_support.hpp"
#include "transcribe_core/model/config_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pmx::transcribe_core::parse_config(pmx::fuzz::text(data, size));
  return 0;
}
