#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_commands.hpp"
#include "app/app_handle.hpp"
#include "app/diagnostics.hpp"
#include "app/dispatcher.hpp"
#include "app/service_registry.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "general_settings/autostart.hpp"
#include "general_settings/commands.hpp"
#include "settings/settings_manager.hpp"
#include "software_update_settings/commands.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_script.hpp"
#include "shell/main_loop.hpp"
#include "shell/main_window.hpp"
#include "shell/platform_services.hpp"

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
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  if (const char* query = std::getenv("PELMAROTIX_START_QUERY")) options.start_query = query;
  if (const char* script = std::getenv("PELMAROTIX_TEST_DIALOGS")) {
    options.dialogs = DialogScript::from_json(Json::parse(script, nullptr, false));
  }
  return options;
}

app::AppPaths resolve_paths(const AppContext& context) {
  const std::filesystem::path data = std::filesystem::path(g_get_user_data_dir()) / context.identifier;
  return {data, data, data / "logs"};
}

class ShellAppHandle;

// Everything that lives while the main loop runs.
struct Running {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<ShellAppHandle> handle;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<PlatformServices> services;
  std::unique_ptr<Bridge> bridge;
};

class ShellAppHandle final : public app::AppHandle {
 public:
  explicit ShellAppHandle(app::AppPaths paths) : paths_(std::move(paths)) {}
  const app::AppPaths& paths() const override { return paths_; }

  // Any thread; never waits for the main loop.
  void emit(std::string_view event, const Json& payload) override {
    post_to_main([weak = weak_running_, event = std::string(event),
                  text = payload.dump(-1, ' ', false, Json::error_handler_t::replace)] {
      if (auto* running = weak; running && running->bridge) running->bridge->deliver(event, text);
    });
  }
  void show_main_window() override {
    post_to_main([running = weak_running_] {
      if (running && running->services) running->services->show_main_window();
    });
  }
  void attach(Running* running) { weak_running_ = running; }

 private:
  app::AppPaths paths_;
  Running* weak_running_ = nullptr;  // outlives every posted task: reset only after the loop ends
};

struct Application {
  const AppContext* context = nullptr;
  Options options;
  Running running;
  bool started = false;
  int exit_code = 0;
  bool restart = false;
  GtkApplication* gtk = nullptr;
};

void arm_show_fallback(Application& app) {
  // A page that never shows its window would leave the user with nothing.
  std::thread([&app] {
    std::this_thread::sleep_for(kShowFallbackDelay);
    post_to_main([&app] {
      auto* services = app.running.services.get();
      if (!services || services->window_visible()) return;
      log::warn(kStartupTarget, "[app][startup] window_show_fallback");
      services->show_main_window();
    });
  }).detach();
}

void start(Application& app) {
  const AppContext& context = *app.context;
  Running& running = app.running;
  running.runtime = std::make_shared<Runtime>();
  running.handle = std::make_shared<ShellAppHandle>(resolve_paths(context));
  running.handle->attach(&running);

  // ---- Start-up wiring: logs first, so everything after is recorded ----------------------
  if (auto logging = app::diagnostics::init_logging(running.handle->paths().log_dir); !logging) {
    log::warn(kStartupTarget, "[app][startup] log_file_unavailable error={}", logging.error());
  }
  auto table = std::make_shared<app::CommandTable>();
  app::register_app_commands(*table);
  app::register_diagnostics_commands(*table);
  auto registry = std::make_shared<app::ServiceRegistry>();
  registry->manage<app::AppHandle>(running.handle);
  registry->manage<Runtime>(running.runtime);
  // Settings, and the commands that read and change them. A program that
  // cannot keep its settings does not start.
  auto settings_state = settings::SettingsModuleState::create(running.handle->paths().app_data_dir, false);
  if (!settings_state) app::diagnostics::panic("failed to initialize settings manager: " + settings_state.error().debug());
  registry->manage(std::make_shared<settings::SettingsModuleState>(std::move(*settings_state)));
  registry->manage(std::make_shared<general_settings::Autostart>(context.product_name));
  general_settings::register_general_settings_commands(*table);
  software_update_settings::register_software_update_settings_commands(*table);
  auto dispatcher = std::make_shared<app::Dispatcher>(table, registry, running.runtime);

  const std::string token = new_bridge_token();
  MainWindowHooks hooks;
  hooks.on_message = [&running](std::string message, std::string uri, std::move_only_function<void(std::string)> answer) {
    running.bridge->on_message(message, uri, std::move(answer));
  };
  hooks.on_document_committed = [&running] { running.bridge->reset_listeners(); };
  hooks.on_drop = [&running](std::vector<std::string> paths) {
    Json payload = Json::object();
    payload["paths"] = paths;
    running.handle->emit(kDropEvent, payload);
  };
  hooks.on_automation_close = [&app] { g_application_quit(G_APPLICATION(app.gtk)); };
  running.window = std::make_unique<MainWindow>(app.gtk, context, app.options.automation,
                                                running.handle->paths().app_local_data_dir / "webview",
                                                bridge_script(token), std::move(hooks));

  ProcessControl process{
      [&app](int code) {
        app.exit_code = code;
        g_application_quit(G_APPLICATION(app.gtk));
      },
      [&app] {
        app.restart = true;
        g_application_quit(G_APPLICATION(app.gtk));
      }};
  running.services = std::make_unique<PlatformServices>(
      running.window->window(), running.window->view(), running.runtime,
      AppInfo{context.product_name, context.version, context.identifier}, std::move(process), app.options.dialogs);
  running.bridge = std::make_unique<Bridge>(dispatcher, context.policy, *running.services, token, context.window.label,
                                            [&running](const std::string& script) { running.window->run_script(script); },
                                            [&running](std::string_view event, const Json& payload) {
                                              running.handle->emit(event, payload);
                                            });

  // ---- Start-up sequence: settings, database and the services are built here ------------
  if (context.window.label == "main") gtk_window_set_title(running.window->window(), context.window.title.c_str());
  arm_show_fallback(app);
  // -------------------------------------------------------------------------------------

  std::string uri = fmt::format("{}/{}", kOrigin, context.window.url);
  if (!app.options.start_query.empty()) uri += "?" + app.options.start_query;
  running.window->load(uri);
}

void on_activate(GtkApplication*, gpointer data) {
  auto& app = *static_cast<Application*>(data);
  if (app.started) {
    // Another launch handed over to us: bring the running window forward.
    if (app.running.services) app.running.services->show_main_window();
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
  const AppContext context = build_context_on_own_thread(build);
  // From here on every crash leaves a record.
  app::diagnostics::install_panic_hook(context.identifier);

  Application app;
  app.context = &context;
  app.options = read_options(argc, argv);
  // Unique on the session bus: a second launch activates the first and ends with 0.
  app.gtk = gtk_application_new(context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app.gtk, "activate", G_CALLBACK(on_activate), &app);
  // Our own options are read above; GLib sees only the program name.
  int status = g_application_run(G_APPLICATION(app.gtk), 1, argv);

  app.running.bridge.reset();
  app.running.services.reset();
  app.running.window.reset();
  if (app.running.runtime) app.running.runtime->shutdown();
  g_object_unref(app.gtk);
  if (status == 0) status = app.exit_code;
  if (app.restart) {
    execv("/proc/self/exe", argv);
    std::cerr << "restart failed: " << std::strerror(errno) << std::endl;
    return 1;
  }
  return status;
}

}  // namespace pmx::shell
