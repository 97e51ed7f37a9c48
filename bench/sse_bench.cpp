// The server-sent events decoder on 64 MiB of chat-completion chunks fed in
// random pieces of 1 to 4096 bytes (targets: at least 1 GB/s, and at least
// 0.15 of a plain memchr line scan over the same bytes in the same run).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "net/sse_decoder.hpp"

namespace {

using namespace pmx;

struct Stream {
  Stream() {
    const std::size_t size = static_cast<std::size_t>(bench::scaled(64 << 20, 1 << 20));
    const std::string chunk =
        "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"model\":\"deepseek-flash\","
        "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"会议纪要：本周完成了接口联调\"},\"finish_reason\":null}]}\n\n";
    while (bytes.size() + chunk.size() <= size) bytes += chunk;
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> piece(1, 4096);
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = std::min(piece(rng), bytes.size() - at);
      cuts.emplace_back(at, n);
      at += n;
    }
  }
  std::string bytes;
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
};

const Stream& stream() {
  static const Stream s;
  return s;
}

void BM_SseDecoder(benchmark::State& state) {
  const auto& s = stream();
  std::size_t events = 0;
  for (auto _ : state) {
    net::SseDecoder decoder;
    const net::SseDecoder::Sink sink = [&](const net::SseEvent& e) {
      events += e.data.size() != 0;
      return true;
    };
    for (const auto& [at, n] : s.cuts) {
      if (!decoder.feed(std::string_view(s.bytes).substr(at, n), sink)) state.SkipWithError("decode failed");
    }
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}
BENCHMARK(BM_SseDecoder)->Unit(benchmark::kMillisecond);

// Reference: finding every line end with memchr, nothing else.
void BM_MemchrLineScanReference(benchmark::State& state) {
  const auto& s = stream();
  std::size_t lines = 0;
  for (auto _ : state) {
    for (const auto& [at, n] : s.cuts) {
      const char* p = s.bytes.data() + at;
      const char* end = p + n;
      while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(hit) + 1;
      }
    }
  }
  benchmark::DoNotOptimize(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}
BENCHMARK(BM_MemchrLineScanReference)->Unit(benchmark::kMillisecond);

}  // namespace
