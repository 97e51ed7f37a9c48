// The self-updater's two heavy steps: downloading the package from a loopback
// server against the curl program, and checking a prehashed ("ED") minisign
// signature of a large file against the minisign program itself.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench_support.hpp"
#include "net/http_client.hpp"
#include "support/net/loopback_server.hpp"
#include "update/download.hpp"
#include "update/minisign.hpp"

namespace fs = std::filesystem;

namespace {

fs::path scratch(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / ("pmx-update-bench-" + name + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  return pattern;
}

template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_tool(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_DownloadAgainstCurl(benchmark::State& state) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(pmx::bench::scaled(50L << 20, 4L << 20));
  const fs::path dir = scratch("download");
  pmx::net::testing::LoopbackServer server([bytes](const pmx::net::testing::RecordedRequest&) {
    pmx::net::testing::ScriptedReply reply;
    reply.stream = pmx::net::testing::ScriptedReply::Stream{
        bytes, [](std::uint64_t, std::size_t max) { return std::string(max, 'p'); }, std::nullopt, 0};
    return reply;
  });
  auto client = pmx::net::HttpClient::create({.user_agent = "bench", .receive_buffer = 512 * 1024}).value();
  const std::string url = server.base_url() + "/p.deb";
  // Progress is counted as the updater's page does, one event per report.
  std::uint64_t reported = 0;
  std::size_t reports = 0;
  const pmx::update::DownloadEvents events{{}, [&](std::size_t chunk) { reported += chunk, ++reports; }, {}};
  double ours = 0, curl = 0;
  for (auto _ : state) {
    // Both write into the same directory and both files are removed outside
    // the timed part, so only the transfer into the file is compared.
    std::optional<pmx::update::DownloadedFile> file;
    const double took = seconds_of([&] {
      auto got = pmx::update::download(*client, url, dir, events);
      if (!got) throw std::runtime_error("download failed: " + got.error());
      file.emplace(std::move(*got));
    });
    if (fs::file_size(file->path()) != bytes) throw std::runtime_error("download incomplete");
    file.reset();
    ours += took;
    const fs::path copy = dir / "curl.bin";
    curl += seconds_of([&] { run_tool("curl -s -o '" + copy.string() + "' '" + url + "'"); });
    fs::remove(copy);
    state.SetIterationTime(took);
  }
  if (reported != bytes * state.iterations()) throw std::runtime_error("progress did not add up to the size");
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = static_cast<double>(bytes) / 1e6 * n / ours;
  state.counters["curl_MBps"] = static_cast<double>(bytes) / 1e6 * n / curl;
  state.counters["x_speed_vs_curl"] = curl / ours;
  state.counters["progress_events"] = static_cast<double>(reports) / n;
  state.SetLabel("time = ours only; target x_speed_vs_curl >= 0.9");
  fs::remove_all(dir);
}
BENCHMARK(BM_DownloadAgainstCurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void BM_VerifyPrehashed(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(pmx::bench::scaled(100L << 20, 4L << 20));
  const fs::path dir = scratch("verify");
  const fs::path file = dir / "package.bin";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'v');
    for (std::size_t done = 0; done < bytes; done += block.size()) out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
  run_tool("minisign -G -W -p '" + (dir / "k.pub").string() + "' -s '" + (dir / "k.key").string() + "' >/dev/null 2>&1");
  run_tool("minisign -S -s '" + (dir / "k.key").string() + "' -m '" + file.string() + "' >/dev/null 2>&1");
  const auto key = pmx::update::parse_public_key(read_file(dir / "k.pub")).value();
  const auto sig = pmx::update::parse_signature(read_file(file.string() + ".minisig")).value();
  // Both read the file as the download left it, in the page cache.
  double ours = 0, minisign = 0;
  for (auto _ : state) {
    const double took = seconds_of([&] {
      if (!pmx::update::verify_file(key, sig, file)) throw std::runtime_error("verification failed");
    });
    ours += took;
    minisign += seconds_of([&] { run_tool("minisign -Vq -p '" + (dir / "k.pub").string() + "' -m '" + file.string() + "'"); });
    state.SetIterationTime(took);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["minisign_s"] = minisign / n;
  state.counters["x_vs_minisign"] = minisign / ours;
  state.SetLabel(bytes == (100UL << 20) ? "time = ours only; target ours_s < 0.3 for 100 MB" : "smoke size");
  fs::remove_all(dir);
}
BENCHMARK(BM_VerifyPrehashed)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
