#pragma once
// The sound system through ALSA. Devices come from ALSA's hint list; a device
// opens non-blocking (a busy device fails at once) with the configuration rule
// written in docs/recording.md, and is read by polling its descriptors beside
// the stop signal.
#include <string_view>

#include "recording/capture_backend.hpp"

namespace pmx::recording {

// Hinted devices that are not capture hardware ("null", rate converters...),
// by name or name prefix before ':'.
bool is_pseudo_device(std::string_view name);

class AlsaBackend final : public CaptureBackend {
 public:
  // Routes ALSA's own messages into our log (once per process).
  AlsaBackend();
  std::vector<std::string> input_device_names() override;
  std::expected<std::unique_ptr<InputStream>, RecordingError> open(const std::string& name) override;

  // Forgets ALSA's parsed configuration so the next open reads it again
  // (tests switch $HOME between cases).
  static void reload_configuration();
};

}  // namespace pmx::recording
