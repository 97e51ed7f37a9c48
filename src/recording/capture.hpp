#pragma once
// Capture: one "audio-capture" thread per input device turns the device's
// samples into the 16 kHz mono audio stream, recovering from a lost default
// microphone by reopening it. Dropping a capture stops and joins its threads.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recording/audio_stream.hpp"
#include "recording/capture_backend.hpp"
#include "recording/error.hpp"
#include "settings/sections/recording_source.hpp"

namespace pmx::recording {

struct CaptureConfig {
  int reopen_attempts = 10;
  std::chrono::milliseconds reopen_interval{300};
  // Pacing to the clock: a device may run this far ahead of the wall clock
  // (its buffer, plus a drift of `clock_drift` of the time elapsed) before
  // reads wait for real time; once the waits add up to `too_fast_after`, the
  // device is not a real-time source and capture ends with SourceTooFast.
  std::chrono::milliseconds pace_slack{250};
  double clock_drift = 0.01;
  std::chrono::milliseconds too_fast_after{1000};
};

// What one device thread opens.
struct CaptureInput {
  bool system_audio = false;
  std::optional<std::string> device;  // none: the default input device
};

class DeviceCapture {
 public:
  // Blocks until the thread has opened its device (or failed to).
  static std::expected<std::pair<DeviceCapture, AudioReceiver>, RecordingError> start(
      std::shared_ptr<CaptureBackend> backend, CaptureInput input, CaptureConfig config = {});

  DeviceCapture(DeviceCapture&&) noexcept;
  DeviceCapture& operator=(DeviceCapture&&) noexcept;
  ~DeviceCapture();

 private:
  struct Running;
  explicit DeviceCapture(std::unique_ptr<Running> running);
  std::unique_ptr<Running> running_;
};

class AudioCapture {
 public:
  static std::expected<std::pair<AudioCapture, AudioReceiver>, RecordingError> start(
      const RecordingSource& source, std::shared_ptr<CaptureBackend> backend, CaptureConfig config = {});

  AudioCapture(AudioCapture&&) noexcept = default;
  AudioCapture& operator=(AudioCapture&&) noexcept;
  ~AudioCapture();

 private:
  AudioCapture(std::vector<DeviceCapture> captures, std::thread mixer)
      : captures_(std::move(captures)), mixer_(std::move(mixer)) {}
  void stop();

  std::vector<DeviceCapture> captures_;  // microphone first
  std::thread mixer_;                    // only for the mixed source
};

}  // namespace pmx::recording
