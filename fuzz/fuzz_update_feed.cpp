// The update feed document.
#include "fuzz/fuzz_support.hpp"
#include "update/feed.hpp"

// Parses the input as a feed and discards the outcome, failures included.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pmx::update::parse_feed(pmx::fuzz::text(data, size));
  return 0;
}
