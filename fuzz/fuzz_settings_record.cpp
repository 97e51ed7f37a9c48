// The settings file as the program reads it at start: any text either reads
// or fails with a message, never crashes, whatever its nesting.
#include "fuzz/fuzz_support.hpp"
#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pmx::settings::parse_settings_text(pmx::fuzz::text(data, size));
  return 0;
}
