/*
 * Turns submitted files into tasks and carries each change to the store first, then to the event
 * publisher and, for new and retried tasks, on to the worker's queue. Copies of the service share
 * one Shared object, whose submit lock keeps submissions and retries from interleaving; a discard
 * does not take it and relies on the store's own lock. Usage events go out through parts.track.
 */
#include "task/task_service.hpp"

#include <mutex>

#include "analytics/analytics.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace pmx::task {

namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::task::task_service";
}  // namespace

struct TaskService::Shared {
  explicit Shared(TaskServiceParts p) : parts(std::move(p)) {
    // Filled in once here, so the methods can call track without testing it.
    if (!parts.track) parts.track = [](const analytics::events::AnalyticsEvent& event) { analytics::track(event); };
  }
  TaskServiceParts parts;
  std::mutex submit_lock;
};

TaskService::TaskService(TaskServiceParts parts) : shared_(std::make_shared<Shared>(std::move(parts))) {}

const std::shared_ptr<TaskStore>& TaskService::store() const { return shared_->parts.store; }

std::vector<TaskSnapshot> TaskService::list() const { return shared_->parts.store->list(); }

std::size_t TaskService::queued_count() const {
  std::size_t count = 0;
  // The comparison adds 1 or 0. Failed tasks stay in the store but take no place in the limit.
  for (const auto& task : shared_->parts.store->list()) count += task.status != TaskStatus::Failed;
  return count;
}

std::expected<std::vector<std::string>, TaskOperationError> TaskService::submit_tasks(
    const std::vector<SubmitFile>& files, TaskSource source) const {
  auto& parts = shared_->parts;
  log::info(kTarget, "[task][service] submit_tasks source={} file_count={}", source_debug_name(source), files.size());
  if (files.empty()) return std::unexpected(TaskOperationError(TaskOperationError::Kind::EmptyFiles));

  // Held across the count and the inserts. Otherwise two submissions of 2 files could both see 510
  // tasks, both pass and end at 514.
  std::lock_guard submitting(shared_->submit_lock);
  // The limit is applied to the submission as a whole: with 510 tasks, 2 files fit, while 3 are
  // refused before any task is created.
  if (queued_count() + files.size() > kMaxActiveTasks) {
    return std::unexpected(TaskOperationError(TaskOperationError::Kind::QueueFull));
  }
  std::vector<std::string> ids;
  for (const auto& file : files) {
    auto created = TranscriptionTask::create(file, source);
    if (!created) return std::unexpected(TaskOperationError(TaskOperationError::Kind::FilePathRequired));
    const auto id = created->id();
    log::info(kTarget, "[task][service] create task id={} file_name={}", id, created->file_name());
    log::debug(kTarget, "[task][service] task source id={} file_path={}", id, created->file_path());
    // Taken before the task is moved into the store; created must not be read after that move.
    auto snapshot = created->to_snapshot();
    parts.store->insert(std::move(*created));
    // Announced before the id is queued, so the worker cannot pick up a task whose Submitted event
    // has not gone out.
    if (auto sent = parts.events.emit(TaskEvent::with_task(TaskEvent::Type::Submitted, std::move(snapshot))); !sent) {
      return std::unexpected(TaskOperationError::operation(sent.error()));
    }
    if (auto queued = parts.queue.enqueue(id); !queued) {
      log::error(kTarget, "[task][service] enqueue failed id={} error={}", id, queued.error());
      // The task is already stored and announced, so it is marked failed instead of waiting for a
      // worker that never got its id. If a discard removed it meanwhile, mark_failed finds nothing
      // and no Failed event follows.
      auto failed = parts.store->mark_failed(id, TaskError{"408005", "任务队列不可用"});
      if (failed) {
        if (source == TaskSource::Gui) parts.track(analytics::events::TranscribeFail{source, "408005"});
        if (auto sent = parts.events.emit(TaskEvent::with_task(TaskEvent::Type::Failed, std::move(*failed))); !sent) {
          return std::unexpected(TaskOperationError::operation(sent.error()));
        }
      }
      return std::unexpected(TaskOperationError(TaskOperationError::Kind::QueueUnavailable, queued.error()));
    }
    log::info(kTarget, "[task][service] enqueue task id={}", id);
    ids.push_back(id);
  }
  return ids;
}

std::expected<void, TaskOperationError> TaskService::retry_task(const std::string& task_id) const {
  auto& parts = shared_->parts;
  log::info(kTarget, "[task][service] retry_task id={}", task_id);
  // Keeps a retry from changing the number of active tasks between a submission's count and its
  // inserts.
  std::lock_guard submitting(shared_->submit_lock);
  auto outcome = parts.store->retry(task_id);
  if (std::holds_alternative<NotInStore>(outcome)) {
    return std::unexpected(TaskOperationError::task_not_found(task_id));
  }
  if (auto* refusal = std::get_if<std::string>(&outcome)) {
    return std::unexpected(TaskOperationError::invalid_state(std::move(*refusal)));
  }
  // The other two alternatives have returned above, so std::get cannot throw here.
  auto snapshot = std::get<TaskSnapshot>(std::move(outcome));
  if (auto sent = parts.events.emit(TaskEvent::with_task(TaskEvent::Type::Retried, std::move(snapshot))); !sent) {
    return std::unexpected(TaskOperationError::operation(sent.error()));
  }
  if (auto queued = parts.queue.enqueue(task_id); !queued) {
    return std::unexpected(TaskOperationError(TaskOperationError::Kind::QueueUnavailable, queued.error()));
  }
  return {};
}

std::expected<void, TaskOperationError> TaskService::discard_task(const std::string& task_id) const {
  auto& parts = shared_->parts;
  log::info(kTarget, "[task][service] discard_task id={}", task_id);
  // Removal comes first and hands the task over by value, so its path, source and status stay
  // readable below. Of two discards of one id, the second finds nothing and stops here.
  auto removed = parts.store->remove(task_id);
  if (!removed) return std::unexpected(TaskOperationError::task_not_found(task_id));
  // Called before the file is deleted, so a worker running this task hears of the discard first.
  if (parts.on_discarded) parts.on_discarded(task_id);
  const auto& path = removed->file_path();
  // An agent's file is never ours to delete, even inside the recordings
  // folder; a transcript stored from a recording keeps its source file too.
  if (removed->source() != TaskSource::Mcp) {
    source_audio::remove(parts.recordings, path, [&] { return parts.source_in_use && parts.source_in_use(path); });
  }
  // Uses the status the task had when removed: discarding a queued or failed task is not counted
  // as a cancellation.
  if (removed->status() == TaskStatus::Processing && removed->source() == TaskSource::Gui) {
    parts.track(analytics::events::TranscribeCancel{removed->source()});
  }
  if (auto sent = parts.events.emit(TaskEvent::with_id(TaskEvent::Type::Discarded, task_id)); !sent) {
    return std::unexpected(TaskOperationError::operation(sent.error()));
  }
  return {};
}

}  // namespace pmx::task
