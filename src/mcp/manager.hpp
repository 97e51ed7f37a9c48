#pragma once
// Owns the tool server: binds it to the first free port from 36158 upward,
// stops it, and reports its port. One lock serialises start, stop and port.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analytics/events.hpp"
#include "common/runtime.hpp"
#include "history/result_repository.hpp"
#include "mcp/error.hpp"
#include "mcp/app_state.hpp"
#include "settings/settings_manager.hpp"
#include "task/task_service.hpp"

namespace pmx::net {
inline namespace server {
class HttpServer;
}
}  // namespace pmx::net

namespace pmx::mcp {

inline constexpr std::uint16_t kFirstPort = 36158;

struct McpServerOptions {
  std::uint16_t first_port = kFirstPort;  // tests walk from elsewhere
  std::string version{texts::kServerVersion};  // the running program's version
  std::chrono::milliseconds poll_interval{1000};
  std::function<void(const std::string& task_id)> on_waiting;  // test hook, see McpAppState
  // Usage events; empty = analytics::track.
  std::function<void(const analytics::events::AnalyticsEvent&)> track;
};

class McpServerManager {
 public:
  McpServerManager(task::TaskService tasks, std::shared_ptr<history::ResultRepository> repository,
                   std::shared_ptr<Runtime> runtime, McpServerOptions options = {});
  ~McpServerManager();
  McpServerManager(const McpServerManager&) = delete;
  McpServerManager& operator=(const McpServerManager&) = delete;

  // Does nothing while running.
  std::expected<void, McpError> start();
  // Closes the listener before returning; requests already being answered
  // still get their answers. Always logs "[mcp][manager] stopped".
  void stop();
  // At exit (also run by the destructor): waiting calls stop looking, and
  // every server, also one still answering after a stop, closes all its
  // connections and joins its thread. Logs nothing.
  void shutdown();
  std::optional<std::uint16_t> port() const;
  // While running: the port the walk skipped because another account's
  // program holds it (agents set up with that address now reach that program).
  std::optional<std::uint16_t> other_user_port() const;

  const McpServerOptions& options() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

struct BoundServer {
  std::unique_ptr<net::HttpServer> server;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> other_user_port;  // the first skipped port another account holds
};

// "Port 36158 is used by another user's program; …": the log's and the page's words.
std::string other_user_port_notice(std::uint16_t port);

// Walks first_port..65535 and serves `state` on the first port that binds;
// one warning per port that does not, and the notice when another account
// holds one.
std::expected<BoundServer, McpError> bind_available_listener(std::uint16_t first_port, const McpAppState& state,
                                                             std::function<void()> on_failed = {});

// Starts the server when the setting is on; a failure is only logged.
void start_if_enabled(const settings::SettingsManager& settings, McpServerManager& manager);

}  // namespace pmx::mcp
