/*
 * Gives recorder tests exact control over when speech ranges appear, whatever the audio contains:
 * only the number of pushed samples matters. Scripts wait in the engine in the order they were
 * added, and a new stream takes the oldest as its own copy. A script must therefore be queued
 * before the stream meant to use it starts.
 */
#pragma once
// A speech detector whose streams close scripted ranges once enough samples
// have been pushed, and close the rest at finish.
#include <deque>
#include <mutex>

#include "transcribe_core/vad/vad_engine.hpp"

namespace pmx::test {

struct ScriptedRange {
  std::uint64_t after_samples = 0;  // pushed since the stream began
  transcribe_core::SpeechRange range;
};

class ScriptedVad final : public transcribe_core::VadEngine {
 public:
  // Each stream() takes the next script; none left: an empty one.
  void script(std::vector<ScriptedRange> ranges) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(ranges));
  }
  void fail_streams(bool fail) { fail_ = fail; }
  int streams() const { return streams_; }

  transcribe_core::AudioSpec input_spec() const override { return transcribe_core::kEngineAudioSpec; }
  std::expected<std::unique_ptr<transcribe_core::VadStream>, transcribe_core::TranscribeCoreError> stream()
      const override {
    // A refused call takes no script and is not counted.
    if (fail_) return std::unexpected(transcribe_core::TranscribeCoreError::from("no detector"));
    std::lock_guard lock(mutex_);
    ++streams_;
    std::deque<ScriptedRange> script;
    if (!scripts_.empty()) {
      script.assign(scripts_.front().begin(), scripts_.front().end());
      scripts_.pop_front();
    }
    return std::make_unique<Stream>(std::move(script));
  }

 private:
  struct Stream final : transcribe_core::VadStream {
    explicit Stream(std::deque<ScriptedRange> s) : script(std::move(s)) {}
    transcribe_core::SpeechRanges push(std::span<const float> samples) override {
      pushed += samples.size();
      std::vector<transcribe_core::SpeechRange> out;
      // Only the front entry is tested, so entries must be in rising order of after_samples; a
      // lower threshold behind a higher one waits. With 320-sample blocks, a threshold of 4800 is
      // met on the 15th push, and one push may release several ranges.
      while (!script.empty() && script.front().after_samples <= pushed) {
        out.push_back(script.front().range);
        script.pop_front();
      }
      return out;
    }
    transcribe_core::SpeechRanges finish() override {
      std::vector<transcribe_core::SpeechRange> out;
      for (auto& s : script) out.push_back(s.range);
      script.clear();
      return out;
    }
    std::deque<ScriptedRange> script;
    std::uint64_t pushed = 0;
  };

  // Mutable, like the queue and the counter, because stream() is const but changes them.
  mutable std::mutex mutex_;
  mutable std::deque<std::vector<ScriptedRange>> scripts_;
  mutable int streams_ = 0;
  bool fail_ = false;
};

}  // namespace pmx::test
