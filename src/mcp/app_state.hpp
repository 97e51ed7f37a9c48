#pragma once
// What every request of the tool server works with: a copy of the task
// service handle, the shared transcript repository, and the runtime on which
// tool calls run and wait.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/runtime.hpp"
#include "history/result_repository.hpp"
#include "mcp/texts.hpp"
#include "task/task_service.hpp"

namespace pmx::mcp {

struct McpAppState {
  task::TaskService tasks;
  std::shared_ptr<history::ResultRepository> repository;
  std::shared_ptr<Runtime> runtime;
  // How often an unfinished get_transcript looks again.
  std::chrono::milliseconds poll_interval{1000};
  // Test hook: told each time a get_transcript goes to sleep until its next look.
  std::function<void(const std::string& task_id)> on_waiting;
  // Set when the program ends: a waiting get_transcript stops looking and
  // gives up its timer, so the runtime's pools can end.
  std::stop_token stop;
  // The running program's version, which the initialize answer names.
  std::string version{texts::kServerVersion};
};

}  // namespace pmx::mcp
