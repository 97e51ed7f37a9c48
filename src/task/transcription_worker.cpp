/*
 * Takes task ids off a channel one at a time and carries each through the store, the transcription
 * service and the result repository, sending events as its state changes. In process_task a task
 * missing from the store is dropped, while a refusal text from the store becomes a failed task.
 * During a run the service is handed a reporter that writes to the store and the events, and whose
 * error means the run must end. Other threads act on the loop through stopping_ and, under
 * running_mutex_, through running_; shutdown uses both in a fixed order before it joins.
 */
#include "task/transcription_worker.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cmath>

#include "analytics/analytics.hpp"
#include "common/log.hpp"

namespace pmx::task {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::task::transcription_worker";

// Indexes kNames by the enum's value, so the names must stay in the order of TaskStage:
// LoadingModel is 2 and gives "Some(LoadingModel)".
std::string stage_debug(const std::optional<TaskStage>& stage) {
  static constexpr std::string_view kNames[] = {"Preparing",       "Decoding",  "LoadingModel", "DetectingSpeech",
                                                "Diarizing",       "Transcribing", "Finalizing"};
  if (!stage) return "None";
  return fmt::format("Some({})", kNames[static_cast<int>(*stage)]);
}

// Seconds to whole milliseconds, saturating; 0 for a negative or undefined value.
std::uint64_t saturating_ms(double seconds) {
  const double ms = seconds * 1000.0;
  if (!(ms > 0.0)) return 0;
  // The literal rounds to 2^64 as a double, so anything that gets past this test fits the cast,
  // which would be undefined for a larger value; 1.5 s gives 1500.
  if (ms >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

std::expected<void, std::string> WorkerProgressReporter::report(std::uint8_t percent, TaskStage stage,
                                                                 std::string message) {
  // Held through the store write and the send, so this task's progress events leave in the order
  // the store was updated.
  std::lock_guard lock(mutex_);
  if (stop_.stop_requested()) return std::unexpected(fmt::format("task {} stopped", task_id_));
  auto outcome = store_->update_progress(task_id_, percent, stage, message);
  if (std::holds_alternative<NotInStore>(outcome)) return std::unexpected(fmt::format("task {} not found", task_id_));
  if (auto* refusal = std::get_if<std::string>(&outcome)) return std::unexpected(std::move(*refusal));
  Sent asked{stage, percent, std::move(message)};
  // Compares what was asked for, not what the store kept: the same stage, percent and message
  // twice in a row send one event, though the store is written both times.
  if (last_ == asked) return {};
  auto& snapshot = std::get<TaskSnapshot>(outcome);
  log::debug(kTarget, "[task][worker] progress id={} progress={} stage={}", snapshot.id, snapshot.progress,
             stage_debug(snapshot.stage));
  if (auto sent = events_.emit(TaskEvent::with_task(TaskEvent::Type::Progress, std::move(snapshot))); !sent) {
    return std::unexpected(sent.error());
  }
  last_ = std::move(asked);
  return {};
}

TranscriptionWorker::TranscriptionWorker(WorkerParts parts) : parts_(std::move(parts)) {
  if (!parts_.track) parts_.track = [](const analytics::events::AnalyticsEvent& event) { analytics::track(event); };
}

void TranscriptionWorker::run(Receiver<std::string>& queue) {
  log::info(kTarget, "[task][worker] started");
  auto& slot = parts_.service->slot();
  while (!stopping_) {
    auto id = queue.try_recv();
    // Looks without blocking first, so the slot is asked to release only when no id is waiting,
    // not between tasks queued back to back.
    if (!id) {
      if (queue.is_closed()) {
        slot.release_if_idle("queue_disconnected");
        break;
      }
      slot.release_if_idle("queue_empty");
      id = queue.recv();
      // Shutdown may have ended the wait, so the flag is read again and an id that arrived
      // meanwhile is not started.
      if (!id || stopping_) break;
    }
    log::info(kTarget, "[task][worker] received task id={}", *id);
    try {
      process_task(*id);
    } catch (const std::exception& e) {
      // An unexpected throw (an allocation, a library) fails this task; left
      // to end the worker it would keep the task processing for ever and
      // every later task waiting.
      {
        std::lock_guard lock(running_mutex_);
        running_.reset();
      }
      fail_task(*id, TranscriptionError(TranscriptionError::Kind::Failed, e.what()));
    }
  }
  log::info(kTarget, "[task][worker] stopped");
}

void TranscriptionWorker::process_task(const std::string& id) {
  auto& store = *parts_.store;
  auto started = store.start(id);
  if (std::holds_alternative<NotInStore>(started)) {
    log::warn(kTarget, "[task][worker] skip missing task id={}", id);
    return;
  }
  if (auto* refusal = std::get_if<std::string>(&started)) {
    return fail_task(id, TranscriptionError(TranscriptionError::Kind::InvalidState, *refusal));
  }
  auto snapshot = std::get<TaskSnapshot>(std::move(started));
  log::info(kTarget, "[task][worker] started task id={} file_name={}", snapshot.id, snapshot.file_name);
  (void)parts_.events.emit(TaskEvent::with_task(TaskEvent::Type::Started, std::move(snapshot)));

  const auto task = store.get(id);
  if (!task) {
    log::warn(kTarget, "[task][worker] skip result generation for missing task id={}", id);
    return;
  }
  log::info(kTarget, "[task][worker] transcribe id={}", id);
  std::stop_source stop;
  {
    std::lock_guard lock(running_mutex_);
    running_.emplace(id, stop);
  }
  // Read after running_ is set: shutdown sets stopping_ before it calls stop_running, so a
  // shutdown too early to find this entry is seen here, and a later one finds the entry.
  if (stopping_) stop.request_stop();
  WorkerProgressReporter reporter(id, parts_.store, parts_.events, stop.get_token());
  auto outcome = parts_.service->transcribe(*task, reporter, stop.get_token());
  {
    std::lock_guard lock(running_mutex_);
    running_.reset();
  }
  if (!outcome) return fail_task(id, outcome.error());

  auto saving = store.update_progress(id, 99, TaskStage::Finalizing, "保存结果中");
  if (std::holds_alternative<NotInStore>(saving)) return;  // discarded during the run: dropped without a trace
  if (auto* refusal = std::get_if<std::string>(&saving)) {
    return fail_task(id, TranscriptionError(TranscriptionError::Kind::InvalidState, *refusal));
  }
  log::info(kTarget, "[task][worker] progress id={} progress=99 stage=Finalizing", id);
  (void)parts_.events.emit(TaskEvent::with_task(TaskEvent::Type::Progress, std::get<TaskSnapshot>(std::move(saving))));

  // Saved before the task leaves the store, so a failed save can still be marked on it; 12.5 s is
  // recorded as 12500 ms.
  if (auto saved = parts_.repository->save_with_usage(outcome->result, history::UsageSource::File,
                                                      saturating_ms(outcome->duration_secs));
      !saved) {
    return fail_task(id, TranscriptionError(TranscriptionError::Kind::ResultSaveFailed, saved.error().message()));
  }
  if (!store.remove(id)) log::warn(kTarget, "[task][worker] completed but task already removed from store id={}", id);
  parts_.track(analytics::events::TranscribeDone{task->source(), outcome->duration_secs});
  log::info(kTarget, "[task][worker] completed id={}", id);
  (void)parts_.events.emit(TaskEvent::with_id(TaskEvent::Type::Completed, id));
}

void TranscriptionWorker::fail_task(const std::string& id, const TranscriptionError& error) {
  const std::string code(error.code());
  log::error(kTarget, "[task][worker] failed id={} code={} error={}", id, code, error.debug());
  auto failed = parts_.store->mark_failed(id, TaskError{code, error.message()});
  // With no task left to mark, as after a discard, the failure is neither tracked nor announced.
  if (!failed) return;
  parts_.track(analytics::events::TranscribeFail{failed->source, code});
  (void)parts_.events.emit(TaskEvent::with_task(TaskEvent::Type::Failed, std::move(*failed)));
}

void TranscriptionWorker::stop_if_running(const std::string& id) {
  std::lock_guard lock(running_mutex_);
  // The id is compared under the lock, so the request cannot land on the next task. Stop callbacks
  // run inside request_stop on the calling thread, so none may take running_mutex_.
  if (running_ && running_->first == id) running_->second.request_stop();
}

void TranscriptionWorker::stop_running() {
  std::lock_guard lock(running_mutex_);
  if (running_) running_->second.request_stop();
}

void TranscriptionWorker::stop_taking() { stopping_ = true; }

WorkerThread::WorkerThread(std::shared_ptr<TranscriptionWorker> worker, Receiver<std::string> queue)
    : worker_(std::move(worker)), queue_(std::make_shared<Receiver<std::string>>(std::move(queue))) {
  thread_ = std::thread([worker = worker_, queue = queue_] {
    pthread_setname_np(pthread_self(), "task-worker");
    try {
      worker->run(*queue);
    } catch (const std::exception& e) {
      log::error(kTarget, "[task][worker] stopped error={}", e.what());
    }
  });
}

WorkerThread::~WorkerThread() { shutdown(); }

// The flag is set first so that no new id is taken once the current run stops. Closing the queue
// then wakes a loop blocked in recv, which the flag alone cannot do, and join would otherwise wait
// on it. A second call finds nothing joinable and returns.
void WorkerThread::shutdown() {
  if (!thread_.joinable()) return;
  worker_->stop_taking();
  worker_->stop_running();
  queue_->close();
  thread_.join();
}

}  // namespace pmx::task
