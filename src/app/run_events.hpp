#pragma once
// What the application does when its run loop is asked to end, when it ends,
// and when the program is started a second time.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "command/app_handle.hpp"
#include "command/service_registry.hpp"

namespace pmx::app {

inline constexpr std::string_view kExitRequestedEvent = "recording://exit-requested";
inline constexpr auto kExitFlushTimeout = std::chrono::seconds(2);

// Whether a live recording exists (recording, paused or finishing), read
// without waiting on the recorder.
bool live_recording_open(const command::ServiceRegistry& registry);

enum class ExitDecision { Proceed, Hold };

// An exit request, whatever its code. While a live recording is open the exit
// is held: the window comes forward and the interface is asked to confirm.
ExitDecision on_exit_requested(bool recording_open, command::AppHandle& app);

// The run loop is ending: waits for the usage analytics' final flush until
// `deadline` (2 s after the exit event), and gives it up after that.
void on_exit(std::future<void> flush, std::chrono::steady_clock::time_point deadline);

// The run loop has ended: the usage analytics get their final flush, waited
// for as on_exit does.
void on_run_ended(std::chrono::steady_clock::time_point deadline);

// The run loop has ended for a restart into the installed program: model
// downloads stop at their next piece or retry instead of holding the restart.
void on_restart_ended();

// The run loop has ended and the window is gone, before the runtime the
// services use goes away: the tool server cuts its connections and joins its
// threads (calls waiting on the runtime's timers end), the file task worker
// stops its running task (and its media tool) and joins, and AI jobs abandon
// their model exchange and end unsaved, within two seconds. False when a
// thread of ours is still running after its stop: the program must then end
// without the libraries' exit-time clean-up.
[[nodiscard]] bool stop_services(const command::ServiceRegistry& registry);

// Another launch handed over to us; its arguments are not used.
void on_second_instance(command::AppHandle& app, const std::vector<std::string>& arguments,
                        const std::string& working_directory);

}  // namespace pmx::app
