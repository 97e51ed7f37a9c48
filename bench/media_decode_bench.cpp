// One hour of MP3 through decode_media_with_progress against the media tool
// alone (the same decode command, its output drained into a reused buffer),
// measured in the same run. Counters:
//   ratio            our whole decode / the tool alone (target <= 1.1); ratio_min and
//                    ratio_median of the single runs
//   listing_scan_s   the stream listing and the duration scan, timed apart
//   sides_ratio      the tool alone while a listing and a scan run beside it / the tool alone:
//                    what the three runs of a decode cost before any of our own work (on a
//                    loaded machine the runs share one scheduling group, so their CPU shows)
//   peak_mem_ratio   peak resident growth during our decode / the sample bytes (target <= 1.1)
// BM_Decode1hMp4WithVideo reports the same for an MP4 with a video stream.
// Fixtures are generated once into the build tree; the smoke run uses 30 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/child_process.hpp"
#include "task/media_decoder/ffmpeg.hpp"
#include "task/media_decoder/media_decoder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pmx::task::media_decoder;
using Clock = std::chrono::steady_clock;

long seconds_of_media() { return pmx::bench::scaled(3600, 30); }

fs::path fixture(const std::string& kind, long length_s = seconds_of_media()) {
  const auto dir = fs::path(PMX_BENCH_MEDIA_DIR);
  fs::create_directories(dir);
  const auto seconds = std::to_string(length_s);
  const std::string extension = kind == "mp4" ? "mp4" : kind;
  const auto path = dir / (kind + "-" + seconds + "s." + extension);
  if (fs::exists(path)) return path;
  const auto partial = path.string() + ".partial." + extension;
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=44100:duration=" + seconds};
  if (kind == "wav") {
    args.insert(args.end(), {"-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", partial});
  } else if (kind == "mp3") {
    args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "64k", partial});
  } else {
    args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=5:duration=" + seconds, "-c:v",
                             "mpeg4", "-c:a", "aac", "-b:a", "64k", partial});
  }
  auto child = pmx::ChildProcess::spawn(PMX_FFMPEG, args, pmx::ChildProcess::Output::Null,
                                        pmx::ChildProcess::Output::Null);
  if (!child || !child->wait()->success()) std::abort();
  fs::rename(partial, path);
  return path;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The media tool alone: the same decode, its output drained.
double tool_alone(const fs::path& input) {
  const auto tracks = audio_tracks(PMX_FFMPEG, input).value();
  const auto start = Clock::now();
  auto child = pmx::ChildProcess::spawn(PMX_FFMPEG, decode_args(input, mix_filter(tracks)),
                                        pmx::ChildProcess::Output::Pipe, pmx::ChildProcess::Output::Null);
  static std::vector<char> buffer(65536);
  while (::read(child->out().get(), buffer.data(), buffer.size()) > 0) {
  }
  (void)child->wait();
  return since(start);
}

long rss_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void decode_against_tool(benchmark::State& state, const fs::path& input) {
  ::setenv("PELMAROTIX_FFMPEG", PMX_FFMPEG, 1);
  double ours = 0, alone = 0, listing_scan = 0, memory = 0, with_sides = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    const double alone_once = tool_alone(input);
    alone += alone_once;

    auto start = Clock::now();
    (void)audio_tracks(PMX_FFMPEG, input);
    (void)scan_duration_secs(PMX_FFMPEG, input);
    listing_scan += since(start);

    {
      std::thread listing([&] { (void)audio_tracks(PMX_FFMPEG, input); });
      std::thread scan([&] { (void)scan_duration_secs(PMX_FFMPEG, input); });
      with_sides += tool_alone(input);
      listing.join();
      scan.join();
    }

    reset_peak_rss();
    const long before = rss_kib("VmRSS:");
    start = Clock::now();
    auto audio = decode_media_with_progress(input, [](std::uint8_t) -> std::expected<void, MediaDecodeError> {
      return {};
    });
    const double ours_once = since(start);
    ours += ours_once;
    ratios.push_back(ours_once / alone_once);
    const double sample_bytes = static_cast<double>(audio.value().samples().size()) * 4.0;
    memory += static_cast<double>(rss_kib("VmHWM:") - before) * 1024.0 / sample_bytes;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["tool_alone_s"] = alone / n;
  state.counters["ratio"] = ours / alone;
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["listing_scan_s"] = listing_scan / n;
  state.counters["sides_ratio"] = with_sides / alone;
  state.counters["peak_mem_ratio"] = memory / n;
}

void BM_Decode1hMp3(benchmark::State& state) { decode_against_tool(state, fixture("mp3")); }
BENCHMARK(BM_Decode1hMp3)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Ten minutes of 16 kHz mono WAV (a recording): decoding costs little, so the runs
// beside the decode and our own start weigh most here.
void BM_Decode10minWav(benchmark::State& state) { decode_against_tool(state, fixture("wav", pmx::bench::scaled(600, 30))); }
BENCHMARK(BM_Decode10minWav)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Decode1hMp4WithVideo(benchmark::State& state) { decode_against_tool(state, fixture("mp4")); }
BENCHMARK(BM_Decode1hMp4WithVideo)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
