#pragma once
// Turns per-frame speech/silence decisions into speech ranges: a 20-frame
// window smooths the decisions, a range opens 400 ms before the window turns
// speech, closes 100 ms before the end of enough trailing silence, and is cut
// at 25 s, in the middle of its longest late pause when it has one. Pure: it
// sees only decisions and frame numbers.
#include <cstdint>
#include <optional>
#include <vector>

#include "transcribe_core/vad/vad_engine.hpp"
#include "transcribe_core/vad/vad_params.hpp"

namespace pmx::transcribe_core {

class VadPostProcessor {
 public:
  static constexpr std::uint32_t kLongestRangeMs = 25000;
  static constexpr std::uint32_t kLookBackMs = 200;
  static constexpr std::uint32_t kLookAheadMs = 100;

  explicit VadPostProcessor(const VadDecisionParams& params = {});

  // `frame` is the frame's number in the stream; `is_last` only for the very
  // last frame of the closing call.
  void detect_one_frame(bool is_silence, std::uint64_t frame, bool is_last);
  // Closes the open range at `end_frame`; changes no other state.
  void on_voice_end(std::uint64_t end_frame);

  // The ranges closed since the last call, in time order.
  std::vector<SpeechRange> take_finished();

  bool in_speech() const { return in_speech_; }
  std::int64_t segment_start() const { return segment_start_; }

 private:
  struct Pause {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
  };

  void track_pause(bool is_silence, std::uint64_t frame);
  void open_range(std::uint64_t frame);
  void cut_long_range(std::uint64_t frame);
  void reset();

  std::vector<std::uint8_t> window_;
  std::uint64_t window_len_;
  std::uint64_t speech_on_count_;
  std::uint64_t speech_off_count_;
  std::uint64_t window_sum_ = 0;
  std::uint64_t window_pos_ = 0;
  bool window_silent_ = true;

  bool in_speech_ = false;
  std::int64_t segment_start_ = -1;
  std::uint64_t last_speech_frame_ = 0;
  std::uint64_t silence_run_in_window_ = 0;
  std::uint64_t pause_run_ = 0;
  std::optional<Pause> pause_candidate_;
  std::vector<SpeechRange> finished_;

  std::uint32_t frame_ms_;
  std::uint32_t speech_to_sil_ms_;
};

}  // namespace pmx::transcribe_core
