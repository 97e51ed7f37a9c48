#pragma once
// The live recorder: the "live-recording" thread that consumes captured audio.
// Per chunk it writes the WAV file, keeps the recent audio window, measures
// the level, watches for a dead input and feeds the streaming speech
// detector; every closed speech range is cut from the window and queued as a
// Job for the recogniser. Steered by Control messages from the service.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/channel.hpp"
#include "live_recording/board.hpp"
#include "live_recording/wav_recorder.hpp"
#include "recording/audio_stream.hpp"
#include "transcribe_core/vad/vad_engine.hpp"

namespace pmx::live_recording {

inline constexpr std::uint64_t kSamplesPerMs = 16;
inline constexpr std::uint64_t kWindowSamples = 4'800'000;  // 300 s
inline constexpr std::uint64_t kSilenceSamples = 80'000;    // 5 s
inline constexpr std::uint64_t kMinSegmentMs = 300;
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// One speech segment for the recogniser, on the recording timeline.
struct Job {
  std::vector<float> samples;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

// What starts consuming one capture.
struct StreamStart {
  recording::AudioReceiver audio;
  bool silence_check = true;  // off when the source is system audio alone
};

struct Control {
  enum class Kind { Pause, Resume, Stop };
  Kind kind = Kind::Stop;
  // Resume. Held apart rather than as an optional: g++ 14 cannot follow an
  // optional's engaged flag through the channel's moves and reports the
  // empty payload of a Pause or Stop as read uninitialised.
  std::unique_ptr<StreamStart> start;
  std::shared_ptr<std::promise<void>> reply;  // Pause and Resume

  static Control pause(std::shared_ptr<std::promise<void>> reply) { return {Kind::Pause, nullptr, std::move(reply)}; }
  static Control resume(StreamStart start, std::shared_ptr<std::promise<void>> reply) {
    return {Kind::Resume, std::make_unique<StreamStart>(std::move(start)), std::move(reply)};
  }
  static Control stop() { return {Kind::Stop, nullptr, nullptr}; }
};

// Received audio not yet consumed by a cut; cuts take from the front.
class AudioWindow {
 public:
  struct Cut {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::vector<float> samples;
  };

  void push(std::span<const float> samples);
  // Everything received so far, in samples.
  std::uint64_t total() const { return dropped_ + samples_.size(); }
  std::uint64_t recorded_ms() const { return total() * 1000 / 16000; }
  // A detector stream starts now: its ranges count from here.
  void begin_stream() { origin_ = total(); }
  Cut cut(const transcribe_core::SpeechRange& range);

 private:
  std::deque<float> samples_;
  std::uint64_t dropped_ = 0;
  std::uint64_t origin_ = 0;
};

// dB of the RMS mapped to 0..1: full scale 1, -60 dBFS and below 0.
float level_of(double energy_sum, std::uint64_t energy_count);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class Recorder {
 public:
  Recorder(std::shared_ptr<Board> board, std::shared_ptr<const transcribe_core::VadEngine> detector, WavRecorder wav,
           Sender<Job> jobs, std::uint64_t min_segment_ms = kMinSegmentMs, MonotonicClock clock = {});

  // The thread body; answers the WAV file's final result.
  std::expected<void, recording::RecordingError> run(StreamStart first, Receiver<Control> control);

 private:
  void begin_stream(bool silence_check);
  // False when the WAV write failed (the error was handled).
  bool process(std::span<const float> chunk);
  void capture_failed(const recording::RecordingError& error);
  void enqueue(const std::vector<transcribe_core::SpeechRange>& ranges);
  void end_stream();

  enum class SilenceCheck { Off, Armed, Reported };

  std::shared_ptr<Board> board_;
  std::shared_ptr<const transcribe_core::VadEngine> detector_;
  WavRecorder wav_;
  std::optional<Sender<Job>> jobs_;
  std::uint64_t min_segment_ms_;
  MonotonicClock clock_;
  AudioWindow window_;
  double energy_sum_ = 0;
  std::uint64_t energy_count_ = 0;
  std::chrono::steady_clock::time_point last_progress_;
  std::uint64_t zero_run_ = 0;
  bool sound_heard_ = false;
  SilenceCheck silence_ = SilenceCheck::Off;
  std::unique_ptr<transcribe_core::VadStream> stream_;
  bool streaming_ = true;
};

}  // namespace pmx::live_recording
