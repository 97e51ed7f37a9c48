/*
 * Builds speech ranges from one decision per frame. detect_one_frame first updates the pause
 * record, then a sliding window whose speech count switches between a silent and a speaking state;
 * that state opens, extends, cuts or closes the range. Closed ranges collect in finished_ until
 * take_finished hands them over. Frames must come in order without gaps, since pauses and silences
 * are measured by counting calls. While in_speech_ is true, segment_start_ is not negative.
 */
#include "transcribe_core/vad/vad_post_processor.hpp"

#include <algorithm>
#include <utility>

#include "common/log.hpp"

namespace pmx::transcribe_core {

namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::vad_engine";
}

// Converts durations to frames: by default a window of 20 and both thresholds at 15. frame_ms must
// not be zero, nor larger than window_ms, because the window length is used as a divisor.
VadPostProcessor::VadPostProcessor(const VadDecisionParams& params)
    : window_len_(params.window_ms / params.frame_ms),
      speech_on_count_(params.sil_to_speech_ms / params.frame_ms),
      speech_off_count_(params.speech_to_sil_ms / params.frame_ms),
      frame_ms_(params.frame_ms),
      speech_to_sil_ms_(params.speech_to_sil_ms) {
  // window_ is declared before window_len_, so it is sized here, once the length is set.
  window_.assign(window_len_, 0);
}

void VadPostProcessor::track_pause(bool is_silence, std::uint64_t frame) {
  if (!is_silence || !in_speech_) {
    pause_run_ = 0;
    return;
  }
  const std::uint64_t old = pause_run_;
  pause_run_ = old + 1;
  // First frame of the current pause: at frame 1204 with 4 silent frames already counted, it is
  // 1200.
  const std::uint64_t pause_start = frame - old;
  // Only pauses from 10 s into the range on are cut points; the later of
  // equally long pauses wins.
  const auto min_offset = static_cast<std::int64_t>(kVadLongSpeechMs / frame_ms_);
  // Signed, because after a cut inside a running pause the pause starts before the new
  // segment_start_. By default the offset must reach 1000 frames. A growing pause keeps replacing
  // its own shorter entry.
  if (static_cast<std::int64_t>(pause_start) - segment_start_ >= min_offset &&
      (!pause_candidate_ || pause_run_ >= pause_candidate_->length)) {
    pause_candidate_ = Pause{pause_start, pause_run_};
  }
}

void VadPostProcessor::detect_one_frame(bool is_silence, std::uint64_t frame, bool is_last) {
  track_pause(is_silence, frame);

  const std::uint8_t value = is_silence ? 0 : 1;
  // Ring buffer: the oldest decision leaves the sum as the new one enters, so the window is never
  // recounted.
  window_sum_ -= window_[window_pos_];
  window_[window_pos_] = value;
  window_sum_ += value;
  window_pos_ = (window_pos_ + 1) % window_len_;

  if (window_silent_) {
    // Speech begins at 15 speech frames out of 20. If a range is already open, the silence was too
    // short to end it and the range goes on.
    if (window_sum_ >= speech_on_count_) {
      window_silent_ = false;
      silence_run_in_window_ = 0;
      if (!in_speech_) {
        open_range(frame);
      } else {
        last_speech_frame_ = std::max(last_speech_frame_, frame);
      }
      return;
    }
    ++silence_run_in_window_;
    if (in_speech_) {
      const auto start = static_cast<std::uint64_t>(segment_start_);
      // The comparison keeps the unsigned subtraction from wrapping when no speech lies after the
      // start.
      const std::uint64_t spoken = (last_speech_frame_ > start ? last_speech_frame_ - start : 0) * frame_ms_;
      // The silence that turned the window is allowed for by subtracting speech_to_sil_ms_: 700 -
      // 150 leaves 55 frames to wait, 500 - 150 leaves 35. That value must not exceed 500, or the
      // unsigned result wraps.
      const std::uint32_t end_silence_ms =
          (spoken >= kVadLongSpeechMs ? kVadLongEndSilenceMs : kVadEndSilenceMs) - speech_to_sil_ms_;
      const std::uint64_t end_silence_frames = end_silence_ms / frame_ms_;
      const std::uint64_t look_ahead = kLookAheadMs / frame_ms_;
      if (silence_run_in_window_ >= end_silence_frames) {
        on_voice_end(frame > look_ahead ? frame - look_ahead : frame);
        reset();
      } else if (is_last) {
        on_voice_end(frame);
        reset();
      }
    }
    return;
  }

  // Both thresholds count speech frames, so from a full window five silent frames (20 down to 15)
  // are enough to turn it silent. The range stays open while the trailing silence is counted.
  if (window_sum_ <= speech_off_count_) {
    window_silent_ = true;
    silence_run_in_window_ = 0;
    if (in_speech_) last_speech_frame_ = frame;
    return;
  }
  silence_run_in_window_ = 0;
  if (!in_speech_) return;
  const std::uint64_t length = (frame - static_cast<std::uint64_t>(segment_start_)) * frame_ms_;
  // Tested only while the window is speaking; at 10 ms a frame the limit is 2500 frames.
  if (length >= kLongestRangeMs) {
    cut_long_range(frame);
  } else if (is_last) {
    on_voice_end(frame);
    reset();
  } else {
    last_speech_frame_ = frame;
  }
}

void VadPostProcessor::open_range(std::uint64_t frame) {
  // The window needs time to turn, so the start is moved back by its length plus the look-back: 20
  // + 20 frames. Opening at frame 100 gives a start of 60, or 600 ms; frames up to 40 start at 0.
  const std::uint64_t back = window_len_ + kLookBackMs / frame_ms_;
  const std::uint64_t start = frame > back ? frame - back : 0;
  segment_start_ = static_cast<std::int64_t>(start);
  log::emit(log::Level::Trace, kTarget, "VAD: 语音段开始于 {}ms (帧 {})", start * frame_ms_, start);
  in_speech_ = true;
  last_speech_frame_ = frame;
}

void VadPostProcessor::cut_long_range(std::uint64_t frame) {
  // Taking the pause also clears it, so the next range has to find its own.
  const std::optional<Pause> pause = std::exchange(pause_candidate_, std::nullopt);
  if (pause) {
    // A pause from frame 1800 with 30 silent frames is cut at 1815, which is 18150 ms.
    const std::uint64_t cut = pause->start + pause->length / 2;
    log::info(kTarget, "VAD: 语音段时长超过 {}ms 兜底限制，在 {}ms 的停顿处切割 pause_ms={}", kLongestRangeMs,
              cut * frame_ms_, pause->length * frame_ms_);
    on_voice_end(cut);
    // The range goes on from the middle of the pause.
    segment_start_ = static_cast<std::int64_t>(cut);
    last_speech_frame_ = frame;
    return;
  }
  log::info(kTarget, "VAD: 语音段时长超过 {}ms 兜底限制，强制切割", kLongestRangeMs);
  on_voice_end(frame);
  // With no pause to resume from, the window starts empty and has to fill with speech again before
  // another range opens.
  reset();
}

void VadPostProcessor::on_voice_end(std::uint64_t end_frame) {
  if (segment_start_ < 0) return;
  const std::uint64_t start = static_cast<std::uint64_t>(segment_start_) * frame_ms_;
  const std::uint64_t end = end_frame * frame_ms_;
  // Drops empty or reversed ranges, which keeps the rule that a range ends after it starts.
  if (end <= start) return;
  finished_.push_back({start, end});
  log::emit(log::Level::Trace, kTarget, "VAD: 语音段结束于 {}ms (帧 {})，时长 {}ms", end, end_frame, end - start);
}

// Leaves finished_ untouched, since its ranges still wait for take_finished.
void VadPostProcessor::reset() {
  in_speech_ = false;
  segment_start_ = -1;
  last_speech_frame_ = 0;
  silence_run_in_window_ = 0;
  pause_run_ = 0;
  pause_candidate_.reset();
  std::fill(window_.begin(), window_.end(), std::uint8_t{0});
  window_sum_ = 0;
  window_pos_ = 0;
  window_silent_ = true;
}

std::vector<SpeechRange> VadPostProcessor::take_finished() { return std::exchange(finished_, {}); }

}  // namespace pmx::transcribe_core
