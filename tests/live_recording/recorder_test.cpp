// The live recorder on its own thread, fed through its audio stream and
// steered by Control messages: cutting, the window, silence, level, WAV and
// the board's statuses.
#include "live_recording/recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>

#include "live_recording/scripted_vad.hpp"
#include "support/dispatch_harness.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::live_recording {
namespace {

namespace fs = std::filesystem;
using recording::AudioBlock;
using recording::AudioMessage;
using recording::RecordingError;
using transcribe_core::SpeechRange;

// A recorder on its thread with a fake clock that moves 20 ms each time the
// recorder reads it (once at creation, then once per chunk).
class RecorderRig : public ::testing::Test {
 protected:
  void TearDown() override {
    if (thread_.joinable()) stop();
  }

  // Starts with a fresh capture stream; answers its sending end.
  Sender<AudioMessage> start(bool silence_check = true) {
    board_->open();
    auto wav = WavRecorder::create(dir_ / "rec.wav");
    EXPECT_TRUE(wav.has_value());
    auto [job_tx, job_rx] = channel<Job>();
    jobs_.emplace(std::move(job_rx));
    auto [control_tx, control_rx] = channel<Control>();
    control_.emplace(std::move(control_tx));
    auto [audio_tx, audio_rx] = channel<AudioMessage>();
    Recorder recorder(board_, std::shared_ptr<const transcribe_core::VadEngine>(vad_), std::move(*wav), std::move(job_tx), kMinSegmentMs,
                      [this] {
                        const auto ms = now_ms_ += 20;  // asked once per chunk
                        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
                      });
    thread_ = std::thread([this, r = std::make_shared<Recorder>(std::move(recorder)), audio = std::move(audio_rx),
                           control = std::move(control_rx), silence_check]() mutable {
      result_ = r->run(StreamStart{std::move(audio), silence_check}, std::move(control));
    });
    return std::move(audio_tx);
  }

  // Sends `ms` of audio in 20 ms chunks, the clock moving with them.
  void feed(Sender<AudioMessage>& audio, std::uint64_t ms, float value) {
    for (std::uint64_t t = 0; t < ms; t += 20) {
      audio.try_send(AudioBlock(320, value));
    }
  }

  void pause() {
    auto reply = std::make_shared<std::promise<void>>();
    control_->try_send(Control::pause(reply));
    reply->get_future().wait();
  }
  Sender<AudioMessage> resume(bool silence_check = true) {
    auto [tx, rx] = channel<AudioMessage>();
    auto reply = std::make_shared<std::promise<void>>();
    control_->try_send(Control::resume(StreamStart{std::move(rx), silence_check}, reply));
    reply->get_future().wait();
    return std::move(tx);
  }
  void stop() {
    control_->try_send(Control::stop());
    thread_.join();
  }

  std::vector<Json> events(std::string_view type) const {
    std::vector<Json> out;
    for (const auto& [name, payload] : app_->events())
      if (payload["type"] == type) out.push_back(payload);
    return out;
  }
  std::vector<Job> drain_jobs() {
    std::vector<Job> out;
    while (auto job = jobs_->try_recv()) out.push_back(std::move(*job));
    return out;
  }

  test::ScratchDir dir_{"recorder"};
  std::shared_ptr<test::FakeAppHandle> app_ = std::make_shared<test::FakeAppHandle>();
  std::vector<std::string> failures_;
  std::shared_ptr<Board> board_ =
      std::make_shared<Board>(app_, [this](std::string_view code) { failures_.emplace_back(code); });
  std::shared_ptr<test::ScriptedVad> vad_ = std::make_shared<test::ScriptedVad>();
  std::optional<Receiver<Job>> jobs_;
  std::optional<Sender<Control>> control_;
  std::thread thread_;
  std::expected<void, RecordingError> result_;
  std::atomic<std::int64_t> now_ms_{0};
};

TEST_F(RecorderRig, CutsSpeechIntoJobsAndDropsShortOnes) {
  // 1 s of audio; the detector closes a 299 ms and a 300 ms range, then one at finish.
  vad_->script({{4800, {0, 299}}, {12000, {400, 700}}, {999999, {700, 1000}}});
  auto audio = start();
  feed(audio, 1000, 0.25f);
  { auto closed = std::move(audio); }
  stop();
  ASSERT_TRUE(result_.has_value());
  const auto jobs = drain_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].start_ms, 400u);
  EXPECT_EQ(jobs[0].end_ms, 700u);
  EXPECT_EQ(jobs[0].samples.size(), 300u * 16);
  EXPECT_EQ(jobs[1].start_ms, 700u);
  EXPECT_EQ(jobs[1].end_ms, 1000u);
  const auto snapshot_pending = events("status").back();
  EXPECT_EQ(snapshot_pending["status"], "finishing");
  EXPECT_EQ(snapshot_pending["recordedMs"], 1000);
  // The WAV holds exactly the timeline.
  EXPECT_EQ(fs::file_size(dir_ / "rec.wav"), 44u + 2u * 16000u);
}

TEST(AudioWindowCut, ClipsRangesThatLeftTheWindow) {
  test::LogCapture logs;
  AudioWindow window;
  window.begin_stream();
  const std::vector<float> second(16000, 0.1f);
  for (int i = 0; i < 301; ++i) window.push(second);  // one second more than the window keeps
  auto cut = window.cut({500, 2000});
  EXPECT_TRUE(logs.contains("[recording][session] segment_clipped dropped_ms=500"));
  EXPECT_EQ(cut.start_ms, 1000u);
  EXPECT_EQ(cut.end_ms, 2000u);
  EXPECT_EQ(cut.samples.size(), 16000u);
  // Consumed from the front: the same range cannot be cut twice.
  auto again = window.cut({500, 2000});
  EXPECT_EQ(again.start_ms, 2000u);
  EXPECT_TRUE(again.samples.empty());
}

TEST(Level, ZerosAndFullScale) {
  EXPECT_EQ(level_of(0.0, 1600), 0.0f);
  EXPECT_EQ(level_of(1600.0, 1600), 1.0f);  // a +-1 square wave
  EXPECT_EQ(level_of(std::nan(""), 10), 0.0f);
  EXPECT_EQ(level_of(0.0, 0), 0.0f);
  EXPECT_NEAR(level_of(1600.0 * 0.001 * 0.001, 1600), 0.0f, 1e-6);  // -60 dBFS
}

TEST_F(RecorderRig, SilenceIsReportedOncePerStreamUnlessSoundArrives) {
  auto audio = start();
  feed(audio, 6000, 0.0f);  // 5 s of zeros and more
  { auto closed = std::move(audio); }
  pause();
  auto again = resume();
  feed(again, 100, 0.0f);
  again.try_send(AudioBlock(320, 0.5f));  // sound disarms the check
  feed(again, 6000, 0.0f);
  { auto closed = std::move(again); }
  pause();
  auto system = resume(false);  // system audio alone: no check
  feed(system, 6000, 0.0f);
  { auto closed = std::move(system); }
  stop();
  const auto errors = events("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "415011");
  EXPECT_EQ(failures_, std::vector<std::string>{"415011"});
}

TEST_F(RecorderRig, ProgressEveryHundredMillisecondsWithTheLevel) {
  auto audio = start();
  feed(audio, 100, 0.0f);
  for (int i = 0; i < 5; ++i) audio.try_send(AudioBlock(320, i % 2 ? 1.0f : -1.0f));
  { auto closed = std::move(audio); }
  stop();
  const auto progress = events("progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].dump(), fmt::format(R"({{"seq":{},"type":"progress","recordedMs":100,"level":0.0,"pendingSegments":0}})",
                                            progress[0]["seq"].get<int>()));
  EXPECT_EQ(progress[1]["recordedMs"], 200);
  EXPECT_EQ(progress[1]["level"], 1.0);
}

TEST_F(RecorderRig, CaptureFailurePausesAndResumeGoesOn) {
  vad_->script({{999999, {0, 500}}});
  auto audio = start();
  feed(audio, 600, 0.3f);
  audio.try_send(RecordingError::microphone_disconnected("gone"));
  { auto closed = std::move(audio); }
  // The recorder ends the stream, reports and pauses by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (events("status").size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto statuses = events("status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1]["status"], "paused");
  EXPECT_EQ(events("error").at(0)["code"], "415003");
  EXPECT_EQ(drain_jobs().size(), 1u);  // the speech heard so far is still cut

  pause();  // a second pause changes nothing
  EXPECT_EQ(events("status").size(), 2u);
  auto again = resume();
  feed(again, 200, 0.3f);
  { auto closed = std::move(again); }
  stop();
  statuses = events("status");
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[2]["status"], "recording");
  EXPECT_EQ(statuses[3]["status"], "finishing");
  EXPECT_EQ(statuses[3]["recordedMs"], 800);
}

TEST_F(RecorderRig, DetectorThatCannotStartStillRecords) {
  vad_->fail_streams(true);
  test::LogCapture logs;
  auto audio = start();
  feed(audio, 400, 0.2f);
  { auto closed = std::move(audio); }
  stop();
  EXPECT_TRUE(logs.contains("[recording][recorder] vad_start_failed error=no detector"));
  EXPECT_EQ(events("error").at(0)["code"], "415014");
  EXPECT_EQ(fs::file_size(dir_ / "rec.wav"), 44u + 2u * 400u * 16u);
}

}  // namespace
}  // namespace pmx::live_recording
