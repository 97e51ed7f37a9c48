// Server-sent event streams cut into pieces at arbitrary points: the first
// byte picks the piece length, so line ends split across pieces are covered.
#include <algorithm>

#include "fuzz/fuzz_support.hpp"
#include "net/sse_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const auto stream = pmx::fuzz::text(data + 1, size - 1);
  pmx::net::SseDecoder decoder(4096);
  std::size_t events = 0;
  const auto sink = [&events](const pmx::net::SseEvent&) { return ++events < 10000; };
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const auto fed = decoder.feed(stream.substr(at, std::min(piece, stream.size() - at)), sink);
    if (!fed || !*fed) break;
  }
  return 0;
}
