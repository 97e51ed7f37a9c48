// The worker end to end: the real media tool, the synthetic test models lent
// by a stand-in slot, an in-memory history.
#include "task/transcription_worker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/child_process.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "task/module_state.hpp"
#include "transcribe_core/asr/default_asr_engine_factory.hpp"
#include "transcribe_core/punctuation_engine/ct_transformer.hpp"
#include "transcribe_core/vad/fsmn_vad_engine.hpp"

namespace pmx::task {
namespace {

namespace fs = std::filesystem;
namespace tc = transcribe_core;
using Clock = std::chrono::steady_clock;

const fs::path kAudio = PMX_TEST_AUDIO_DIR;
const fs::path kModels = PMX_TEST_MODELS_DIR;

// Everything that happened, in order: task events and slot releases.
class Timeline {
 public:
  void add(Json entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  // A copy, so a test can go through it while the worker thread keeps adding.
  std::vector<Json> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Waits (generously) until `done` holds for the entries.
  bool wait(const std::function<bool(const std::vector<Json>&)>& done) {
    // The predicate runs with the mutex held, so it must not call add or entries, which would lock
    // it again. Entries that already satisfy it end the wait at once; after 120 seconds the result
    // is that of a last check.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return done(entries_); });
  }
  std::function<void(const Json&)> on_event;  // runs on the emitting thread

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> entries_;
};

const tc::Transcriber& test_transcriber() {
  // Built on the first call and kept for the life of the process, so LendingSlot can lend it again
  // after a release. A failed build throws from value().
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

// Acquire and release change just the loaded_ flag; the transcriber itself stays in memory.
// Releases go into the same timeline as the task events, which lets a test check their order
// against each other.
class LendingSlot final : public RecogniserSlot {
 public:
  explicit LendingSlot(Timeline& timeline) : timeline_(timeline) {}
  bool is_ready(bool) override { return loaded_; }
  std::expected<model::TranscriberLease, model::ModelError> acquire(bool) override {
    loaded_ = true;
    return model::TranscriberLease{test_transcriber(), nullptr};
  }
  // Logs a release even when nothing was loaded, so a worker that starts on an empty queue leaves
  // an entry too.
  void release_if_idle(std::string_view reason) override {
    loaded_ = false;
    timeline_.add(Json{{"release", reason}});
  }

 private:
  Timeline& timeline_;
  std::atomic<bool> loaded_{false};
};

class MemoryHistory final : public history::ResultRepository {
 public:
  using R = history::HistoryResult<void>;
  R save(const history::TranscriptionResult& result) override {
    std::lock_guard lock(mutex);
    // Counts down before throwing, so with 1 the first save fails without storing and the next one
    // works.
    if (throw_on_save > 0) {
      --throw_on_save;
      throw std::runtime_error("disk on fire");
    }
    saved.push_back(result);
    return {};
  }
  // Takes no lock itself: save and record_usage each lock the mutex, which is not recursive. A
  // throw from save leaves before the usage is recorded.
  R save_with_usage(const history::TranscriptionResult& result, history::UsageSource source,
                    std::uint64_t ms) override {
    auto stored = save(result);
    if (stored) record_usage(source, ms);
    return stored;
  }
  void record_usage(history::UsageSource, std::uint64_t ms) override {
    std::lock_guard lock(mutex);
    usage_ms.push_back(ms);
  }
  // From here to usage_stats the methods satisfy the interface and return default results.
  history::HistoryResult<std::optional<history::TranscriptionResult>> get(const std::string&) override { return {}; }
  history::HistoryResult<std::optional<std::string>> file_path(const std::string&) override { return {}; }
  history::HistoryResult<std::vector<history::HistoryItem>> list() override { return {}; }
  history::HistoryResult<std::vector<std::string>> search(const std::string&) override { return {}; }
  history::HistoryResult<history::TranscriptSummary> summary(const std::string&) override { return {}; }
  R rename(const std::string&, const std::string&) override { return {}; }
  history::HistoryResult<std::vector<std::string>> rename_speaker(const std::string&, const std::vector<std::string>&,
                                                                  const std::string&, bool) override {
    return {};
  }
  R update_segment_texts(const std::string&, const std::vector<history::SegmentTextEdit>&) override { return {}; }
  R delete_result(const std::string&) override { return {}; }
  history::HistoryResult<history::UsageStats> usage_stats() override { return {}; }

  std::mutex mutex;
  int throw_on_save = 0;  // the next saves throw
  std::vector<history::TranscriptionResult> saved;
  std::vector<std::uint64_t> usage_ms;
};

// Counts the processes whose parent is this one by reading /proc, so it needs Linux. A child that
// has ended but was not waited for still has its entry there and counts as well.
int child_count() {
  int count = 0;
  const auto self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Covers entries without a readable stat file and processes that end during the walk.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the search is
    // from the right. In "42 (a) b) S 7 ..." the part after the last ") " is "S 7 ...", which
    // gives state S and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    count += ppid == self;
  }
  return count;
}

// A tool may take a moment to end and be reaped after the event a test waited for, so this polls
// for up to 30 seconds.
bool no_children_soon() {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (child_count() > 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs the real service, queue and worker against the lending slot and the in-memory history.
// Tests submit from their own thread while the worker thread emits, and the two meet through the
// timeline.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto module = build_task_module(TaskModuleParts{
        TaskEventPublisher([this](std::string_view, const Json& payload) -> std::expected<void, std::string> {
          timeline.add(payload);
          // Called after the entry is stored and with the timeline's mutex free, so the callback
          // may discard a task, which adds an entry from the same thread.
          if (timeline.on_event) timeline.on_event(payload);
          return {};
        }),
        history_, std::make_shared<LendingSlot>(timeline), runtime, dir / "recordings",
        [this](const analytics::events::AnalyticsEvent& e) {
          if (auto reported = e.wire()) usage_events.push_back(reported->first);
        }});
    service.emplace(module.state.service);
    // The worker takes over the queue and needs no further start call, so a task may begin before
    // submit has returned its id.
    worker.emplace(module.worker, std::move(module.queue));
  }
  void TearDown() override {
    // Ends the worker while the timeline, the history and the tool's environment variable still
    // exist. tool is declared after worker and would otherwise be destroyed first.
    worker.reset();
  }

  std::vector<std::string> submit(const std::vector<fs::path>& files, TaskSource source = TaskSource::Gui) {
    std::vector<SubmitFile> submit_files;
    for (const auto& f : files) {
      SubmitFile file;
      file.file_path = f.string();
      submit_files.push_back(file);
    }
    return service->submit_tasks(submit_files, source).value();
  }

  // Waits until every id is completed, failed or discarded.
  void wait_finished(const std::vector<std::string>& ids) {
    // A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(timeline.wait([&](const std::vector<Json>& entries) {
      std::size_t done = 0;
      for (const auto& id : ids) {
        for (const auto& e : entries) {
          // Completed and discarded events carry a bare task_id, failed ones the whole task, so
          // the id is looked up in both places.
          const bool by_id = e.contains("task_id") && e["task_id"] == id &&
                             (e["type"] == "completed" || e["type"] == "discarded");
          const bool failed = e.contains("task") && e["type"] == "failed" && e["task"]["id"] == id;
          if (by_id || failed) {
            ++done;
            break;
          }
        }
      }
      return done == ids.size();
    }));
  }

  std::vector<Json> events_of(const std::string& id) const {
    std::vector<Json> out;
    for (const auto& e : timeline.entries()) {
      if ((e.contains("task") && e["task"]["id"] == id) || (e.contains("task_id") && e["task_id"] == id)) {
        out.push_back(e);
      }
    }
    return out;
  }

  test::ScratchDir dir{"task-worker"};
  Runtime runtime{1, 2};
  Timeline timeline;
  std::shared_ptr<MemoryHistory> history_ = std::make_shared<MemoryHistory>();
  std::vector<std::string> usage_events;  // the names of the reported usage events
  std::optional<TaskService> service;
  std::optional<WorkerThread> worker;
  test::ScopedEnv tool{"PELMAROTIX_FFMPEG", PMX_FFMPEG};
};


TEST_F(WorkerTest, RunsQueuedTasksInOrderAndReleasesTheRecogniserOnlyWhenTheQueueRunsEmpty) {
  const auto speech = kAudio / "speech_16k.wav";
  const auto ids = submit({speech, speech, speech});
  wait_finished(ids);
  // The release follows the last completed event, so wait_finished can return before it is logged.
  ASSERT_TRUE(timeline.wait([](const auto& entries) { return entries.back().contains("release"); }));

  std::vector<std::string> order;
  for (const auto& e : timeline.entries()) {
    if (e.contains("release")) order.push_back("release:" + e["release"].get<std::string>());
    if (e.contains("type") && e["type"] == "completed") order.push_back(e["task_id"]);
  }
  // The first release is the worker finding the queue empty at its start.
  ASSERT_GE(order.size(), 4u);
  // Compared from the end because the number of releases before the first task may differ. No
  // release between the three ids shows that the recogniser stayed loaded throughout.
  EXPECT_EQ(std::vector<std::string>(order.end() - 4, order.end()),
            (std::vector<std::string>{ids[0], ids[1], ids[2], "release:queue_empty"}));
  EXPECT_EQ(history_->saved.size(), 3u);
  EXPECT_EQ(history_->saved[0].task_id, ids[0]);
  // A completed task leaves the store; from then on the history holds its result.
  EXPECT_TRUE(service->list().empty());

  // One run's events: started, progress rows in table order, 99 "保存结果中", completed.
  const auto events = events_of(ids[1]);
  EXPECT_EQ(events.front()["type"], "submitted");
  EXPECT_EQ(events[1]["type"], "started");
  EXPECT_EQ(events.back()["type"], "completed");
  const auto& saving = events[events.size() - 2];
  EXPECT_EQ(saving["task"]["progress"], 99);
  EXPECT_EQ(saving["task"]["message"], "保存结果中");
  int last_percent = 0;
  std::vector<std::string> stages;
  // Starts after submitted and started and stops before completed, so the row at 99 is included.
  for (std::size_t i = 2; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["type"], "progress");
    const int percent = events[i]["task"]["progress"];
    EXPECT_GE(percent, last_percent);
    last_percent = percent;
    const std::string stage = events[i]["task"]["stage"];
    // Several rows share a stage; runs of the same one collapse into a single entry.
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  }
  // The recogniser is still loaded for the second task: no "loading_model".
  // Submitted without speaker separation: no "diarizing" on the way.
  EXPECT_EQ(stages, (std::vector<std::string>{"decoding", "detecting_speech", "transcribing", "finalizing"}));
  EXPECT_EQ(std::count(usage_events.begin(), usage_events.end(), "transcribe_start"), 3);
  EXPECT_EQ(std::count(usage_events.begin(), usage_events.end(), "transcribe_done"), 3);
}

TEST_F(WorkerTest, AnUnexpectedThrowFailsItsTaskAndTheNextTaskStillRuns) {
  // Set before the submission, since the worker may reach the save at any time after it.
  history_->throw_on_save = 1;
  const auto speech = kAudio / "speech_16k.wav";
  const auto ids = submit({speech, speech});
  wait_finished(ids);
  const auto first = events_of(ids[0]);
  ASSERT_EQ(first.back()["type"], "failed");
  EXPECT_EQ(first.back()["task"]["error"], (Json{{"code", "409900"}, {"message", "转录失败"}}));
  EXPECT_EQ(events_of(ids[1]).back()["type"], "completed");
  ASSERT_EQ(history_->saved.size(), 1u);
  EXPECT_EQ(history_->saved[0].task_id, ids[1]);
  // The failed task is still listed, while the completed one has gone.
  const auto listed = service->list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].status, TaskStatus::Failed);
}

TEST_F(WorkerTest, AFileWithoutSpeechFailsWithNoSpeech) {
  const auto id = submit({kAudio / "silence_16k.wav"})[0];
  wait_finished({id});
  const auto failed = events_of(id).back();
  EXPECT_EQ(failed["type"], "failed");
  EXPECT_EQ(failed["task"]["error"].dump(), R"({"code":"409006","message":"没有检测到人声"})");
  EXPECT_EQ(failed["task"]["status"], "failed");
  // The stage is cleared and the message is the general one; the reason stands in error alone.
  EXPECT_TRUE(failed["task"]["stage"].is_null());
  EXPECT_EQ(failed["task"]["message"], "转录失败");
  EXPECT_EQ(std::count(usage_events.begin(), usage_events.end(), "transcribe_fail"), 1);
}

// A 0-byte file, whatever its name, has no audio: not a broken file.
TEST_F(WorkerTest, AnEmptyFileFailsWithNoAudioToTranscribe) {
  const auto empty = dir / "empty.m4a";
  std::ofstream{empty};
  const auto id = submit({empty})[0];
  wait_finished({id});
  const auto failed = events_of(id).back();
  EXPECT_EQ(failed["type"], "failed");
  EXPECT_EQ(failed["task"]["error"].dump(), R"({"code":"409004","message":"文件中没有可转写的音频内容"})");
}

TEST_F(WorkerTest, UsageTotalsGetTheDecodedLengthAndAgentTasksSendNoUsageEvents) {
  const auto long_file = dir / "long.wav";
  // Pads the speech with silence to 90.5 seconds, so the recorded usage must be 90.5 * 1000 =
  // 90500 ms: the silence counts, not just the speech found.
  auto child = ChildProcess::spawn(PMX_FFMPEG,
                                   {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i",
                                    (kAudio / "speech_16k.wav").string(), "-af", "apad=whole_dur=90.5",
                                    long_file.string()},
                                   ChildProcess::Output::Null, ChildProcess::Output::Null);
  ASSERT_TRUE(child && child->wait()->success());
  const auto id = submit({long_file}, TaskSource::Mcp)[0];
  wait_finished({id});
  EXPECT_EQ(events_of(id).back()["type"], "completed");
  EXPECT_EQ(history_->usage_ms, std::vector<std::uint64_t>{90500});
  EXPECT_TRUE(usage_events.empty());  // the same task events, but no usage event for an agent's task
}

TEST_F(WorkerTest, APipeNamedLikeMediaFailsAtOnceAndTheNextTaskRuns) {
  const auto fifo = dir / "x.wav";
  // Opening a FIFO for reading normally blocks until a writer opens it, and none does here. A
  // worker that simply opened the path would hang, and the second task would never finish.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const auto ids = submit({fifo, kAudio / "speech_16k.wav"});
  wait_finished(ids);
  EXPECT_EQ(events_of(ids[0]).back()["task"]["error"]["code"], "409001");
  EXPECT_EQ(events_of(ids[1]).back()["type"], "completed");
}

TEST_F(WorkerTest, ADiscardAtAnyPointLeavesNoTranscriptNoLaterEventAndNoTool) {
  struct Case {
    const char* name;
    std::function<bool(const Json&)> when;  // the event after which the task is discarded
  };
  // The last case uses 98 because that is the top of the recognition range, the step before the
  // save at 99.
  const std::vector<Case> cases = {
      {"decoding", [](const Json& e) { return e["type"] == "progress" && e["task"]["message"] == "解码音频中"; }},
      {"recognising", [](const Json& e) { return e["type"] == "progress" && e["task"]["stage"] == "detecting_speech"; }},
      {"after recognition", [](const Json& e) { return e["type"] == "progress" && e["task"]["progress"] == 98; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target;
    std::atomic<bool> discarded{false};
    // Runs on the thread that emits, so the task is discarded from inside its own progress report
    // and the worker meets the discard at exactly that point.
    timeline.on_event = [&](const Json& e) {
      if (!discarded && e.contains("task") && e["task"]["id"] == target && c.when(e)) {
        // Set first, because discard_task publishes an event of its own and so enters this
        // callback again.
        discarded = true;
        ASSERT_TRUE(service->discard_task(target));
      }
    };
    const auto before = history_->saved.size();
    const auto ids = submit({kAudio / "speech_16k.wav", kAudio / "speech_16k.wav"});
    target = ids[0];
    wait_finished(ids);  // the second task shows the worker went on
    // The callback refers to locals of this round, so it is removed before they go.
    timeline.on_event = nullptr;
    const auto events = events_of(ids[0]);
    EXPECT_EQ(events.back()["type"], "discarded");
    EXPECT_EQ(history_->saved.size(), before + 1);
    EXPECT_NE(history_->saved.back().task_id, ids[0]);
    EXPECT_TRUE(no_children_soon());
  }
  // Discarded while queued: the id comes out of the queue and is skipped.
  const auto ids = submit({kAudio / "speech_16k.wav", kAudio / "speech_16k.wav"});
  ASSERT_TRUE(service->discard_task(ids[1]));
  wait_finished(ids);
  EXPECT_EQ(events_of(ids[1]).back()["type"], "discarded");
}

TEST_F(WorkerTest, ShutdownStopsARunningDecodeAndLeavesNoTool) {
  // A stand-in tool that decodes for ever.
  std::ofstream(dir / "tool") << "#!/bin/sh\ncase \" $* \" in\n"
                                 "  *\" -progress \"*) echo out_time_us=10000000; exit 0 ;;\n"
                                 "  *\" f32le \"*) while :; do head -c 65536 /dev/zero || exit 0; sleep 0.02; done ;;\n"
                                 "  *) printf \"Input #0, wav, from '%s':\\n  Stream #0:0: Audio: pcm_f32le\\n\" \"$4\" >&2; exit 1 ;;\nesac\n";
  ::chmod((dir / "tool").c_str(), 0755);
  // Replaces the fixture's value after the worker was created, so it takes effect only because the
  // path is read later than SetUp.
  test::ScopedEnv stub("PELMAROTIX_FFMPEG", (dir / "tool").string());
  std::ofstream(dir / "hour.wav") << "x";
  const auto id = submit({dir / "hour.wav"})[0];
  ASSERT_TRUE(timeline.wait([&](const auto& entries) {
    return std::any_of(entries.begin(), entries.end(), [&](const Json& e) {
      // Decoding starts at 1 percent, so a higher figure shows that the decode has moved on and
      // the shutdown meets it in mid-run.
      return e.contains("task") && e["task"]["id"] == id && e["task"]["progress"].get<int>() > 1;
    });
  }));
  worker.reset();  // joins after stopping the run
  EXPECT_TRUE(no_children_soon());
}

}  // namespace
}  // namespace pmx::task
