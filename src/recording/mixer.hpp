#pragma once
// Joins the microphone and system-audio streams by clamped addition, paced by
// a fixed tick, on the "audio-mix" thread.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "recording/audio_stream.hpp"

namespace pmx::recording {

class Mixer {
 public:
  void push_microphone(std::span<const float> samples) { microphone_.insert(microphone_.end(), samples.begin(), samples.end()); }
  void push_system(std::span<const float> samples) { system_.insert(system_.end(), samples.begin(), samples.end()); }

  // The mixed part of both buffers, then, when one side holds more than
  // `keep` samples, all of that side unmixed.
  std::vector<float> take(std::size_t keep);

 private:
  std::deque<float> microphone_;
  std::deque<float> system_;
};

namespace mix {

inline constexpr std::chrono::milliseconds kTick{20};
// 200 ms: how far one input may run ahead before it goes out on its own.
inline constexpr std::size_t kKeep = 3200;

// The thread body. `tick` waits between rounds (20 ms unless a test says).
void run(AudioReceiver microphone, AudioReceiver system, AudioSender output,
         std::function<void()> tick = [] { std::this_thread::sleep_for(kTick); });

}  // namespace mix

}  // namespace pmx::recording
