/*
 * Sends commands through a Dispatcher and turns the reply callback into a future that a test can
 * wait on. dispatch() is dispatch_async() plus a time limit. FakeAppHandle stands in for the
 * application and records events and opened paths under one mutex, so commands on worker threads
 * may use it while the test reads copies.
 */
#include "support/dispatch_harness.hpp"

#include <gtest/gtest.h>

namespace pmx::test {

std::string Answer::failure_text() const {
  auto v = value();
  // Strips the JSON quoting from a string, so "\"timeout\"" reads as timeout; other values keep
  // their JSON text.
  return v.is_string() ? v.get<std::string>() : text;
}

void FakeAppHandle::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(event), payload);
}

std::vector<std::pair<std::string, Json>> FakeAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::expected<void, std::string> FakeAppHandle::open_path(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  // A failed open is not recorded, and the failure stays set for later calls.
  if (open_failure_) return std::unexpected(*open_failure_);
  opened_.push_back(path);
  return {};
}

std::vector<std::filesystem::path> FakeAppHandle::opened_paths() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void FakeAppHandle::fail_opening(std::string text) {
  std::lock_guard lock(mutex_);
  open_failure_ = std::move(text);
}

DispatchHarness::DispatchHarness(std::size_t workers, std::size_t blocking)
    : table_(std::make_shared<command::CommandTable>()),
      registry_(std::make_shared<command::ServiceRegistry>()),
      runtime_(std::make_shared<Runtime>(workers, blocking)) {}

// Stops the runtime while the table and registry members still exist.
DispatchHarness::~DispatchHarness() { runtime_->shutdown(); }

std::future<Answer> DispatchHarness::dispatch_async(const std::string& name, Json args) {
  // Shared with the callback, so a reply that comes after the caller gave up still has somewhere
  // to go.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  command::CommandCall call{name, std::move(args), [promise](bool resolved, std::string text) {
                          promise->set_value(Answer{resolved, std::move(text)});
                        }};
  command::Dispatcher dispatcher(table_, registry_, runtime_);
  if (!dispatcher.dispatch(call)) {
    // A promise takes one value only, so this reply is for the case where no command was started.
    call.respond(false, Json(command::command_not_found(name)).dump());
  }
  return future;
}

Answer DispatchHarness::dispatch(const std::string& name, Json args, std::chrono::milliseconds timeout) {
  auto future = dispatch_async(name, std::move(args));
  if (future.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "command " << name << " did not answer in time";
    return Answer{false, "\"timeout\""};
  }
  return future.get();
}

}  // namespace pmx::test
