#pragma once
// Every live task (queued, processing, failed), in memory only. Each
// operation holds the lock for the map access alone; callers emit events
// after it is released.
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "task/types.hpp"

namespace pmx::task {

struct NotInStore {};
// The snapshot after a change, the change's refusal text, or NotInStore.
using UpdateOutcome = std::variant<TaskSnapshot, std::string, NotInStore>;

class TaskStore {
 public:
  void insert(TranscriptionTask task);
  std::optional<TranscriptionTask> get(const std::string& id) const;
  // Oldest first; tasks created in the same millisecond keep the order in
  // which they were first inserted (submission order).
  std::vector<TaskSnapshot> list() const;
  std::optional<TranscriptionTask> remove(const std::string& id);
  std::optional<TaskSnapshot> mark_failed(const std::string& id, TaskError error);
  UpdateOutcome update_task(const std::string& id,
                            const std::function<std::expected<void, std::string>(TranscriptionTask&)>& change);
  UpdateOutcome retry(const std::string& id);
  UpdateOutcome start(const std::string& id);
  UpdateOutcome update_progress(const std::string& id, std::uint8_t progress, TaskStage stage, std::string message);

 private:
  struct Entry {
    std::uint64_t sequence;  // insertion order, the tie-break of list()
    TranscriptionTask task;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> tasks_;
  std::uint64_t next_sequence_ = 0;
};

// The sending end of the worker's queue of task ids; never waits.
class TaskQueue {
 public:
  explicit TaskQueue(Sender<std::string> sender) : sender_(std::move(sender)) {}
  // "channel closed" once the worker's end is gone.
  std::expected<void, std::string> enqueue(std::string id) const;

 private:
  Sender<std::string> sender_;
};

}  // namespace pmx::task
