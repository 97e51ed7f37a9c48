#pragma once
// The segment board: the one shared record of the live recording as the user
// sees it. Every change is sent as a numbered "recording://event" while the
// board's mutex is held, so event numbers and delivery order agree; the
// emitter must only post (never wait for the main loop), because the exit
// guard takes this mutex on the main thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_emitter.hpp"
#include "recording/error.hpp"

namespace pmx::live_recording {

inline constexpr std::string_view kRecordingEvent = "recording://event";

enum class LiveRecordingStatus { Recording, Paused, Finishing };
std::string_view wire_name(LiveRecordingStatus status);

struct LiveRecordingSegment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  bool operator==(const LiveRecordingSegment&) const = default;
};

struct LiveRecordingSnapshot {
  std::uint64_t seq = 0;
  LiveRecordingStatus status = LiveRecordingStatus::Recording;
  std::uint64_t recorded_ms = 0;
  std::vector<LiveRecordingSegment> segments;
  std::uint64_t pending_segments = 0;
};

nlohmann::ordered_json to_json(const LiveRecordingSegment& segment);
nlohmann::ordered_json to_json(const LiveRecordingSnapshot& snapshot);
// The shortest decimal form of a 32-bit level (0.7, not 0.699999988...).
nlohmann::ordered_json level_json(float level);

class Board {
 public:
  // Raises the usage event "recording_fail" with a code.
  using FailureSink = std::function<void(std::string_view code)>;

  // Without a sink the program's analytics pipeline gets the usage events.
  explicit Board(std::shared_ptr<EventEmitter> emitter, FailureSink failures = {});

  LiveRecordingSnapshot open();
  void close(std::optional<std::string> result_id);
  void set_status(LiveRecordingStatus status, std::uint64_t recorded_ms);
  void progress(std::uint64_t recorded_ms, float level);
  void recognized(std::vector<LiveRecordingSegment> segments);
  void error(const recording::RecordingError& error);
  void transcription_failed();

  // A cut segment was queued for recognition: one more pending, and the
  // recording has speech. Silent; false without an open session.
  bool segment_queued();

  std::uint64_t recorded_ms() const;
  bool edit_segment(std::uint64_t start_ms, std::string text);
  std::vector<LiveRecordingSegment> segments() const;
  std::optional<LiveRecordingSnapshot> snapshot() const;
  // Whether stop should save: a segment was queued or recognition failed.
  bool has_speech() const;
  bool is_open() const;

 private:
  struct Session {
    std::vector<LiveRecordingSegment> segments;
    std::uint64_t recorded_ms = 0;
    std::uint64_t pending_segments = 0;
    bool speech = false;
    bool failure_reported = false;
    LiveRecordingStatus status = LiveRecordingStatus::Recording;
  };

  // Numbers the event and sends it; the caller holds the mutex.
  void emit_locked(nlohmann::ordered_json&& body);
  LiveRecordingSnapshot snapshot_locked() const;

  std::shared_ptr<EventEmitter> emitter_;
  FailureSink failures_;
  mutable std::mutex mutex_;
  std::optional<Session> current_;
  std::uint64_t seq_ = 0;  // never reset: numbers rise over the program's run
};

}  // namespace pmx::live_recording
