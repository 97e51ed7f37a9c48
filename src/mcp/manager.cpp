/*
 * Runs the MCP HTTP server on a local port and tracks whether it is up. start binds the first free
 * port from the configured one, stop retires the running server so that it can finish its last
 * answers, and shutdown aborts what is left. A mutex in Shared guards the server, the retired list
 * and the ports, and a set port is what marks the server as running. Failure callbacks hold Shared
 * only weakly and clear the state later on the runtime.
 */
#include "mcp/manager.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <mutex>
#include <stop_token>
#include <vector>

#include "common/log.hpp"
#include "mcp/server.hpp"
#include "net/http_server.hpp"
#include "net/peer.hpp"

namespace pmx::mcp {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::mcp::manager";
}  // namespace

// Kept behind a shared_ptr so that a callback outliving the manager can notice this through its
// weak_ptr.
struct McpServerManager::Shared {
  Shared(task::TaskService t, std::shared_ptr<history::ResultRepository> r, std::shared_ptr<Runtime> rt,
         McpServerOptions o)
      : tasks(std::move(t)), repository(std::move(r)), runtime(std::move(rt)), options(std::move(o)) {}
  task::TaskService tasks;
  std::shared_ptr<history::ResultRepository> repository;
  std::shared_ptr<Runtime> runtime;
  McpServerOptions options;

  mutable std::mutex mutex;
  std::unique_ptr<net::HttpServer> server;
  // Stopped servers still sending their last answers; kept so that their
  // threads are joined, here once they end or at shutdown.
  std::vector<std::unique_ptr<net::HttpServer>> retired;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> other_user_port;
  std::uint64_t generation = 0;  // which start a late failure report belongs to
  std::stop_source exiting;

  // Under the lock.
  void retire_server() {
    std::erase_if(retired, [](const auto& old) { return old->finished(); });
    if (!server) return;
    server->stop_accepting();
    retired.push_back(std::move(server));
  }
};

McpServerManager::McpServerManager(task::TaskService tasks, std::shared_ptr<history::ResultRepository> repository,
                                   std::shared_ptr<Runtime> runtime, McpServerOptions options)
    : shared_(std::make_shared<Shared>(std::move(tasks), std::move(repository), std::move(runtime), std::move(options))) {}

McpServerManager::~McpServerManager() { shutdown(); }

void McpServerManager::shutdown() {
  std::vector<std::unique_ptr<net::HttpServer>> servers;
  {
    std::lock_guard lock(shared_->mutex);
    // Each server's state carries a token of this source. It cannot be reset, so a server started
    // after shutdown would see the stop already requested.
    shared_->exiting.request_stop();
    // Moved out under the lock and aborted after its release, so a server thread or task that
    // needs the mutex can go on. A second call, such as the destructor's, finds nothing left.
    servers = std::move(shared_->retired);
    shared_->retired.clear();
    if (shared_->server) servers.push_back(std::move(shared_->server));
    shared_->port.reset();
    shared_->other_user_port.reset();
  }
  for (auto& server : servers) server->abort();
}

std::string other_user_port_notice(std::uint16_t port) {
  return fmt::format(
      "Port {} is used by another user's program; agents configured with the old address will talk to it. Copy "
      "the new address.",
      port);
}

std::expected<BoundServer, McpError> bind_available_listener(std::uint16_t first_port, const McpAppState& state,
                                                             std::function<void()> on_failed) {
  std::optional<std::uint16_t> other_user_port;
  // Wider than a port number: a 16-bit counter would wrap from 65535 to 0 and the loop condition
  // would stay true.
  for (std::uint32_t port = first_port; port <= 65535; ++port) {
    const auto address = fmt::format("127.0.0.1:{}", port);
    auto server = serve(static_cast<std::uint16_t>(port), state, on_failed);
    if (server) {
      if (other_user_port) {
        log::warn(kTarget, "[mcp][manager] port_taken_by_other_user port={} new_port={} {}", *other_user_port, port,
                  other_user_port_notice(*other_user_port));
      }
      return BoundServer{std::move(*server), static_cast<std::uint16_t>(port), other_user_port};
    }
    log::warn(kTarget, "[mcp][manager] bind {} failed: {}", address, server.error().message());
    // The socket table names the holder: our own second instance is no
    // threat, another account answering our agents is.
    if (!other_user_port && server.error() == std::errc::address_in_use) {
      // Only the first foreign port is kept. If another account holds 8000 and our own program
      // 8001, the server gets 8002 and other_user_port is 8000. An owner that cannot be found
      // counts as none.
      const auto owner = net::listener_uid(static_cast<std::uint16_t>(port));
      if (owner && *owner != ::geteuid()) other_user_port = static_cast<std::uint16_t>(port);
    }
  }
  return std::unexpected(McpError::start(fmt::format("No available port found from {}", first_port)));
}

std::expected<void, McpError> McpServerManager::start() {
  std::lock_guard lock(shared_->mutex);
  // The lock is held through the bind, so two simultaneous calls cannot start two servers; the
  // second finds the port set.
  if (shared_->port) return {};
  const auto generation = ++shared_->generation;
  const McpAppState state{shared_->tasks,
                          shared_->repository,
                          shared_->runtime,
                          shared_->options.poll_interval,
                          shared_->options.on_waiting,
                          shared_->exiting.get_token(),
                          shared_->options.version};
  // A server that ends by itself no longer counts as running. Told on the
  // server's own thread, so the clearing runs elsewhere: stop() may hold the
  // lock while it waits on that thread.
  auto on_failed = [weak = std::weak_ptr<Shared>(shared_), generation] {
    const auto owner = weak.lock();
    if (!owner) return;
    owner->runtime->spawn([weak, generation] {
      // Locked again because the manager can be gone by the time the task runs.
      const auto self = weak.lock();
      if (!self) return;
      std::lock_guard held(self->mutex);
      // Start 1, stop, start 2: a late report from start 1 finds generation 2 and leaves the new
      // server alone.
      if (self->generation != generation || !self->server) return;
      self->retire_server();
      self->port.reset();
    });
  };
  auto bound = bind_available_listener(shared_->options.first_port, state, std::move(on_failed));
  if (!bound) return std::unexpected(std::move(bound.error()));
  shared_->server = std::move(bound->server);
  shared_->port = bound->port;
  shared_->other_user_port = bound->other_user_port;
  log::info(kTarget, "[mcp][manager] started on 127.0.0.1:{}", bound->port);
  return {};
}

void McpServerManager::stop() {
  std::lock_guard lock(shared_->mutex);
  shared_->retire_server();
  shared_->port.reset();
  shared_->other_user_port.reset();
  log::info(kTarget, "[mcp][manager] stopped");
}

std::optional<std::uint16_t> McpServerManager::port() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->port;
}

std::optional<std::uint16_t> McpServerManager::other_user_port() const {
  std::lock_guard lock(shared_->mutex);
  // A server that failed by itself clears only port, so the leftover value is hidden here.
  return shared_->port ? shared_->other_user_port : std::nullopt;
}

// Needs no lock because the options are not changed after construction.
const McpServerOptions& McpServerManager::options() const { return shared_->options; }

void start_if_enabled(const settings::SettingsManager& settings, McpServerManager& manager) {
  if (!settings.mcp_settings().enabled) return;
  (void)manager.start();  // logged where it failed
}

}  // namespace pmx::mcp
