#pragma once
// The single consumer of the task queue: runs one task at a time on its own
// thread, stores the transcript, and announces every step. Each run has a
// stop source that a discard of the running task and program exit trigger.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/channel.hpp"
#include "history/result_repository.hpp"
#include "task/events.hpp"
#include "task/task_store.hpp"
#include "task/transcription_service.hpp"

namespace pmx::task {

// Writes one running task's reports into the store and sends "progress" when
// the asked-for stage, percent or message changed.
class WorkerProgressReporter final : public TranscriptionProgressReporter {
 public:
  // A stop request (discard, exit) fails the next report, ending the run.
  WorkerProgressReporter(std::string task_id, std::shared_ptr<TaskStore> store, const TaskEventPublisher& events,
                         std::stop_token stop = {})
      : task_id_(std::move(task_id)), store_(std::move(store)), events_(events), stop_(std::move(stop)) {}
  std::expected<void, std::string> report(std::uint8_t percent, TaskStage stage, std::string message) override;

 private:
  struct Sent {
    TaskStage stage;
    std::uint8_t percent;
    std::string message;
    bool operator==(const Sent&) const = default;
  };
  std::string task_id_;
  std::shared_ptr<TaskStore> store_;
  const TaskEventPublisher& events_;
  std::stop_token stop_;
  std::mutex mutex_;
  std::optional<Sent> last_;
};

struct WorkerParts {
  std::shared_ptr<TaskStore> store;
  TaskEventPublisher events;
  std::shared_ptr<TranscriptionService> service;
  std::shared_ptr<history::ResultRepository> repository;
  Track track;  // empty = analytics::track
};

class TranscriptionWorker {
 public:
  explicit TranscriptionWorker(WorkerParts parts);

  // The loop over the queue; returns once every sender is gone (or the
  // receiver was closed by shutdown).
  void run(Receiver<std::string>& queue);
  void process_task(const std::string& id);
  void fail_task(const std::string& id, const TranscriptionError& error);

  // Stops the running task when it has this id (a discard).
  void stop_if_running(const std::string& id);
  // Stops whatever runs now (program exit).
  void stop_running();
  // Makes run() return before taking another id.
  void stop_taking();

 private:
  WorkerParts parts_;
  std::atomic<bool> stopping_{false};
  std::mutex running_mutex_;
  std::optional<std::pair<std::string, std::stop_source>> running_;
};

// The worker on its own named thread. Shutdown stops the running task, closes
// the queue and joins, so no tool outlives the program.
class WorkerThread {
 public:
  WorkerThread(std::shared_ptr<TranscriptionWorker> worker, Receiver<std::string> queue);
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  void shutdown();

 private:
  std::shared_ptr<TranscriptionWorker> worker_;
  std::shared_ptr<Receiver<std::string>> queue_;
  std::thread thread_;
};

}  // namespace pmx::task
