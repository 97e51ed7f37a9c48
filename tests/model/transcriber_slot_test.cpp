/*
 * Tests the slot that keeps one loaded transcriber and lends it to borrowers. A fake loader counts
 * its loads, can be made to fail and can be held open in the middle of a load, so the tests can
 * put a second acquire or a release exactly there. Each test then compares the load counts, what
 * is_ready() reports and the messages logged. A lease is the value acquire() returns; as long as
 * one is alive, the engines stay loaded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "model/transcriber_slot.hpp"
#include "support/log_capture.hpp"

namespace pmx::model {
namespace {

namespace tc = transcribe_core;

// The tests compare engines by identity and never look at recognised text, so the empty result is
// enough.
class FakeAsr final : public tc::AsrEngine {
 public:
  tc::AsrEngineType engine_type() const override { return tc::AsrEngineType::Kind::SenseVoice; }
  tc::AudioSpec input_spec() const override { return {16000, 1}; }
  bool needs_reload() const override { return reload; }
  std::expected<std::string, tc::TranscribeCoreError> recognize(const tc::AudioBuffer&,
                                                                TranscribeLanguage) const override {
    return "";
  }
  // Set from the test through the loader's last_asr after the slot has taken the engine, so the
  // slot sees the change the next time it asks.
  std::atomic<bool> reload = false;
};

class FakeSpeaker final : public tc::SpeakerDiarizationEngine {
 public:
  tc::AudioSpec input_spec() const override { return {16000, 1}; }
  tc::SpeakerSegments diarize_with_progress(const tc::AudioBuffer&, std::span<const tc::TranscribeSegmentRange>,
                                            tc::CoreProgressReporter&) const override {
    return std::vector<tc::SpeakerSegment>{};
  }
};

// Counts its loads; a load can be held open until the test lets it finish.
class CountingLoader final : public TranscriberLoader {
 public:
  // Counts on entry, so held and failed loads are included. The wait gives up the mutex, which
  // lets let_go() in; with hold unset it returns at once. last_asr changes only when a load
  // succeeds.
  std::expected<tc::Transcriber, ModelError> load() override {
    ++loads;
    {
      std::unique_lock lock(mutex);
      loading = true;
      changed.notify_all();
      changed.wait(lock, [&] { return !hold; });
      loading = false;
    }
    if (fail_load) return std::unexpected(ModelError::default_not_ready());
    last_asr = std::make_shared<FakeAsr>();
    tc::Transcriber out;
    out.asr_engine = last_asr;
    return out;
  }
  std::expected<std::shared_ptr<const tc::SpeakerDiarizationEngine>, ModelError> load_speaker() override {
    ++speaker_loads;
    if (fail_speaker) return std::unexpected(ModelError::operation("speaker model refused"));
    return std::make_shared<FakeSpeaker>();
  }

  // Returns once load() is inside its wait. Set hold first, or the load may finish before this
  // looks and the test would wait for good.
  void wait_until_loading() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return loading; });
  }
  void let_go() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }

  std::atomic<int> loads = 0;
  std::atomic<int> speaker_loads = 0;
  bool fail_load = false;
  bool fail_speaker = false;
  std::shared_ptr<FakeAsr> last_asr;
  std::mutex mutex;
  std::condition_variable changed;
  bool loading = false;
  bool hold = false;
};

struct SlotTest : ::testing::Test {
  void SetUp() override { log::set_min_level(log::Level::Debug); }
  void TearDown() override { log::set_min_level(log::Level::Info); }
  // Declared before the slot because members are initialised in this order and the slot is built
  // from it.
  std::shared_ptr<CountingLoader> loader = std::make_shared<CountingLoader>();
  TranscriberSlot slot{loader};
};

TEST_F(SlotTest, ConcurrentAcquiresLoadOnceAndShareTheEngines) {
  test::LogCapture capture;
  loader->hold = true;
  auto first = std::async(std::launch::async, [&] { return slot.acquire(false); });
  loader->wait_until_loading();
  // Whether this call is already waiting or starts only after the first load has ended, it must
  // share that load, so the count of 1 does not depend on timing.
  auto second = std::async(std::launch::async, [&] { return slot.acquire(false); });
  EXPECT_FALSE(slot.is_ready(false)) << "ready while an acquire runs";
  slot.release_if_idle("queue_empty");  // skipped silently: the mutex is held
  loader->let_go();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(loader->loads, 1);
  EXPECT_EQ(a->transcriber.asr_engine, b->transcriber.asr_engine);
  int started = 0;
  // Adds 1 for each matching message, which catches a second start that a plain contains() would
  // miss.
  for (const auto& m : capture.messages()) started += m == "[model][transcriber_slot] model_load_started";
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(capture.contains("[model][transcriber_slot] model_load_completed duration_ms="));
  EXPECT_FALSE(capture.contains("release_skipped"));
  EXPECT_TRUE(slot.is_ready(false));
}

TEST_F(SlotTest, ReleaseWaitsForTheLastLease) {
  auto lease = slot.acquire(false);
  ASSERT_TRUE(lease);
  {
    test::LogCapture capture;
    slot.release_if_idle("queue_empty");
    EXPECT_TRUE(capture.contains("[model][transcriber_slot] release_skipped reason=queue_empty action=still_held"));
    EXPECT_TRUE(slot.is_ready(false));
  }
  lease = std::unexpected(ModelError::default_not_ready());  // drops the lease
  {
    test::LogCapture capture;
    slot.release_if_idle("recording_finished");
    EXPECT_TRUE(capture.contains("[model][transcriber_slot] model_released reason=recording_finished duration_ms="));
    EXPECT_FALSE(slot.is_ready(false));
  }
  {
    test::LogCapture capture;
    slot.release_if_idle("queue_empty");  // empty slot: nothing happens, nothing logged
    EXPECT_TRUE(capture.records().empty());
  }
  // The count of 2 proves that the release really dropped the engines and that this acquire had to
  // load again.
  ASSERT_TRUE(slot.acquire(false));
  EXPECT_EQ(loader->loads, 2);
}

TEST_F(SlotTest, SpeakerEnginesGoOnlyToBorrowersThatAskForThem) {
  ASSERT_TRUE(slot.acquire(false));
  // A loaded recogniser alone does not make the slot ready for a borrower who also wants the
  // speaker engine.
  EXPECT_FALSE(slot.is_ready(true));
  auto with = slot.acquire(true);
  ASSERT_TRUE(with);
  EXPECT_NE(with->transcriber.speaker_engine, nullptr);
  // The speaker engine is added to the recogniser already loaded, so only the speaker count goes
  // up.
  EXPECT_EQ(loader->loads, 1);
  EXPECT_EQ(loader->speaker_loads, 1);
  auto without = slot.acquire(false);
  ASSERT_TRUE(without);
  // The slot still holds the speaker engine, as the next line shows, but this borrower did not ask
  // and gets none.
  EXPECT_EQ(without->transcriber.speaker_engine, nullptr);
  EXPECT_TRUE(slot.is_ready(true));
  ASSERT_TRUE(slot.acquire(true));
  EXPECT_EQ(loader->speaker_loads, 1);
}

TEST_F(SlotTest, AFailedSpeakerLoadKeepsTheRecogniser) {
  loader->fail_speaker = true;
  ASSERT_TRUE(slot.acquire(false));
  auto with = slot.acquire(true);
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error().code(), "411900");
  // The speaker error goes to the borrower who asked for it and does not throw away the working
  // recogniser.
  EXPECT_TRUE(slot.is_ready(false));
  ASSERT_TRUE(slot.acquire(false));
  EXPECT_EQ(loader->loads, 1);
}

TEST_F(SlotTest, AFailedLoadLeavesTheSlotEmpty) {
  loader->fail_load = true;
  auto failed = slot.acquire(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "411002");
  EXPECT_FALSE(slot.is_ready(false));
  loader->fail_load = false;
  ASSERT_TRUE(slot.acquire(false));
  // One failed load and one good one: a failure is not remembered, and the next acquire tries
  // again.
  EXPECT_EQ(loader->loads, 2);
}

TEST_F(SlotTest, AnEngineAskingForReloadIsReplaced) {
  // The lease is a temporary that ends with this statement, so nobody holds the engine when its
  // replacement is due.
  ASSERT_TRUE(slot.acquire(false));
  loader->last_asr->reload = true;
  EXPECT_FALSE(slot.is_ready(false));
  test::LogCapture capture;
  ASSERT_TRUE(slot.acquire(false));
  EXPECT_EQ(loader->loads, 2);
  EXPECT_TRUE(capture.contains("[model][transcriber_slot] model_released reason=needs_reload"));
}

}  // namespace
}  // namespace pmx::model
