/*
 * Wires the file task objects together: the service and the worker share one store, and the two
 * ends of one channel carry task ids from the service's queue to whoever runs the worker.
 */
#include "task/module_state.hpp"

namespace pmx::task {

// Paths are compared as exact strings, so another spelling of the same file does not match.
bool source_in_use(history::ResultRepository& repository, const std::string& path) {
  const auto items = repository.list();
  if (!items) return true;
  for (const auto& item : *items) {
    if (item.file_path == path) return true;
  }
  return false;
}

TaskModule build_task_module(TaskModuleParts parts) {
  auto store = std::make_shared<TaskStore>();
  auto [sender, receiver] = channel<std::string>();
  auto service = std::make_shared<TranscriptionService>(parts.slot, parts.runtime, parts.track, parts.spool_dir);
  auto worker = std::make_shared<TranscriptionWorker>(
      WorkerParts{store, parts.events, service, parts.repository, parts.track});
  // The service's stop callback holds the worker weakly, so it does not keep it alive; once the
  // worker is gone, a stop does nothing.
  std::weak_ptr<TranscriptionWorker> weak_worker = worker;
  TaskService tasks(TaskServiceParts{
      store,
      TaskQueue(std::move(sender)),
      parts.events,
      parts.recordings,
      [repository = parts.repository](const std::string& path) { return source_in_use(*repository, path); },
      parts.track,
      [weak_worker](const std::string& id) {
        if (auto w = weak_worker.lock()) w->stop_if_running(id);
      },
  });
  return TaskModule{TaskModuleState{std::move(tasks)}, std::move(worker), std::move(receiver)};
}

}  // namespace pmx::task
