/*
 * Runs a single live recording from the first captured sample to the saved transcript. start()
 * borrows a recogniser lease, creates the WAV, opens the device and launches two threads: audio
 * goes from the capture to the recorder, cut speech goes on as Jobs to the recogniser, and both
 * report to the shared board. pause(), resume() and stop() steer the recorder over a control
 * channel while they hold session_mutex_, which guards session_. A small JSON record names the
 * open WAV until the recording ends; the constructor takes a leftover record as the sign of a
 * crash and repairs that file.
 */
#include "live_recording/live_recording_service.hpp"

#include <pthread.h>

#include <ctime>
#include <future>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "analytics/analytics.hpp"
#include "common/atomic_file.hpp"
#include "common/id.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "live_recording/recognizer.hpp"
#include "recording/alsa_backend.hpp"
#include "task/source_audio.hpp"

namespace pmx::live_recording {

namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::live_recording::service";
using recording::RecordingError;
namespace fs = std::filesystem;
namespace files = pmx::fs;

// A failure is logged and swallowed so that callers can finish their own cleanup. A file that is
// already gone is no error to fs::remove and passes silently.
void remove_wav(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) log::warn(kTarget, "[recording][session] remove_wav_failed error={}", ec.message());
}

AppError not_active() { return AppError(RecordingError(RecordingError::Kind::NotActive)); }
}  // namespace

// Milliseconds are cut to whole seconds, so two recordings begun within one second, or after the
// clock was set back, can get the same name. start() settles that clash when it creates the file.
std::string recording_file_name(std::int64_t now_ms) {
  const std::time_t t = static_cast<std::time_t>(now_ms / 1000);
  std::tm tm{};
  // The name falls back to UTC when the local conversion fails.
  if (!::localtime_r(&t, &tm)) ::gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S.wav", &tm);
  return text;
}

// Checks the shape only, not the calendar: "2026-99-99 99-99-99.wav" passes, while a UUID with
// uppercase digits does not.
bool is_recording_file_name(std::string_view name) {
  constexpr std::string_view kExtension = ".wav";
  if (!name.ends_with(kExtension)) return false;
  const auto stem = name.substr(0, name.size() - kExtension.size());
  // In a shape, '*' stands for one character that must satisfy fits; every other character must
  // match itself. The length test comes first and keeps stem[i] in range.
  const auto shaped = [stem](std::string_view shape, auto&& fits) {
    if (stem.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == '*' ? !fits(stem[i]) : stem[i] != shape[i]) return false;
    }
    return true;
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  return shaped("****-**-** **-**-**", digit) || shaped("********-****-****-****-************", hex);
}

// What one recording owns between start() and stop(). Destroying a std::thread that is still
// joinable ends the program, so both threads must be joined before a Session is dropped.
struct LiveRecordingService::Session {
  Sender<Control> control;
  std::string id;
  std::string path;  // as stored in the transcript
  std::string file_name;
  // Empty while the user has paused. After a failure the recorder pauses by itself and leaves the
  // old capture here until the next command resets it.
  std::optional<recording::AudioCapture> capture;
  std::thread recorder;
  // Written by the recorder thread and read after its join, so it needs no lock.
  std::shared_ptr<std::expected<void, RecordingError>> recorder_result;
  std::thread recognizer;
  std::int64_t started_at = 0;
};

LiveRecordingService::LiveRecordingService(std::shared_ptr<EventEmitter> app,
                                           std::shared_ptr<model::TranscriberSlot> slot,
                                           std::shared_ptr<settings::SettingsManager> settings,
                                           std::shared_ptr<history::ResultRepository> repository,
                                           fs::path app_data_dir, LiveRecordingOptions options)
    : app_data_dir_(std::move(app_data_dir)),
      slot_(std::move(slot)),
      settings_(std::move(settings)),
      repository_(std::move(repository)),
      backend_(options.backend ? std::move(options.backend) : std::make_shared<recording::AlsaBackend>()),
      capture_config_(options.capture),
      clock_(std::move(options.clock)),
      usage_(options.usage ? std::move(options.usage)
                           : [](const analytics::events::AnalyticsEvent& e) { analytics::track(e); }) {
  // Members are initialised in declaration order, and board_ is declared before usage_. Building
  // the board here, in the body, lets its callback copy a usage_ that already exists.
  board_ = std::make_shared<Board>(std::move(app), [usage = usage_](std::string_view code) {
    usage(analytics::events::RecordingFail{code});
  });
  // Runs before any start() can overwrite the record of the crashed recording.
  repair_crashed_recording();
}

LiveRecordingService::~LiveRecordingService() {
  // A program ending mid-recording: stop the threads, keep the file as it is.
  std::lock_guard lock(session_mutex_);
  if (!session_) return;
  // The capture has to go first: while audio keeps coming, the recorder sits in its audio loop and
  // does not read the control channel, so Stop alone would leave the join waiting. The open record
  // stays, so the next service on this directory runs its repair over the file.
  session_->capture.reset();
  session_->control.try_send(Control::stop());
  if (session_->recorder.joinable()) session_->recorder.join();
  if (session_->recognizer.joinable()) session_->recognizer.join();
}

// --- the crash record ---------------------------------------------------------

void LiveRecordingService::write_open_record(const std::string& id, const fs::path& file) const {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["id"] = id;
  // dump() throws on text that is not valid UTF-8, and a Linux path may hold any bytes, hence the
  // conversion.
  record["path"] = lossy_utf8(file.native());
  // A failed write is only logged: the recording goes on, without a record to find it by after a
  // crash.
  if (auto written = files::write_file_atomic(app_data_dir_ / kOpenRecordingFile, record.dump()); !written)
    log::warn(kTarget, "[recording][session] open_record_failed error={}", written.error().message());
}

// The error is ignored on purpose, since the record may never have been written.
void LiveRecordingService::remove_open_record() const {
  std::error_code ec;
  fs::remove(app_data_dir_ / kOpenRecordingFile, ec);
}

// The repaired sample count decides: 0 removes the WAV, more keeps it and remembers it in
// recovered_, and a failed repair leaves it in place with a warning. The record is removed in all
// three cases, so one crash is handled once.
void LiveRecordingService::repair_crashed_recording() {
  auto text = files::read_file(app_data_dir_ / kOpenRecordingFile);
  if (!text) return;
  const auto parsed = json::parse_bounded<nlohmann::json>(*text);
  // Text that does not parse becomes a null value, fails the is_object() test below and ends with
  // the record removed.
  const auto record = parsed ? *parsed : nlohmann::json();
  if (record.is_object() && record.contains("id") && record.contains("path") && record["path"].is_string()) {
    // The id serves the log lines alone, so a wrong type does not stop the repair.
    const auto id = record["id"].is_string() ? record["id"].get<std::string>() : std::string();
    const fs::path file = record["path"].get<std::string>();
    auto repaired = repair_wav(file);
    if (repaired && *repaired == 0) {
      // Killed before any audio reached it: nothing to recover, and nothing
      // to tell; removed as a stop removes a recording without speech.
      log::warn(kTarget, "[recording][session] crashed_recording_empty id={} removed", id);
      remove_wav(file);
    } else if (repaired) {
      log::warn(kTarget, "[recording][session] crashed_recording_repaired id={} samples={}", id, *repaired);
      std::lock_guard lock(recovered_mutex_);
      recovered_ = file;
    } else {
      log::warn(kTarget, "[recording][session] crashed_recording_unrepaired id={} error={}", id, repaired.error());
    }
  }
  remove_open_record();
}

std::optional<fs::path> LiveRecordingService::take_recovered_recording() {
  std::lock_guard lock(recovered_mutex_);
  return std::exchange(recovered_, std::nullopt);
}

// --- audio --------------------------------------------------------------------

std::expected<std::pair<recording::AudioCapture, StreamStart>, AppError> LiveRecordingService::open_audio() const {
  // The source is looked up on every call, so a source changed during a pause is used from the
  // next resume.
  const auto source = settings_->general_settings().recording_source;
  // The device opens non-blocking, so this is quick even for a busy one.
  auto started = recording::AudioCapture::start(source, backend_, capture_config_);
  if (!started) return std::unexpected(AppError(std::move(started.error())));
  // Zeros from system audio can simply mean that nothing is playing, so the recorder's NoSound
  // report is armed for the other sources only.
  const bool silence_check = source.kind != recording::RecordingSource::Kind::SystemAudio;
  return std::pair{std::move(started->first), StreamStart{std::move(started->second), silence_check}};
}

// --- commands -----------------------------------------------------------------

std::expected<LiveRecordingSnapshot, AppError> LiveRecordingService::start() {
  // Trying the lock keeps start() from queueing behind another command; a held lock is reported as
  // AlreadyActive, just like an open session.
  std::unique_lock lock(session_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || session_) return std::unexpected(AppError(RecordingError(RecordingError::Kind::AlreadyActive)));

  std::optional<model::TranscriberLease> lease;
  // Taken before any file exists, so a failed acquire has nothing to undo.
  if (auto acquired = slot_->acquire(false); acquired) {
    lease = std::move(*acquired);
  } else {
    return std::unexpected(AppError(std::move(acquired.error())));
  }
  // Gives back the lease of this start before asking the slot to release. Files, the record and
  // the board are cleaned up by the caller beforehand.
  auto rollback = [&](AppError error) -> std::expected<LiveRecordingSnapshot, AppError> {
    lease.reset();
    slot_->release_if_idle("recording_failed");
    return std::unexpected(std::move(error));
  };

  const auto id = pmx::id::new_uuid_v7();
  const auto file_name = recording_file_name(pmx::now_millis());
  const auto general = settings_->general_settings();
  // path is the form stored in the transcript; file is what it resolves to for access on disk.
  auto path = task::source_audio::recording_file(general.recording_dir, id, file_name);
  auto file = task::source_audio::resolve(app_data_dir_, path);

  // Create exclusively: a file that appeared since the name was chosen is
  // never truncated; the recording takes "{id}.wav" instead.
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return rollback(AppError(RecordingError::write_failed(ec.message())));
  auto wav = WavRecorder::create(file);
  // Only file_exists earns the second name; any other error goes on to the rollback. file_name
  // keeps the date form, so the transcript carries that name while path points at "{id}.wav".
  if (!wav && wav.error() == std::errc::file_exists) {
    path = lossy_utf8((fs::path(general.recording_dir) / (id + ".wav")).native());
    file = task::source_audio::resolve(app_data_dir_, path);
    wav = WavRecorder::create(file);
  }
  if (!wav) return rollback(AppError(RecordingError::write_failed(wav.error().message())));
  // Written before the device opens, so the record is in place by the time audio can reach the
  // WAV.
  write_open_record(id, file);

  auto audio = open_audio();
  // The inner scope destroys the moved-out WavRecorder before its file is removed.
  if (!audio) {
    { auto closed = std::move(*wav); }
    remove_wav(file);
    remove_open_record();
    return rollback(std::move(audio.error()));
  }

  transcribe_core::TranscribeOptions options;
  options.language = settings_->general_settings().transcription_language;
  auto [job_tx, job_rx] = channel<Job>();
  auto [control_tx, control_rx] = channel<Control>();
  // Copied out before the lease moves to the recogniser. The recorder's shared pointer keeps the
  // detector alive even when that lease is later swapped for a new one.
  auto detector = lease->transcriber.vad_engine;
  auto recorder = std::make_shared<Recorder>(board_, detector, std::move(*wav), std::move(job_tx), kMinSegmentMs,
                                             clock_);
  // Opened before the threads exist, so their first reports meet an open board.
  board_->open();

  auto session = std::make_unique<Session>(Session{std::move(control_tx), id, path, file_name,
                                                   std::move(audio->first), {}, nullptr, {}, 0});
  // The inputs sit behind a shared_ptr because a non-mutable lambda cannot move out of its own
  // captures, but can move out of what a captured pointer refers to.
  session->recognizer = std::thread(
      [inputs = std::make_shared<RecognizerInputs>(RecognizerInputs{
           board_, [slot = slot_] { return slot->acquire(false); }, std::move(*lease), options, std::move(job_rx)})] {
        ::pthread_setname_np(::pthread_self(), "live-recognize");
        run_recognizer(std::move(*inputs));
      });
  // A moved-from optional still counts as engaged. The reset empties it, so a later rollback has
  // no lease left to give back.
  lease.reset();  // moved: the recogniser holds it now

  session->recorder_result = std::make_shared<std::expected<void, RecordingError>>();
  try {
    session->recorder = std::thread([body = recorder, outcome = session->recorder_result,
                                     first = std::move(audio->second), control = std::move(control_rx)]() mutable {
      ::pthread_setname_np(::pthread_self(), "live-recording");
      // An exception leaving the thread function would end the program, so it is turned into the
      // result that stop() checks after the join.
      try {
        *outcome = body->run(std::move(first), std::move(control));
      } catch (const std::exception& e) {
        *outcome = std::unexpected(RecordingError::write_failed(e.what()));
      }
    });
  } catch (const std::system_error& e) {
    // The recogniser is already running and holds the lease. It must end and be joined before
    // rollback asks the slot to release, and its join returns only once the job channel is closed.
    auto error = AppError(SystemError::internal(fmt::format("live-recording thread: {}", e.what())));
    session->capture.reset();
    recorder.reset();  // drops the job sender: the recogniser ends
    session->recognizer.join();
    remove_wav(file);
    remove_open_record();
    board_->close(std::nullopt);
    return rollback(std::move(error));
  }
  // Leaves the thread as the sole owner. Even if run() throws, the end of the thread destroys the
  // Recorder and closes the job channel on which the recogniser waits.
  recorder.reset();

  session->started_at = pmx::now_millis();
  // Published last, so a start that failed on the way leaves session_ empty and a new start()
  // possible.
  session_ = std::move(session);
  log::info(kTarget, "[recording][session] started id={}", id);
  auto snapshot = board_->snapshot();
  if (!snapshot) return std::unexpected(AppError(SystemError::internal("session was just opened")));
  return *snapshot;
}

// The recorder answers after it has flushed the detector and set the status, so the snapshot
// returned here already shows the pause. A second pause changes nothing and is answered as well.
std::expected<LiveRecordingSnapshot, AppError> LiveRecordingService::pause() {
  std::lock_guard lock(session_mutex_);
  if (!session_) return std::unexpected(not_active());
  session_->capture.reset();  // ends the stream the recorder reads
  auto reply = std::make_shared<std::promise<void>>();
  auto acknowledged = reply->get_future();
  if (session_->control.try_send(Control::pause(reply)) == SendResult::Sent) {
    // Drops this side's reference. If the recorder goes away without answering, the last promise
    // dies with its message and get() throws instead of waiting forever.
    reply.reset();
    try {
      acknowledged.get();
    } catch (const std::future_error&) {
      // The recorder is gone: go on as if it had answered.
    }
  }
  log::info(kTarget, "[recording][session] paused id={}", session_->id);
  auto snapshot = board_->snapshot();
  if (!snapshot) return std::unexpected(not_active());
  return *snapshot;
}

// Acts on a paused recording only; in any other status it just returns the current snapshot.
std::expected<LiveRecordingSnapshot, AppError> LiveRecordingService::resume() {
  std::lock_guard lock(session_mutex_);
  if (!session_) return std::unexpected(not_active());
  const auto current = board_->snapshot();
  if (current && current->status == LiveRecordingStatus::Paused) {
    session_->capture.reset();  // a stale one after a failure
    auto audio = open_audio();
    // A device that fails to open leaves the recording paused, so resume() can be tried again.
    if (!audio) return std::unexpected(std::move(audio.error()));
    session_->capture.emplace(std::move(audio->first));
    auto reply = std::make_shared<std::promise<void>>();
    auto acknowledged = reply->get_future();
    if (session_->control.try_send(Control::resume(std::move(audio->second), reply)) == SendResult::Sent) {
      // Needed for the same reason as in pause(): a recorder that is gone must break the promise.
      reply.reset();
      try {
        acknowledged.get();
      } catch (const std::future_error&) {
      }
    }
    log::info(kTarget, "[recording][session] resumed id={}", session_->id);
  }
  auto snapshot = board_->snapshot();
  if (!snapshot) return std::unexpected(not_active());
  return *snapshot;
}

std::expected<std::string, AppError> LiveRecordingService::stop() {
  std::lock_guard lock(session_mutex_);
  if (!session_) return std::unexpected(not_active());
  // Moved out at once: whatever happens below, the recording is over and a second stop() gets
  // NotActive.
  auto session = std::move(session_);
  session->capture.reset();
  session->control.try_send(Control::stop());
  // Joined here, on the command's own thread: nothing waited for needs a pool
  // thread that a queued pause or resume might be holding.
  session->recorder.join();
  // The recorder closes the job channel as it ends, and the recogniser then works through what is
  // queued. After this join the board holds the final segments, and the lease is free for the
  // release below.
  session->recognizer.join();
  slot_->release_if_idle("recording_finished");
  const auto file = task::source_audio::resolve(app_data_dir_, session->path);
  // A WAV that did not finish properly is logged, but the recognised text is still saved.
  if (!session->recorder_result || !*session->recorder_result)
    log::warn(kTarget, "[recording][session] wav_finish_failed id={}", session->id);

  const auto segments = board_->segments();
  // Without speech there is no transcript: the WAV goes too, and the caller gets NoSpeech rather
  // than an id.
  if (!board_->has_speech()) {
    log::info(kTarget, "[recording][session] no_speech id={}", session->id);
    remove_wav(file);
    remove_open_record();
    board_->close(std::nullopt);
    return std::unexpected(AppError(RecordingError(RecordingError::Kind::NoSpeech)));
  }

  history::TranscriptionResult result;
  result.task_id = session->id;
  result.file_path = session->path;
  result.file_name = session->file_name;
  result.file_kind = history::FileKind::Audio;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // When the size cannot be read, the field keeps its default and the save goes ahead.
  if (!ec) result.file_size = size;
  for (const auto& s : segments)
    result.segments.push_back(history::TranscriptionSegment::make(s.start_ms, s.end_ms, std::nullopt, s.text));
  result.created_at_ms = static_cast<std::uint64_t>(session->started_at);
  // Clamped at 0 because a negative clock value would turn into a huge unsigned number.
  result.completed_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(pmx::now_millis(), 0));

  remove_open_record();  // the file is finished either way
  const auto recorded_ms = board_->recorded_ms();
  // On failure the WAV stays on disk and the board closes without an id.
  if (auto saved = repository_->save_with_usage(result, history::UsageSource::Recording, recorded_ms); !saved) {
    log::error(kTarget, "[recording][session] save_failed id={} code={}", session->id, saved.error().code());
    board_->close(std::nullopt);
    return std::unexpected(AppError(std::move(saved.error())));
  }
  log::info(kTarget, "[recording][session] finished id={}", session->id);
  // The event counts seconds: 90,500 ms is sent as 90.5.
  usage_(analytics::events::RecordingStop{static_cast<double>(recorded_ms) / 1000.0});
  // Closed with the id only after the save succeeded, so whoever receives the id can find the
  // transcript.
  board_->close(session->id);
  return session->id;
}

}  // namespace pmx::live_recording
