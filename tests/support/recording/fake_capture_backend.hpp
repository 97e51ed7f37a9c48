/*
 * Lets tests drive capture code without sound hardware. A test queues openings per device name
 * with script; open takes the front one, chooses a format with recording::pick_format and moves
 * the device's steps into a FakeInputStream, whose read hands them out one per call. The backend's
 * state sits behind one mutex, so a test can script or count on one thread while another opens
 * devices. A stream owns its steps and does not touch the backend again.
 */
#pragma once
// A scripted sound system: each open of a device name takes the next scripted
// opening (a device with its buffers and failures, or an open failure); with
// nothing scripted the open fails as a missing device would.
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <variant>

#include "recording/capture_backend.hpp"

namespace pmx::test {

// The kind decides which field counts: bytes for Audio, failure for Fail.
struct FakeStep {
  enum class Kind { Audio, Fail };
  Kind kind = Kind::Audio;
  std::vector<std::byte> bytes;
  std::string failure;

  template <class T>
  static FakeStep audio(std::span<const T> samples) {
    FakeStep step;
    // Only raw bytes in the machine's own order are kept, so T has to match the format the stream
    // will report: 480 four-byte floats become 1920 bytes.
    step.bytes.resize(samples.size_bytes());
    std::memcpy(step.bytes.data(), samples.data(), samples.size_bytes());
    return step;
  }
  static FakeStep fail(std::string text) { return {Kind::Fail, {}, std::move(text)}; }
};

struct FakeDevice {
  std::vector<std::string> formats = {"f32"};  // offered, by short name
  unsigned rate = 48000;
  unsigned channels = 1;
  std::vector<FakeStep> steps;  // then waits for the stop
};

class FakeInputStream final : public recording::InputStream {
 public:
  FakeInputStream(recording::StreamConfig config, std::vector<FakeStep> steps)
      : config_(config), steps_(steps.begin(), steps.end()) {}
  recording::StreamConfig config() const override { return config_; }
  recording::ReadResult read(const recording::StopSignal& stop) override {
    using recording::ReadResult;
    // The stop is checked before the script, so buffers still queued are not delivered once it is
    // raised.
    if (stop.raised()) return {ReadResult::Kind::Stopped, {}, {}};
    if (!steps_.empty()) {
      auto step = std::move(steps_.front());
      steps_.pop_front();
      if (step.kind == FakeStep::Kind::Fail) return {ReadResult::Kind::Failed, {}, step.failure};
      return {ReadResult::Kind::Audio, std::move(step.bytes), {}};
    }
    // With the script used up, only a stop ends the read: 60 s bounds a single wait, after which
    // the loop waits again.
    while (!stop.wait_for(std::chrono::seconds(60))) {
    }
    return {ReadResult::Kind::Stopped, {}, {}};
  }
  std::vector<std::byte> read_available() override { return {}; }

 private:
  recording::StreamConfig config_;
  std::deque<FakeStep> steps_;
};

class FakeCaptureBackend final : public recording::CaptureBackend {
 public:
  using Opening = std::variant<FakeDevice, recording::RecordingError>;

  void list(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    names_ = std::move(names);
  }
  // The next listings throw, as a broken sound system library might.
  void fail_listing(std::string text) {
    std::lock_guard lock(mutex_);
    listing_failure_ = std::move(text);
  }
  void script(const std::string& name, Opening opening) {
    std::lock_guard lock(mutex_);
    openings_[name].push_back(std::move(opening));
  }
  int opens(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = open_counts_.find(name);
    return it == open_counts_.end() ? 0 : it->second;
  }

  std::vector<std::string> input_device_names() override {
    std::lock_guard lock(mutex_);
    // Nothing clears the text, so once it is set each later listing throws, while open goes on
    // working.
    if (listing_failure_) throw std::runtime_error(*listing_failure_);
    return names_;
  }

  std::expected<std::unique_ptr<recording::InputStream>, recording::RecordingError> open(
      const std::string& name) override {
    std::lock_guard lock(mutex_);
    // Counted before the outcome is known, so opens() includes failed attempts.
    ++open_counts_[name];
    // A name never scripted gets an empty queue here and then fails just like one whose script is
    // used up.
    auto& queue = openings_[name];
    if (queue.empty())
      return std::unexpected(recording::RecordingError::microphone_unavailable("No such device"));
    auto opening = std::move(queue.front());
    queue.pop_front();
    if (auto* error = std::get_if<recording::RecordingError>(&opening)) return std::unexpected(*error);
    auto& device = std::get<FakeDevice>(opening);
    // The opening has already left the queue, so a device whose formats are refused uses up its
    // script entry too.
    auto format = recording::pick_format(device.formats);
    if (!format) return std::unexpected(format.error());
    return std::make_unique<FakeInputStream>(recording::StreamConfig{device.rate, device.channels, *format},
                                             std::move(device.steps));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_ = {"default"};
  std::optional<std::string> listing_failure_;
  std::map<std::string, std::deque<Opening>> openings_;
  std::map<std::string, int> open_counts_;
};

}  // namespace pmx::test
