#pragma once
// The single entry point for the interface's command calls: finds the command
// by its exact name, reads its arguments strictly, takes its services from the
// registry, runs it at once (sync) or on the runtime (async), and answers with
// compact JSON or the AppError record. Failures of the call itself are plain
// texts, never records.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "command/allocator.hpp"
#include "command/arguments.hpp"
#include "command/service_registry.hpp"
#include "common/error.hpp"
#include "common/json_reader.hpp"
#include "common/runtime.hpp"

namespace pmx::command {

// Answers the interface's pending call exactly once: resolved with JSON text,
// or rejected with JSON text (a string for call failures, a record for AppError).
using Responder = std::move_only_function<void(bool resolved, std::string json_text)>;

struct CommandCall {
  std::string name;
  Json args;  // the one JSON object of camelCase arguments
  Responder respond;
};

std::string command_not_found(std::string_view name);

// Thrown inside a command to end the call before its body runs; caught by the
// dispatcher, never escapes it.
struct CallFailure {
  std::string text;
};

// One running command call: reads arguments and services in declaration
// order, stopping the call at the first failure.
class Invocation {
 public:
  Invocation(std::string_view command, const Json& args, const ServiceRegistry& registry)
      : command_(command), args_(args), registry_(registry) {}

  std::string_view command() const { return command_; }

  // A required argument of any readable type (text, flag, record, named value,
  // unsigned millisecond position, any JSON value).
  template <class T>
  T arg(std::string_view key) const {
    const Json* member = args_.find(key);
    if (!member) fail(key, fmt::format("command {} missing required key {}", command_, key));
    return convert<T>(key, *member);
  }

  // An optional argument: absent or null gives no value.
  template <class T>
  std::optional<T> optional_arg(std::string_view key) const {
    auto value = args_.optional<T>(key);
    if (!value) fail(key, value.error());
    return std::move(*value);
  }

  template <class T>
  std::shared_ptr<T> service(std::string_view parameter) const {
    auto service = registry_.template get<T>();
    if (!service)
      throw CallFailure{fmt::format("service `{}` of command `{}` was never registered", parameter, command_)};
    return service;
  }

  // Ends the call with the argument error of `key`: for a value its reader
  // admits but that the command still cannot take.
  [[noreturn]] void fail(std::string_view key, std::string_view cause) const;

 private:

  template <class T>
  T convert(std::string_view key, const Json& member) const {
    auto value = json::read<T>(member);
    if (!value) fail(key, value.error());
    return std::move(*value);
  }

  std::string_view command_;
  Arguments args_;
  const ServiceRegistry& registry_;
};

using CommandOutcome = std::expected<Json, AppError>;
using CommandBody = std::function<CommandOutcome(Invocation&)>;

// An answer the command has already written as compact JSON text: for
// answers holding megabytes of text kept escaped, which would cost more to
// rebuild as a JSON value and write out on every call than to copy.
struct JsonText {
  std::string text;
};
using TextOutcome = std::expected<JsonText, AppError>;
using TextBody = std::function<TextOutcome(Invocation&)>;

enum class RunMode { Sync, Async };

// Where an async command runs: a task of the worker pool, or a thread of its
// own for commands that can wait minutes on a lock (the pool is fixed, so a
// few of them waiting could starve every other command).
enum class Placement { Pool, OwnThread };

struct Command {
  std::string name;
  RunMode mode;
  CommandBody body;  // empty for a command answering with text
  Placement placement = Placement::Pool;
  TextBody text_body;
};

// The fixed table of commands; each area adds its own at start-up.
class CommandTable {
 public:
  void add(std::string name, RunMode mode, CommandBody body, Placement placement = Placement::Pool);
  void add_text(std::string name, RunMode mode, TextBody body, Placement placement = Placement::Pool);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;  // in registration order

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Command> commands_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<const ServiceRegistry> registry,
             std::shared_ptr<Runtime> runtime,
             std::chrono::milliseconds return_freed_every = FreedMemoryReturn::kEvery);

  // False, with `call` untouched, when the name is not in the table; the
  // caller then rejects it with command_not_found. True once the call has been
  // answered (sync) or handed to a task that will answer it (async).
  bool dispatch(CommandCall& call) const;

 private:
  std::shared_ptr<const CommandTable> table_;
  std::shared_ptr<const ServiceRegistry> registry_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<FreedMemoryReturn> freed_;
};

// Runs one command to its answer on the calling thread.
void run_command(const Command& command, CommandCall call, const ServiceRegistry& registry);

}  // namespace pmx::command
