// A 10-minute file from submission to "completed" through the task service
// and the worker, against the same decode and pipeline called directly in
// the same run. Counters: overhead_pct (target < 2) and progress_events (the
// "progress" events of the task, target <= 120 whatever the length).
// Synthetic models and espeak-ng speech; the smoke run uses 20 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "common/child_process.hpp"
#include "common/runtime.hpp"
#include "task/media_decoder/media_decoder.hpp"
#include "task/module_state.hpp"
#include "transcribe_core/asr/default_asr_engine_factory.hpp"
#include "transcribe_core/punctuation_engine/ct_transformer.hpp"
#include "transcribe_core/vad/fsmn_vad_engine.hpp"

namespace {

namespace fs = std::filesystem;
namespace tc = pmx::transcribe_core;
using namespace pmx::task;
using Clock = std::chrono::steady_clock;

const fs::path kModels = PMX_BENCH_TASK_MODELS;

// Builds the transcriber on the first call and keeps it until the program ends. The direct run and
// the task's Lender both take this instance, so model loading falls on neither side of the
// comparison. A failed build throws from value().
const tc::Transcriber& transcriber() {
  static const tc::Transcriber made =
      tc::TranscriberBuilder(tc::AsrEngineType::Kind::SenseVoice)
          .model_resolver(std::make_shared<tc::StaticModelResolver>(
              tc::VadModelPaths::from_dir(kModels / "vad"), tc::AsrModelPaths::from_dir(kModels / "sensevoice"),
              tc::PunctuationModelPaths::from_dir(kModels / "punc"), std::nullopt))
          .vad_engine_factory(std::make_shared<tc::DefaultVadEngineFactory>())
          .asr_engine_factory(std::make_shared<tc::DefaultAsrEngineFactory>())
          .punctuation_engine_factory(std::make_shared<tc::DefaultPunctuationEngineFactory>())
          .build()
          .value();
  return made;
}

// Stands in for the program's recogniser slot: it reports ready at once and makes each lease from
// the shared transcriber. Releasing does nothing, since the static instance outlives the tasks.
struct Lender final : RecogniserSlot {
  bool is_ready(bool) override { return true; }
  std::expected<pmx::model::TranscriberLease, pmx::model::ModelError> acquire(bool) override {
    return pmx::model::TranscriberLease{transcriber(), nullptr};
  }
  void release_if_idle(std::string_view) override {}
};

// A history that stores nothing and answers with empty results, so the task's time holds no cost
// of writing or searching stored transcripts.
struct NullHistory final : pmx::history::ResultRepository {
  using R = pmx::history::HistoryResult<void>;
  R save(const pmx::history::TranscriptionResult&) override { return {}; }
  R save_with_usage(const pmx::history::TranscriptionResult&, pmx::history::UsageSource, std::uint64_t) override {
    return {};
  }
  void record_usage(pmx::history::UsageSource, std::uint64_t) override {}
  pmx::history::HistoryResult<std::optional<pmx::history::TranscriptionResult>> get(const std::string&) override {
    return {};
  }
  pmx::history::HistoryResult<std::optional<std::string>> file_path(const std::string&) override { return {}; }
  pmx::history::HistoryResult<std::vector<pmx::history::HistoryItem>> list() override { return {}; }
  pmx::history::HistoryResult<std::vector<std::string>> search(const std::string&) override { return {}; }
  pmx::history::HistoryResult<pmx::history::TranscriptSummary> summary(const std::string&) override { return {}; }
  R rename(const std::string&, const std::string&) override { return {}; }
  pmx::history::HistoryResult<std::vector<std::string>> rename_speaker(const std::string&,
                                                                      const std::vector<std::string>&,
                                                                      const std::string&, bool) override {
    return {};
  }
  R update_segment_texts(const std::string&, const std::vector<pmx::history::SegmentTextEdit>&) override {
    return {};
  }
  R delete_result(const std::string&) override { return {}; }
  pmx::history::HistoryResult<pmx::history::UsageStats> usage_stats() override { return {}; }
};

// Runs a tool to its end with its output discarded. Waiting matters because the next tool in
// fixture() reads the file this one wrote. A failed spawn gives false without a wait.
bool run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto child = pmx::ChildProcess::spawn(program, args, pmx::ChildProcess::Output::Null,
                                        pmx::ChildProcess::Output::Null);
  return child && child->wait()->success();
}

// Makes the speech file once and reuses it by name, for example speech-600s.wav or speech-20s.wav.
// A file already there is taken as it is, so after a change to the recipe the old one must be
// deleted.
fs::path fixture() {
  const auto seconds = std::to_string(pmx::bench::scaled(600, 20));
  const auto dir = fs::path(PMX_BENCH_TASK_DIR);
  fs::create_directories(dir);
  const auto path = dir / ("speech-" + seconds + "s.wav");
  if (fs::exists(path)) return path;
  const auto voice = dir / "voice.wav";
  // Three steps, each reading the previous one's output: speak two sentences, add 1.5 s of silence
  // so that repeats are separated by a pause, then loop without end and cut at the wanted length
  // with -t. The || chain stops at the first failure, and the benchmark aborts instead of
  // measuring without input.
  if (!run_tool("/usr/bin/espeak-ng", {"-v", "en", "-w", voice.string(),
                                       "The quick brown fox jumps over the lazy dog. Speech recognition runs offline."}) ||
      !run_tool(PMX_FFMPEG, {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", voice.string(), "-af",
                             "apad=pad_dur=1.5", (dir / "voice_pad.wav").string()}) ||
      !run_tool(PMX_FFMPEG, {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-stream_loop", "-1", "-i",
                             (dir / "voice_pad.wav").string(), "-t", seconds, path.string()})) {
    std::abort();
  }
  return path;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Each iteration times the direct decode and pipeline first, then the same input as a submitted
// task. The environment variable is set before this function starts a decode or a runtime, because
// changing the environment while other threads read it is not safe.
void BM_TenMinuteTaskAgainstDirectCalls(benchmark::State& state) {
  ::setenv("PELMAROTIX_FFMPEG", PMX_FFMPEG, 1);
  const auto input = fixture();
  (void)transcriber();  // loaded before timing, as a worker that reuses it
  double direct = 0, through_task = 0, progress_events = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // Decoded into a spool as a task decodes, in the same directory the task's spool uses.
    auto audio = pmx::task::media_decoder::decode_media_to_spool(
        input, [](std::uint8_t) -> std::expected<void, pmx::task::media_decoder::MediaDecodeError> { return {}; },
        {}, {});
    tc::TranscribeOptions options;
    options.text_separator = "";
    // value() throws if the decode failed, whereas a pipeline error is reported through
    // SkipWithError.
    auto result = transcriber().transcribe_source_with_options_and_progress(audio.value(), options,
                                                                            tc::noop_progress_reporter());
    if (!result) state.SkipWithError("pipeline failed");
    direct += since(start);

    // The runtime, module and worker are built anew for each iteration, before the clock is
    // restarted, so their construction is not part of the task's time.
    pmx::Runtime runtime(1, 2);
    // The mutex guards `completed` and `progress` in the event callback, which captures them by
    // reference. They are declared before the module and worker so that they are destroyed after
    // them; keep that order.
    std::mutex mutex;
    std::condition_variable done;
    bool completed = false;
    int progress = 0;
    auto module = build_task_module(TaskModuleParts{
        TaskEventPublisher([&](std::string_view, const Json& payload) -> std::expected<void, std::string> {
          std::lock_guard lock(mutex);
          if (payload["type"] == "progress") ++progress;
          // A failed task also ends the wait; otherwise the benchmark would block forever on a
          // "completed" event that never comes.
          if (payload["type"] == "completed" || payload["type"] == "failed") completed = true;
          done.notify_all();
          return {};
        }),
        std::make_shared<NullHistory>(), std::make_shared<Lender>(), runtime, {},
        [](const pmx::analytics::events::AnalyticsEvent&) {}});
    WorkerThread worker(module.worker, std::move(module.queue));
    SubmitFile file;
    file.file_path = input.string();
    // Restarts the clock just before submission, so the measured span covers the queue, the worker
    // and the delivery of the final event.
    start = Clock::now();
    (void)module.state.service.submit_tasks({file}, TaskSource::Gui);
    {
      std::unique_lock lock(mutex);
      // The predicate covers an event that arrives before this wait begins, as well as spurious
      // wakeups.
      done.wait(lock, [&] { return completed; });
    }
    through_task += since(start);
    progress_events += progress;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["direct_s"] = direct / n;
  state.counters["task_s"] = through_task / n;
  // Both totals cover the same iterations, so their ratio needs no division by n. With 50 s direct
  // and 50.5 s through the task, this gives 1.0.
  state.counters["overhead_pct"] = (through_task / direct - 1.0) * 100.0;
  state.counters["progress_events"] = progress_events / n;
}
// The benchmark's own time spans both runs together, so the comparison is in the counters. Real
// time is used because the task runs while this thread only waits, and its CPU time would miss
// that work.
BENCHMARK(BM_TenMinuteTaskAgainstDirectCalls)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
