#include "shell/shell.hpp"

#include "update/updater.hpp"
#include "update/updater_service.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/run_events.hpp"
#include "app/startup.hpp"
#include "app/tray.hpp"
#include "command/app_handle.hpp"
#include "command/dispatcher.hpp"
#include "command/service_registry.hpp"
#include "common/log.hpp"
#include "common/private_files.hpp"
#include "common/paths.hpp"
#include "common/runtime.hpp"
#include "common/test_variables.hpp"
#include "diagnostics/diagnostics.hpp"
#include "settings/settings_manager.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_script.hpp"
#include "shell/main_loop.hpp"
#include "shell/main_window.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/platform_services.hpp"
#include "shell/rendering.hpp"
#include "shell/restart_children.hpp"
#include "shell/tray_icon.hpp"
#include "task/source_server.hpp"

namespace pmx::shell {
namespace {

constexpr std::string_view kStartupTarget = "pelmarotix_lib";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr auto kShowFallbackDelay = std::chrono::seconds(3);
constexpr std::string_view kDropEvent = "pelmarotix://drag-drop";

struct Options {
  bool automation = false;
  std::string start_query;            // test runs: appended to the start page's address
  std::optional<DialogScript> dialogs;  // test runs: scripted dialog answers
  std::chrono::milliseconds services_delay{0};  // test runs: services that take this much longer to build
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  if (const char* query = test_variable("PELMAROTIX_START_QUERY")) options.start_query = query;
  if (const char* delay = test_variable("PELMAROTIX_TEST_SERVICES_DELAY_MS")) {
    options.services_delay = std::chrono::milliseconds(std::clamp(std::atol(delay), 0L, 60'000L));
  }
  if (const char* script = test_variable("PELMAROTIX_TEST_DIALOGS")) {
    options.dialogs = DialogScript::from_json(Json::parse(script, nullptr, false));
  }
  return options;
}

// Empty paths when there is no data directory; the start-up sequence reports it.
command::AppPaths resolve_paths(const AppContext& context) {
  const auto data = paths::app_data_dir(context.identifier);
  if (!data) return {};
  return {*data, *data, *data / "logs"};
}

// The GTK side of the main window's show/hide steps; none of them can fail.
class GtkWindowControl final : public app::tray::MainWindowControl {
 public:
  explicit GtkWindowControl(GtkWindow* window) : window_(window) {}
  std::expected<void, std::string> show() override {
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  }
  std::expected<void, std::string> unminimize() override {
    gtk_window_deiconify(window_);
    return {};
  }
  std::expected<void, std::string> focus() override {
    gtk_window_present(window_);
    return {};
  }
  std::expected<void, std::string> hide() override {
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }

 private:
  GtkWindow* window_;
};

class ShellAppHandle;

// Everything that lives while the main loop runs.
struct Running {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<ShellAppHandle> handle;
  std::shared_ptr<command::ServiceRegistry> registry;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<PlatformServices> services;
  // What the user picked in the window's dialogs; the file writes and export_logs are held to it.
  std::shared_ptr<command::FileScope> file_scope = std::make_shared<command::FileScope>();
  std::unique_ptr<Bridge> bridge;
  std::string token;  // the page's key to the bridge
  // Calls the page made before the bridge existed, answered once it does.
  struct EarlyCall {
    std::string message;
    std::string uri;
    std::move_only_function<void(std::string)> answer;
  };
  std::vector<EarlyCall> early_calls;
  std::unique_ptr<TrayIcon> tray;
};

// Main loop only: the window labelled "main", if it exists.
void show_main_window_now(Running& running) {
  if (!running.window) return app::tray::show_main_window(nullptr);
  running.window->bring_back_page();
  GtkWindowControl control(running.window->window());
  app::tray::show_main_window(&control);
}

class ShellAppHandle final : public command::AppHandle {
 public:
  explicit ShellAppHandle(command::AppPaths paths) : paths_(std::move(paths)) {}
  const command::AppPaths& paths() const override { return paths_; }

  // Any thread; never waits for the main loop.
  void emit(std::string_view event, const Json& payload) override {
    events_.post(std::string(event), payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // Any thread. Once the main loop has ended nothing posted to it runs.
  std::expected<void, std::string> try_emit(std::string_view event, const Json& payload) override {
    if (loop_ended_) return std::unexpected(std::string("the main loop has ended"));
    emit(event, payload);
    return {};
  }
  void main_loop_ended() { loop_ended_ = true; }
  // Any thread: the steps run on the main loop.
  void show_main_window() override {
    post_to_main([running = weak_running_] {
      if (running) show_main_window_now(*running);
    });
  }
  // Any thread. The path travels as a file URI, never through a shell: it
  // comes from settings the user can edit.
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* error = nullptr;
    GAppLaunchContext* launch = launch_context_for_others();
    const gboolean launched = [&] {
      const fs::UserUmask users;  // the file manager must not inherit our mask
      return g_app_info_launch_default_for_uri(uri, launch, &error);
    }();
    g_object_unref(launch);
    g_free(uri);
    if (launched) return {};
    std::string text = error ? error->message : "no application to open it";
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  void attach(Running* running) { weak_running_ = running; }

 private:
  command::AppPaths paths_;
  Running* weak_running_ = nullptr;  // outlives every posted task: reset only after the loop ends
  EventBatches events_{[this](std::vector<QueuedEvent> batch) {
    if (auto* running = weak_running_; running && running->bridge) running->bridge->deliver(batch);
  }};
  std::atomic<bool> loop_ended_{false};
};

// The logs into a file the user picks, as the interface's own export does,
// for the program's page shown when the interface's page keeps ending.
void export_logs_with_dialog(Running& running, std::string title, std::move_only_function<void(bool, std::string)> done) {
  if (!running.services) return done(false, "the program is still starting");
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof name, "pelmarotix-logs-%Y%m%d-%H%M.txt", &local);
  Json args = Json::object();
  args["title"] = title;
  args["defaultPath"] = name;
  args["filters"] = Json::array({Json{{"name", "TXT"}, {"extensions", Json::array({"txt"})}}});
  running.services->call(
      "dialog.save", args, Grant{}, [&running, done = std::move(done)](ServiceAnswer answer) mutable {
        if (!answer) return done(false, answer.error());
        if (!answer->is_string()) return;  // cancelled
        const std::filesystem::path target = answer->get<std::string>();
        const std::filesystem::path log_dir = running.handle->paths().log_dir;
        MainThreadCallback<bool, std::string> on_main(std::move(done));
        running.runtime->spawn_blocking([log_dir, target, on_main = std::move(on_main)]() mutable {
          const auto written = log_dir.empty() ? std::expected<std::size_t, std::string>(std::unexpected("no log directory"))
                                               : diagnostics::write_logs(log_dir, target);
          if (written) log::info(diagnostics::kTarget, "[app][command] logs_exported file_count={}", *written);
          on_main(written.has_value(), written ? target.string() : written.error());
        });
      });
}

struct Application {
  const AppContext* context = nullptr;
  Options options;
  Running running;
  bool started = false;
  int exit_code = 0;
  bool restart = false;
  std::optional<std::chrono::steady_clock::time_point> exit_at;  // when the exit went ahead
  GtkApplication* gtk = nullptr;
  std::jthread watchdog;  // shows a window the page never showed
  // The services are built on a thread of their own while the main thread
  // builds the window and its web view; joined before anything it uses goes.
  app::startup::SetupHost host;
  std::thread setup;
  std::stop_source setup_stop;
  // Written by `setup` before it hands over to the main loop (or is joined).
  std::optional<std::expected<app::startup::Services, app::startup::StartupFailure>> setup_result;
};

// An exit request from the tray or the interface, whatever its code: held
// while a live recording is open, otherwise the loop ends.
void request_exit(Application& app, int code) {
  auto& running = app.running;
  const bool recording = running.registry && app::live_recording_open(*running.registry);
  if (app::on_exit_requested(recording, *running.handle) == app::ExitDecision::Hold) return;
  app.exit_code = code;
  app.exit_at = std::chrono::steady_clock::now();
  g_application_quit(G_APPLICATION(app.gtk));
}

void arm_show_fallback(Application& app) {
  // A page that never shows its window would leave the user with nothing.
  // Joined at the end of run: a program that ends sooner cuts the wait short.
  try {
    app.watchdog = std::jthread([&app](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, kShowFallbackDelay, [] { return false; });
      if (stop.stop_requested()) return;
      post_to_main([&app] {
        auto& running = app.running;
        // Only a window nobody ever showed: one the interface showed and the
        // user then closed to the tray stays hidden.
        if (!running.window || running.window->ever_shown()) return;
        if (gtk_widget_get_visible(GTK_WIDGET(running.window->window()))) return;
        log::warn(kStartupTarget, "[app][startup] window_show_fallback");
        show_main_window_now(running);
      });
    });
  } catch (const std::system_error& e) {
    diagnostics::panic(fmt::format("failed to spawn thread: {}", e.what()));
  }
}

// The reason a start failed, in a native dialog: the window never opens, and
// without this the user would see nothing at all. Test runs name a file in
// PELMAROTIX_TEST_DIALOG_RECORD and get the dialog's texts there, read back
// from the built dialog, instead of a dialog waiting for a click.
void show_startup_notice(const std::string& title, const app::startup::StartupFailure& failure) {
  const char* const* languages = g_get_language_names();
  const bool chinese = languages && languages[0] && std::string_view(languages[0]).starts_with("zh");
  const auto notice = app::startup::startup_notice(failure, chinese);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             notice.headline.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", notice.details.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  if (const char* record = test_variable("PELMAROTIX_TEST_DIALOG_RECORD")) {
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
    Json shown = {{"kind", "error"},
                  {"title", gtk_window_get_title(GTK_WINDOW(dialog))},
                  {"text", text ? text : ""},
                  {"secondary", secondary ? secondary : ""}};
    g_free(text);
    g_free(secondary);
    std::ofstream(record, std::ios::app) << shown.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  } else {
    gtk_dialog_run(GTK_DIALOG(dialog));
  }
  gtk_widget_destroy(dialog);
}

// A start that cannot go on: the crash record first, then the notice (not in
// automation runs, nor without a display, where nobody could answer it), then
// the end of the process with the status of a failed main thread, so nothing
// half-built keeps running or writes on the way out.
[[noreturn]] void fail_start(Application& app, const app::startup::StartupFailure& failure) {
  // The notice tells the cause in the user's words; the internal text is here.
  log::error(kStartupTarget, "[app][startup] start_failed error={}", failure.message);
  diagnostics::record_panic(failure.message);
  // The empty main window must not come up behind the notice.
  if (app.watchdog.joinable()) {
    app.watchdog.request_stop();
    app.watchdog.join();
  }
  if (!app.options.automation && gdk_display_get_default()) show_startup_notice(app.context->product_name, failure);
  std::_Exit(101);
}

// A start whose sequence returned an error, as the shell reports it.
[[noreturn]] void fail_setup(Application& app, app::startup::StartupFailure failure) {
  failure.message = fmt::format("Failed to setup app: error encountered during setup hook: {}", failure.message);
  fail_start(app, failure);
}

// A service that cannot be built, seen on the thread that builds them: the
// notice and the end of the process belong to the main loop, and this thread
// waits there for it. Should the loop have ended meanwhile (the user quit from
// the tray), the process ends here, with the crash record.
[[noreturn]] void abort_from_setup(Application& app, const app::startup::StartupFailure& failure) {
  post_to_main([&app, failure] { fail_start(app, failure); });
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait(lock, app.setup_stop.get_token(), [] { return false; });
  diagnostics::record_panic(failure.message);
  std::_Exit(101);
}

void on_services_built(Application& app);

std::expected<app::tray::TrayMenuState, std::string> init_tray(Application& app) {
  auto& running = app.running;
  const auto icon = icon_pixels_from_png(app.context->icon_png);
  if (!icon) return std::unexpected(std::string(app::tray::kMissingIcon));
  TrayIconSpec spec{app.context->product_name, std::string(app::tray::kTooltip), std::string(app::tray::kTooltip),
                    *icon, app::tray::default_menu()};
  TrayCallbacks callbacks{
      [&app](std::string_view id) {
        switch (app::tray::menu_action(id)) {
          case app::tray::MenuAction::Quit: return request_exit(app, 0);
          case app::tray::MenuAction::ShowMainWindow: return show_main_window_now(app.running);
          case app::tray::MenuAction::None: return;
        }
      },
      [&app](const app::tray::IconEvent& event) {
        if (app::tray::shows_main_window(event)) show_main_window_now(app.running);
      }};
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app.gtk));
  auto tray = TrayIcon::create(bus, std::move(spec), std::move(callbacks));
  if (!tray) return std::unexpected(tray.error());
  running.tray = std::move(*tray);
  return running.tray->menu_state();
}

void start(Application& app) {
  const AppContext& context = *app.context;
  Running& running = app.running;
  running.runtime = std::make_shared<Runtime>();
  running.handle = std::make_shared<ShellAppHandle>(resolve_paths(context));
  running.handle->attach(&running);

  // ---- Logs first, so everything after is recorded ----------------------------------------
  if (running.handle->paths().log_dir.empty()) {
    log::warn(kStartupTarget, "[app][startup] log_file_unavailable error=no data directory");
  } else if (auto logging = diagnostics::init_logging(running.handle->paths().log_dir); !logging) {
    log::warn(kStartupTarget, "[app][startup] log_file_unavailable error={}", logging.error());
  }

  running.token = new_bridge_token();
  MainWindowHooks hooks;
  hooks.on_message = [&running](std::string message, std::string uri, std::move_only_function<void(std::string)> answer) {
    if (!running.bridge) {
      running.early_calls.push_back({std::move(message), std::move(uri), std::move(answer)});
      return;
    }
    running.bridge->on_message(message, uri, std::move(answer));
  };
  hooks.on_document_committed = [&running] {
    if (running.bridge) running.bridge->reset_listeners();
  };
  hooks.on_drop = [&running](std::vector<std::string> paths) {
    Json payload = Json::object();
    payload["paths"] = paths;
    running.handle->emit(kDropEvent, payload);
  };
  hooks.on_automation_close = [&app] { g_application_quit(G_APPLICATION(app.gtk)); };
  // What get_ui_theme, get_ui_locale and os.locale would answer first, served
  // with the page once the services are up; a page asked for earlier gets
  // nothing and makes the calls.
  hooks.start_data = [&running]() -> std::optional<StartData> {
    if (!running.bridge) return std::nullopt;
    const auto settings = running.registry->get<settings::SettingsModuleState>();
    if (!settings || !settings->manager) return std::nullopt;
    const auto general = settings->manager->general_settings();
    StartData data;
    data.ui_theme = std::string(json::enum_name(general.ui_theme));
    data.ui_locale = general.ui_locale;
    data.system_locale = system_locale_tag();
    gchar* font = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &font, nullptr);
    if (font) data.desktop_font = font_family_of(font);
    g_free(font);
    data.first_page_locale = start_locale(data.ui_locale, data.system_locale);
    if (auto page = running.window->first_page(data.first_page_locale)) data.first_page = std::move(*page);
    return data;
  };
  hooks.services_pending = [&running] { return !running.bridge; };
  // The playback server is bound before the page is first served, so the
  // page's policy can name its port (and no other); a failed bind is tried
  // again on first use, and the page's next load names the port then.
  auto playback = std::make_shared<task::SourceServer>();
  if (auto bound = playback->start(); !bound)
    log::warn(kStartupTarget, "[app][startup] playback_server_unavailable error={}", bound.error().message());
  // Only a development build or a test package lets a test name its own
  // servers; a released program admits ours alone.
  const char* test_servers = test_variable(kTestServersEnv);
  // The tool server is for agents: no page feature talks to it, and a policy
  // naming its port would outlive a switch-off, admitting whoever binds the
  // freed port next until the page reloads.
  hooks.own_servers = [playback, extra = loopback_origins(test_servers ? test_servers : "")] {
    std::vector<std::string> origins = extra;
    if (const auto port = playback->port()) origins.push_back(loopback_origin(*port));
    return origins;
  };
  hooks.page_locale = [&running]() -> std::string {
    const auto settings = running.registry ? running.registry->get<settings::SettingsModuleState>() : nullptr;
    const std::string stored = settings && settings->manager ? settings->manager->general_settings().ui_locale : "system";
    return start_locale(stored, system_locale_tag());
  };
  hooks.log_dir = [&running] { return running.handle->paths().log_dir.string(); };
  hooks.export_logs = [&running](std::string title, std::move_only_function<void(bool, std::string)> done) {
    export_logs_with_dialog(running, std::move(title), std::move(done));
  };
  hooks.on_page_ended = [&running] {
    if (running.services) running.services->close_dialogs();
  };
  hooks.on_close_requested = [&running] {
    GtkWindowControl control(running.window->window());
    return app::tray::on_window_event(app::tray::WindowEvent::CloseRequested, control);
  };

  // ---- The composition root: tray, window, settings, database and the services -------------
  // The tray comes first on this thread; the database and the services are
  // then built on a thread of their own while this one builds the window and
  // its web view, the slow part of a start. The page's calls wait for them.
  app::startup::SetupHost& host = app.host;
  host.app = running.handle;
  host.runtime = running.runtime;
  host.file_scope = running.file_scope;
  host.product_name = context.product_name;
  host.version = context.version;
  host.update_endpoint = context.updater.endpoints.empty() ? std::string() : context.updater.endpoints.front();
  host.update_pubkey = context.updater.pubkey;
  host.update_max_package_bytes = context.updater.max_package_bytes;
  host.init_tray = [&app] { return init_tray(app); };
  host.set_main_window_title =
      [&running, &context](std::string_view title) -> std::optional<std::expected<void, std::string>> {
    if (!running.window || context.window.label != "main") return std::nullopt;
    gtk_window_set_title(running.window->window(), std::string(title).c_str());
    return std::expected<void, std::string>{};
  };
  host.arm_window_watchdog = [&app] { arm_show_fallback(app); };
  host.app_data_dir = [&context] { return paths::app_data_dir(context.identifier); };
  host.resource_dir = [&context] { return paths::resource_dir(context.product_name); };
  host.abort_start = [&app](const app::startup::StartupFailure& failure) { abort_from_setup(app, failure); };
  host.playback_server = playback;
  auto registry = std::make_shared<command::ServiceRegistry>();
  if (auto begun = app::startup::begin_setup(host, *registry); !begun) fail_setup(app, begun.error());
  try {
    app.setup = std::thread([&app, registry] {
      if (app.options.services_delay.count() > 0) std::this_thread::sleep_for(app.options.services_delay);
      auto built = app::startup::build_services(app.host, *registry);
      if (built) app.setup_result = app::startup::services_over(registry, app.host);
      else app.setup_result = std::unexpected(std::move(built.error()));
      post_to_main([&app] { on_services_built(app); });
    });
  } catch (const std::system_error& e) {
    diagnostics::panic(fmt::format("failed to spawn thread: {}", e.what()));
  }

  const auto& local_data = running.handle->paths().app_local_data_dir;
  running.window = std::make_unique<MainWindow>(app.gtk, context, app.options.automation,
                                                local_data.empty() ? local_data : local_data / "webview",
                                                bridge_script(running.token), std::move(hooks));

  // The page loads while the services are built: the web process starts and
  // the page is parsed meanwhile, and its calls wait for the bridge below.
  std::string uri = fmt::format("{}/{}", kOrigin, context.window.url);
  if (!app.options.start_query.empty()) uri += "?" + app.options.start_query;
  app::startup::prepare_main_window(host);
  running.window->load(uri);
}

// Main loop: the services are built (or could not be); the interface's calls
// go through from here on, those that came early first, in order.
void on_services_built(Application& app) {
  const AppContext& context = *app.context;
  Running& running = app.running;
  if (app.setup.joinable()) app.setup.join();
  auto result = std::move(*app.setup_result);
  app.setup_result.reset();
  if (!result) fail_setup(app, result.error());
  auto services = std::move(*result);
  running.registry = services.registry;

  // ---- The interface's way in: platform services and the command bridge ---------------------
  ProcessControl process{
      [&app](int code) { request_exit(app, code); },
      [&app] {
        app.restart = true;
        g_application_quit(G_APPLICATION(app.gtk));
      }};
  running.services = std::make_unique<PlatformServices>(
      running.window->window(), running.window->view(), running.runtime,
      AppInfo{context.product_name, context.version, context.identifier, std::string(update::package_marker())}, std::move(process), app.options.dialogs,
      running.file_scope);
  // The updater answers from its own threads; the page hears it from the main loop.
  if (auto updater = running.registry->get<update::UpdaterService>()) {
    running.services->set_updater([updater](std::string_view op, const Json& args, ServiceReply reply) {
      updater->call(op, args, [on_main = MainThreadCallback<ServiceAnswer>(std::move(reply))](
                                  update::UpdaterService::Answer answer) mutable { on_main.post(std::move(answer)); });
    });
  }
  running.bridge = std::make_unique<Bridge>(services.dispatcher, context.policy, *running.services, running.token,
                                            context.window.label,
                                            [&running](const std::string& events) { running.window->send_events(events); },
                                            [&running](std::string_view event, const Json& payload) {
                                              running.handle->emit(event, payload);
                                            });
  for (auto& call : std::exchange(running.early_calls, {}))
    running.bridge->on_message(call.message, call.uri, std::move(call.answer));
  running.window->services_ready();
}

void on_activate(GtkApplication*, gpointer data) {
  auto& app = *static_cast<Application*>(data);
  if (app.started) {
    // Another launch handed over to us: bring the running window forward.
    if (app.running.handle) app::on_second_instance(*app.running.handle, {}, {});
    return;
  }
  app.started = true;
  start(app);
}

void* context_thread(void* data) {
  auto* job = static_cast<std::pair<const ContextBuilder*, std::optional<AppContext>>*>(data);
  try {
    job->second = (*job->first)();
  } catch (const std::exception& e) {
    std::string what = e.what();
    std::replace(what.begin(), what.end(), '\n', ' ');
    std::cerr << "creating the generated application context panicked: " << what << std::endl;
    std::_Exit(101);
  } catch (...) {
    std::cerr << "creating the generated application context panicked" << std::endl;
    std::_Exit(101);
  }
  return nullptr;
}

}  // namespace

AppContext build_context_on_own_thread(const ContextBuilder& build) {
  std::pair<const ContextBuilder*, std::optional<AppContext>> job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << std::endl;
    std::abort();
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  return std::move(*job.second);
}

int run(int argc, char** argv, const ContextBuilder& build) {
  // Before any thread or file: what the program creates is its user's alone.
  fs::keep_files_private();
  use_non_composited_rendering();
  const AppContext context = build_context_on_own_thread(build);
  // From here on every crash leaves a record.
  diagnostics::install_panic_hook(context.identifier);

  Application app;
  app.context = &context;
  app.options = read_options(argc, argv);
  // Unique on the session bus: a second launch activates the first and ends with 0.
  app.gtk = gtk_application_new(context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app.gtk, "activate", G_CALLBACK(on_activate), &app);
  // Our own options are read above; GLib sees only the program name.
  int status = g_application_run(G_APPLICATION(app.gtk), 1, argv);
  if (app.running.handle) app.running.handle->main_loop_ended();
  const auto exit_at = app.exit_at.value_or(std::chrono::steady_clock::now());
  // A loop that ended while the services were still being built: they are
  // finished and kept, so that the steps below stop them like any others.
  app.setup_stop.request_stop();
  if (app.setup.joinable()) app.setup.join();
  if (app.setup_result) {
    if (!*app.setup_result) {
      diagnostics::record_panic(fmt::format("Failed to setup app: error encountered during setup hook: {}",
                                            app.setup_result->error().message));
      std::_Exit(101);
    }
    app.running.registry = (*app.setup_result)->registry;
  }
  // Every thread of ours ends before run returns: none may outlive `app`.
  if (app.watchdog.joinable()) {
    app.watchdog.request_stop();
    app.watchdog.join();
  }

  app.running.bridge.reset();
  app.running.services.reset();
  app.running.window.reset();
  app.running.tray.reset();
  // The window is gone from the screen before the exit waits for anything.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  if (app.started && !app.restart) {
    app::on_run_ended(exit_at + app::kExitFlushTimeout);
  } else if (app.started) {
    app::on_restart_ended();
  }
  // A thread of ours still running after its stop must not meet the
  // libraries' exit-time clean-up: the program then ends without it.
  const bool threads_ended = !app.running.registry || app::stop_services(*app.running.registry);
  if (app.running.runtime) app.running.runtime->shutdown();
  g_object_unref(app.gtk);
  if (status == 0) status = app.exit_code;
  if (app.restart) {
    // After an update /proc/self/exe names the replaced file; start the installed one.
    std::error_code ec;
    const auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto program = ec ? std::filesystem::path("/proc/self/exe") : paths::installed_program_path(link.string());
    // The new image never waits for what this one started: reap it now.
    const auto reaped = reap_children_before_restart(std::chrono::seconds(1),
                                                     [] { while (g_main_context_iteration(nullptr, FALSE)) {} });
    log::info("pelmarotix_lib::shell", "[shell][restart] children_reaped reaped={} killed={}", reaped.reaped, reaped.killed);
    char** environment = environment_for_restart();
    ::umask(fs::user_umask());  // the new image starts as the user started us
    execve(program.c_str(), argv, environment);
    const int failure = errno;
    g_strfreev(environment);
    std::cerr << "restart failed: " << std::strerror(failure) << std::endl;
    return 1;
  }
  if (!threads_ended) std::_Exit(status);  // logged by the service that waited
  return status;
}

}  // namespace pmx::shell
