#include "app/startup.hpp"

#include <source_location>
#include <system_error>

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "analytics/events.hpp"
#include "ai_content/byok_service.hpp"
#include "ai_content/key_store.hpp"
#include "ai_content/module_state.hpp"
#include "ai_content/official_ai_client.hpp"
#include "app/command_table.hpp"
#include "app/read_only_data_folder.hpp"
#include "auth/api_client.hpp"
#include "auth/auth_service.hpp"
#include "auth/secret_store.hpp"
#include "common/log.hpp"
#include "common/private_files.hpp"
#include "db/db.hpp"
#include "diagnostics/diagnostics.hpp"
#include "history/module_state.hpp"
#include "history/sqlite_result_repository.hpp"
#include "live_recording/live_recording_service.hpp"
#include "mcp/manager.hpp"
#include "model/module_state.hpp"
#include "recording/alsa_backend.hpp"
#include "settings/autostart.hpp"
#include "settings/settings_manager.hpp"
#include "task/module_state.hpp"
#include "task/source_server.hpp"
#include "update/updater_service.hpp"
#include "user/user_info_service.hpp"

namespace pmx::app::startup {
namespace {

void stage(std::string_view name) { log::info(kTarget, "[app][startup] stage={}", name); }

// A service that cannot be built ends the start here: the shell tells the
// user and exits; without it (or if it returns) this is a plain panic.
[[noreturn]] void abort_start(const SetupHost& host, const StartupFailure& failure,
                              std::source_location where = std::source_location::current()) {
  if (host.abort_start) host.abort_start(failure);
  diagnostics::panic(failure.message, where);
}

// A data directory that exists as something other than a directory is what
// the user must see, not the database that could not be created inside it.
StartupFailure database_failure(const std::filesystem::path& app_data_dir, std::string message) {
  std::error_code ec;
  if (std::filesystem::exists(app_data_dir, ec) && !std::filesystem::is_directory(app_data_dir, ec))
    return {std::move(message), FailedPart::DataDirectory, app_data_dir, StartupCause::FileInPlaceOfFolder};
  const auto database = app_data_dir / db::kDatabaseFileName;
  const auto cause = database_cause(database, message);
  return {std::move(message), FailedPart::Database, database, cause};
}

}  // namespace

std::optional<std::filesystem::path> resource_models_dir(
    const std::expected<std::filesystem::path, std::string>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  std::error_code ec;
  auto models = *resource_dir / "models";
  if (!std::filesystem::is_directory(models, ec)) return std::nullopt;
  return models;
}

// Files made before the program kept its files private (or by another
// version) may still be open to other accounts: take group and other
// permissions away from what the program made itself. A folder the user
// chose (the recordings folder, a moved model root) may be one they share:
// it keeps its mode, and only our recordings and model folders in it change.
static void tighten_files_at_rest(const command::AppPaths& paths, const settings::SettingsManager& settings,
                                  const model::Catalog& catalogue) {
  std::size_t changed = 0;
  for (const auto& dir : {paths.app_data_dir, paths.app_local_data_dir, paths.log_dir}) changed += pmx::fs::tighten_tree(dir);
  const auto standard = settings::default_recording_dir();
  if (standard.is_absolute()) {
    changed += pmx::fs::tighten_folder(standard);
    changed += pmx::fs::tighten_files(standard, live_recording::is_recording_file_name);
  }
  // A relative folder lies under the data directory, tightened above.
  const auto chosen = settings.general_settings().recording_dir;
  if (chosen.is_absolute() && chosen != standard)
    changed += pmx::fs::tighten_files(chosen, live_recording::is_recording_file_name);
  const auto root = settings.model_settings().model_root;
  if (root.is_absolute()) {
    for (const auto& entry : catalogue.models()) changed += pmx::fs::tighten_tree(root / entry.id);
  }
  if (changed > 0) log::info(kTarget, "[app][startup] private_files_tightened count={}", changed);
}

Services services_over(std::shared_ptr<command::ServiceRegistry> registry, const SetupHost& host) {
  auto dispatcher = std::make_shared<command::Dispatcher>(build_command_table(), registry, host.runtime);
  return Services{std::move(registry), std::move(dispatcher)};
}

std::expected<void, StartupFailure> run_setup(const SetupHost& host, command::ServiceRegistry& registry) {
  if (auto begun = begin_setup(host, registry); !begun) return begun;
  prepare_main_window(host);
  return build_services(host, registry);
}

std::expected<void, StartupFailure> begin_setup(const SetupHost& host, command::ServiceRegistry& registry) {
  stage("setup_started");
  registry.manage<command::AppHandle>(host.app);
  registry.manage<Runtime>(host.runtime);
  registry.manage(host.file_scope ? host.file_scope : std::make_shared<command::FileScope>());
  // The settings themselves are built below; the autostart facility needs only
  // the product's name.
  registry.manage(std::make_shared<general_settings::Autostart>(host.product_name));
  stage("runtime_ready");

  auto tray = host.init_tray();
  if (!tray) return std::unexpected(StartupFailure{tray.error(), FailedPart::Tray, {}, StartupCause::Unknown});
  registry.manage(std::make_shared<tray::TrayMenuState>(std::move(*tray)));
  stage("tray_ready");
  return {};
}

void prepare_main_window(const SetupHost& host) {
  if (auto titled = host.set_main_window_title(kWindowTitle); titled && !*titled) {
    log::warn(kTarget, "[app][startup] set_title_failed error={}", titled->error());
  }
  host.arm_window_watchdog();
}

std::expected<void, StartupFailure> build_services(const SetupHost& host, command::ServiceRegistry& registry) {
  const auto app_data_dir = host.app_data_dir();
  if (!app_data_dir) {
    return std::unexpected(StartupFailure{fmt::format("failed to resolve app data dir: {}", app_data_dir.error()),
                                          FailedPart::DataDirectory, {}, data_dir_cause()});
  }

  // The recordings directory, fixed once for the life of the process: the
  // history and the file tasks may delete only the source files inside it.
  // Only named here; whoever records first creates it.
  const task::source_audio::RecordingsDir recordings = *app_data_dir / "recordings";

  auto pool = host.runtime->run_blocking([dir = *app_data_dir] { return db::init_pool(dir); }).get();
  if (!pool) {
    return std::unexpected(database_failure(*app_data_dir, fmt::format("failed to initialize database: {}", pool.error())));
  }
  stage("database_ready");
  // A database and settings that read are enough to run on; the user is told
  // that nothing will be kept.
  registry.manage(ReadOnlyDataFolder::check(*app_data_dir));

  const auto models_dir = resource_models_dir(host.resource_dir());

  auto settings_state = settings::SettingsModuleState::create(*app_data_dir, models_dir.has_value());
  if (!settings_state) {
    const auto file = *app_data_dir / "settings.json";
    const bool writing = settings_state.error().kind() == settings::SettingsError::Kind::WriteFailed;
    abort_start(host, {fmt::format("failed to initialize settings manager: {}", settings_state.error().debug()),
                       FailedPart::Settings, file, settings_cause(file, writing)});
  }
  auto settings = std::make_shared<settings::SettingsModuleState>(std::move(*settings_state));

  // The account: the token itself lives in the Secret Service, the rest in
  // the data directory.
  auto auth_state = auth::AuthModuleState::create(*app_data_dir, auth::service_base_url(),
                                                  secret::system_secret_store("app.pelmarotix.auth"));
  if (!auth_state) {
    abort_start(host, {fmt::format("failed to initialize auth module: {}", auth_state.error().debug()),
                       FailedPart::Account, *app_data_dir, write_cause(*app_data_dir)});
  }
  auto auth = std::make_shared<auth::AuthModuleState>(std::move(*auth_state));

  {
    const auto snapshot =
        host.runtime->run_blocking([manager = settings->manager] { return manager->snapshot(); }).get();
    analytics::start({snapshot.analytics.enabled, snapshot.analytics.install_id}, host.analytics);
  }

  // The one result repository: tasks, live recording, AI content, the agent
  // tools and the history commands share this handle.
  const std::shared_ptr<history::ResultRepository> repository =
      std::make_shared<history::SqliteResultRepository>(*pool);

  // Own-key providers (keys in the Secret Service) and the maker's AI service,
  // which signs its requests with the account's token.
  auto byok_service = std::make_shared<ai_content::ByokService>(
      settings->manager, ai_content::SystemSecretStore::create(), host.runtime);
  auto ai_client = auth::ApiClient::for_ai(auth::service_base_url(), 65536);
  if (!ai_client) {
    return std::unexpected(
        StartupFailure{"failed to initialize official AI", FailedPart::AiService, {}, StartupCause::Unknown});
  }
  // Both go to the AI content service.
  auto official_ai = std::make_shared<ai_content::OfficialAiClient>(std::move(*ai_client), auth->service);
  // Organising and scene jobs run on their own threads and are stopped at
  // exit through the registry (stop_services).
  registry.manage(std::make_shared<ai_content::AiContentModuleState>(ai_content::AiContentModuleState::create(
      std::shared_ptr<EventEmitter>(host.app), *pool, repository, byok_service, official_ai)));
  registry.manage(std::make_shared<ai_content::ByokModuleState>(ai_content::ByokModuleState{byok_service}));

  auto user_state = user::UserModuleState::create(*app_data_dir);
  if (!user_state) {
    abort_start(host, {fmt::format("failed to initialize user module: {}", user_state.error().debug()),
                       FailedPart::Profile, *app_data_dir, write_cause(*app_data_dir)});
  }
  auto user = std::make_shared<user::UserModuleState>(std::move(*user_state));

  auto model_state = model::ModelModuleState::create(settings->manager, models_dir,
                                                      std::shared_ptr<EventEmitter>(host.app));
  if (!model_state) {
    abort_start(host, {fmt::format("failed to initialize model service: {}", model_state.error().debug()),
                       FailedPart::Models, {}, StartupCause::Unknown});
  }
  auto model = std::make_shared<model::ModelModuleState>(std::move(*model_state));
  host.runtime->run_blocking([paths = host.app->paths(), settings = settings->manager, service = model->service] {
    tighten_files_at_rest(paths, *settings, service->catalog());
  }).get();
  stage("modules_ready");

  // File tasks share the repository and the recogniser slot. The worker runs
  // on its own thread, so a long decode never holds a runtime worker; it is
  // stopped at exit through the registry (stop_services).
  auto tasks = task::build_task_module(task::TaskModuleParts{
      task::TaskEventPublisher::over(std::shared_ptr<EventEmitter>(host.app)),
      repository,
      task::borrow_from(model->slot),
      *host.runtime,
      recordings,
      {},
      *app_data_dir,  // on disk, unlike a temporary directory that may live in memory
  });
  auto task_state = std::make_shared<task::TaskModuleState>(std::move(tasks.state));
  auto worker = std::make_shared<task::WorkerThread>(std::move(tasks.worker), std::move(tasks.queue));

  // Live recording and the source listing share the one sound-system adapter.
  // Building the service repairs the file of a recording a crash left open.
  const std::shared_ptr<recording::CaptureBackend> capture = std::make_shared<recording::AlsaBackend>();
  registry.manage(capture);
  registry.manage(std::make_shared<live_recording::LiveRecordingService>(
      std::shared_ptr<EventEmitter>(host.app), model->slot, settings->manager, repository, *app_data_dir,
      live_recording::LiveRecordingOptions{.backend = capture}));

  // The agent tool server works on a copy of the task service and the shared
  // repository; it starts here when the user switched it on.
  auto mcp_manager = std::make_shared<mcp::McpServerManager>(task_state->service, repository, host.runtime,
                                                               mcp::McpServerOptions{.version = host.version});
  mcp::start_if_enabled(*settings->manager, *mcp_manager);
  registry.manage(mcp_manager);

  // Read from the token file only; an unreadable one counts as signed out.
  const bool logged_in = auth->service->has_access_token().value_or(false);
  analytics::track(analytics::events::AppOpen{logged_in});

  registry.manage(auth);
  registry.manage(settings);
  registry.manage(user);
  registry.manage(model);
  registry.manage(task_state);
  registry.manage(worker);
  auto source_server = host.playback_server ? host.playback_server : std::make_shared<task::SourceServer>();
  registry.manage(std::make_shared<history::HistoryModuleState>(
      history::HistoryModuleState{repository, std::move(source_server), recordings}));

  // The self-updater; a broken configuration leaves its operations unavailable, nothing else.
  if (auto updater = update::updater_from_environment({host.update_endpoint, host.update_pubkey, host.version,
                                                        host.update_max_package_bytes, *app_data_dir})) {
    // A kept package the installed version has reached is of no more use.
    host.runtime->spawn_blocking([kept = *updater] { kept->forget_reached_kept(); });
    registry.manage(std::make_shared<update::UpdaterService>(
        std::move(*updater), host.runtime,
        [app = host.app](std::string_view event, const Json& payload) { app->emit(event, payload); }));
  } else {
    log::warn(kTarget, "[app][startup] updater_unavailable error={}", updater.error());
  }

  stage("setup_completed");
  return {};
}

}  // namespace pmx::app::startup
