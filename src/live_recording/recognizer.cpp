/*
 * Turns queued speech Jobs into text segments for the board. run_recognizer takes them one by one
 * and passes each to recognize(), which keeps a lease across jobs and borrows a new one when the
 * engine asks for a reload. A failed job is skipped and the loop goes on until the job channel
 * closes.
 */
#include "live_recording/recognizer.hpp"

#include <pthread.h>

#include "common/log.hpp"
#include "transcribe_core/numbers/numbers.hpp"
#include "transcribe_core/slice_recognition.hpp"

namespace pmx::live_recording {

namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::live_recording::recognizer";

// The segments of one job, or nothing when it failed (already logged).
std::optional<std::vector<LiveRecordingSegment>> recognize(RecognizerInputs& in, Job job) {
  // The old lease is given up before a new one is requested. If that request fails, the lease
  // stays empty and the next job tries again.
  if (in.lease && in.lease->transcriber.asr_engine && in.lease->transcriber.asr_engine->needs_reload())
    in.lease.reset();
  if (!in.lease) {
    auto lease = in.acquire();
    if (!lease) {
      log::warn(kTarget, "[recording][recognizer] model_reload_failed code={} action=skip_segment",
                lease.error().code());
      return std::nullopt;
    }
    in.lease = std::move(*lease);
  }
  auto audio = transcribe_core::AudioBuffer::create(std::move(job.samples), 16000, 1);
  auto segments = audio ? in.lease->transcriber.recognize_segment(std::move(*audio), {job.start_ms, job.end_ms},
                                                                 in.options)
                        : transcribe_core::CoreResult<std::vector<transcribe_core::TranscribeSegment>>(
                              std::unexpected(audio.error()));
  if (!segments) {
    log::warn(kTarget, "[recording][recognizer] segment_failed start_ms={} end_ms={} action=skip error={}",
              job.start_ms, job.end_ms, segments.error().message);
    return std::nullopt;
  }
  std::vector<LiveRecordingSegment> out;
  for (auto& segment : transcribe_core::keep_segments_with_text(std::move(*segments))) {
    out.push_back({segment.start_ms, segment.end_ms,
                   transcribe_core::numbers::NUMBER_NORMALIZER->normalize(segment.text)});
  }
  return out;
}

}  // namespace

void run_recognizer(RecognizerInputs in) {
  while (auto job = in.jobs.recv()) {
    auto segments = recognize(in, std::move(*job));
    if (!segments) {
      in.board->transcription_failed();
      // The empty report answers the recorder's segment_queued() for this job, so a failed segment
      // does not stay pending on the board.
      in.board->recognized({});
      continue;
    }
    in.board->recognized(std::move(*segments));
  }
  in.lease.reset();
}

}  // namespace pmx::live_recording
