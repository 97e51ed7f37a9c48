/*
 * Finds commands by name and runs each call to its answer, on the calling thread for Sync or as a
 * runtime task for Async. run_command turns the body's result, or whatever it throws, into JSON
 * text and a resolved flag, and hands both to the call's responder. Lookups return pointers into
 * the table's vector, so registration must be finished before the first dispatch.
 */
#include "command/dispatcher.hpp"

#include <nlohmann/json.hpp>

namespace pmx::command {

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// Unwinds out of the command body to run_command, which answers with this text as a JSON string
// instead of an AppError record.
void Invocation::fail(std::string_view key, std::string_view cause) const {
  throw CallFailure{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause)};
}

void CommandTable::add(std::string name, RunMode mode, CommandBody body, Placement placement) {
  // The size before push_back is the new command's position, and the name must be used as key
  // before the next line moves it. Adding a name again redirects lookups to the newer command,
  // while names() lists both.
  index_[name] = commands_.size();
  commands_.push_back(Command{std::move(name), mode, std::move(body), placement, {}});
}

void CommandTable::add_text(std::string name, RunMode mode, TextBody body, Placement placement) {
  index_[name] = commands_.size();
  // The plain body stays empty; run_command chooses by whether text_body is set.
  commands_.push_back(Command{std::move(name), mode, {}, placement, std::move(body)});
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  // The pointer holds only until a later add makes the vector reallocate.
  return it == index_.end() ? nullptr : &commands_[it->second];
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& c : commands_) out.push_back(c.name);
  return out;
}

namespace {

std::string as_json_string(std::string_view text) {
  // With the replace handler, invalid UTF-8 in an error text becomes U+FFFD instead of throwing
  // again.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void run_command(const Command& command, CommandCall call, const ServiceRegistry& registry) {
  // Stays false unless a body succeeds, so the exception paths below all reject.
  bool resolved = false;
  std::string answer;
  try {
    Invocation invocation(command.name, call.args, registry);
    // A result that cannot be written (invalid UTF-8) rejects the call. A text
    // body writes its answer itself, so its library errors are of that kind.
    const auto unwritable = [](const Json::exception& e) {
      std::string_view what = e.what();
      // Drops the library's tag: "[json.exception.type_error.316] invalid UTF-8" becomes "invalid
      // UTF-8".
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
      return as_json_string(what);
    };
    if (command.text_body) {
      try {
        TextOutcome outcome = command.text_body(invocation);
        resolved = outcome.has_value();
        answer = outcome ? std::move(outcome->text) : outcome.error().wire_text();
      } catch (const Json::exception& e) {
        answer = unwritable(e);
      }
    } else {
      CommandOutcome outcome = command.body(invocation);
      if (outcome) {
        try {
          // Only the writing is guarded here. A JSON exception thrown by the body itself goes to
          // the outer handler and becomes an internal error record.
          answer = outcome->dump();
          resolved = true;
        } catch (const Json::exception& e) {
          answer = unwritable(e);
        }
      } else {
        answer = outcome.error().wire_text();
      }
    }
  } catch (const CallFailure& failure) {
    // CallFailure does not derive from std::exception, so it needs a handler of its own.
    answer = as_json_string(failure.text);
  } catch (const std::exception& e) {
    answer = AppError(SystemError::internal(e.what())).wire_text();
  } catch (...) {
    answer = AppError(SystemError::internal("unknown exception")).wire_text();
  }
  // Outside the try block, so an exception from the responder cannot lead to a second answer.
  call.respond(resolved, std::move(answer));
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<const ServiceRegistry> registry,
                       std::shared_ptr<Runtime> runtime, std::chrono::milliseconds return_freed_every)
    : table_(std::move(table)),
      registry_(std::move(registry)),
      runtime_(std::move(runtime)),
      freed_(std::make_shared<FreedMemoryReturn>(return_freed_every)) {}

bool Dispatcher::dispatch(CommandCall& call) const {
  const Command* command = table_->find(call.name);
  if (!command) return false;
  if (command->mode == RunMode::Sync) {
    run_command(*command, std::move(call), *registry_);
  } else {
    // The table outlives every task: it is shared and never changes after start-up.
    auto task = [command, table = table_, registry = registry_, freed = freed_, call = std::move(call)]() mutable {
      run_command(*command, std::move(call), *registry);
      // Answered first: the trim is the worker's, not the caller's, time.
      freed->after_command();
    };
    if (command->placement == Placement::OwnThread) {
      runtime_->spawn_dedicated(std::move(task));
    } else {
      runtime_->spawn(std::move(task));
    }
  }
  return true;
}

}  // namespace pmx::command
