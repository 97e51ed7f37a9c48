/*
 * Turns download progress records into JSON for the interface and holds the newest one under a
 * mutex. A report stores its event before emitting it, so a snapshot taken later still returns
 * that event when the emission threw.
 */
#include "model/download_events.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "common/log.hpp"

namespace pmx::model {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::model::event";
}

std::string_view phase_name(ModelDownloadPhase phase) {
  switch (phase) {
    case ModelDownloadPhase::Starting: return "starting";
    case ModelDownloadPhase::Downloading: return "downloading";
    case ModelDownloadPhase::Verifying: return "verifying";
    case ModelDownloadPhase::Completed: return "completed";
    case ModelDownloadPhase::Failed: return "failed";
    case ModelDownloadPhase::Retrying: return "retrying";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "failed";
}

nlohmann::ordered_json ModelDownloadEvent::to_json() const {
  nlohmann::ordered_json out;
  out["model_id"] = model_id;
  out["phase"] = phase_name(phase);
  // Without a file the key is still written, as null.
  out["file_path"] = file_path ? nlohmann::ordered_json(*file_path) : nlohmann::ordered_json(nullptr);
  out["downloaded_bytes"] = downloaded_bytes;
  out["total_bytes"] = total_bytes;
  out["completed_files"] = completed_files;
  out["total_files"] = total_files;
  out["progress"] = progress;
  if (phase == ModelDownloadPhase::Retrying) out["attempt"] = attempt;
  return out;
}

void DownloadProgress::report(EventEmitter& emitter, const ModelDownloadEvent& event) {
  {
    // The lock ends before the emission, so a listener calling snapshot() from inside it does not
    // block on this mutex.
    std::lock_guard lock(mutex_);
    latest_ = event;
  }
  try {
    emitter.emit(kDownloadEvent, event.to_json());
  } catch (const std::exception& e) {
    log::debug(kTarget, "[model][event] download_emit_failed detail={}", e.what());
  }
}

std::optional<ModelDownloadEvent> DownloadProgress::snapshot() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

}  // namespace pmx::model
