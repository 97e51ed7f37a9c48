// The self-updater's heavy steps: downloading the package from a loopback
// server against the curl program, checking a prehashed ("ED") minisign
// signature of a large file against the minisign program itself, and judging
// many versioned relations against a large package database against one
// `dpkg --compare-versions` process per comparison.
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
#include "update/depends.hpp"
#include "update/download.hpp"
#include "update/minisign.hpp"
#include "update/package_rules.hpp"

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
      auto got = pmx::update::download(*client, url, {dir, bytes, {}}, events);
      if (!got) throw std::runtime_error("download failed: " + got.error().cause);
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

// The process's peak resident memory so far, in bytes (VmHWM).
std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A 1 GiB package body: refused by the default cap on its announced length,
// and (with the cap raised) downloaded with its signature's digest taken as
// the bytes arrive. Either way the peak resident memory must stay flat: the
// package is never held in memory.
void BM_PeakMemoryOfAOneGibibyteBody(benchmark::State& state) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(pmx::bench::scaled(1L << 30, 16L << 20));
  const fs::path dir = scratch("peak");
  pmx::net::testing::LoopbackServer server([bytes](const pmx::net::testing::RecordedRequest&) {
    pmx::net::testing::ScriptedReply reply;
    reply.stream = pmx::net::testing::ScriptedReply::Stream{
        bytes, [](std::uint64_t, std::size_t max) { return std::string(max, 'p'); }, std::nullopt, 0};
    return reply;
  });
  auto client = pmx::net::HttpClient::create({.user_agent = "bench", .receive_buffer = 512 * 1024}).value();
  run_tool("minisign -G -W -p '" + (dir / "k.pub").string() + "' -s '" + (dir / "k.key").string() + "' >/dev/null 2>&1");
  const fs::path small = dir / "small.bin";
  { std::ofstream(small) << "x"; }
  run_tool("minisign -S -s '" + (dir / "k.key").string() + "' -m '" + small.string() + "' >/dev/null 2>&1");
  const auto key = pmx::update::parse_public_key(read_file(dir / "k.pub")).value();
  const auto sig = pmx::update::parse_signature(read_file(small.string() + ".minisig")).value();
  const std::string url = server.base_url() + "/p.deb";
  const std::uint64_t before = peak_rss();
  std::uint64_t refused_growth = 0, streamed_growth = 0;
  for (auto _ : state) {
    const double took = seconds_of([&] {
      auto capped = pmx::update::download(*client, url, {dir, std::uint64_t(512) << 20, {}}, {});
      if (bytes > (512u << 20) && (capped || !capped.error().too_large)) throw std::runtime_error("the cap did not refuse");
      refused_growth = std::max(refused_growth, peak_rss() - before);
      auto verifier = pmx::update::StreamingVerifier::start(key, sig).value();
      auto got = pmx::update::download(*client, url, {dir, bytes, [&](std::string_view b) { verifier.update(b); }}, {});
      if (!got) throw std::runtime_error("download failed: " + got.error().cause);
      if (verifier.finish()) throw std::runtime_error("a signature of another file matched");
      streamed_growth = std::max(streamed_growth, peak_rss() - before);
    });
    state.SetIterationTime(took);
  }
  state.counters["body_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss()) / (1 << 20);
  state.counters["rss_growth_refused_MiB"] = static_cast<double>(refused_growth) / (1 << 20);
  state.counters["rss_growth_streamed_MiB"] = static_cast<double>(streamed_growth) / (1 << 20);
  state.SetLabel("target: rss growth < 16 MiB for a 1 GiB body (flat)");
  fs::remove_all(dir);
}
BENCHMARK(BM_PeakMemoryOfAOneGibibyteBody)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// 50 000 versioned alternatives (10 000 clauses of five, each alternative
// naming an installed package or one of its versioned Provides) judged
// against a database of 10 000 packages, in process; the reference is the
// judge's former way, one `dpkg --compare-versions` process per comparison,
// timed on a sample in the same run and scaled to the same count.
void BM_JudgeVersionedAlternatives(benchmark::State& state) {
  const int packages = static_cast<int>(pmx::bench::scaled(10'000, 1'000));
  const int alternatives = static_cast<int>(pmx::bench::scaled(50'000, 5'000));
  std::string listing;
  char name[32];
  for (int i = 0; i < packages; ++i) {
    std::snprintf(name, sizeof name, "lib%05d", i);
    listing += std::string(name) + "\tamd64\tsame\tinstall ok installed\t1:" + std::to_string(i % 97) + ".2-3~deb12u1\t" + name +
               "-abi (= " + std::to_string(i % 13) + ".0)\n";
  }
  const auto known = pmx::update::parse_known_packages(listing);
  std::vector<pmx::update::Clause> relations;
  for (int i = 0; i < alternatives; ++i) {
    if (i % 5 == 0) relations.emplace_back();
    std::snprintf(name, sizeof name, "lib%05d%s", (i * 7919) % packages, i % 2 ? "-abi" : "");
    // None met but the last of every other clause: each clause tries all five.
    const bool last_met = i % 10 == 9;
    relations.back().push_back({name, "", last_met || i % 2 ? ">=" : "<<", last_met ? "0" : i % 2 ? "1:200" : "1:0"});
  }
  std::size_t unmet = 0;
  double ours = 0;
  for (auto _ : state) {
    const double took = seconds_of([&] { unmet = pmx::update::unmet_relations(relations, known, "amd64", "amd64").size(); });
    ours += took;
    state.SetIterationTime(took);
  }
  const int sample = static_cast<int>(pmx::bench::scaled(200, 20));
  const double processes = seconds_of([&] {
    for (int i = 0; i < sample; ++i)
      if (std::system("dpkg --compare-versions '1:5.2-3~deb12u1' ge '50.0'") == -1) throw std::runtime_error("no shell");
  });
  const double n = static_cast<double>(state.iterations());
  state.counters["alternatives"] = alternatives;
  state.counters["unmet_clauses"] = static_cast<double>(unmet);
  state.counters["ours_s"] = ours / n;
  state.counters["dpkg_processes_s"] = processes / sample * alternatives;
  state.counters["x_vs_dpkg_processes"] = processes / sample * alternatives / (ours / n);
  state.SetLabel("time = ours only; target ours_s < 1 for 50 000 alternatives");
}
BENCHMARK(BM_JudgeVersionedAlternatives)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
