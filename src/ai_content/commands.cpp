/*
 * Makes the AI content service callable by name through the command table. A handler reads its
 * arguments from the Invocation, calls the service held in the managed state and turns the
 * std::expected it gets back into a command outcome. The two start commands answer a JSON value;
 * the two state commands pass on JSON text the service has already written.
 */
#include "ai_content/commands.hpp"

#include <nlohmann/json.hpp>

#include "ai_content/module_state.hpp"

namespace pmx::ai_content {
namespace {

using command::CommandOutcome;
using command::Invocation;
using command::RunMode;

// Returns a shared_ptr by value, so the service lives at least until the handler's call on it
// returns.
std::shared_ptr<AiContentService> service_of(const Invocation& in) {
  return in.service<AiContentModuleState>("state")->service;
}

// Works for any T that to_json accepts. State or error is moved out, so the argument is spent
// afterwards.
template <class T>
CommandOutcome answer(std::expected<T, AppError> state) {
  if (!state) return std::unexpected(std::move(state.error()));
  return to_json(std::move(*state));
}

CommandOutcome start_ai_generation(Invocation& in) {
  const auto task_id = in.arg<std::string>("taskId");
  const auto selection = in.arg<ModelSelection>("selection");
  const auto speaker_label = in.arg<std::string>("speakerLabel");
  return answer(service_of(in)->start(task_id, selection, speaker_label));
}

// The state answers carry drafts of up to megabytes: written as text.
command::TextOutcome text_answer(std::expected<std::string, AppError> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  return command::JsonText{std::move(*text)};
}

command::TextOutcome get_ai_content_state(Invocation& in) {
  const auto task_id = in.arg<std::string>("taskId");
  return text_answer(service_of(in)->get_state_text(task_id));
}

CommandOutcome start_ai_scene_generation(Invocation& in) {
  const auto task_id = in.arg<std::string>("taskId");
  const auto selection = in.arg<ModelSelection>("selection");
  return answer(service_of(in)->start_scene(task_id, selection));
}

command::TextOutcome get_ai_scene_state(Invocation& in) {
  const auto task_id = in.arg<std::string>("taskId");
  return text_answer(service_of(in)->get_scene_state_text(task_id));
}

}  // namespace

// Callers depend on these exact names. The state pair has to go through add_text, because its
// handlers return a TextOutcome and not a CommandOutcome.
void register_ai_content_commands(command::CommandTable& table) {
  table.add("start_ai_generation", RunMode::Async, start_ai_generation);
  table.add_text("get_ai_content_state", RunMode::Async, get_ai_content_state);
  table.add("start_ai_scene_generation", RunMode::Async, start_ai_scene_generation);
  table.add_text("get_ai_scene_state", RunMode::Async, get_ai_scene_state);
}

}  // namespace pmx::ai_content
