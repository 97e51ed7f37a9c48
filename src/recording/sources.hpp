#pragma once
// The inputs a recording can use, and the recordings folder.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "recording/capture_backend.hpp"
#include "recording/error.hpp"

namespace pmx::recording {

struct RecordingSources {
  std::vector<std::string> microphones;  // in the sound system's order, duplicates kept
  bool system_audio = false;             // never possible here
};

RecordingSources recording_sources(CaptureBackend& backend);
nlohmann::ordered_json to_json(const RecordingSources& sources);

// Creates the folder with its parents (0777 before the umask); an existing
// folder is fine. WriteFailed with the system's text otherwise.
std::expected<void, RecordingError> ensure_recording_dir(const std::filesystem::path& dir);

}  // namespace pmx::recording
