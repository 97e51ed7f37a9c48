// The playback server's Range header against a file length taken from the
// first eight bytes; a satisfiable answer always lies inside the file.
#include <cstring>

#include "fuzz/fuzz_support.hpp"
#include "task/source_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t length = 0;
  if (size >= sizeof length) {
    std::memcpy(&length, data, sizeof length);
    data += sizeof length;
    size -= sizeof length;
  }
  const auto range = pmx::task::parse_range(pmx::fuzz::text(data, size), length);
  if (range && range->first < length && !(range->first <= range->second && range->second < length)) std::abort();
  return 0;
}
