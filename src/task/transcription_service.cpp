/*
 * Turns one task's media file into a transcription result. transcribe() checks the file, decodes
 * it to a spool in a background job while passing on progress, then gives the audio to
 * recognize(), which borrows the recogniser, runs the pipeline and converts its segments. Both
 * report on one percentage scale: decoding fills 1 to 15 and the pipeline 18 to 98.
 * TaskCoreProgressReporter maps pipeline progress onto that scale and remembers the last stage,
 * from which a failure gets its kind.
 */
#include "task/transcription_service.hpp"

#include <algorithm>
#include <filesystem>
#include <future>

#include "analytics/analytics.hpp"
#include "common/log.hpp"
#include "common/watch.hpp"
#include "task/media_decoder/media_decoder.hpp"
#include "transcribe_core/numbers/numbers.hpp"

namespace pmx::task {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::task::transcription_service";
// Highest speaker number a result may hold. The pipeline's index counts from 0 and is stored plus
// one, so 14 becomes 15 and 15 is refused.
constexpr std::uint8_t kMaxSpeakers = 15;
// 128 bits, so multiplying a size_t count by the width of a percentage range cannot overflow. The
// __extension__ mark keeps pedantic builds from warning about the type.
__extension__ typedef unsigned __int128 Wide;

using transcribe_core::AudioBuffer;
using transcribe_core::CoreProgressStage;
using media_decoder::MediaDecodeError;

// Lets recognize() work against the RecogniserSlot interface while a real model slot does the
// work; each call is passed straight on.
class SlotAdapter final : public RecogniserSlot {
 public:
  explicit SlotAdapter(std::shared_ptr<model::TranscriberSlot> slot) : slot_(std::move(slot)) {}
  bool is_ready(bool with_speaker) override { return slot_->is_ready(with_speaker); }
  std::expected<model::TranscriberLease, model::ModelError> acquire(bool with_speaker) override {
    return slot_->acquire(with_speaker);
  }
  void release_if_idle(std::string_view reason) override { slot_->release_if_idle(reason); }

 private:
  std::shared_ptr<model::TranscriberSlot> slot_;
};

TranscriptionError from_decode(const MediaDecodeError& error) {
  using K = MediaDecodeError::Kind;
  using T = TranscriptionError::Kind;
  switch (error.kind) {
    case K::FfmpegMissing: return TranscriptionError(T::FfmpegMissing, error.detail);
    case K::NoAudioTrack: return TranscriptionError(T::NoAudioTrack);
    case K::DecodeFailed: return TranscriptionError(T::DecodeFailed, error.detail);
    case K::EmptyAudio: return TranscriptionError(T::EmptyAudio);
    // Cancellation has no kind of its own here: it becomes a decode failure with this detail.
    case K::Cancelled: return TranscriptionError(T::DecodeFailed, "cancelled");
  }
  // Reached only for a value outside the listed kinds. Leaving out a default lets the compiler
  // point out a kind added later.
  return TranscriptionError(T::DecodeFailed, error.detail);
}

using DecodeResult = std::expected<transcribe_core::AudioSpool, MediaDecodeError>;

}  // namespace

std::shared_ptr<RecogniserSlot> borrow_from(std::shared_ptr<model::TranscriberSlot> slot) {
  return std::make_shared<SlotAdapter>(std::move(slot));
}

std::uint8_t decode_percent(std::uint8_t decoder_percent) {
  // Maps 0 to 100 onto 1 to 15 in whole numbers: 50 gives 1 + 700 / 100 = 8. Larger input counts
  // as 100.
  return static_cast<std::uint8_t>(1 + 14 * std::min<unsigned>(decoder_percent, 100) / 100);
}

// Each stage owns a slice of the scale and moves through it by done / total. Recognition at 1 of 2
// gives 58 + 40 / 2 = 78 with speakers, and 20 + 78 / 2 = 59 without, where it also takes over the
// slice of the speaker stages.
std::tuple<std::uint8_t, TaskStage, std::string_view> TaskCoreProgressReporter::row(
    transcribe_core::CoreProgress progress, bool speaker_diarization_enabled) {
  unsigned start = 0;
  unsigned end = 0;
  TaskStage stage = TaskStage::DetectingSpeech;
  std::string_view message;
  switch (progress.stage) {
    case CoreProgressStage::DetectingSpeech: start = 18, end = 20, stage = TaskStage::DetectingSpeech,
                                             message = "检测语音中";
      break;
    case CoreProgressStage::EmbeddingSpeakers: start = 20, end = 57, stage = TaskStage::Diarizing,
                                               message = "区分说话人中";
      break;
    case CoreProgressStage::ClusteringSpeakers: start = 57, end = 58, stage = TaskStage::Diarizing,
                                                message = "整理说话人中";
      break;
    case CoreProgressStage::Recognizing: start = speaker_diarization_enabled ? 58 : 20, end = 98,
                                         stage = TaskStage::Transcribing, message = "识别中";
      break;
  }
  // The pipeline marks the end of detection with a speaker stage also when
  // no speakers are told apart: that task must not read "Identifying speakers".
  if (!speaker_diarization_enabled && stage == TaskStage::Diarizing) {
    // Fixed at 20, where detection ends and recognition without speakers begins, so the percentage
    // neither jumps ahead nor falls back.
    return {20, TaskStage::DetectingSpeech, "检测语音中"};
  }
  // At least 1, so a stage that reports no total does not divide by zero.
  const Wide total = std::max<std::size_t>(progress.total, 1);
  // Capped at total, so an overshooting count cannot push the percentage past the end of its
  // slice.
  const Wide done = std::min<Wide>(progress.done, total);
  const auto percent = static_cast<std::uint8_t>(start + static_cast<unsigned>(Wide{end - start} * done / total));
  return {percent, stage, message};
}

transcribe_core::ReportResult TaskCoreProgressReporter::report(transcribe_core::CoreProgress progress) {
  {
    // Recorded before the report is sent, so failure() knows this stage even when that report is
    // refused. The lock is released before the call to the reporter.
    std::lock_guard lock(mutex_);
    last_stage_ = progress.stage;
  }
  const auto [percent, stage, message] = row(progress, speakers_);
  if (auto sent = reporter_.report(percent, stage, std::string(message)); !sent) {
    return std::unexpected(transcribe_core::TranscribeCoreError::from(sent.error()));
  }
  return {};
}

TranscriptionError TaskCoreProgressReporter::failure(const transcribe_core::TranscribeCoreError& error) const {
  using T = TranscriptionError::Kind;
  // Finding no speech is an outcome of its own and takes precedence over the stage.
  if (error.no_speech) return TranscriptionError(T::NoSpeech);
  std::optional<CoreProgressStage> last;
  {
    std::lock_guard lock(mutex_);
    last = last_stage_;
  }
  // The pipeline failed before reporting any stage, so only the general kind fits.
  if (!last) return TranscriptionError(T::InferenceFailed, error.message);
  switch (*last) {
    case CoreProgressStage::DetectingSpeech: return TranscriptionError(T::SpeechDetectionFailed, error.message);
    case CoreProgressStage::EmbeddingSpeakers:
    case CoreProgressStage::ClusteringSpeakers: return TranscriptionError(T::SpeakerDiarizationFailed, error.message);
    case CoreProgressStage::Recognizing: return TranscriptionError(T::RecognitionFailed, error.message);
  }
  return TranscriptionError(T::InferenceFailed, error.message);
}

TranscriptionService::TranscriptionService(std::shared_ptr<RecogniserSlot> slot, Runtime& runtime, Track track,
                                           std::filesystem::path spool_dir)
    : slot_(std::move(slot)), runtime_(runtime), track_(std::move(track)), spool_dir_(std::move(spool_dir)) {
  if (!track_) track_ = [](const analytics::events::AnalyticsEvent& event) { analytics::track(event); };
}

std::expected<TranscriptionOutcome, TranscriptionError> TranscriptionService::transcribe(
    const TranscriptionTask& task, TranscriptionProgressReporter& reporter, std::stop_token stop) const {
  using T = TranscriptionError::Kind;
  log::info(kTarget, "[task][transcription_service] transcribe id={} file_name={}", task.id(), task.file_name());
  // Only a regular file (links followed): a pipe or device named like media
  // would hold the single worker in the tool's listing.
  std::error_code ec;
  // The error_code overload does not throw: a missing or unreadable path simply counts as not a
  // regular file.
  if (!std::filesystem::is_regular_file(task.file_path(), ec)) return std::unexpected(TranscriptionError(T::FileNotFound));
  // An empty file holds no audio; the tool would only call it broken.
  if (std::filesystem::file_size(task.file_path(), ec) == 0 && !ec) {
    return std::unexpected(TranscriptionError(T::EmptyAudio));
  }
  if (auto sent = reporter.report(1, TaskStage::Decoding, "解码音频中"); !sent) {
    return std::unexpected(TranscriptionError::decode_failed(sent.error()));
  }

  auto [sender, receiver] = watch<std::uint8_t>(0);
  // Optional so that it can be dropped while the loop keeps waiting, once the sender has gone.
  std::optional<WatchReceiver<std::uint8_t>> progress(std::move(receiver));
  // The job owns copies of the path, stop token and directory, because an early return below can
  // leave this call before the decode has ended.
  auto job = runtime_.run_blocking(
      [sender = std::move(sender), path = task.file_path(), stop, dir = spool_dir_]() mutable -> DecodeResult {
        // Hours of samples wait on disk, not in memory: the pipeline reads them a window at a time.
        return media_decoder::decode_media_to_spool(path, sender, stop, dir);
      });
  // The zero wait only polls the job; the wait of up to 50 ms for new progress below sets the pace
  // of the loop.
  while (job.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (!progress) {
      // No more progress can arrive, so waiting for the job alone replaces the polling.
      job.wait();
      break;
    }
    if (const auto percent = progress->changed_for(std::chrono::milliseconds(50))) {
      if (auto sent = reporter.report(decode_percent(*percent), TaskStage::Decoding, "解码音频中"); !sent) {
        return std::unexpected(TranscriptionError::decode_failed(sent.error()));  // the receiver goes: the decode stops
      }
    } else if (progress->sender_gone()) {
      progress.reset();
    }
  }
  // A placeholder, needed because the result is assigned inside the try block: get() either
  // replaces it or throws, and the handler returns.
  DecodeResult decoded = std::unexpected(MediaDecodeError{MediaDecodeError::Kind::Cancelled, {}});
  try {
    // Rethrows an exception raised in the job; the handler turns it into an ordinary decode
    // failure.
    decoded = job.get();
  } catch (const std::exception& e) {
    return std::unexpected(TranscriptionError::decode_failed(e.what()));
  }
  if (!decoded) return std::unexpected(from_decode(decoded.error()));

  const auto& audio = *decoded;
  log::info(kTarget, "[task][transcription_service] decoded id={} sample_rate={} channels={} duration_ms={}",
            task.id(), audio.spec().sample_rate, audio.spec().channels, audio.duration_ms());
  const double duration = audio.duration_secs();
  // Sent only after a successful decode, since the duration is not known before.
  track_(analytics::events::TranscribeStart{task.source(), duration});
  auto result = recognize(task, *decoded, reporter);
  if (!result) return std::unexpected(std::move(result.error()));
  return TranscriptionOutcome{std::move(*result), duration};
}

std::expected<history::TranscriptionResult, TranscriptionError> TranscriptionService::recognize(
    const TranscriptionTask& task, AudioBuffer audio, TranscriptionProgressReporter& reporter) const {
  // The temporary source lives until the inner call has returned, so passing it by reference is
  // enough.
  return recognize(task, transcribe_core::BufferAudioSource(audio), reporter);
}

std::expected<history::TranscriptionResult, TranscriptionError> TranscriptionService::recognize(
    const TranscriptionTask& task, const transcribe_core::AudioSource& audio,
    TranscriptionProgressReporter& reporter) const {
  using T = TranscriptionError::Kind;
  // The same value as decode_percent(100), so the percentage does not step back when decoding
  // ends.
  if (auto sent = reporter.report(15, TaskStage::Decoding, "音频解码完成"); !sent) {
    return std::unexpected(TranscriptionError(T::Failed, sent.error()));
  }
  const bool with_speaker = task.view().speaker_diarization_enabled;
  const bool ready = slot_->is_ready(with_speaker);
  if (ready) log::debug(kTarget, "[task][transcription_service] model_reused");
  // A loaded model goes straight to 18, where the pipeline's own slice starts; otherwise 15 stays
  // up with the loading stage. The answer only chooses this report: acquire() follows in both
  // cases.
  auto sent = ready ? reporter.report(18, TaskStage::DetectingSpeech, "检测语音中")
                    : reporter.report(15, TaskStage::LoadingModel, "加载转录模型");
  if (!sent) return std::unexpected(TranscriptionError(T::Failed, sent.error()));

  auto acquired = slot_->acquire(with_speaker);
  if (!acquired) return std::unexpected(TranscriptionError::model(std::move(acquired.error())));
  // Optional so that the lease can be given back before the function ends.
  std::optional<model::TranscriberLease> lease(std::move(*acquired));
  transcribe_core::TranscribeOptions options;
  options.text_separator = "";
  options.min_speech_ms = 300;
  options.continue_on_asr_error = true;
  options.language = task.language();
  // Created for this run alone, so the stage it remembers belongs to this run.
  TaskCoreProgressReporter core(reporter, with_speaker);
  auto outcome = lease->transcriber.transcribe_source_with_options_and_progress(audio, options, core);
  // Must be read while the lease is still held. It only writes a log line; the outcome is judged
  // below.
  if (lease->transcriber.asr_engine && lease->transcriber.asr_engine->needs_reload()) {
    log::warn(kTarget, "[task][transcription_service] inference_failed id={} action=reload_model", task.id());
  }
  // Given back before the result is built, on success and failure alike, so the recogniser is not
  // held during text conversion. Nothing after this may use lease.
  lease.reset();
  if (!outcome) return std::unexpected(core.failure(outcome.error()));
  if (auto finalizing = reporter.report(98, TaskStage::Finalizing, "整理转录结果"); !finalizing) {
    return std::unexpected(TranscriptionError(T::Failed, finalizing.error()));
  }

  history::TranscriptionResult result;
  for (const auto& segment : outcome->segments) {
    std::optional<std::uint8_t> speaker;
    if (segment.speaker) {
      // Tested before the narrowing cast, which could otherwise turn a large index into a
      // plausible number. One index out of range fails the whole task.
      if (*segment.speaker >= kMaxSpeakers) return std::unexpected(TranscriptionError(T::Failed, "说话人编号超出范围"));
      speaker = static_cast<std::uint8_t>(*segment.speaker + 1);
    }
    result.segments.push_back(history::TranscriptionSegment::make(
        segment.start_ms, segment.end_ms, speaker, transcribe_core::numbers::NUMBER_NORMALIZER->normalize(segment.text)));
  }
  const auto& view = task.view();
  result.task_id = view.id;
  result.file_path = view.file_path;
  result.file_name = view.file_name;
  result.file_kind = view.file_kind;
  result.file_size = view.file_size;
  result.created_at_ms = view.created_at_ms;
  result.completed_at_ms = now_millis();
  return result;
}

}  // namespace pmx::task
