#pragma once
// The record of download progress the interface follows, and the one holder
// of the latest event that "get_model_download_progress" answers from.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/event_emitter.hpp"

namespace pmx::model {

// Retrying: an attempt failed and the next one waits; the interface says so
// instead of showing a stalled figure.
enum class ModelDownloadPhase { Starting, Downloading, Verifying, Completed, Failed, Retrying };

std::string_view phase_name(ModelDownloadPhase phase);

struct ModelDownloadEvent {
  std::string model_id;
  ModelDownloadPhase phase = ModelDownloadPhase::Starting;
  std::optional<std::string> file_path;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t completed_files = 0;
  std::uint64_t total_files = 0;
  std::uint8_t progress = 0;
  // Retrying events only: the number of the attempt that comes next (2 after
  // the first failure); written to the JSON only for that phase.
  std::uint32_t attempt = 0;

  nlohmann::ordered_json to_json() const;
  bool operator==(const ModelDownloadEvent&) const = default;
};

inline constexpr std::string_view kDownloadEvent = "model://download-event";

class DownloadProgress {
 public:
  // Stores the event as the latest, then emits it; an emission that throws
  // is only logged.
  void report(EventEmitter& emitter, const ModelDownloadEvent& event);
  std::optional<ModelDownloadEvent> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ModelDownloadEvent> latest_;
};

}  // namespace pmx::model
