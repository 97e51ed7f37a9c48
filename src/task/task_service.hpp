#pragma once
// The submitting side of file transcription: creates tasks, stores and
// queues them, retries and discards them, and announces each change. Copies
// share everything (the agent tool server keeps one).
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analytics/events.hpp"
#include "task/error.hpp"
#include "task/events.hpp"
#include "task/source_audio.hpp"
#include "task/task_store.hpp"
#include "task/types.hpp"

namespace pmx::task {

inline constexpr std::size_t kMaxActiveTasks = 512;

using Track = std::function<void(const analytics::events::AnalyticsEvent&)>;

struct TaskServiceParts {
  std::shared_ptr<TaskStore> store;
  TaskQueue queue;
  TaskEventPublisher events;
  source_audio::RecordingsDir recordings;
  // Whether a stored transcript still uses this source path; asked before a
  // discarded task's own recording is deleted. Empty: nothing uses it.
  std::function<bool(const std::string& path)> source_in_use;
  Track track;  // usage events; empty = analytics::track
  // Told after a task left the store through a discard (the worker stops it if it runs it).
  std::function<void(const std::string& id)> on_discarded;
};

class TaskService {
 public:
  explicit TaskService(TaskServiceParts parts);

  // One id per file, in order; the whole submission holds the submit lock.
  std::expected<std::vector<std::string>, TaskOperationError> submit_tasks(const std::vector<SubmitFile>& files,
                                                                          TaskSource source) const;
  // Tasks that are queued or processing (failed ones do not count).
  std::size_t queued_count() const;
  std::expected<void, TaskOperationError> retry_task(const std::string& task_id) const;
  std::expected<void, TaskOperationError> discard_task(const std::string& task_id) const;
  std::vector<TaskSnapshot> list() const;

  const std::shared_ptr<TaskStore>& store() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace pmx::task
