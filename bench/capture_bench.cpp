// Capture's own work per device buffer: 48 kHz stereo i16 averaged to mono
// and converted to 16 kHz, in 20 ms buffers as the device delivers them.
// "x_realtime" is seconds of audio per second of work; "ratio" divides that
// work by the resampler alone on the same (already mono) audio, measured in
// the same iteration. BM_CaptureThreadCpu records 10 s from the paced test
// microphone and reports the capture thread's CPU time as a share of one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "recording/alsa_backend.hpp"
#include "recording/capture.hpp"
#include "recording/sample_format.hpp"
#include "transcribe_core/audio/stream_resampler.hpp"

namespace {

using namespace pmx::recording;
using pmx::transcribe_core::StreamResampler;
using Clock = std::chrono::steady_clock;

constexpr unsigned kRate = 48000;
constexpr std::size_t kPeriod = 960;  // 20 ms

struct Audio {
  std::vector<std::int16_t> stereo;
  std::vector<float> mono;
};

// The buffer is made on the first call and kept for the process, so `seconds` counts only then;
// every caller has to pass the same length. 60 s makes 2 880 000 frames, or 11 520 000 bytes of
// stereo.
const Audio& audio(double seconds) {
  static const Audio a = [seconds] {
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    Audio out;
    out.stereo.resize(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
      // The channels carry different tones, so averaging them changes the signal. Their mean stays
      // within 8000, far from the i16 limits.
      out.stereo[2 * i] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 440.0 * double(i) / kRate));
      out.stereo[2 * i + 1] = static_cast<std::int16_t>(7000 * std::sin(2 * M_PI * 660.0 * double(i) / kRate));
    }
    mix_down({reinterpret_cast<const std::byte*>(out.stereo.data()), out.stereo.size() * 2}, SampleFormat::I16, 2,
             out.mono);
    return out;
  }();
  return a;
}

void BM_CaptureConversion(benchmark::State& state) {
  const double seconds = static_cast<double>(pmx::bench::scaled(60, 2));
  const auto& a = audio(seconds);
  const auto* bytes = reinterpret_cast<const std::byte*>(a.stereo.data());
  // Two channels of two bytes each: 960 frames are 3840 bytes.
  const std::size_t period_bytes = kPeriod * 4;
  std::vector<float> mono;
  double ours = 0, reference = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Both halves create their resampler inside the timed part, so each starts from a fresh state
    // and bears the same set-up cost.
    auto resampler = StreamResampler::create(kRate, 16000, 1, 0).value();
    // Offsets are in bytes here and in samples in the loop below, yet both take the same steps: 60
    // s gives 3000 periods in each. A trailing partial period would be left out.
    for (std::size_t off = 0; off + period_bytes <= a.stereo.size() * 2; off += period_bytes) {
      mono.clear();
      mix_down({bytes + off, period_bytes}, SampleFormat::I16, 2, mono);
      (void)resampler.push(mono);
      benchmark::DoNotOptimize(resampler.take_output());
    }
    auto t1 = Clock::now();
    auto alone = StreamResampler::create(kRate, 16000, 1, 0).value();
    for (std::size_t off = 0; off + kPeriod <= a.mono.size(); off += kPeriod) {
      (void)alone.push({a.mono.data() + off, kPeriod});
      benchmark::DoNotOptimize(alone.take_output());
    }
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    reference += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["x_realtime"] = seconds * double(state.iterations()) / ours;
  // 1.25 would mean that mixing down adds a quarter to the cost of resampling alone.
  state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_CaptureConversion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Finds the thread by its kernel name, which Linux cuts to 15 characters, and returns its user
// plus system time; 0 if no thread has that name. The times are in clock ticks: at 100 per second,
// 14 + 6 ticks are 0.2 s.
double thread_cpu_seconds(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }
  return 0;
}

void BM_CaptureThreadCpu(benchmark::State& state) {
  const auto home = std::filesystem::temp_directory_path() / fmt::format("pmx-capture-bench-{}", ::getpid());
  std::filesystem::create_directories(home);
  const auto raw = home / "tone.raw";
  {
    // The inner scope closes the file, so the whole tone is on disk before the microphone opens
    // it. The tone is longer than the recording: 60 s against 10 s, or 2 s against 0.5 s in the
    // smoke run.
    std::ofstream out(raw, std::ios::binary);
    const auto& a = audio(static_cast<double>(pmx::bench::scaled(60, 2)));
    out.write(reinterpret_cast<const char*>(a.stereo.data()), static_cast<std::streamsize>(a.stereo.size() * 2));
  }
  std::ofstream(home / ".asoundrc") << fmt::format(
      "pcm_type.paced {{ lib \"{}\" }}\npcm.mic {{ type paced file \"{}\" format \"S16_LE\" rate 48000 channels 2 }}\n"
      "pcm.!default \"mic\"\n",
      PMX_PACED_PCM_LIB, raw.string());
  // Copied into a string because `setenv` may invalidate the pointer that `getenv` returned.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  // Has to come after both the new `.asoundrc` and the new HOME, or ALSA would go on with the
  // configuration it had already loaded.
  AlsaBackend::reload_configuration();
  const auto seconds = std::chrono::milliseconds(pmx::bench::scaled(10000, 500));
  double share = 0;
  for (auto _ : state) {
    auto started = AudioCapture::start(RecordingSource::microphone(), std::make_shared<AlsaBackend>());
    if (!started) {
      state.SkipWithError("the paced test microphone did not open");
      // Leaves only the loop, so HOME is still restored and the directory removed.
      break;
    }
    // Keeps emptying the channel while the capture runs, and ends when `recv()` yields nothing
    // more.
    std::thread reader([rx = std::move(started->second)]() mutable {
      while (rx.recv()) {
      }
    });
    const double before = thread_cpu_seconds("audio-capture");
    std::this_thread::sleep_for(seconds);
    // Read while the capture is still running, because a finished thread disappears from
    // `/proc/self/task` and its time would read as 0.
    const double used = thread_cpu_seconds("audio-capture") - before;
    { auto stopped = std::move(started->first); }
    // Joined only after the capture is destroyed; before that, the reader would still be waiting
    // for buffers.
    reader.join();
    // 0.2 s of CPU over 10 s is 0.02, reported as 2 percent. In the 0.5 s smoke run a single 10 ms
    // tick already amounts to that.
    share = used / std::chrono::duration<double>(seconds).count();
  }
  state.counters["cpu_percent_of_core"] = 100.0 * share;
  ::setenv("HOME", old_home.c_str(), 1);
  // Drops the test microphone's configuration once HOME is back, before its files are deleted.
  AlsaBackend::reload_configuration();
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_CaptureThreadCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
