/*
 * Mixes two sample streams into one. Each round of `run` drains both receivers into a `Mixer` and
 * sends what `take` returns, until an input fails, both inputs end or the output closes.
 */
#include "recording/mixer.hpp"

#include <algorithm>
#include <optional>

namespace pmx::recording {

// With 5000 microphone and 1000 system samples and a `keep` of 3200, 1000 are mixed and the
// remaining 4000 follow unmixed. With 4000 and 1000, the remaining 3000 stay queued for system
// samples still to come.
std::vector<float> Mixer::take(std::size_t keep) {
  const std::size_t n = std::min(microphone_.size(), system_.size());
  std::vector<float> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::clamp(microphone_[i] + system_[i], -1.0f, 1.0f));
  microphone_.erase(microphone_.begin(), microphone_.begin() + static_cast<std::ptrdiff_t>(n));
  system_.erase(system_.begin(), system_.begin() + static_cast<std::ptrdiff_t>(n));
  // At least one queue is empty by now, so at most one side is appended.
  for (auto* rest : {&microphone_, &system_}) {
    if (rest->size() > keep) {
      out.insert(out.end(), rest->begin(), rest->end());
      rest->clear();
    }
  }
  return out;
}

namespace mix {
namespace {

struct Drained {
  bool ended = false;
  std::optional<RecordingError> error;
};

// Takes what is queued without waiting.
template <class Push>
Drained drain(AudioReceiver& input, Push push) {
  while (auto message = input.try_recv()) {
    if (auto* error = std::get_if<RecordingError>(&*message)) return {false, std::move(*error)};
    push(std::get<AudioBlock>(*message));
  }
  // Asked only once the queue has run dry, so blocks queued before the end are still pushed.
  return {input.is_closed(), std::nullopt};
}

}  // namespace

void run(AudioReceiver microphone, AudioReceiver system, AudioSender output, std::function<void()> tick) {
  Mixer mixer;
  for (;;) {
    tick();
    auto mic = drain(microphone, [&](const AudioBlock& b) { mixer.push_microphone(b); });
    if (mic.error) {
      // Samples still held in the mixer are dropped.
      output.try_send(std::move(*mic.error));
      return;
    }
    auto sys = drain(system, [&](const AudioBlock& b) { mixer.push_system(b); });
    if (sys.error) {
      output.try_send(std::move(*sys.error));
      return;
    }
    if (mic.ended && sys.ended) {
      // A `keep` of 0 flushes whatever one side has left. A single ended input does not stop the
      // loop.
      output.try_send(mixer.take(0));
      return;
    }
    auto block = mixer.take(kKeep);
    if (block.empty()) continue;
    if (output.try_send(std::move(block)) == SendResult::Closed) return;
  }
}

}  // namespace mix
}  // namespace pmx::recording
