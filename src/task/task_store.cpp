/*
 * Keeps the tasks in a map from id to task and insertion number, behind a shared mutex that reads
 * share and changes hold alone. Callers receive copies or snapshots, not references into the map.
 * Retry, start and progress all go through update_task, which applies a change under the lock and
 * returns the snapshot, the refusal or NotInStore. TaskQueue::enqueue, at the end, passes task ids
 * to the worker's channel.
 */
#include "task/task_store.hpp"

#include <algorithm>
#include <mutex>

namespace pmx::task {

void TaskStore::insert(TranscriptionTask task) {
  std::unique_lock lock(mutex_);
  // A replaced task keeps its place among tasks of the same millisecond.
  if (const auto it = tasks_.find(task.id()); it != tasks_.end()) {
    it->second.task = std::move(task);
    return;
  }
  // Copied out first, because the task is moved from in the next call.
  auto id = task.id();
  tasks_.emplace(std::move(id), Entry{next_sequence_++, std::move(task)});
}

std::optional<TranscriptionTask> TaskStore::get(const std::string& id) const {
  std::shared_lock lock(mutex_);
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second.task;
}

std::vector<TaskSnapshot> TaskStore::list() const {
  std::vector<std::pair<std::uint64_t, TaskSnapshot>> entries;
  {
    std::shared_lock lock(mutex_);
    entries.reserve(tasks_.size());
    // Only the copying needs the lock; sorting works on the copies after it is released.
    for (const auto& [_, entry] : tasks_) entries.emplace_back(entry.sequence, entry.task.to_snapshot());
  }
  // The map's iteration order is arbitrary: ties on the creation time fall
  // back to the insertion sequence, so one import lists in submission order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.second.created_at_ms != b.second.created_at_ms) return a.second.created_at_ms < b.second.created_at_ms;
    return a.first < b.first;
  });
  std::vector<TaskSnapshot> snapshots;
  snapshots.reserve(entries.size());
  for (auto& [_, snapshot] : entries) snapshots.push_back(std::move(snapshot));
  return snapshots;
}

std::optional<TranscriptionTask> TaskStore::remove(const std::string& id) {
  std::unique_lock lock(mutex_);
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  // Moved out before erase destroys the entry, so the caller becomes the owner.
  auto task = std::move(it->second.task);
  tasks_.erase(it);
  return task;
}

std::optional<TaskSnapshot> TaskStore::mark_failed(const std::string& id, TaskError error) {
  std::unique_lock lock(mutex_);
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  it->second.task.fail(std::move(error));
  return it->second.task.to_snapshot();
}

UpdateOutcome TaskStore::update_task(
    const std::string& id, const std::function<std::expected<void, std::string>(TranscriptionTask&)>& change) {
  std::unique_lock lock(mutex_);
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return NotInStore{};
  // The change runs with the exclusive lock held, so it must not call the store again: the mutex
  // is not recursive. A refusal does not undo what the change had already altered.
  if (auto changed = change(it->second.task); !changed) return changed.error();
  return it->second.task.to_snapshot();
}

UpdateOutcome TaskStore::retry(const std::string& id) {
  return update_task(id, [](TranscriptionTask& task) { return task.retry(); });
}

UpdateOutcome TaskStore::start(const std::string& id) {
  return update_task(id, [](TranscriptionTask& task) { return task.start(); });
}

UpdateOutcome TaskStore::update_progress(const std::string& id, std::uint8_t progress, TaskStage stage,
                                         std::string message) {
  return update_task(id, [&](TranscriptionTask& task) { return task.update_progress(progress, stage, message); });
}

std::expected<void, std::string> TaskQueue::enqueue(std::string id) const {
  // Every result other than Sent is reported with the same text.
  if (sender_.try_send(std::move(id)) != SendResult::Sent) return std::unexpected(std::string("channel closed"));
  return {};
}

}  // namespace pmx::task
