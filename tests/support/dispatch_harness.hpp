#pragma once
// The main surface for command tests: a command table, a registry and a
// runtime, with dispatch(name, args) answering as the interface would see it.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/app_handle.hpp"
#include "command/dispatcher.hpp"

namespace pmx::test {

struct Answer {
  bool resolved = false;
  std::string text;  // the JSON text sent back to the interface
  Json value() const { return Json::parse(text); }
  // For rejections that are call failures (plain texts).
  std::string failure_text() const;
};

// Records emitted events; paths point wherever the test says.
class FakeAppHandle : public command::AppHandle {
 public:
  explicit FakeAppHandle(command::AppPaths paths = {}) : paths_(std::move(paths)) {}
  void emit(std::string_view event, const Json& payload) override;
  const command::AppPaths& paths() const override { return paths_; }
  std::vector<std::pair<std::string, Json>> events() const;

  // Records what was handed to the desktop; fails with `open_failure` when set.
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  std::vector<std::filesystem::path> opened_paths() const;
  void fail_opening(std::string text);

 private:
  command::AppPaths paths_;
  std::vector<std::filesystem::path> opened_;
  std::optional<std::string> open_failure_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

class DispatchHarness {
 public:
  // The pool sizes of the runtime the async commands run on.
  explicit DispatchHarness(std::size_t workers = 4, std::size_t blocking = 4);
  ~DispatchHarness();

  command::CommandTable& table() { return *table_; }
  command::ServiceRegistry& registry() { return *registry_; }
  Runtime& runtime() { return *runtime_; }

  // Dispatches and waits for the answer ("Command {} not found" when unknown).
  Answer dispatch(const std::string& name, Json args = Json::object(),
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Dispatches without waiting.
  std::future<Answer> dispatch_async(const std::string& name, Json args = Json::object());

 private:
  std::shared_ptr<command::CommandTable> table_;
  std::shared_ptr<command::ServiceRegistry> registry_;
  std::shared_ptr<Runtime> runtime_;
};

}  // namespace pmx::test
