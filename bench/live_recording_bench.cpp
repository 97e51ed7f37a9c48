// The live recorder's own work per chunk (WAV, window, energy, silence check)
// with a detector that finds nothing, on 10 minutes of audio in 20 ms chunks.
// "x_realtime" is seconds of audio per second of work; "ratio" divides it by
// a plain conversion to 16-bit + fwrite of the same samples, measured in the
// same iteration. BM_RecorderWithFsmn runs the real streaming detector on the
// synthetic model. BM_StopToFinished is the recorder's stop with nothing
// queued (finishing status, detector flush, WAV finish). BM_RecorderRss feeds
// two hours of audio as fast as it goes and reports the growth of the
// process's resident memory at its peak; run it alone
// (--benchmark_filter=Rss): memory freed by the cases before stays resident.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "bench_support.hpp"
#include "common/event_emitter.hpp"
#include "common/log.hpp"
#include "live_recording/recorder.hpp"
#include "transcribe_core/vad/fsmn_vad_engine.hpp"

namespace {

using namespace pmx;
using namespace pmx::live_recording;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 320;  // 20 ms

struct NullEmitter final : EventEmitter {
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

struct SilentVad final : transcribe_core::VadEngine {
  struct Stream final : transcribe_core::VadStream {
    transcribe_core::SpeechRanges push(std::span<const float>) override { return std::vector<transcribe_core::SpeechRange>{}; }
    transcribe_core::SpeechRanges finish() override { return std::vector<transcribe_core::SpeechRange>{}; }
  };
  transcribe_core::AudioSpec input_spec() const override { return transcribe_core::kEngineAudioSpec; }
  std::expected<std::unique_ptr<transcribe_core::VadStream>, transcribe_core::TranscribeCoreError> stream() const override {
    return std::make_unique<Stream>();
  }
};

std::shared_ptr<const transcribe_core::VadEngine> fsmn() {
  static const std::shared_ptr<const transcribe_core::VadEngine> loaded = [] {
    const fs::path dir = fs::temp_directory_path() / ("pmx-live-bench-" + std::to_string(::getpid()));
    const std::string command = "/usr/bin/python3 '" PMX_SOURCE_DIR "/scripts/gen-test-models.py' '" + dir.string() +
                                "' vad=vad > /dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot generate the test detector model");
    auto made = transcribe_core::FsmnVadEngine::create(transcribe_core::VadModelPaths::from_dir(dir / "vad"));
    fs::remove_all(dir);
    if (!made) throw std::runtime_error(made.error());
    return std::shared_ptr<const transcribe_core::VadEngine>(*made);
  }();
  return loaded;
}

// Talk with pauses: 7 s of noise, 3 s of silence.
std::vector<float> audio(std::size_t samples, std::size_t offset = 0) {
  std::vector<float> out(samples);
  std::uint32_t seed = 7 + static_cast<std::uint32_t>(offset);
  for (std::size_t i = 0; i < samples; ++i) {
    seed = seed * 1664525U + 1013904223U;
    const bool talk = (offset + i) % 160000 < 112000;
    out[i] = talk ? 0.2f * static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f : 0.0f;
  }
  return out;
}

fs::path scratch(std::string_view name) {
  return fs::temp_directory_path() / fmt::format("pmx-live-bench-{}-{}", ::getpid(), name);
}

struct Run {
  double seconds = 0;      // the recorder's work
  double stop_seconds = 0;  // Stop sent to run returned
};

// Feeds `samples` through a recorder in 20 ms chunks; `make` gives piece k.
// With `prefill` every chunk is queued before the recorder starts, so only
// its own work is timed; otherwise a feeder thread keeps a short queue full.
Run run_recorder(std::shared_ptr<const transcribe_core::VadEngine> detector, std::size_t total,
                 const std::function<void(std::vector<float>&, std::size_t offset)>& make, bool prefill = false) {
  auto board = std::make_shared<Board>(std::make_shared<NullEmitter>(), [](std::string_view) {});
  board->open();
  const auto file = scratch("rec.wav");
  fs::remove(file);
  auto wav = WavRecorder::create(file);
  if (!wav) throw std::runtime_error("cannot create the benchmark WAV");
  auto [jobs_tx, jobs_rx] = channel<Job>();
  auto [control_tx, control_rx] = channel<Control>();
  auto [audio_tx, audio_rx] = channel<recording::AudioMessage>(prefill ? 0 : 64);  // bounded: memory stays the recorder's
  if (prefill) {
    std::vector<float> piece(kChunk);
    for (std::size_t at = 0; at + kChunk <= total; at += kChunk) {
      make(piece, at);
      audio_tx.try_send(piece);
    }
    total = 0;  // the feeder below has nothing left to send
  }
  Recorder recorder(board, std::move(detector), std::move(*wav), std::move(jobs_tx));
  Run out;
  std::thread feeder([&, tx = std::move(audio_tx)]() mutable {
    std::vector<float> piece(kChunk);
    for (std::size_t at = 0; at + kChunk <= total; at += kChunk) {
      make(piece, at);
      tx.send(piece);
    }
  });
  std::thread drain([rx = std::move(jobs_rx)]() mutable {
    while (rx.recv()) {
    }
  });
  Clock::time_point stop_sent;
  std::thread stopper([&] {
    feeder.join();
    stop_sent = Clock::now();
    control_tx.try_send(Control::stop());
  });
  const auto t0 = Clock::now();
  auto finished = recorder.run(StreamStart{std::move(audio_rx), true}, std::move(control_rx));
  const auto t1 = Clock::now();
  stopper.join();
  drain.join();
  if (!finished) throw std::runtime_error("the WAV did not finish");
  out.seconds = std::chrono::duration<double>(t1 - t0).count();
  out.stop_seconds = std::chrono::duration<double>(t1 - stop_sent).count();
  fs::remove(file);
  return out;
}

double plain_write(const std::vector<float>& samples) {
  const auto file = scratch("plain.raw");
  const auto t0 = Clock::now();
  FILE* f = std::fopen(file.c_str(), "wb");
  std::vector<std::int16_t> pcm(kChunk);
  for (std::size_t at = 0; at + kChunk <= samples.size(); at += kChunk) {
    for (std::size_t i = 0; i < kChunk; ++i) pcm[i] = to_pcm16(samples[at + i]);
    std::fwrite(pcm.data(), 2, kChunk, f);
  }
  std::fclose(f);
  const auto t1 = Clock::now();
  fs::remove(file);
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_RecorderChunkPath(benchmark::State& state) {
  log::set_enabled(false);
  const double seconds = static_cast<double>(bench::scaled(600, 10));
  const auto samples = audio(static_cast<std::size_t>(seconds * 16000));
  double ours = 0, reference = 0;
  for (auto _ : state) {
    ours += run_recorder(std::make_shared<SilentVad>(), samples.size(),
                         [&](std::vector<float>& piece, std::size_t at) {
                           std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), kChunk, piece.begin());
                         }, true).seconds;
    reference += plain_write(samples);
  }
  state.counters["x_realtime"] = seconds * double(state.iterations()) / ours;
  state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_RecorderChunkPath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RecorderWithFsmn(benchmark::State& state) {
  log::set_enabled(false);
  const double seconds = static_cast<double>(bench::scaled(600, 10));
  const auto samples = audio(static_cast<std::size_t>(seconds * 16000));
  const auto detector = fsmn();
  double ours = 0;
  for (auto _ : state) {
    ours += run_recorder(detector, samples.size(), [&](std::vector<float>& piece, std::size_t at) {
              std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), kChunk, piece.begin());
            }, true).seconds;
  }
  state.counters["x_realtime"] = seconds * double(state.iterations()) / ours;
}
BENCHMARK(BM_RecorderWithFsmn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_StopToFinished(benchmark::State& state) {
  log::set_enabled(false);
  const auto samples = audio(16000);
  double worst = 0;
  for (auto _ : state) {
    const auto run = run_recorder(std::make_shared<SilentVad>(), samples.size(),
                                  [&](std::vector<float>& piece, std::size_t at) {
                                    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), kChunk, piece.begin());
                                  });
    worst = std::max(worst, run.stop_seconds);
  }
  state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(BM_StopToFinished)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_RecorderRss(benchmark::State& state) {
  log::set_enabled(false);
  const std::size_t total = static_cast<std::size_t>(bench::scaled(7200, 60)) * 16000;
  double growth = 0;
  for (auto _ : state) {
    const double before = rss_mb();
    // The peak while it runs: the recorder frees its window when it ends.
    std::atomic<bool> done{false};
    std::atomic<double> peak{before};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), rss_mb());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    run_recorder(std::make_shared<SilentVad>(), total, [](std::vector<float>& piece, std::size_t at) {
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = ((at + i) % 160000 < 112000) ? 0.1f : 0.0f;
    });
    done = true;
    sampler.join();
    growth = peak - before;
  }
  state.counters["rss_growth_MB"] = growth;
}
BENCHMARK(BM_RecorderRss)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
