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
//
// BM_DecodeHugeTitle: an MP3 whose ID3 title is 250 MiB (16 MiB in the smoke
// run), decoded whole with the JSON lister and listed by the tool's own text
// alone. Counters, in MiB of peak resident growth of this process:
//   decode_peak_mib / text_listing_peak_mib   against bound_mib (64, target: below)
//   reference_mib    what the JSON lister itself peaks at printing the file's
//                    tags (its former command line), the size the listing once read
//   lister_peak_mib  the JSON lister as it is run now, for comparison
//   decode_vs_reference  decode_peak_mib / reference_mib
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
#include "support/hostile_media.hpp"
#include "task/media_decoder/ffmpeg.hpp"
#include "task/media_decoder/ffprobe.hpp"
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

// An ordinary MP3 behind an ID3v2.3 tag whose title is `title_bytes` long.
fs::path titled_mp3(const fs::path& dir, std::size_t title_bytes) {
  const auto plain = dir / "plain.mp3";
  auto child = pmx::ChildProcess::spawn(PMX_FFMPEG,
                                        {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                         "sine=frequency=440:duration=5", "-c:a", "libmp3lame", "-id3v2_version", "0",
                                         plain.string()},
                                        pmx::ChildProcess::Output::Null, pmx::ChildProcess::Output::Null);
  if (!child || !child->wait()->success()) std::abort();
  const auto path = dir / "huge-title.mp3";
  if (!pmx::test::write_titled_mp3(path, plain, title_bytes)) std::abort();
  fs::remove(plain);
  return path;
}

// The peak resident size of one run of `program`, output discarded, in MiB.
double child_peak_mib(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) std::abort();
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

constexpr double kListingBoundMib = 64;

void BM_DecodeHugeTitle(benchmark::State& state) {
  ::setenv("PELMAROTIX_FFMPEG", PMX_FFMPEG, 1);
  const auto dir = fs::path(PMX_BENCH_MEDIA_DIR) / "huge-title";
  fs::create_directories(dir);
  const auto input = titled_mp3(dir, static_cast<std::size_t>(pmx::bench::scaled(250, 16)) << 20);
  const auto url = input_arg(input);
  double decode_peak = 0, text_peak = 0;
  for (auto _ : state) {
    // The text first: it reads the most, and memory freed by an earlier run
    // would hide part of its growth.
    ::setenv("PELMAROTIX_FFPROBE", "/nonexistent/ffprobe", 1);
    reset_peak_rss();
    long before = rss_kib("VmRSS:");
    (void)stream_listing(PMX_FFMPEG, input);
    text_peak = std::max(text_peak, static_cast<double>(rss_kib("VmHWM:") - before) / 1024.0);

    ::setenv("PELMAROTIX_FFPROBE", PMX_FFPROBE, 1);
    reset_peak_rss();
    before = rss_kib("VmRSS:");
    auto audio = decode_media_with_progress(input, [](std::uint8_t) -> std::expected<void, MediaDecodeError> {
      return {};
    });
    if (!audio) std::abort();
    decode_peak = std::max(decode_peak, static_cast<double>(rss_kib("VmHWM:") - before) / 1024.0);
  }
  ::unsetenv("PELMAROTIX_FFPROBE");
  state.counters["decode_peak_mib"] = decode_peak;
  state.counters["text_listing_peak_mib"] = text_peak;
  state.counters["bound_mib"] = kListingBoundMib;
  state.counters["reference_mib"] =
      child_peak_mib(PMX_FFPROBE, {"-hide_banner", "-v", "warning", "-of", "json", "-show_streams", "-show_format", url});
  state.counters["lister_peak_mib"] = child_peak_mib(PMX_FFPROBE, probe_args(input));
  state.counters["decode_vs_reference"] = decode_peak / state.counters["reference_mib"];
  fs::remove_all(dir);
}
BENCHMARK(BM_DecodeHugeTitle)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_Decode1hMp3(benchmark::State& state) { decode_against_tool(state, fixture("mp3")); }
BENCHMARK(BM_Decode1hMp3)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Ten minutes of 16 kHz mono WAV (a recording): decoding costs little, so the runs
// beside the decode and our own start weigh most here.
void BM_Decode10minWav(benchmark::State& state) { decode_against_tool(state, fixture("wav", pmx::bench::scaled(600, 30))); }
BENCHMARK(BM_Decode10minWav)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Decode1hMp4WithVideo(benchmark::State& state) { decode_against_tool(state, fixture("mp4")); }
BENCHMARK(BM_Decode1hMp4WithVideo)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
