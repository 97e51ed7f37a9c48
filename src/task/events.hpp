#pragma once
// "transcription://task-event": every change of a task, pushed to the
// interface. The emitter answers an error text once it can no longer deliver
// (the shell's main loop is gone); tests pass a failing one.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/event_emitter.hpp"
#include "task/types.hpp"

namespace pmx::task {

inline constexpr std::string_view kTaskEventName = "transcription://task-event";

struct TaskEvent {
  enum class Type { Submitted, Started, Progress, Failed, Retried, Discarded, Completed };
  Type type;
  std::variant<TaskSnapshot, std::string> body;  // the task, or the id of discarded / completed

  static TaskEvent with_task(Type type, TaskSnapshot task) { return {type, std::move(task)}; }
  static TaskEvent with_id(Type type, std::string id) { return {type, std::move(id)}; }
  // {"type": …, "task": {…}} or {"type": …, "task_id": "…"}
  Json to_json() const;
};

using EmitFn = std::function<std::expected<void, std::string>(std::string_view event, const Json& payload)>;

class TaskEventPublisher {
 public:
  explicit TaskEventPublisher(EmitFn emit) : emit_(std::move(emit)) {}
  // Over the interface's emitter, passing on its refusal once the main loop is gone.
  static TaskEventPublisher over(std::shared_ptr<EventEmitter> emitter);

  std::expected<void, std::string> emit(const TaskEvent& event) const;

 private:
  EmitFn emit_;
};

}  // namespace pmx::task
