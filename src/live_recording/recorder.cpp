/*
 * Consumes captured audio on one thread and cuts the speech out of it as Jobs. run() alternates
 * between two phases: it reads a stream block by block through process() until that stream ends,
 * then waits on the control channel for Pause, Resume or Stop. Detector ranges count from the
 * start of their stream, so AudioWindow shifts them to the recording timeline and hands out the
 * samples. end_stream() flushes the detector on a pause, failure or stop, so speech still open at
 * that moment is queued too.
 */
#include "live_recording/recorder.hpp"

#include <algorithm>
#include <cmath>

#include "common/log.hpp"

namespace pmx::live_recording {

namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::live_recording::recorder";
using recording::RecordingError;
}  // namespace

// Holds at most kWindowSamples by dropping the oldest audio. dropped_ grows by the same amount, so
// the timeline stays exact: 4,800,000 samples held plus 1,600 new ones drop 1,600 from the front.
void AudioWindow::push(std::span<const float> samples) {
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  if (samples_.size() > kWindowSamples) {
    const auto excess = samples_.size() - kWindowSamples;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(excess));
    dropped_ += excess;
  }
}

// Takes the range and discards everything before its end, so ranges must come in time order. With
// origin_ at 32,000, a range of 500 to 1,500 ms covers samples 40,000 to 56,000 and is reported as
// 2,500 to 3,500 ms.
AudioWindow::Cut AudioWindow::cut(const transcribe_core::SpeechRange& range) {
  std::uint64_t s = origin_ + range.start_ms * kSamplesPerMs;
  std::uint64_t e = origin_ + range.end_ms * kSamplesPerMs;
  // Keeps e between dropped_ and total(), so a range reaching past the received audio cannot index
  // outside samples_.
  e = std::max(std::min(e, total()), dropped_);
  if (s < dropped_) {
    log::warn(kTarget, "[recording][session] segment_clipped dropped_ms={}", (dropped_ - s) * 1000 / 16000);
    s = dropped_;
  } else {
    s = std::min(s, e);
    e = std::max(e, s);
  }
  const auto skip = static_cast<std::ptrdiff_t>(s - dropped_);
  const auto end = static_cast<std::ptrdiff_t>(e - dropped_);
  Cut out{s * 1000 / 16000, e * 1000 / 16000, std::vector<float>(samples_.begin() + skip, samples_.begin() + end)};
  samples_.erase(samples_.begin(), samples_.begin() + end);
  dropped_ = e;
  return out;
}

// An RMS of 0.1 is -20 dB, and (-20 + 60) / 60 gives about 0.67. A count of 0 is raised to 1 to
// avoid dividing by zero.
float level_of(double energy_sum, std::uint64_t energy_count) {
  const double rms = std::sqrt(energy_sum / static_cast<double>(std::max<std::uint64_t>(energy_count, 1)));
  // fmax, not max: a NaN rms must read as silence, not poison the level.
  const double db = 20.0 * std::log10(std::fmax(rms, 1e-9));
  return static_cast<float>(std::clamp((db + 60.0) / 60.0, 0.0, 1.0));
}

Recorder::Recorder(std::shared_ptr<Board> board, std::shared_ptr<const transcribe_core::VadEngine> detector,
                   WavRecorder wav, Sender<Job> jobs, std::uint64_t min_segment_ms, MonotonicClock clock)
    : board_(std::move(board)),
      detector_(std::move(detector)),
      wav_(std::move(wav)),
      jobs_(std::move(jobs)),
      min_segment_ms_(min_segment_ms),
      clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })) {
  last_progress_ = clock_();
}

// The end of a stream does not end the run; that takes a Stop or a closed control channel.
std::expected<void, RecordingError> Recorder::run(StreamStart first, Receiver<Control> control) {
  std::optional<StreamStart> pending(std::move(first));
  for (;;) {
    if (pending) {
      StreamStart start = std::move(*pending);
      pending.reset();
      begin_stream(start.silence_check);
      while (auto message = start.audio.recv()) {
        if (auto* error = std::get_if<RecordingError>(&*message)) {
          capture_failed(*error);
          break;
        }
        if (!process(std::get<recording::AudioBlock>(*message))) break;
      }
    }
    // Waiting for the service.
    for (;;) {
      auto message = control.recv();
      if (!message || message->kind == Control::Kind::Stop) {
        board_->set_status(LiveRecordingStatus::Finishing, window_.recorded_ms());
        end_stream();
        jobs_.reset();  // the recogniser ends once it has drained its queue
        return wav_.finish();
      }
      if (message->kind == Control::Kind::Pause) {
        // Already false after a failure or an earlier pause; such a Pause is only answered.
        if (streaming_) {
          end_stream();
          board_->set_status(LiveRecordingStatus::Paused, window_.recorded_ms());
        }
        if (message->reply) message->reply->set_value();
        continue;
      }
      streaming_ = true;
      board_->set_status(LiveRecordingStatus::Recording, window_.recorded_ms());
      if (message->start) pending = std::move(*message->start);
      if (message->reply) message->reply->set_value();
      break;
    }
  }
}

// The silence state starts over, so each capture is checked afresh.
void Recorder::begin_stream(bool silence_check) {
  window_.begin_stream();
  zero_run_ = 0;
  sound_heard_ = false;
  silence_ = silence_check ? SilenceCheck::Armed : SilenceCheck::Off;
  auto stream = detector_->stream();
  // Without a detector the stream is still written and measured, but no speech is cut from it.
  if (!stream) {
    log::error(kTarget, "[recording][recorder] vad_start_failed error={}", stream.error().message);
    board_->transcription_failed();
    stream_.reset();
    return;
  }
  stream_ = std::move(*stream);
}

bool Recorder::process(std::span<const float> chunk) {
  // Written first, so a chunk that fails to reach the file is not counted in recorded_ms().
  if (auto written = wav_.record(chunk); !written) {
    capture_failed(written.error());
    return false;
  }
  // Must precede the detector's push, as a range closed by this chunk may need its samples.
  window_.push(chunk);
  double energy = 0;
  for (const float x : chunk) energy += static_cast<double>(x) * x;
  energy_sum_ += energy;
  energy_count_ += chunk.size();

  if (silence_ == SilenceCheck::Armed && !sound_heard_) {
    // NaN != 0 holds: a broken sample counts as sound.
    const bool any = std::ranges::any_of(chunk, [](float x) { return x != 0.0f; });
    sound_heard_ = any;
    zero_run_ += chunk.size();
    // Exact zeros must fill the first 80,000 samples of the stream; a single other value ends the
    // check, and Reported keeps the error from repeating.
    if (!any && zero_run_ >= kSilenceSamples) {
      silence_ = SilenceCheck::Reported;
      board_->error(RecordingError(RecordingError::Kind::NoSound));
    }
  }

  if (stream_) {
    auto ranges = stream_->push(chunk);
    if (ranges) {
      enqueue(*ranges);
    } else {
      log::warn(kTarget, "[recording][recorder] vad_failed error={}", ranges.error().message);
      board_->transcription_failed();
    }
  }

  const auto now = clock_();
  if (now - last_progress_ >= kProgressInterval) {
    const float level = level_of(energy_sum_, energy_count_);
    energy_sum_ = 0;
    energy_count_ = 0;
    last_progress_ = now;
    board_->progress(window_.recorded_ms(), level);
  }
  return true;
}

// The flush comes first, so the last speech is queued before the board shows the pause.
void Recorder::capture_failed(const RecordingError& error) {
  end_stream();
  board_->error(error);
  board_->set_status(LiveRecordingStatus::Paused, window_.recorded_ms());
}

void Recorder::enqueue(const std::vector<transcribe_core::SpeechRange>& ranges) {
  for (const auto& range : ranges) {
    auto cut = window_.cut(range);
    const auto length = cut.end_ms > cut.start_ms ? cut.end_ms - cut.start_ms : 0;
    // Tested after the cut, so short speech leaves the window as well.
    if (length < min_segment_ms_) continue;
    // Counted before the send, so the recogniser cannot report a segment the board does not know
    // yet. A failed send is balanced by the empty recognized() below.
    board_->segment_queued();
    if (!jobs_ || jobs_->try_send(Job{std::move(cut.samples), cut.start_ms, cut.end_ms}) != SendResult::Sent) {
      log::error(kTarget, "[recording][recorder] recognizer_gone action=drop_segment");
      board_->recognized({});
    }
  }
}

void Recorder::end_stream() {
  streaming_ = false;
  // Moving the stream out makes a second call do nothing.
  auto stream = std::move(stream_);
  if (!stream) return;
  auto ranges = stream->finish();
  if (!ranges) {
    log::warn(kTarget, "[recording][recorder] vad_finish_failed error={}", ranges.error().message);
    board_->transcription_failed();
    return;
  }
  if (!ranges->empty()) {
    enqueue(*ranges);
    board_->progress(window_.recorded_ms(), 0.0f);
  }
}

}  // namespace pmx::live_recording
