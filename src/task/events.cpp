/*
 * Turns a task event into JSON and hands it to the emit function under one fixed event name. A
 * failed delivery goes back to the caller; it is neither logged nor retried here.
 */
#include "task/events.hpp"

#include <nlohmann/json.hpp>

namespace pmx::task {

namespace {
std::string_view type_text(TaskEvent::Type type) {
  // Without a default case a compiler can warn about a type that has no text; the return after it
  // serves only values outside the enum.
  switch (type) {
    case TaskEvent::Type::Submitted: return "submitted";
    case TaskEvent::Type::Started: return "started";
    case TaskEvent::Type::Progress: return "progress";
    case TaskEvent::Type::Failed: return "failed";
    case TaskEvent::Type::Retried: return "retried";
    case TaskEvent::Type::Discarded: return "discarded";
    case TaskEvent::Type::Completed: return "completed";
  }
  return "completed";
}
}  // namespace

Json TaskEvent::to_json() const {
  Json out = Json::object();
  out["type"] = type_text(type);
  // What the body holds decides the key, not the type.
  if (const auto* task = std::get_if<TaskSnapshot>(&body)) {
    out["task"] = task->to_json();
  } else {
    out["task_id"] = std::get<std::string>(body);
  }
  return out;
}

std::expected<void, std::string> TaskEventPublisher::emit(const TaskEvent& event) const {
  return emit_(kTaskEventName, event.to_json());
}

TaskEventPublisher TaskEventPublisher::over(std::shared_ptr<EventEmitter> emitter) {
  // The lambda owns a share of the emitter, which therefore lives at least as long as the
  // publisher.
  return TaskEventPublisher([emitter = std::move(emitter)](std::string_view event,
                                                           const Json& payload) -> std::expected<void, std::string> {
    return emitter->try_emit(event, payload);
  });
}

}  // namespace pmx::task
