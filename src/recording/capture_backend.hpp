#pragma once
// What capture needs of the sound system, small enough for a scripted fake:
// list input devices, open one by name with the negotiated configuration, and
// read it until a stop signal.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "recording/error.hpp"
#include "recording/sample_format.hpp"

namespace pmx::recording {

// The name under which the sound system offers its default input device.
inline constexpr std::string_view kDefaultDevice = "default";

// A one-shot stop request that a reading thread can poll beside its device.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void raise();
  bool raised() const;
  // Waits up to `timeout`; true when the stop was raised.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Readable once raised.
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct StreamConfig {
  unsigned rate = 0;
  unsigned channels = 0;
  SampleFormat format = SampleFormat::F32;
};

struct ReadResult {
  enum class Kind { Audio, Stopped, Failed };
  Kind kind = Kind::Stopped;
  std::vector<std::byte> audio;  // interleaved, native endian (Audio)
  std::string failure;           // the stream failure's text (Failed)
};

// An open, started input stream.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual StreamConfig config() const = 0;
  // Waits for the next buffer, a stream failure, or `stop`.
  virtual ReadResult read(const StopSignal& stop) = 0;
  // What the device already holds, without waiting (possibly nothing).
  virtual std::vector<std::byte> read_available() = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Input-capable devices in the sound system's own order, duplicates kept.
  virtual std::vector<std::string> input_device_names() = 0;
  // Opens and starts `name`. NoMicrophone when the device is not there,
  // MicrophoneUnavailable for every other failure.
  virtual std::expected<std::unique_ptr<InputStream>, RecordingError> open(const std::string& name) = 0;
};

}  // namespace pmx::recording
