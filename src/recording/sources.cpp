/*
 * Pairs the backend's device names with a system-audio flag that is always false, renders both as
 * JSON, and creates the recordings folder.
 */
#include "recording/sources.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

namespace pmx::recording {

RecordingSources recording_sources(CaptureBackend& backend) { return {backend.input_device_names(), false}; }

nlohmann::ordered_json to_json(const RecordingSources& sources) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["microphones"] = sources.microphones;
  out["systemAudio"] = sources.system_audio;
  return out;
}

std::expected<void, RecordingError> ensure_recording_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // The `error_code` overload reports filesystem errors without throwing; the "open_recording_dir"
  // handler has no try block.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(RecordingError::write_failed(ec.message()));
  return {};
}

}  // namespace pmx::recording
