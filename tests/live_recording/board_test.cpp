// The segment board: numbering, counters, the session rules and the wire form
// of its events.
#include "live_recording/board.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/dispatch_harness.hpp"

namespace pmx::live_recording {
namespace {

// Drives a board through the calls a recording makes and compares the events it sends as exact
// JSON text, so key order and number format count too. The board sends its events to a fake app
// handle and passes error codes to a callback that fills failures. The tests read back everything
// sent since the fixture was built, which makes a missing, extra or misnumbered event show up.
struct BoardFixture : ::testing::Test {
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>();
  std::vector<std::string> failures;
  // The board takes app, and its callback writes to failures, so both must be declared before it.
  Board board{app, [this](std::string_view code) { failures.emplace_back(code); }};

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app->events()) {
      EXPECT_EQ(name, "recording://event");
      out.push_back(payload.dump());
    }
    return out;
  }
};

TEST_F(BoardFixture, ARecordingsEventsInOrder) {
  auto snapshot = board.open();
  // The snapshot carries the number of the status event that open has just sent.
  EXPECT_EQ(to_json(snapshot).dump(),
            R"({"seq":1,"status":"recording","recordedMs":0,"segments":[],"pendingSegments":0})");
  board.progress(100, 0.7f);
  EXPECT_TRUE(board.segment_queued());
  EXPECT_TRUE(board.segment_queued());
  // Two segments are queued, and a report counts as one of them however many pieces it holds: both
  // pieces here show 1 still pending. The first empty report brings the count to 0 and the second
  // leaves it there instead of going below. Queueing sends no event, and an empty report sends a
  // progress event with the last recorded time.
  board.recognized({{0, 900, "你好"}, {900, 1500, "世界"}});
  board.recognized({});
  board.recognized({});  // more reports than queued segments
  board.set_status(LiveRecordingStatus::Paused, 1600);
  board.close("id-1");
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         R"({"seq":1,"type":"status","status":"recording","recordedMs":0})",
                         R"({"seq":2,"type":"progress","recordedMs":100,"level":0.7,"pendingSegments":0})",
                         R"({"seq":3,"type":"segment","segment":{"startMs":0,"endMs":900,"text":"你好"},"pendingSegments":1})",
                         R"({"seq":4,"type":"segment","segment":{"startMs":900,"endMs":1500,"text":"世界"},"pendingSegments":1})",
                         R"({"seq":5,"type":"progress","recordedMs":100,"level":0.0,"pendingSegments":0})",
                         R"({"seq":6,"type":"progress","recordedMs":100,"level":0.0,"pendingSegments":0})",
                         R"({"seq":7,"type":"status","status":"paused","recordedMs":1600})",
                         R"({"seq":8,"type":"finished","resultId":"id-1"})",
                     }));
  // The next recording continues the numbering.
  EXPECT_EQ(board.open().seq, 9u);
}

TEST_F(BoardFixture, NoSessionDropsReportsButErrorsAndCloseStillSend) {
  board.progress(10, 1.0f);
  board.recognized({{0, 500, "late"}});
  board.transcription_failed();
  board.set_status(LiveRecordingStatus::Paused, 10);
  EXPECT_FALSE(board.segment_queued());
  EXPECT_FALSE(board.edit_segment(0, "x"));
  EXPECT_FALSE(board.snapshot());
  EXPECT_TRUE(board.segments().empty());
  EXPECT_EQ(board.recorded_ms(), 0u);
  EXPECT_TRUE(texts().empty());

  // The dropped calls used up no numbers, so this error is the first event with seq 1.
  board.error(recording::RecordingError(recording::RecordingError::Kind::NoSound));
  board.close(std::nullopt);
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         R"({"seq":1,"type":"error","code":"415011","message":"没有收到声音"})",
                         R"({"seq":2,"type":"finished","resultId":null})",
                     }));
  EXPECT_EQ(failures, std::vector<std::string>{"415011"});
}

TEST_F(BoardFixture, TranscriptionFailureReportedOncePerRecording) {
  board.open();
  EXPECT_FALSE(board.has_speech());
  board.transcription_failed();
  board.transcription_failed();
  // A failed transcription counts as speech even though no text came of it.
  EXPECT_TRUE(board.has_speech());
  board.close(std::nullopt);
  board.open();
  board.transcription_failed();
  const auto events = texts();
  // Three failures give two events: the repeat within the first recording is swallowed, and open
  // arms the report again.
  EXPECT_EQ(std::ranges::count_if(events, [](const std::string& e) { return e.find("415014") != std::string::npos; }),
            2);
  EXPECT_EQ(events[1], R"({"seq":2,"type":"error","code":"415014","message":"部分内容未能转写，录音会保留"})");
  EXPECT_EQ(failures, (std::vector<std::string>{"415014", "415014"}));
}

TEST_F(BoardFixture, EditIsSilentAndChangesTheFirstMatchOnly) {
  board.open();
  board.segment_queued();
  // Both segments start at 100 ms, which is the key an edit looks for, so only the order decides
  // which one changes.
  board.recognized({{100, 200, "a"}, {100, 300, "b"}});
  const auto before = texts().size();
  EXPECT_TRUE(board.edit_segment(100, "changed"));
  EXPECT_FALSE(board.edit_segment(999, "nothing"));
  EXPECT_EQ(texts().size(), before);
  auto snapshot = board.snapshot();
  ASSERT_TRUE(snapshot);
  // One status and two segment events have been sent, so both sides are 3 and the edit took no
  // number.
  EXPECT_EQ(snapshot->seq, before);
  EXPECT_EQ(snapshot->segments[0].text, "changed");
  EXPECT_EQ(snapshot->segments[1].text, "b");
}

TEST(LevelJson, ShortestFormOfTheFloat) {
  // Widened to double, 0.7f would print as 0.699999988079071. Whole levels keep their ".0".
  for (auto [level, text] : std::vector<std::pair<float, std::string>>{
           {0.7f, "0.7"}, {0.0f, "0.0"}, {1.0f, "1.0"}, {0.123456789f, "0.12345679"}}) {
    EXPECT_EQ(level_json(level).dump(), text);
  }
}

}  // namespace
}  // namespace pmx::live_recording
