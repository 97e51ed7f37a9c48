#pragma once
// The composition root's start-up sequence: run once when the event loop is
// ready (see `begin_setup` for the parts that may run beside it). It creates the
// tray, titles and watches the window, opens the database, builds the
// long-lived services in a fixed order and registers them for the commands;
// every service of the program is registered here and nowhere else. Each step
// that matters leaves a "[app][startup] stage=" line, so a log shows how far a
// start got.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

#include "analytics/analytics.hpp"
#include "app/tray.hpp"
#include "command/app_handle.hpp"
#include "command/dispatcher.hpp"
#include "command/file_scope.hpp"
#include "command/service_registry.hpp"
#include "common/runtime.hpp"

namespace pmx::task {
class SourceServer;
}

namespace pmx::app::startup {

inline constexpr std::string_view kTarget = "pelmarotix_lib";
inline constexpr std::string_view kWindowTitle = "沛墨声";

// The part of the start that failed, as the user is told about it.
enum class FailedPart { Tray, DataDirectory, Database, Settings, Account, AiService, Profile, Models };

// Why it failed, as far as the start can tell: the user is told this in
// their language; the internal text goes to the log and the crash record.
enum class StartupCause {
  Unknown,
  NoHomeFolder,         // neither XDG_DATA_HOME nor HOME names a folder
  FileInPlaceOfFolder,  // a file where a folder belongs
  FolderInPlaceOfFile,  // a folder where a file belongs
  Damaged,              // the file's content is not what this program writes
  NewerVersion,         // the database was upgraded by a later version
  Locked,               // another program holds the database
  PermissionDenied,
  ReadOnly,
  DiskFull,
  DiskError,
};

// A start that cannot go on: the text of the crash record, what failed and
// the file or folder it could not use (empty when there is none).
struct StartupFailure {
  std::string message;
  FailedPart part = FailedPart::Tray;
  std::filesystem::path file;
  StartupCause cause = StartupCause::Unknown;
};

// The cause of a database that could not be opened or migrated, from the
// file itself and the error text (SQLite's and the migrations' own English
// texts, never translated).
StartupCause database_cause(const std::filesystem::path& database, std::string_view message);

// The cause of a settings file that could not be read (or, `writing`, not
// written), from the file and the folder it lives in.
StartupCause settings_cause(const std::filesystem::path& settings_file, bool writing);

// The cause of a data directory that could not be resolved.
StartupCause data_dir_cause();

// What keeps files from being written in `dir`: a read-only or full file
// system; Unknown otherwise.
StartupCause write_cause(const std::filesystem::path& dir);

// The notice shown to the user when the start fails: a headline and the
// details (what failed, the path, that it was left as it was, the cause), in
// Chinese or English; the cause is always one of the program's own texts.
struct StartupNotice {
  std::string headline;
  std::string details;
};
StartupNotice startup_notice(const StartupFailure& failure, bool chinese);

// What the window shell lends the sequence.
struct SetupHost {
  std::shared_ptr<command::AppHandle> app;
  std::shared_ptr<Runtime> runtime;
  // The paths the user picked in the window's dialogs; none without a window.
  std::shared_ptr<command::FileScope> file_scope;
  std::string product_name;  // names the desktop's autostart entry
  std::string version;       // the program's own, as the update feed compares it
  // The configured update feed and its signing key (a test run may override both).
  std::string update_endpoint;
  std::string update_pubkey;
  std::uint64_t update_max_package_bytes = std::uint64_t(512) << 20;
  // Creates the tray icon; answers the handles of its menu items.
  std::function<std::expected<tray::TrayMenuState, std::string>()> init_tray;
  // No value when there is no main window.
  std::function<std::optional<std::expected<void, std::string>>(std::string_view title)> set_main_window_title;
  // Starts the thread that shows the window if the interface never does.
  std::function<void()> arm_window_watchdog;
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  std::function<std::expected<std::filesystem::path, std::string>()> resource_dir;
  // Where and how usage events are uploaded (tests point them at a local server).
  analytics::Options analytics;
  // Ends the process for a service that cannot be built; the window shell
  // tells the user first. Unset, or if it returns, the sequence panics.
  std::function<void(const StartupFailure&)> abort_start;
  // The playback server, made (and bound) by the shell before the page is
  // served, whose policy names its port; none: the sequence makes one.
  std::shared_ptr<task::SourceServer> playback_server;
};

// What the shell holds while the program runs: the managed state and the one
// entry point for the interface's command calls.
struct Services {
  std::shared_ptr<command::ServiceRegistry> registry;
  std::shared_ptr<command::Dispatcher> dispatcher;
};

// The sequence, registering into `registry`: `begin_setup`, then
// `prepare_main_window`, then `build_services`. Failures of a service
// constructor end the program from inside (`abort_start`, then a panic naming
// the module).
std::expected<void, StartupFailure> run_setup(const SetupHost& host, command::ServiceRegistry& registry);

// The same sequence in parts, for a shell that builds its window while the
// services are built. `begin_setup` (up to the tray) and `prepare_main_window`
// (its title and the show watchdog, once the window exists) run on the
// event-loop thread; `build_services` (data directory, database and every
// service, up to "setup_completed") touches nothing of the window and may run
// on a thread of its own once `begin_setup` succeeded. The interface's calls
// must wait until it returned.
std::expected<void, StartupFailure> begin_setup(const SetupHost& host, command::ServiceRegistry& registry);
void prepare_main_window(const SetupHost& host);
std::expected<void, StartupFailure> build_services(const SetupHost& host, command::ServiceRegistry& registry);

// The one entry point for the interface's command calls, over a registry that
// the sequence has filled.
Services services_over(std::shared_ptr<command::ServiceRegistry> registry, const SetupHost& host);

// The directory counts only when the resource directory is known and holds a
// "models" directory.
std::optional<std::filesystem::path> resource_models_dir(
    const std::expected<std::filesystem::path, std::string>& resource_dir);

}  // namespace pmx::app::startup
