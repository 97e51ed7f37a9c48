/*
 * Keeps the state of one live recording session and turns changes to it into JSON events. A
 * session begins with open(); segment_queued() raises the pending count, recognized() lowers it
 * and appends the text, and close() drops the session. Without a session the other calls do
 * nothing or give a false, zero or empty answer, except error(), which still reports, and close(),
 * which still sends its event. Snapshots carry the number of the last event sent, so a reader can
 * tell which events a snapshot already includes.
 */
#include "live_recording/board.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include <fmt/format.h>

#include "analytics/analytics.hpp"

namespace pmx::live_recording {

using Json = nlohmann::ordered_json;

std::string_view wire_name(LiveRecordingStatus status) {
  switch (status) {
    case LiveRecordingStatus::Recording: return "recording";
    case LiveRecordingStatus::Paused: return "paused";
    case LiveRecordingStatus::Finishing: return "finishing";
  }
  // Reached only by a value outside the enumeration; the switch covers the three named ones.
  return "recording";
}

Json to_json(const LiveRecordingSegment& segment) {
  Json out = Json::object();
  out["startMs"] = segment.start_ms;
  out["endMs"] = segment.end_ms;
  out["text"] = segment.text;
  return out;
}

Json to_json(const LiveRecordingSnapshot& snapshot) {
  Json out = Json::object();
  out["seq"] = snapshot.seq;
  out["status"] = wire_name(snapshot.status);
  out["recordedMs"] = snapshot.recorded_ms;
  Json segments = Json::array();
  for (const auto& s : snapshot.segments) segments.push_back(to_json(s));
  out["segments"] = std::move(segments);
  out["pendingSegments"] = snapshot.pending_segments;
  return out;
}

Json level_json(float level) {
  // fmt prints a float in its shortest round-trip form; read back as a double
  // that form is what the JSON writer prints.
  const auto text = fmt::format("{}", level);
  return Json(std::strtod(text.c_str(), nullptr));
}

Board::Board(std::shared_ptr<EventEmitter> emitter, FailureSink failures)
    : emitter_(std::move(emitter)), failures_(std::move(failures)) {
  // An empty sink is replaced once here, so the later calls need no test; calling an empty
  // std::function would throw.
  if (!failures_) {
    failures_ = [](std::string_view code) { analytics::track(analytics::events::RecordingFail{code}); };
  }
}

// The first event is number 1, as the counter rises before use. "seq" is put in first to lead the
// ordered object; a body must not hold its own "seq", which would overwrite the number.
void Board::emit_locked(Json&& body) {
  ++seq_;
  Json numbered = Json::object();
  numbered["seq"] = seq_;
  for (auto& [key, value] : body.items()) numbered[key] = std::move(value);
  emitter_->emit(kRecordingEvent, numbered);
}

// Dereferences current_ unchecked, so the caller must hold the mutex and have an open session.
LiveRecordingSnapshot Board::snapshot_locked() const {
  return {seq_, current_->status, current_->recorded_ms, current_->segments, current_->pending_segments};
}

namespace {
Json status_event(LiveRecordingStatus status, std::uint64_t recorded_ms) {
  Json e = Json::object();
  e["type"] = "status";
  e["status"] = wire_name(status);
  e["recordedMs"] = recorded_ms;
  return e;
}
Json progress_event(std::uint64_t recorded_ms, float level, std::uint64_t pending) {
  Json e = Json::object();
  e["type"] = "progress";
  e["recordedMs"] = recorded_ms;
  e["level"] = level_json(level);
  e["pendingSegments"] = pending;
  return e;
}
Json error_event(const ErrorCode& error) {
  Json e = Json::object();
  e["type"] = "error";
  e["code"] = error.code();
  e["message"] = error.message();
  return e;
}
}  // namespace

LiveRecordingSnapshot Board::open() {
  std::lock_guard lock(mutex_);
  // Replaces a session that is still open, dropping its segments and flags without a "finished"
  // event.
  current_ = Session{};
  // Sent before the snapshot is taken, so the returned seq is that of this very event.
  emit_locked(status_event(LiveRecordingStatus::Recording, 0));
  return snapshot_locked();
}

void Board::close(std::optional<std::string> result_id) {
  std::lock_guard lock(mutex_);
  current_.reset();
  Json e = Json::object();
  e["type"] = "finished";
  // Without a result the key is still present, with the value null.
  e["resultId"] = result_id ? Json(*result_id) : Json(nullptr);
  emit_locked(std::move(e));
}

void Board::set_status(LiveRecordingStatus status, std::uint64_t recorded_ms) {
  std::lock_guard lock(mutex_);
  if (!current_) return;
  current_->status = status;
  current_->recorded_ms = recorded_ms;
  emit_locked(status_event(status, recorded_ms));
}

void Board::progress(std::uint64_t recorded_ms, float level) {
  std::lock_guard lock(mutex_);
  if (!current_) return;
  current_->recorded_ms = recorded_ms;
  emit_locked(progress_event(recorded_ms, level, current_->pending_segments));
}

void Board::recognized(std::vector<LiveRecordingSegment> segments) {
  std::lock_guard lock(mutex_);
  if (!current_) return;
  // The count is unsigned: lowering it from 0 would wrap to the largest 64-bit value.
  if (current_->pending_segments > 0) --current_->pending_segments;
  if (segments.empty()) {
    // No segment event will carry the lowered count, so a progress event does, with level 0
    // because no measured level is at hand here.
    emit_locked(progress_event(current_->recorded_ms, 0.0f, current_->pending_segments));
    return;
  }
  for (auto& segment : segments) {
    Json e = Json::object();
    e["type"] = "segment";
    // Copies the segment into the event before it is moved into the session below; the other order
    // would send an emptied text. The segments of one call share the same pending count: with 3
    // queued, two results from one cut both report 2.
    e["segment"] = to_json(segment);
    e["pendingSegments"] = current_->pending_segments;
    emit_locked(std::move(e));
    current_->segments.push_back(std::move(segment));
  }
}

void Board::error(const recording::RecordingError& error) {
  // Called before the lock is taken, so the sink does not hold up other users of the board.
  failures_(error.code());
  std::lock_guard lock(mutex_);
  emit_locked(error_event(error));
}

// Reports at most one failure per session; further ones are silent until open() resets the flag.
void Board::transcription_failed() {
  std::lock_guard lock(mutex_);
  if (!current_) return;
  // Set before the early return, so a failed recognition counts as speech even when no segment was
  // queued.
  current_->speech = true;
  if (current_->failure_reported) return;
  current_->failure_reported = true;
  const recording::RecordingError failed(recording::RecordingError::Kind::TranscriptionFailed);
  // The sink runs under the mutex here, so it must not call back into the board: std::mutex is not
  // recursive.
  failures_(failed.code());
  emit_locked(error_event(failed));
}

bool Board::segment_queued() {
  std::lock_guard lock(mutex_);
  if (!current_) return false;
  ++current_->pending_segments;
  current_->speech = true;
  return true;
}

std::uint64_t Board::recorded_ms() const {
  std::lock_guard lock(mutex_);
  return current_ ? current_->recorded_ms : 0;
}

// Changes the first segment with exactly this start time and sends no event, so the caller learns
// the outcome from the return value alone. False means no session or no such segment.
bool Board::edit_segment(std::uint64_t start_ms, std::string text) {
  std::lock_guard lock(mutex_);
  if (!current_) return false;
  for (auto& segment : current_->segments) {
    if (segment.start_ms == start_ms) {
      segment.text = std::move(text);
      return true;
    }
  }
  return false;
}

std::vector<LiveRecordingSegment> Board::segments() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, which stays valid after the lock is released and the session changes.
  return current_ ? current_->segments : std::vector<LiveRecordingSegment>{};
}

std::optional<LiveRecordingSnapshot> Board::snapshot() const {
  std::lock_guard lock(mutex_);
  if (!current_) return std::nullopt;
  return snapshot_locked();
}

bool Board::has_speech() const {
  std::lock_guard lock(mutex_);
  return current_ && current_->speech;
}

bool Board::is_open() const {
  std::lock_guard lock(mutex_);
  return current_.has_value();
}

}  // namespace pmx::live_recording
