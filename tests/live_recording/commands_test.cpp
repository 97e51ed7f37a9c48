// The live recording commands through the dispatcher, with a scripted
// microphone, a scripted detector, a fake engine behind the real slot and the
// real SQLite history.
#include "live_recording/commands.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/id.hpp"
#include "db/db.hpp"
#include "history/sqlite_result_repository.hpp"
#include "live_recording/live_recording_service.hpp"
#include "live_recording/scripted_vad.hpp"
#include "recording/alsa_backend.hpp"
#include "support/dispatch_harness.hpp"
#include "support/log_capture.hpp"
#include "support/recording/fake_capture_backend.hpp"
#include "support/scratch_dir.hpp"
#include "transcribe_core/pipeline_fakes.hpp"

namespace pmx::live_recording {
namespace {

namespace fs = std::filesystem;
namespace tc = transcribe_core;

// Runs the live recording commands from dispatch to stored transcript, with a scripted microphone,
// detector and recogniser but real WAV files and a real database. A typical test scripts the
// fakes, starts a recording, polls the service's snapshot until enough audio is in, then stops and
// checks the answer, the events, the files and the stored row. Building the service a second time
// plays a program restart, and the last test kills a real child process instead. The header helper
// reads the little-endian data length at byte 40 of a WAV, which must equal the file size less the
// 44 header bytes.
std::uint32_t header_data_size(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(40);
  unsigned char b[4] = {};
  in.read(reinterpret_cast<char*>(b), 4);
  return b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
}

// Keeps hold of the engines it hands out, so a test can script the detector or change the
// recogniser's answer after the slot has taken the loader. Every load returns the same engines.
struct FakeLoader final : model::TranscriberLoader {
  std::shared_ptr<test::ScriptedVad> vad = std::make_shared<test::ScriptedVad>();
  std::shared_ptr<tc::fakes::FakeAsr> asr = std::make_shared<tc::fakes::FakeAsr>();
  bool missing = false;
  std::expected<tc::Transcriber, model::ModelError> load() override {
    // Stands for a model that is not ready, so a start fails before it has a transcriber.
    if (missing) return std::unexpected(model::ModelError::default_not_ready());
    tc::Transcriber t;
    t.vad_engine = vad;
    t.asr_engine = asr;
    t.punctuation_engine = std::make_shared<tc::fakes::FakePunctuation>();
    return t;
  }
  std::expected<std::shared_ptr<const tc::SpeakerDiarizationEngine>, model::ModelError> load_speaker() override {
    return std::unexpected(model::ModelError::default_not_ready());
  }
};

// Owns one service with everything beneath it, all inside a scratch folder. The commands reach the
// service through the harness's registry, so replacing it there is enough to have them talk to a
// new one.
class LiveRecordingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = db::init_pool(root_ / "data");
    ASSERT_TRUE(pool) << pool.error();
    pool_ = std::make_unique<db::DatabasePool>(std::move(*pool));
    repository_ = std::make_shared<history::SqliteResultRepository>(*pool_);
    settings::AppSettings record;
    record.general.recording_dir = recordings();
    settings_ = std::make_shared<settings::SettingsManager>(root_ / "data" / "settings.json", record);
    register_live_recording_commands(h.table());
    make_service();
  }
  void TearDown() override {
    // The registry gives up its share first, so that the reset below drops the fixture's own. The
    // service then goes before the repository it uses, and the repository before the pool it was
    // built on.
    h.registry().manage<LiveRecordingService>(nullptr);
    service_.reset();
    repository_.reset();
    pool_.reset();
  }

  // Can be called again to play a restart. The new service is built before the old one is let go,
  // so the old one must be idle by then.
  void make_service() {
    LiveRecordingOptions options;
    options.backend = backend_;
    // The scripted device hands its chunks over at once; here that is not
    // the fault under test, so capture does not hold it to the clock.
    options.capture.pace_slack = std::chrono::hours(24);
    // Every chunk reads as 100 ms later: each one reports progress.
    options.clock = [ticks = std::make_shared<std::atomic<std::int64_t>>(0)] {
      // The counter sits behind a shared pointer so that copies of the clock advance the same
      // time, and it is atomic because the clock may be read from several threads. Readings run
      // 100 ms, 200 ms, 300 ms and so on, whatever the real time.
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(*ticks += 100));
    };
    // Events may arrive from the service's own threads, hence the lock. The callback uses members
    // declared after service_, which are destroyed before it, so TearDown has to release the
    // service first.
    options.usage = [this](const analytics::events::AnalyticsEvent& e) {
      std::lock_guard lock(mutex_);
      // An event without data is kept as its bare name, such as recording_start; otherwise its
      // JSON follows after a space.
      if (auto wire = e.wire()) usage_.push_back(wire->first + (wire->second.empty() ? "" : " " + wire->second.dump()));
    };
    service_ = std::make_shared<LiveRecordingService>(app_, slot_, settings_, repository_, root_ / "data", options);
    h.registry().manage<LiveRecordingService>(service_);
  }

  // The name is not ASCII on purpose of coverage: paths to the recording folder go through the
  // settings, the disk and the database in UTF-8.
  fs::path recordings() const { return root_ / "录音"; }

  // One opening of the default microphone: `seconds` of a steady tone.
  void microphone(double seconds, float value = 0.2f) {
    // One second is 16000 samples, which become 32000 bytes in the file. Each call scripts one
    // more opening, so a test that resumes needs a second one.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000), value);
    backend_->script("default", test::FakeDevice{{"f32"}, 16000, 1, {test::FakeStep::audio<float>(samples)}});
  }

  std::vector<Json> events(std::string_view type) const {
    std::vector<Json> out;
    for (const auto& [name, payload] : app_->events())
      if (payload["type"] == type) out.push_back(payload);
    return out;
  }
  std::vector<std::string> usage() {
    std::lock_guard lock(mutex_);
    return usage_;
  }
  // Waits until the recorder has taken `ms` of audio (it reports progress).
  void wait_recorded(std::uint64_t ms) {
    // The deadline only keeps a stuck recorder from hanging the run. Passing it marks the test as
    // failed but does not end it, so the caller carries on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto snapshot = service_->snapshot();
      if (snapshot && snapshot->recorded_ms >= ms) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the recorder did not take " << ms << " ms";
  }
  std::vector<fs::path> wav_files() const {
    std::vector<fs::path> out;
    // The folder need not exist yet; that counts as no files.
    if (fs::exists(recordings()))
      for (const auto& e : fs::directory_iterator(recordings())) out.push_back(e.path());
    return out;
  }

  // Declared first and so destroyed last, after the members that work with files inside it.
  test::ScratchDir root_{"live"};
  test::DispatchHarness h;
  std::shared_ptr<test::FakeAppHandle> app_ = std::make_shared<test::FakeAppHandle>();
  std::shared_ptr<test::FakeCaptureBackend> backend_ = std::make_shared<test::FakeCaptureBackend>();
  std::shared_ptr<FakeLoader> loader_ = std::make_shared<FakeLoader>();
  std::shared_ptr<model::TranscriberSlot> slot_ = std::make_shared<model::TranscriberSlot>(loader_);
  std::unique_ptr<db::DatabasePool> pool_;
  std::shared_ptr<history::SqliteResultRepository> repository_;
  std::shared_ptr<settings::SettingsManager> settings_;
  std::shared_ptr<LiveRecordingService> service_;
  std::mutex mutex_;
  std::vector<std::string> usage_;
};

TEST_F(LiveRecordingCommands, ARecordingFromStartToTheStoredTranscript) {
  // Each script call serves one stream, with times counted from that stream's start. The second
  // stream begins after one second of audio, so its 100 ms is stored as 1100.
  loader_->vad->script({{8000, {0, 400}}});
  loader_->vad->script({{999999, {100, 600}}});
  microphone(1.0);
  // The second opening is for the resume, which opens the microphone anew.
  microphone(1.0);

  auto started = h.dispatch("start_live_recording");
  ASSERT_TRUE(started.resolved) << started.text;
  EXPECT_EQ(started.value()["status"], "recording");
  // The unpaced test microphone may already have reported progress.
  EXPECT_GE(started.value()["seq"].get<std::int64_t>(), 1);

  auto again = h.dispatch("start_live_recording");
  EXPECT_EQ(again.text, R"({"code":"415007","message":"已有录音正在进行"})");

  wait_recorded(1000);
  auto paused = h.dispatch("pause_live_recording");
  ASSERT_TRUE(paused.resolved) << paused.text;
  EXPECT_EQ(paused.value()["status"], "paused");
  // Counted before the second pause to show that pausing twice succeeds without sending another
  // status event.
  const auto statuses = events("status").size();
  auto paused_again = h.dispatch("pause_live_recording");
  // Recognition may finish a segment in between: only the state must hold.
  ASSERT_TRUE(paused_again.resolved) << paused_again.text;
  EXPECT_EQ(paused_again.value()["status"], "paused");
  EXPECT_EQ(events("status").size(), statuses);

  auto resumed = h.dispatch("resume_live_recording");
  ASSERT_TRUE(resumed.resolved) << resumed.text;
  EXPECT_EQ(resumed.value()["status"], "recording");
  wait_recorded(2000);
  ASSERT_TRUE(h.dispatch("pause_live_recording").resolved);  // stop while paused

  auto stopped = h.dispatch("stop_live_recording");
  ASSERT_TRUE(stopped.resolved) << stopped.text;
  const auto id = stopped.value().get<std::string>();
  EXPECT_EQ(h.dispatch("get_live_recording").text, "null");

  auto stored = repository_->get(id);
  // The outer layer tells whether the query worked, the inner one whether a row was found.
  ASSERT_TRUE(stored && *stored);
  const auto& result = **stored;
  ASSERT_EQ(result.segments.size(), 2u);
  EXPECT_EQ(result.segments[0].start_ms, 0u);
  EXPECT_EQ(result.segments[0].end_ms, 400u);
  EXPECT_EQ(result.segments[1].start_ms, 1100u);  // the second stream starts at 1 s
  EXPECT_EQ(result.segments[0].text, "你好。");
  EXPECT_TRUE(result.file_name.ends_with(".wav"));
  const auto files = wav_files();
  ASSERT_EQ(files.size(), 1u);
  // Two openings of one second give 32000 samples of two bytes, so with the header the file holds
  // 64044 bytes.
  EXPECT_EQ(result.file_size, fs::file_size(files[0]));
  EXPECT_EQ(fs::file_size(files[0]), 44u + 2u * 32000u);  // the timeline, pauses left out
  EXPECT_EQ(events("finished").back()["resultId"], id);
  // This record marks a recording in progress. Left behind after a stop, it would make the next
  // service treat the recording as crashed.
  EXPECT_FALSE(fs::exists(root_ / "data" / kOpenRecordingFile));

  const auto stats = repository_->usage_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->recording_count, 1u);
  EXPECT_EQ(stats->recording_duration_ms, 2000u);
  const auto u = usage();
  EXPECT_EQ(u.front(), "recording_start");
  // The refused second start is reported as a failure although the running recording was not
  // disturbed.
  EXPECT_NE(std::ranges::find(u, R"(recording_fail {"error_code":"415007"})"), u.end()) << fmt::format("{}", fmt::join(u, "|"));
  EXPECT_TRUE(std::ranges::any_of(u, [](const std::string& s) { return s.starts_with("recording_stop"); }));
}

// Stop holds the session until every queued segment is recognised: a start
// meanwhile is refused, while reading the recording still answers at once.
TEST_F(LiveRecordingCommands, StopWaitsForQueuedRecognitionAndHoldsOffAStart) {
  std::promise<void> release;
  // A shared future can be copied into the answer function and waited on once for each segment.
  std::shared_future<void> gate = release.get_future().share();
  // A failed check must not leave the recogniser waiting for ever.
  struct Open {
    std::promise<void>& p;
    bool done = false;
    // Setting a promise twice throws, so the flag lets the test open the gate early and the
    // destructor run again without effect. If a check returns early, the destructor opens the gate
    // before the fixture is torn down.
    void now() { if (!std::exchange(done, true)) p.set_value(); }
    ~Open() { now(); }
  } open{release};
  loader_->asr->answer = [gate](std::size_t, const tc::AudioBuffer&) -> tc::CoreResult<std::string> {
    gate.wait();
    return "你好";
  };
  loader_->vad->script({{8000, {0, 400}}});
  microphone(1.0);
  ASSERT_TRUE(h.dispatch("start_live_recording").resolved);
  wait_recorded(1000);

  // Dispatched in the background, because the stop does not return until the gate opens.
  auto stopping = h.dispatch_async("stop_live_recording");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The snapshot can be read without a check here: the session cannot end while the gate holds its
  // one segment back.
  while (service_->snapshot()->status != LiveRecordingStatus::Finishing && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto during = h.dispatch("get_live_recording");
  EXPECT_EQ(during.value()["status"], "finishing");
  EXPECT_EQ(during.value()["pendingSegments"], 1);
  EXPECT_EQ(h.dispatch("start_live_recording").text, R"({"code":"415007","message":"已有录音正在进行"})");
  // No waiting is done; the call only proves that the stop still has no answer.
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  open.now();
  auto stopped = stopping.get();
  ASSERT_TRUE(stopped.resolved) << stopped.text;
  auto stored = repository_->get(stopped.value().get<std::string>());
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->segments.size(), 1u);
  // The recogniser answered without the full stop, so this also shows that punctuation ran on the
  // text.
  EXPECT_EQ((*stored)->segments[0].text, "你好。");
  const auto u = usage();
  EXPECT_NE(std::ranges::find(u, R"(recording_fail {"error_code":"415007"})"), u.end());
}

TEST_F(LiveRecordingCommands, SilenceOnlyIsNoSpeech) {
  microphone(0.5, 0.0f);
  ASSERT_TRUE(h.dispatch("start_live_recording").resolved);
  // Half a second is all the audio this microphone has: 8000 samples.
  wait_recorded(500);
  auto stopped = h.dispatch("stop_live_recording");
  EXPECT_EQ(stopped.text, R"({"code":"415006","message":"没有识别到语音"})");
  // A recording without speech is thrown away: no file, no row and no stop event in the usage,
  // only a finished event with a null id.
  EXPECT_TRUE(wav_files().empty());
  EXPECT_TRUE(events("finished").back()["resultId"].is_null());
  const auto u = usage();
  EXPECT_FALSE(std::ranges::any_of(u, [](const std::string& s) { return s.starts_with("recording_stop"); }));
  EXPECT_NE(std::ranges::find(u, R"(recording_fail {"error_code":"415006"})"), u.end());
  EXPECT_EQ(repository_->usage_stats()->recording_count, 0u);
  // The failed stop still ended the session, so a second one finds nothing to stop.
  EXPECT_EQ(h.dispatch("stop_live_recording").text, R"({"code":"415008","message":"没有正在进行的录音"})");
}

// Speech was cut but the engine failed on every segment: the recording is
// still stored and counted, with no segments.
TEST_F(LiveRecordingCommands, EveryRecognitionFailedStillSavesAnEmptyTranscript) {
  loader_->asr->answer = [](std::size_t, const tc::AudioBuffer&) -> tc::CoreResult<std::string> {
    return std::unexpected(tc::TranscribeCoreError::from("engine broke"));
  };
  // Two segments are cut, and both fail. That speech was cut at all is what separates this from
  // the silent case, where the stop is refused and the file removed.
  loader_->vad->script({{4000, {0, 400}}, {12000, {500, 900}}});
  microphone(1.0);
  ASSERT_TRUE(h.dispatch("start_live_recording").resolved);
  wait_recorded(1000);
  auto stopped = h.dispatch("stop_live_recording");
  ASSERT_TRUE(stopped.resolved) << stopped.text;
  auto stored = repository_->get(stopped.value().get<std::string>());
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->segments.empty());
  EXPECT_EQ(wav_files().size(), 1u);
  EXPECT_TRUE(events("segment").empty());
  EXPECT_EQ(repository_->usage_stats()->recording_count, 1u);
}

TEST_F(LiveRecordingCommands, SpeechWithNothingRecognisedStillSaves) {
  // A lone comma leaves no text worth a segment, yet speech was heard, so the recording is kept
  // with an empty transcript.
  loader_->asr->answer = [](std::size_t, const tc::AudioBuffer&) -> tc::CoreResult<std::string> { return "，"; };
  loader_->vad->script({{8000, {0, 400}}});
  microphone(1.0);
  ASSERT_TRUE(h.dispatch("start_live_recording").resolved);
  wait_recorded(1000);
  auto stopped = h.dispatch("stop_live_recording");
  ASSERT_TRUE(stopped.resolved) << stopped.text;
  auto stored = repository_->get(stopped.value().get<std::string>());
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->segments.empty());
}

TEST_F(LiveRecordingCommands, ATakenFileNameFallsBackToTheId) {
  // Both seconds a start could fall in.
  fs::create_directories(recordings());
  const auto now = pmx::now_millis();
  for (auto at : {now, now + 1000}) std::ofstream(recordings() / recording_file_name(at)) << "taken";
  loader_->vad->script({{8000, {0, 400}}});
  microphone(1.0);
  ASSERT_TRUE(h.dispatch("start_live_recording").resolved);
  wait_recorded(1000);
  auto stopped = h.dispatch("stop_live_recording");
  ASSERT_TRUE(stopped.resolved) << stopped.text;
  const auto id = stopped.value().get<std::string>();
  auto stored = repository_->get(id);
  ASSERT_TRUE(stored && *stored);
  // Only the file on disk takes the id as its name. The name shown to the user stays the one made
  // from the time.
  EXPECT_EQ(fs::path((*stored)->file_path).filename(), id + ".wav");
  EXPECT_NE((*stored)->file_name, id + ".wav");
  for (auto at : {now, now + 1000}) {
    std::ifstream in(recordings() / recording_file_name(at));
    std::string text;
    in >> text;
    // The files already there must not have been overwritten.
    EXPECT_EQ(text, "taken");
  }
}

// Both names a recording can get are known as ours (start-up tightens only
// those in a folder the user chose); a user's own files there are not.
TEST(RecordingFileName, TellsOurNamesFromTheUsers) {
  EXPECT_TRUE(is_recording_file_name(recording_file_name(pmx::now_millis())));
  EXPECT_TRUE(is_recording_file_name("0190f3c2-7a4b-7c3d-8e9f-0123456789ab.wav"));
  // Near misses, each off in one respect: a plain name, another extension, a copy suffix, an
  // underscore for the space, upper-case hex digits, an extra ending, and nothing before the
  // extension.
  for (const char* name : {"shared.wav", "2026-12-17 15-04-05.mp3", "2026-12-17 15-04-05 (1).wav", "2026-12-17_15-04-05.wav",
                           "0190F3C2-7A4B-7C3D-8E9F-0123456789AB.wav", "0190f3c2-7a4b-7c3d-8e9f-0123456789ab.wav.part", ".wav"})
    EXPECT_FALSE(is_recording_file_name(name)) << name;
}

TEST_F(LiveRecordingCommands, StartFailuresLeaveNothingBehind) {
  {
    loader_->missing = true;
    test::LogCapture logs;
    // The model's own error is passed through, and it is not logged as a failed recording.
    auto answer = h.dispatch("start_live_recording");
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value()["code"], std::string(model::ModelError::default_not_ready().code()));
    EXPECT_TRUE(wav_files().empty());
    EXPECT_FALSE(logs.contains("recording_failed"));
    // Put back so that the next start gets past the model and fails at the microphone instead.
    loader_->missing = false;
  }
  {
    backend_->script("default", recording::RecordingError(recording::RecordingError::Kind::NoMicrophone));
    test::LogCapture logs;
    auto answer = h.dispatch("start_live_recording");
    EXPECT_EQ(answer.text, R"({"code":"415001","message":"没有可用的麦克风"})");
    EXPECT_TRUE(wav_files().empty());
    EXPECT_TRUE(logs.contains("reason=recording_failed"));
    // A failed opening must leave no session, or the next start would be refused as already
    // running.
    EXPECT_EQ(h.dispatch("get_live_recording").text, "null");
  }
  {
    std::ofstream(root_ / "plain") << "a file where the folder should be";
    // The new folder lies beneath a regular file, so it cannot be created.
    settings_->update_general([&](settings::GeneralSettings& g) { g.recording_dir = root_ / "plain" / "录音"; });
    auto answer = h.dispatch("start_live_recording");
    EXPECT_EQ(answer.text, R"({"code":"415004","message":"录音文件写入失败"})");
  }
}

TEST_F(LiveRecordingCommands, EditAndGet) {
  loader_->vad->script({{8000, {0, 400}}});
  microphone(1.0);
  EXPECT_EQ(h.dispatch("get_live_recording").text, "null");
  ASSERT_TRUE(h.dispatch("start_live_recording").resolved);
  wait_recorded(1000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Recognition runs behind the audio, so the segment may appear some time after its samples were
  // recorded. Editing before that would find nothing.
  while (service_->snapshot()->segments.empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Empty text is a valid edit: it clears the segment but does not remove it.
  auto edited = h.dispatch("edit_live_recording_segment", Json{{"startMs", 0}, {"text", ""}});
  EXPECT_EQ(edited.text, "null");
  // A start time that matches no segment gets the same answer as having no recording.
  EXPECT_EQ(h.dispatch("edit_live_recording_segment", Json{{"startMs", 5}, {"text", "x"}}).text,
            R"({"code":"415008","message":"没有正在进行的录音"})");
  EXPECT_EQ(h.dispatch("get_live_recording").value()["segments"][0]["text"], "");
  auto stopped = h.dispatch("stop_live_recording");
  ASSERT_TRUE(stopped.resolved);
  // What is stored is the edited text, not what the recogniser had delivered.
  EXPECT_EQ((*repository_->get(stopped.value().get<std::string>()))->segments[0].text, "");
}

// The disk fills up one byte into a sample (the file size limit stands in
// for it): the recording pauses with 415004 and the file stays a valid WAV of
// whole samples; with space back a resume writes on and stop saves.
TEST_F(LiveRecordingCommands, AFullDiskPausesAndKeepsAValidFile) {
  loader_->vad->script({{8000, {0, 400}}});
  std::vector<test::FakeStep> chunks;
  // 200 chunks of 320 samples are 64000 samples, well past the 20000 that fit under the limit, so
  // the limit is met in mid-stream.
  for (int i = 0; i < 200; ++i) chunks.push_back(test::FakeStep::audio<float>(std::vector<float>(320, 0.2f)));
  backend_->script("default", test::FakeDevice{{"f32"}, 16000, 1, chunks});
  // The opening that the resume will use, with one second of audio.
  microphone(1.0);

  // That is 40045 bytes: the header, 20000 whole samples and a single byte of the next one.
  constexpr rlim_t kLimit = 44 + 2 * 20000 + 1;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises this signal, which by default ends the process. Ignored, it lets
  // the write fail with an error the recorder can handle.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // The limit and the handler belong to the whole process, so they are put back even when a check
  // returns early. Otherwise later tests would run under the small limit.
  struct Restore {
    rlimit limit;
    void (*handler)(int);
    ~Restore() {
      ::setrlimit(RLIMIT_FSIZE, &limit);
      std::signal(SIGXFSZ, handler);
    }
  } restore{saved, old_handler};
  rlimit small = saved;
  // Only the soft limit is lowered. The hard one stays, so the process may raise the soft one
  // again.
  small.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  ASSERT_TRUE(h.dispatch("start_live_recording").resolved);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (events("error").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(events("error").size(), 1u);
  EXPECT_EQ(events("error")[0]["code"], "415004");
  EXPECT_EQ(events("error")[0]["message"], "录音文件写入失败");
  // The error event may arrive before the status has changed, hence a second wait, under the same
  // deadline.
  while (service_->snapshot()->status != LiveRecordingStatus::Paused && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(events("status").back()["status"], "paused");

  // What reached the disk is cut back to whole samples under a matching header.
  const auto files = wav_files();
  ASSERT_EQ(files.size(), 1u);
  const auto wav = files[0];
  // The odd byte is gone: 40045 bytes have become 40044.
  EXPECT_EQ(fs::file_size(wav), 44u + 2u * 20000u);
  std::ifstream in(wav, std::ios::binary);
  std::array<unsigned char, 44> header{};
  in.read(reinterpret_cast<char*>(header.data()), header.size());
  const auto u32 = [&](int at) { return header[at] | header[at + 1] << 8 | header[at + 2] << 16 | header[at + 3] << 24; };
  // The length at byte 4 covers all that follows it, so it is the data plus the other 36 header
  // bytes, here 40036.
  EXPECT_EQ(u32(4), 36 + 40000);
  EXPECT_EQ(u32(40), 40000);

  // Space back: resume replaces the stale capture and writing goes on.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto recorded = service_->snapshot()->recorded_ms;
  auto resumed = h.dispatch("resume_live_recording");
  ASSERT_TRUE(resumed.resolved) << resumed.text;
  EXPECT_EQ(resumed.value()["status"], "recording");
  // Waiting for 1000 ms beyond the time already recorded takes in the whole second opening.
  wait_recorded(recorded + 1000);
  auto stopped = h.dispatch("stop_live_recording");
  ASSERT_TRUE(stopped.resolved) << stopped.text;
  auto stored = repository_->get(stopped.value().get<std::string>());
  ASSERT_TRUE(stored && *stored);
  const auto size = fs::file_size(wav);
  EXPECT_EQ((*stored)->file_size, size);
  EXPECT_EQ(header_data_size(wav), size - 44);
  // 36000 samples make 72044 bytes. Audio from the first opening beyond the limit does not turn up
  // in the file.
  EXPECT_EQ(size, 44u + 2u * (20000u + 16000u));  // the first 20000 samples, then the resumed second
}

TEST_F(LiveRecordingCommands, ACrashedRecordingIsRepairedAtTheNextStart) {
  // What a killed program leaves: a WAV whose header lags its data, and the record.
  fs::create_directories(recordings());
  const auto wav = recordings() / "crashed.wav";
  {
    auto writer = WavRecorder::create(wav);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->record(std::vector<float>(48000, 0.1f)));
  }
  // Adds 16000 samples and one stray byte behind the 48000 written above. The repair must count
  // 64000 samples and drop the odd byte.
  std::ofstream(wav, std::ios::app | std::ios::binary) << std::string(2 * 16000 + 1, '\x02');
  // The record names the recording's id and path; it is what tells a starting service that the
  // last run did not finish.
  std::ofstream(root_ / "data" / kOpenRecordingFile)
      << Json{{"id", "0190-crashed"}, {"path", wav.string()}}.dump();
  test::LogCapture logs;
  // Building the service does the repair, with no command needed, so the log capture has to be in
  // place before this line.
  make_service();
  EXPECT_TRUE(logs.contains("crashed_recording_repaired id=0190-crashed samples=64000"));
  EXPECT_EQ(fs::file_size(wav), 44u + 2u * 64000u);
  // With the record gone, a later start does not repair the same file again.
  EXPECT_FALSE(fs::exists(root_ / "data" / kOpenRecordingFile));
  // The interface hears of it once, with where it lies; the file stays.
  const auto told = h.dispatch("take_recovered_recording");
  ASSERT_TRUE(told.resolved);
  EXPECT_EQ(told.value(), (Json{{"path", wav.string()}}));
  const auto again = h.dispatch("take_recovered_recording");
  ASSERT_TRUE(again.resolved);
  EXPECT_TRUE(again.value().is_null());
  EXPECT_TRUE(fs::exists(wav));
}

// Killed in its first moments, a recording holds no audio: it is removed and
// the interface hears nothing of it.
TEST_F(LiveRecordingCommands, ACrashedRecordingWithoutAudioIsRemovedUntold) {
  fs::create_directories(recordings());
  const auto wav = recordings() / "empty.wav";
  // Creating the writer puts the file on disk without a single sample, as in a run killed straight
  // after its start.
  ASSERT_TRUE(WavRecorder::create(wav));
  std::ofstream(root_ / "data" / kOpenRecordingFile) << Json{{"id", "0190-empty"}, {"path", wav.string()}}.dump();
  test::LogCapture logs;
  make_service();
  EXPECT_TRUE(logs.contains("crashed_recording_empty id=0190-empty removed"));
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_FALSE(fs::exists(root_ / "data" / kOpenRecordingFile));
  const auto told = h.dispatch("take_recovered_recording");
  ASSERT_TRUE(told.resolved);
  EXPECT_TRUE(told.value().is_null());
}

// Without a record of an open recording the command still succeeds and answers null, so the
// interface can ask at every start.
TEST_F(LiveRecordingCommands, NothingRecoveredIsToldAsNothing) {
  make_service();
  const auto told = h.dispatch("take_recovered_recording");
  ASSERT_TRUE(told.resolved);
  EXPECT_TRUE(told.value().is_null());
}

}  // namespace
}  // namespace pmx::live_recording

namespace pmx::live_recording {
namespace {

// A program killed mid-recording (SIGKILL, so no clean-up at all) leaves a
// WAV whose header lags its data; the next service repairs it.
TEST(CrashedRecording, KilledMidRecordingIsRepairedByTheNextStart) {
  const test::ScratchDir scratch("live-crash");
  const auto& root = scratch.path();
  const auto data = root / "data";
  const auto recordings = root / "rec";
  fs::create_directories(data);
  // Makes 30 seconds of raw tone, 16-bit mono at 16000 samples a second, far more than the seven
  // seconds waited for below.
  ASSERT_EQ(std::system(fmt::format("sox -n -r 16000 -c 1 -b 16 -e signed-integer -t raw '{}' synth 30 sine 440 "
                                    "vol 0.3 2>/dev/null",
                                    (root / "tone.raw").string())
                            .c_str()),
            0);
  // Makes a file-fed device the default microphone for whoever has this folder as HOME. The
  // doubled braces are how fmt writes a single one.
  std::ofstream(root / ".asoundrc") << fmt::format(
      "pcm_type.paced {{ lib \"{}\" }}\npcm.mic {{ type paced file \"{}\" format \"S16_LE\" rate 16000 channels 1 }}\n"
      "pcm.!default \"mic\"\n",
      PMX_PACED_PCM_LIB, (root / "tone.raw").string());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must never return into the test runner, or the remaining tests would run twice. So
  // it leaves by _exit, which skips the clean-up inherited from the parent, or stays in the loop
  // until killed.
  if (child == 0) {
    ::setenv("HOME", root.c_str(), 1);
    // Makes ALSA read its configuration again, now that HOME points at the scratch folder.
    recording::AlsaBackend::reload_configuration();
    log::set_enabled(false);
    auto pool = db::init_pool(data);
    if (!pool) ::_exit(10);
    auto repository = std::make_shared<history::SqliteResultRepository>(*pool);
    settings::AppSettings record;
    record.general.recording_dir = recordings;
    auto settings = std::make_shared<settings::SettingsManager>(data / "settings.json", record);
    auto slot = std::make_shared<model::TranscriberSlot>(std::make_shared<FakeLoader>());
    LiveRecordingService service(std::make_shared<test::FakeAppHandle>(), slot, settings, repository, data);
    if (!service.start()) ::_exit(11);
    // Recording goes on in other threads while this one sleeps. The loop is needed because pause
    // returns after a handled signal.
    for (;;) ::pause();
  }

  // Kill it once seven seconds of audio are in the file.
  const std::uintmax_t seven_seconds = 44 + 7 * 32000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  fs::path wav;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(recordings))
      for (const auto& e : fs::directory_iterator(recordings)) wav = e.path();
    std::error_code ec;
    if (!wav.empty() && fs::file_size(wav, ec) >= seven_seconds) break;
    int status = 0;
    // With WNOHANG the call returns 0 while the child is still running, so a child that gave up
    // fails the test at once instead of after two minutes.
    ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the recording child ended early";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(wav.empty());
  // The kill left the record behind, which the restarted service depends on.
  ASSERT_TRUE(fs::exists(data / kOpenRecordingFile));

  test::LogCapture logs;
  auto pool = db::init_pool(data);
  ASSERT_TRUE(pool);
  auto repository = std::make_shared<history::SqliteResultRepository>(*pool);
  settings::AppSettings record;
  record.general.recording_dir = recordings;
  // Uses the same data folder as the child. It is never started: the repair is done by the time
  // the constructor returns.
  LiveRecordingService restarted(std::make_shared<test::FakeAppHandle>(),
                                 std::make_shared<model::TranscriberSlot>(std::make_shared<FakeLoader>()),
                                 std::make_shared<settings::SettingsManager>(data / "settings.json", record),
                                 repository, data);
  EXPECT_TRUE(logs.contains("[recording][session] crashed_recording_repaired id="));
  const auto size = fs::file_size(wav);
  // The header again matches the data, and the data is made of whole two-byte samples.
  EXPECT_EQ(header_data_size(wav), size - 44);
  EXPECT_EQ((size - 44) % 2, 0u);
  // Lets an independent reader, soxi, open the repaired file and print its length in seconds.
  FILE* p = ::popen(("soxi -D '" + wav.string() + "' 2>/dev/null").c_str(), "r");
  char buf[64] = {};
  ASSERT_TRUE(p && std::fgets(buf, sizeof buf, p));
  ::pclose(p);
  EXPECT_GE(std::stod(buf), 5.0);
}

}  // namespace
}  // namespace pmx::live_recording
