/*
 * Registers the commands through which the front end drives live recording. Each handler fetches
 * the shared service, calls it and turns the answer into JSON, or passes the service's error on.
 * Starting, pausing, resuming and stopping are registered as Async, while the queries and the text
 * edit are Sync. Usage events for the outcome of a command are raised here, beside the service
 * call.
 */
#include "live_recording/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/dispatcher.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "live_recording/live_recording_service.hpp"

namespace pmx::live_recording {

namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::live_recording::commands";
}

void register_live_recording_commands(command::CommandTable& table) {
  using command::CommandOutcome;
  using command::Invocation;
  using command::RunMode;
  using analytics::events::RecordingFail;

  // Raises one usage event for either outcome: the failure code, or the start itself.
  table.add("start_live_recording", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const auto state = in.service<LiveRecordingService>("state");
    log::info(kTarget, "[recording][command] start_live_recording");
    auto started = state->start();
    if (!started) {
      // The code is read before the next line moves the error away; swapped, it would come from a
      // moved-from object.
      state->usage(RecordingFail{started.error().code()});
      return std::unexpected(std::move(started.error()));
    }
    state->usage(analytics::events::RecordingStart{});
    return Json(to_json(*started));
  });

  table.add("pause_live_recording", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const auto state = in.service<LiveRecordingService>("state");
    log::info(kTarget, "[recording][command] pause_live_recording");
    auto paused = state->pause();
    // Unlike start, resume and stop, a failed pause raises no usage event here; the error only
    // goes back to the caller.
    if (!paused) return std::unexpected(std::move(paused.error()));
    return Json(to_json(*paused));
  });

  table.add("resume_live_recording", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const auto state = in.service<LiveRecordingService>("state");
    log::info(kTarget, "[recording][command] resume_live_recording");
    auto resumed = state->resume();
    // Only a failure is counted; a successful resume raises no usage event here, so it is not
    // taken for a new start.
    if (!resumed) {
      state->usage(RecordingFail{resumed.error().code()});
      return std::unexpected(std::move(resumed.error()));
    }
    return Json(to_json(*resumed));
  });

  table.add("stop_live_recording", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const auto state = in.service<LiveRecordingService>("state");
    log::info(kTarget, "[recording][command] stop_live_recording");
    auto stopped = state->stop();
    if (!stopped) {
      state->usage(RecordingFail{stopped.error().code()});
      return std::unexpected(std::move(stopped.error()));
    }
    return Json(*stopped);
  });

  table.add("get_live_recording", RunMode::Sync, [](Invocation& in) -> CommandOutcome {
    const auto state = in.service<LiveRecordingService>("state");
    auto snapshot = state->snapshot();
    // No snapshot is a normal answer, null, and not an error.
    if (!snapshot) return Json(nullptr);
    return Json(to_json(*snapshot));
  });

  // Told once per start: the recording a crash cut off, repaired and kept.
  table.add("take_recovered_recording", RunMode::Sync, [](Invocation& in) -> CommandOutcome {
    const auto state = in.service<LiveRecordingService>("state");
    const auto recovered = state->take_recovered_recording();
    // Returns before the log line, so the log names this command only when a recording was handed
    // over.
    if (!recovered) return Json(nullptr);
    log::info(kTarget, "[recording][command] take_recovered_recording");
    Json answer = Json::object();
    // A native path on POSIX systems is plain bytes and need not be UTF-8, which the JSON writer
    // by default rejects with an exception.
    answer["path"] = lossy_utf8(recovered->native());
    return answer;
  });

  table.add("edit_live_recording_segment", RunMode::Sync, [](Invocation& in) -> CommandOutcome {
    const auto start_ms = in.arg<std::uint64_t>("startMs");
    auto text = in.arg<std::string>("text");
    const auto state = in.service<LiveRecordingService>("state");
    log::info(kTarget, "[recording][command] edit_live_recording_segment start_ms={}", start_ms);
    // The start time identifies the segment. A false answer always becomes NotActive, so the
    // caller cannot tell from the error why the edit was not made.
    if (!state->edit_segment(start_ms, std::move(text)))
      return std::unexpected(AppError(recording::RecordingError(recording::RecordingError::Kind::NotActive)));
    return Json(nullptr);
  });
}

}  // namespace pmx::live_recording
