// Logging throughput to the rotating file from eight threads, and the export
// of a full log directory (six files of 10 MiB). Each has a reference measured
// in the same run: raw locked write() calls of the same line, and a plain
// 8 KiB read/write copy of the same bytes. The export also reports the peak
// resident memory it added, in KiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/diagnostics.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pmx;

// Both throughput benchmarks use these two values, 160 000 lines per iteration, so their item
// rates can be compared directly.
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 20'000;

// Returns a fresh, empty directory for this process. Cleanup below spells out the same name
// pattern for "export", so the two must change together.
fs::path scratch(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("pmx-log-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

template <class Body>
void run_threads(Body body) {
  std::vector<std::thread> threads;
  // Each thread gets its own copy of the body and its index. Starting and joining the threads is
  // part of every measured iteration.
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto& thread : threads) thread.join();
}

void BM_LogToFileEightThreads(benchmark::State& state) {
  const fs::path dir = scratch("log");
  diagnostics::LogConfig config;
  config.log_dir = dir;
  config.stdout_fd = -1;
  // The sink in use before is kept here and put back after the loop, before the log directory is
  // deleted.
  auto previous = pmx::log::set_sink(nullptr);
  // SkipWithError does not leave the function: the loop then runs no iterations, and the sink and
  // directory are still dealt with below.
  if (!diagnostics::init_logging(config)) state.SkipWithError("cannot open the log file");
  for (auto _ : state) {
    run_threads([](int t) {
      for (int i = 0; i < kLinesPerThread; ++i)
        pmx::log::info("pelmarotix_lib::bench", "[bench][log] worker={} line={} bytes={}", t, i, 4096);
    });
  }
  pmx::log::set_sink(std::move(previous));
  state.SetItemsProcessed(state.iterations() * kThreads * kLinesPerThread);
  fs::remove_all(dir);
}
// The work is done on other threads while this one waits, so its own CPU time would say little;
// wall time is used for the rate.
BENCHMARK(BM_LogToFileEightThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawLockedWriteReference(benchmark::State& state) {
  const fs::path dir = scratch("raw");
  // O_APPEND also matters after the truncation at the end of an iteration: the next write starts
  // at offset 0 instead of leaving a hole up to the old position.
  const int fd = ::open((dir / "raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::mutex mutex;
  // Already formatted, so the reference pays for the lock and the system call only.
  const std::string line =
      "[2025-03-07][22:05:09][INFO][pelmarotix_lib::bench] [bench][log] worker=3 line=12345 bytes=4096\n";
  for (auto _ : state) {
    run_threads([&](int) {
      for (int i = 0; i < kLinesPerThread; ++i) {
        std::lock_guard lock(mutex);
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
      }
    });
    ::ftruncate(fd, 0);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * kThreads * kLinesPerThread);
  fs::remove_all(dir);
}
BENCHMARK(BM_RawLockedWriteReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// Six full log files, made once per run.
const fs::path& full_log_dir() {
  // Built by whichever export or copy benchmark asks first and shared with the other, so neither
  // may delete it.
  static const fs::path dir = [] {
    const fs::path logs = scratch("export");
    std::string chunk;
    for (int i = 0; chunk.size() < 1024 * 1024; ++i)
      chunk += "[2025-03-07][22:05:09][INFO][pelmarotix_lib] [task][worker] progress done=" + std::to_string(i) + "\n";
    // Cut to exactly 1 MiB, even in the middle of a line, so ten copies make a file of exactly 10
    // MiB and the six files 60 MiB.
    chunk.resize(1024 * 1024);
    const char* names[] = {"pelmarotix.log",
                           "pelmarotix_2025-03-01_10-00-00.log",
                           "pelmarotix_2025-03-02_10-00-00.log",
                           "pelmarotix_2025-03-03_10-00-00.log",
                           "pelmarotix_2025-03-04_10-00-00.log",
                           "pelmarotix_2025-03-05_10-00-00.log"};
    for (const char* name : names) {
      std::ofstream out(logs / name, std::ios::binary);
      for (int mib = 0; mib < 10; ++mib) out << chunk;
    }
    return logs;
  }();
  return dir;
}

long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  // The field name includes its colon. For "VmRSS:   5120 kB" stol skips the blanks, stops at the
  // unit and yields 5120; a field that is not found gives -1.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

void BM_ExportSixFullLogFiles(benchmark::State& state) {
  const fs::path& logs = full_log_dir();
  // Placed beside the log directory, not in it, so the output never becomes one of the files to be
  // read.
  const fs::path target = logs.parent_path() / (logs.filename().string() + "-export.txt");
  // Resets the peak so that it measures the export alone.
  const bool peak_reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  // Read after the log files were generated and the peak was reset, so neither counts as growth
  // caused by the export.
  const long rss_before = status_kib("VmRSS:");
  std::size_t files = 0;
  for (auto _ : state) {
    auto written = diagnostics::write_logs(logs, target);
    if (!written) state.SkipWithError(written.error().c_str());
    files = written.value_or(0);
  }
  const long peak = status_kib("VmHWM:");
  state.counters["files"] = static_cast<double>(files);
  // A peak of 9000 over a baseline of 8200 reports 800; -1 marks a peak that could not be reset or
  // read.
  state.counters["peak_extra_KiB"] = peak_reset && peak >= 0 ? static_cast<double>(peak - rss_before) : -1.0;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(target)));
  fs::remove(target);
}
BENCHMARK(BM_ExportSixFullLogFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCopyReference(benchmark::State& state) {
  const fs::path& logs = full_log_dir();
  const fs::path target = logs.parent_path() / (logs.filename().string() + "-copy.txt");
  std::vector<fs::path> sources;
  // Listed once outside the timed loop. The order is unspecified, which does not change the number
  // of bytes copied.
  for (const auto& entry : fs::directory_iterator(logs)) sources.push_back(entry.path());
  char buffer[8192];
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (const auto& source : sources) {
      const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      // The loop ends at end of file (0) and on a read error (negative). A 10 MiB file takes 1280
      // full buffers.
      for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) bytes += ::write(out, buffer, static_cast<std::size_t>(n));
      ::close(in);
    }
    ::close(out);
  }
  // The count already runs over all iterations, so it is not multiplied by them as in the export.
  state.SetBytesProcessed(bytes);
  fs::remove(target);
}
BENCHMARK(BM_PlainCopyReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// Leaves no generated logs behind.
struct Cleanup {
  // Runs at program exit, once no benchmark needs the files. The error_code overload keeps the
  // destructor from throwing, and a directory that was never made is no error.
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("pmx-log-bench-export-" + std::to_string(::getpid())), ec);
  }
} cleanup;

}  // namespace
