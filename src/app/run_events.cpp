#include "app/run_events.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "ai_content/module_state.hpp"
#include "analytics/analytics.hpp"
#include "common/log.hpp"
#include "live_recording/live_recording_service.hpp"
#include "mcp/manager.hpp"
#include "model/download.hpp"
#include "task/transcription_worker.hpp"

namespace pmx::app {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib";

}  // namespace

bool live_recording_open(const command::ServiceRegistry& registry) {
  // Before the service exists no recording can be open. The board's own short
  // lock is all this takes: it never waits on the recorder or a command.
  const auto live = registry.get<live_recording::LiveRecordingService>();
  return live && live->recording_open();
}

ExitDecision on_exit_requested(bool recording_open, command::AppHandle& app) {
  if (!recording_open) return ExitDecision::Proceed;
  log::info(kTarget, "[recording][event] exit_held");
  app.show_main_window();
  try {
    app.emit(kExitRequestedEvent, nullptr);
  } catch (const std::exception& e) {
    // The exit stays held; the window is already in front.
    log::warn(kTarget, "[recording][event] emit_failed error={}", e.what());
  }
  return ExitDecision::Hold;
}

void on_exit(std::future<void> flush, std::chrono::steady_clock::time_point deadline) {
  if (!flush.valid()) return;
  if (flush.wait_until(deadline) != std::future_status::ready) {
    // Whatever was not sent by now is lost.
    log::warn(kTarget, "[analytics][worker] exit_flush_timeout");
  }
}

void on_run_ended(std::chrono::steady_clock::time_point deadline) {
  model::stop_all_downloads();
  on_exit(analytics::shutdown(), deadline);
  analytics::stop();
}

void on_restart_ended() { model::stop_all_downloads(); }

bool stop_services(const command::ServiceRegistry& registry) {
  if (auto mcp = registry.get<mcp::McpServerManager>()) mcp->shutdown();
  if (auto worker = registry.get<task::WorkerThread>()) worker->shutdown();
  if (auto ai = registry.get<ai_content::AiContentModuleState>()) return ai->service->shutdown();
  return true;
}

void on_second_instance(command::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  app.show_main_window();
}

}  // namespace pmx::app
