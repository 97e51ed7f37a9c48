#include "task/task_store.hpp"

#include <algorithm>
#include <mutex>

namespace pmx::task {

void TaskStore::insert(TranscriptionTask task) {
  std::unique_lock lock(mutex_);
  auto id = task.id();
  tasks_.insert_or_assign(std::move(id), std::move(task));
}

std::optional<TranscriptionTask> TaskStore::get(const std::string& id) const {
  std::shared_lock lock(mutex_);
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

std::vector<TaskSnapshot> TaskStore::list() const {
  std::vector<TaskSnapshot> snapshots;
  {
    std::shared_lock lock(mutex_);
    snapshots.reserve(tasks_.size());
    for (const auto& [_, task] : tasks_) snapshots.push_back(task.to_snapshot());
  }
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const auto& a, const auto& b) { return a.created_at_ms < b.created_at_ms; });
  return snapshots;
}

std::optional<TranscriptionTask> TaskStore::remove(const std::string& id) {
  std::unique_lock lock(mutex_);
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  auto task = std::move(it->second);
  tasks_.erase(it);
  return task;
}

std::optional<TaskSnapshot> TaskStore::mark_failed(const std::string& id, TaskError error) {
  std::unique_lock lock(mutex_);
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  it->second.fail(std::move(error));
  return it->second.to_snapshot();
}

UpdateOutcome TaskStore::update_task(
    const std::string& id, const std::function<std::expected<void, std::string>(TranscriptionTask&)>& change) {
  std::unique_lock lock(mutex_);
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return NotInStore{};
  if (auto changed = change(it->second); !changed) return changed.error();
  return it->second.to_snapshot();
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
  if (sender_.try_send(std::move(id)) != SendResult::Sent) return std::unexpected(std::string("channel closed"));
  return {};
}

}  // namespace pmx::task
