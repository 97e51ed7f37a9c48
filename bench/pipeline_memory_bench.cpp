// Peak memory of a whole file task's decode and pipeline, for one hour and
// for ten hours of audio in the same run: each length runs in a child
// process of its own, which reports its peak resident size (VmHWM).
//
// BM_PeakMemorySpooled: what a task runs (decode into the spool on disk, the
// pipeline reading it a window at a time). Target: the 10-hour peak within
// 1.2x the 1-hour peak ("ratio").
// BM_PeakMemoryWholeBuffer: the decode into one buffer and the pipeline over
// it, as tasks ran before, for comparison; it grows with the length.
// BM_PeakMemorySpooledWithSpeakers: the spooled run with the speaker test
// model, one hour against three. Its results grow with the length (one
// embedding a second of speech, and the clustering over them); the repeated
// minute makes every window's embedding one of a few exact copies, a worst
// case for the clustering (1 h: 526 MiB, 3 h: 3.7 GiB), where the realistic
// embeddings of bench/clustering_bench take 139 MiB for five hours.
//
// The audio is a 300 Hz tone keyed 2.6 s on, 0.6 s off (speech to the
// synthetic detector), one minute of FLAC that an ffconcat list repeats, so
// ten hours take no disk. Models: the synthetic detector, SenseVoice and
// punctuation models. The smoke run uses 1 and 10 minutes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bench_support.hpp"
#include "common/child_process.hpp"
#include "task/media_decoder/media_decoder.hpp"
#include "transcribe_core/asr/default_asr_engine_factory.hpp"
#include "transcribe_core/punctuation_engine/ct_transformer.hpp"
#include "transcribe_core/speaker_diarization/campplus.hpp"
#include "transcribe_core/transcriber.hpp"
#include "transcribe_core/vad/fsmn_vad_engine.hpp"

namespace {

namespace fs = std::filesystem;
namespace tc = pmx::transcribe_core;
namespace md = pmx::task::media_decoder;

const fs::path kModels = PMX_BENCH_TASK_MODELS;
const fs::path kDir = PMX_BENCH_MEMORY_DIR;

bool run_tool(const std::vector<std::string>& args) {
  auto child = pmx::ChildProcess::spawn(PMX_FFMPEG, args, pmx::ChildProcess::Output::Null,
                                        pmx::ChildProcess::Output::Null);
  return child && child->wait()->success();
}

// An ffconcat list of `minutes` minutes of the keyed tone.
fs::path fixture(long minutes) {
  fs::create_directories(kDir);
  const auto base = kDir / "keyed-minute.flac";
  if (!fs::exists(base) &&
      !run_tool({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                 "sine=frequency=300:sample_rate=16000:duration=60", "-af",
                 "volume='if(lt(mod(t,3.2),2.6),1,0)':eval=frame", "-ac", "1", base.string()}))
    std::abort();
  const auto list = kDir / ("keyed-" + std::to_string(minutes) + "min.ffconcat");
  std::ofstream out(list);
  out << "ffconcat version 1.0\n";
  for (long i = 0; i < minutes; ++i) out << "file 'keyed-minute.flac'\nduration 60\n";
  return list;
}

// The speaker test model, generated once beside the fixtures.
fs::path speaker_model() {
  const auto dir = kDir / "speaker-model";
  const auto model = dir / "speaker" / "campplus_cn.onnx";
  if (!fs::exists(model)) {
    const std::string command = "/usr/bin/python3 '" PMX_SOURCE_DIR "/scripts/gen-test-models.py' '" + dir.string() +
                                "' speaker > /dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
  }
  return model;
}

tc::Transcriber transcriber(bool speakers) {
  tc::TranscriberBuilder builder(tc::AsrEngineType::Kind::SenseVoice);
  builder
      .model_resolver(std::make_shared<tc::StaticModelResolver>(
          tc::VadModelPaths::from_dir(kModels / "vad"), tc::AsrModelPaths::from_dir(kModels / "sensevoice"),
          tc::PunctuationModelPaths::from_dir(kModels / "punc"),
          speakers ? std::optional(speaker_model()) : std::nullopt))
      .vad_engine_factory(std::make_shared<tc::DefaultVadEngineFactory>())
      .asr_engine_factory(std::make_shared<tc::DefaultAsrEngineFactory>())
      .punctuation_engine_factory(std::make_shared<tc::DefaultPunctuationEngineFactory>())
      .speaker_diarization_engine_factory(std::make_shared<tc::DefaultSpeakerDiarizationEngineFactory>())
      .speaker_diarization_enabled(speakers);
  return builder.build().value();
}

long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// The child: one decode and pipeline run; prints "<peak KiB> <segments>".
int child_main(const std::string& mode, const fs::path& input) {
  ::setenv("PELMAROTIX_FFMPEG", PMX_FFMPEG, 1);
  const auto engines = transcriber(mode == "spooled-speakers");
  const auto quiet = [](std::uint8_t) -> std::expected<void, md::MediaDecodeError> { return {}; };
  tc::TranscribeOptions options;
  std::expected<tc::TranscribeResult, tc::TranscribeCoreError> result;
  if (mode.starts_with("spooled")) {
    auto spool = md::decode_media_to_spool(input, quiet, {}, kDir);
    if (!spool) return 2;
    result = engines.transcribe_source_with_options_and_progress(*spool, options, tc::noop_progress_reporter());
  } else {
    auto audio = md::decode_media_with_progress(input, quiet);
    if (!audio) return 2;
    result = engines.transcribe_with_options_and_progress(std::move(*audio), options, tc::noop_progress_reporter());
  }
  if (!result) return 3;
  std::printf("%ld %zu\n", peak_kib(), result->segments.size());
  return 0;
}

struct ChildRun {
  double peak_mib = 0;
  double segments = 0;
};

ChildRun run_child(const std::string& mode, const fs::path& input) {
  auto child = pmx::ChildProcess::spawn("/proc/self/exe", {"--memory-child", mode, input.string()},
                                        pmx::ChildProcess::Output::Pipe, pmx::ChildProcess::Output::Null);
  if (!child) std::abort();
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(child->out().get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  if (!child->wait()->success()) return {};
  std::istringstream in(text);
  long kib = 0;
  ChildRun run;
  in >> kib >> run.segments;
  run.peak_mib = static_cast<double>(kib) / 1024.0;
  return run;
}

void peak_memory(benchmark::State& state, const std::string& mode, long long_factor = 10) {
  if (mode == "spooled-speakers") (void)speaker_model();  // before the children start
  const long short_minutes = pmx::bench::scaled(60, 1);
  const long long_minutes = short_minutes * long_factor;
  const auto short_file = fixture(short_minutes);
  const auto long_file = fixture(long_minutes);
  ChildRun short_run, long_run;
  for (auto _ : state) {
    short_run = run_child(mode, short_file);
    long_run = run_child(mode, long_file);
  }
  if (short_run.peak_mib <= 0 || long_run.peak_mib <= 0) state.SkipWithError("a child run failed");
  state.counters["peak_mib_short"] = short_run.peak_mib;
  state.counters["peak_mib_long"] = long_run.peak_mib;
  state.counters["ratio"] = long_run.peak_mib / std::max(short_run.peak_mib, 1.0);
  state.counters["segments_long"] = long_run.segments;
  state.counters["short_minutes"] = static_cast<double>(short_minutes);
  state.counters["long_minutes"] = static_cast<double>(long_minutes);
}

void BM_PeakMemorySpooled(benchmark::State& state) { peak_memory(state, "spooled"); }
BENCHMARK(BM_PeakMemorySpooled)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_PeakMemoryWholeBuffer(benchmark::State& state) { peak_memory(state, "buffered"); }
BENCHMARK(BM_PeakMemoryWholeBuffer)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_PeakMemorySpooledWithSpeakers(benchmark::State& state) {
  peak_memory(state, "spooled-speakers", state.range(0));
}
BENCHMARK(BM_PeakMemorySpooledWithSpeakers)
    ->ArgName("long_factor")
    ->Arg(pmx::bench::smoke_run() ? 10 : 3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--memory-child") return child_main(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
