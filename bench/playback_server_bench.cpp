// The playback server streaming a cached 1 GiB file (target >= 1 GB/s) and
// answering a mid-file range request's first byte (target < 5 ms, median of
// 200). The reference is a plain read of the same cached file into a reused
// buffer, measured in the same run. The smoke run uses 16 MiB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include "bench_support.hpp"
#include "support/raw_http_client.hpp"
#include "task/source_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A cached file of one repeated byte, the server that offers it and the parts of its address. One
// instance serves all the benchmarks here, so the reference reads the very file the server
// streams.
struct Served {
  fs::path path;
  std::uint64_t size = 0;
  pmx::task::SourceServer server;
  std::uint16_t port = 0;
  std::string target;

  Served() {
    size = static_cast<std::uint64_t>(pmx::bench::scaled(1L << 30, 16L << 20));
    path = fs::temp_directory_path() / ("pmx-playback-bench-" + std::to_string(::getpid()) + ".bin");
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'x');
    // Writes whole 1 MiB blocks: 1024 for 1 GiB, 16 for 16 MiB. The size must stay a multiple of
    // the block, or the file would be shorter than `size`, which the streaming client expects in
    // full.
    for (std::uint64_t i = 0; i < size / block.size(); ++i) out << block;
    out.close();
    const auto url = server.register_playback(path).value();
    std::smatch match;
    const std::regex shape(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}))");
    // `match` points into `url`, so `url` must stay alive while the groups are read. An address of
    // another form leaves match[1] empty, and std::stoi throws.
    std::regex_match(url, match, shape);
    port = static_cast<std::uint16_t>(std::stoi(match[1]));
    target = match[2];
  }
  ~Served() { fs::remove(path); }
};

Served& served() {
  static Served instance;
  return instance;
}

void BM_StreamWholeFile(benchmark::State& state) {
  auto& s = served();
  pmx::test::RawConnection client(s.port);
  for (auto _ : state) {
    // One connection carries every iteration, so each body is drained before the next head is
    // read.
    client.get(s.target);
    const auto head = client.read_response(0);
    if (!head || !client.skip(s.size)) state.SkipWithError("short answer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}
BENCHMARK(BM_StreamWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFileReference(benchmark::State& state) {
  auto& s = served();
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    std::ifstream in(s.path, std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}
BENCHMARK(BM_ReadFileReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MidFileRangeFirstByte(benchmark::State& state) {
  auto& s = served();
  pmx::test::RawConnection client(s.port);
  for (auto _ : state) {
    std::vector<double> micros;
    for (int i = 0; i < 200; ++i) {
      // Starts move 4 KiB at a time from the middle. The last range ends 880,639 bytes past it,
      // still within the smoke file's 8 MiB second half.
      const auto at = s.size / 2 + static_cast<std::uint64_t>(i) * 4096;
      const auto start = Clock::now();
      client.get(s.target, "Range: bytes=" + std::to_string(at) + "-" + std::to_string(at + 65535) + "\r\n");
      const auto answer = client.read_response(1);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      // The clock has already stopped at the first body byte; the other 65,535 bytes of the range
      // are drained untimed.
      if (!answer || answer->status != 206 || !client.skip(65535)) state.SkipWithError("bad range answer");
    }
    // Index 100 of 200 is the upper median; nth_element places it without a full sort.
    std::nth_element(micros.begin(), micros.begin() + 100, micros.end());
    state.counters["first_byte_median_ms"] = micros[100] / 1000.0;
  }
}
BENCHMARK(BM_MidFileRangeFirstByte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
