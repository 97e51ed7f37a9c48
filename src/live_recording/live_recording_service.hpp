#pragma once
// The one live recording of the program: start, pause, resume and stop it,
// read its state, correct a segment. A recording is a capture, the recorder
// thread, the recogniser thread and the board; stop saves it as a transcript.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "analytics/events.hpp"
#include "common/error.hpp"
#include "common/event_emitter.hpp"
#include "history/result_repository.hpp"
#include "live_recording/board.hpp"
#include "live_recording/recorder.hpp"
#include "model/transcriber_slot.hpp"
#include "recording/capture.hpp"
#include "settings/settings_manager.hpp"

namespace pmx::live_recording {

// The file that names the open recording, in the application data directory.
inline constexpr std::string_view kOpenRecordingFile = "live_recording.json";

struct LiveRecordingOptions {
  std::shared_ptr<recording::CaptureBackend> backend;  // none: ALSA
  recording::CaptureConfig capture;
  MonotonicClock clock;  // none: the steady clock
  // Usage events; none: the program's analytics pipeline.
  std::function<void(const analytics::events::AnalyticsEvent&)> usage;
};

class LiveRecordingService {
 public:
  // Repairs the WAV of a recording that a crash left open.
  LiveRecordingService(std::shared_ptr<EventEmitter> app, std::shared_ptr<model::TranscriberSlot> slot,
                       std::shared_ptr<settings::SettingsManager> settings,
                       std::shared_ptr<history::ResultRepository> repository, std::filesystem::path app_data_dir,
                       LiveRecordingOptions options = {});
  ~LiveRecordingService();

  std::expected<LiveRecordingSnapshot, AppError> start();
  std::expected<LiveRecordingSnapshot, AppError> pause();
  std::expected<LiveRecordingSnapshot, AppError> resume();
  std::expected<std::string, AppError> stop();
  std::optional<LiveRecordingSnapshot> snapshot() const { return board_->snapshot(); }
  bool edit_segment(std::uint64_t start_ms, std::string text) { return board_->edit_segment(start_ms, std::move(text)); }

  // The WAV repaired at this start after a crash, handed out once so the
  // interface tells the user where it is; the file itself stays where it was.
  std::optional<std::filesystem::path> take_recovered_recording();

  // Whether a recording is open (recording, paused or finishing): the exit guard.
  bool recording_open() const { return board_->is_open(); }
  const std::shared_ptr<Board>& board() const { return board_; }
  void usage(const analytics::events::AnalyticsEvent& event) const { usage_(event); }

 private:
  struct Session;

  std::expected<std::pair<recording::AudioCapture, StreamStart>, AppError> open_audio() const;
  void write_open_record(const std::string& id, const std::filesystem::path& file) const;
  void remove_open_record() const;
  void repair_crashed_recording();

  std::filesystem::path app_data_dir_;
  std::shared_ptr<Board> board_;
  std::shared_ptr<model::TranscriberSlot> slot_;
  std::shared_ptr<settings::SettingsManager> settings_;
  std::shared_ptr<history::ResultRepository> repository_;
  std::shared_ptr<recording::CaptureBackend> backend_;
  recording::CaptureConfig capture_config_;
  MonotonicClock clock_;
  std::function<void(const analytics::events::AnalyticsEvent&)> usage_;

  std::mutex recovered_mutex_;
  std::optional<std::filesystem::path> recovered_;
  std::mutex session_mutex_;  // start only tries it; the others wait
  std::unique_ptr<Session> session_;
};

// "2026-12-17 15-04-05.wav" in local time.
std::string recording_file_name(std::int64_t now_ms);
// Whether the program names a recording so: the date-and-time name above, or
// "{id}.wav" (a lowercase UUID) when that one was taken.
bool is_recording_file_name(std::string_view name);

}  // namespace pmx::live_recording
