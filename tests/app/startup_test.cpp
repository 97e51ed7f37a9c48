#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "ai_content/byok_service.hpp"
#include "app/tray.hpp"
#include "auth/auth_service.hpp"
#include "support/net/loopback_server.hpp"
#include "history/module_state.hpp"
#include "live_recording/live_recording_service.hpp"
#include "app/run_events.hpp"
#include "model/module_state.hpp"
#include "recording/capture_backend.hpp"
#include "settings/autostart.hpp"
#include "support/scratch_dir.hpp"
#include "task/module_state.hpp"
#include "update/updater_service.hpp"
#include "user/user_info_service.hpp"
#include "settings/settings_manager.hpp"
#include "support/dispatch_harness.hpp"
#include "support/log_capture.hpp"

namespace pmx::app::startup {
namespace {

using namespace std::chrono_literals;
using net::testing::LoopbackServer;
using net::testing::RecordedRequest;
using net::testing::ScriptedReply;
namespace fs = std::filesystem;

// The analytics pipeline exists once per process, so all starts share one endpoint.
LoopbackServer& endpoint() {
  static LoopbackServer server([](const RecordedRequest&) { return ScriptedReply::json(200, R"({"code":0})"); });
  return server;
}

std::vector<std::string> stages(const test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    constexpr std::string_view prefix = "[app][startup] stage=";
    if (r.message.starts_with(prefix)) {
      EXPECT_EQ(r.target, "pelmarotix_lib");
      EXPECT_EQ(r.level, log::Level::Info);
      out.push_back(r.message.substr(prefix.size()));
    }
  }
  return out;
}

class Startup : public ::testing::Test {
 protected:
  Startup() {
    host.app = app;
    host.runtime = runtime;
    host.product_name = "pelmarotix";
    host.version = "0.5.1";
    host.init_tray = [this]() -> std::expected<tray::TrayMenuState, std::string> {
      ++tray_inits;
      return tray::TrayMenuState{};
    };
    host.set_main_window_title = [this](std::string_view t) -> std::optional<std::expected<void, std::string>> {
      title = t;
      return std::expected<void, std::string>{};
    };
    host.arm_window_watchdog = [this] { ++watchdogs; };
    host.app_data_dir = [this]() -> std::expected<fs::path, std::string> { return data; };
    host.resource_dir = [this]() -> std::expected<fs::path, std::string> { return dir / "resources"; };
    host.analytics.base_url = endpoint().base_url();
    host.analytics.flush_interval = 1h;
  }
  test::ScratchDir dir{"startup"};
  fs::path data = dir / "app.pelmarotix";
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>();
  command::ServiceRegistry registry;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(2, 2);
  SetupHost host;
  int tray_inits = 0;
  int watchdogs = 0;
  std::string title;
};

TEST_F(Startup, EmptyDataDirectoryStartsEverythingInOrder) {
  test::LogCapture logs;
  const auto before = endpoint().request_count();
  ASSERT_TRUE(run_setup(host, registry).has_value());

  EXPECT_EQ(stages(logs), (std::vector<std::string>{"setup_started", "runtime_ready", "tray_ready", "database_ready",
                                                    "modules_ready", "setup_completed"}));
  EXPECT_EQ(tray_inits, 1);
  EXPECT_EQ(watchdogs, 1);
  EXPECT_EQ(title, "沛墨声");
  EXPECT_TRUE(fs::is_regular_file(data / "settings.json"));
  EXPECT_TRUE(fs::is_regular_file(data / "pelmarotix.db"));
  // The recordings directory is only named, never created, at start-up.
  EXPECT_FALSE(fs::exists(data / "recordings"));
  auto settings = registry.get<settings::SettingsModuleState>();
  ASSERT_TRUE(settings);
  // Every service the commands take is registered by the sequence itself.
  EXPECT_EQ(registry.get<command::AppHandle>(), app);
  EXPECT_EQ(registry.get<Runtime>(), runtime);
  EXPECT_TRUE(registry.get<general_settings::Autostart>());
  EXPECT_TRUE(registry.get<tray::TrayMenuState>());
  EXPECT_TRUE(registry.get<update::UpdaterService>());
  const auto install_id = settings->manager->snapshot().analytics.install_id;
  // The history works on the database just opened and owns files under recordings/.
  auto history_state = registry.get<history::HistoryModuleState>();
  ASSERT_TRUE(history_state && history_state->repository && history_state->source_server);
  EXPECT_EQ(history_state->recordings, data / "recordings");
  EXPECT_EQ(history_state->repository->usage_stats().value(), history::UsageStats{});
  EXPECT_TRUE(registry.get<model::ModelModuleState>());
  EXPECT_TRUE(registry.get<auth::AuthModuleState>());
  EXPECT_TRUE(registry.get<user::UserModuleState>());
  auto byok = registry.get<ai_content::ByokModuleState>();
  ASSERT_TRUE(byok && byok->service);
  EXPECT_EQ(byok->service->settings().byok.providers.size(), 2u);
  ASSERT_TRUE(registry.get<task::WorkerThread>());
  // Live recording is ready and idle: nothing holds an exit.
  auto live = registry.get<live_recording::LiveRecordingService>();
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->snapshot().has_value());
  EXPECT_TRUE(registry.get<recording::CaptureBackend>());
  EXPECT_FALSE(live_recording_open(registry));
  // The task worker is running: a task for a missing file fails on its own,
  // and the failure reaches the window as a task event.
  auto tasks = registry.get<task::TaskModuleState>();
  ASSERT_TRUE(tasks);
  const auto ids = tasks->service.submit_tasks({task::SubmitFile{(dir / "gone.wav").string()}}, task::TaskSource::Gui);
  ASSERT_TRUE(ids && ids->size() == 1u);
  const auto failed = [&] {
    for (const auto& [name, payload] : app->events())
      if (payload.value("type", "") == "failed") return true;
    return false;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !failed() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(failed());
  EXPECT_EQ(tasks->service.list().at(0).error->code, "409001");

  // "app_open" reaches the endpoint with the install id of the new settings.
  ASSERT_TRUE(endpoint().wait_for_requests(before + 1, 10s));
  const auto request = endpoint().requests().at(before);
  EXPECT_EQ(request.target, "/v1/analytics/events");
  const auto batch = Json::parse(request.body);
  EXPECT_NE(request.body.find(install_id), std::string::npos) << request.body;
  bool found = false;
  for (const auto& event : batch["events"]) {
    if (event["name"] == "app_open") {
      found = true;
      EXPECT_EQ(event["props"], Json({{"logged_in", false}}));
    }
  }
  EXPECT_TRUE(found) << request.body;
}

// A recording the program was killed in leaves its header sizes behind the
// data; the next start fixes them from the file's length and keeps the file.
TEST_F(Startup, RepairsTheFileOfARecordingLeftOpen) {
  const auto wav = dir / "rec" / "left open.wav";
  fs::create_directories(wav.parent_path());
  fs::create_directories(data);
  {
    std::string header = "RIFF";
    const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) header.push_back(char((v >> (8 * i)) & 0xff)); };
    const auto u16 = [&](std::uint16_t v) { header.push_back(char(v & 0xff)); header.push_back(char(v >> 8)); };
    u32(36);
    header += "WAVEfmt ";
    u32(16); u16(1); u16(1); u32(16000); u32(32000); u16(2); u16(16);
    header += "data";
    u32(0);
    std::ofstream(wav, std::ios::binary) << header << std::string(1001, '\x01');  // half a sample at the end
  }
  std::ofstream(data / "live_recording.json") << Json({{"id", "rec-1"}, {"path", wav.string()}}).dump();

  test::LogCapture logs;
  ASSERT_TRUE(run_setup(host, registry).has_value());
  EXPECT_EQ(fs::file_size(wav), 44u + 1000u);
  std::ifstream in(wav, std::ios::binary);
  std::array<unsigned char, 44> h{};
  in.read(reinterpret_cast<char*>(h.data()), h.size());
  const auto at = [&](int offset) { return h[offset] | h[offset + 1] << 8 | h[offset + 2] << 16 | h[offset + 3] << 24; };
  EXPECT_EQ(at(4), 36 + 1000);
  EXPECT_EQ(at(40), 1000);
  EXPECT_FALSE(fs::exists(data / "live_recording.json"));
  EXPECT_TRUE(logs.contains("[recording][session] crashed_recording_repaired id=rec-1 samples=500"));
}

// "app_open" says whether a sign-in is stored; only the token file is read at
// start-up, so this needs no Secret Service.
TEST_F(Startup, AppOpenCarriesTheStoredSignIn) {
  fs::create_directories(data);
  const auto in_a_day = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch() + 24h).count();
  std::ofstream(data / "access_token.json")
      << R"({"tokenType":"Bearer","expiresAtEpochSeconds":)" << in_a_day << "}";
  const auto before = endpoint().request_count();
  ASSERT_TRUE(run_setup(host, registry).has_value());
  ASSERT_TRUE(endpoint().wait_for_requests(before + 1, 10s));
  bool found = false;
  for (const auto& request : endpoint().requests()) {
    const auto batch = Json::parse(request.body);
    for (const auto& event : batch["events"]) {
      if (event["name"] == "app_open" && event["props"] == Json({{"logged_in", true}})) found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(Startup, GarbageDatabaseStopsAfterTheTray) {
  fs::create_directories(data);
  std::ofstream(data / "pelmarotix.db") << std::string(4096, 'x');
  test::LogCapture logs;
  const auto result = run_setup(host, registry);
  ASSERT_FALSE(result.has_value());
  const auto& message = result.error().message;
  EXPECT_TRUE(message.starts_with("failed to initialize database: ")) << message;
  EXPECT_GT(message.size(), std::string("failed to initialize database: ").size());
  // The notice names the database file itself.
  EXPECT_EQ(result.error().part, FailedPart::Database);
  EXPECT_EQ(result.error().file, data / "pelmarotix.db");
  EXPECT_EQ(stages(logs), (std::vector<std::string>{"setup_started", "runtime_ready", "tray_ready"}));
  EXPECT_FALSE(fs::exists(data / "settings.json"));
  EXPECT_FALSE(registry.get<settings::SettingsModuleState>());
}

TEST_F(Startup, TrayFailureIsReturnedUnchanged) {
  host.init_tray = []() -> std::expected<tray::TrayMenuState, std::string> {
    return std::unexpected(std::string(tray::kMissingIcon));
  };
  test::LogCapture logs;
  const auto result = run_setup(host, registry);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "missing app icon");
  EXPECT_EQ(result.error().part, FailedPart::Tray);
  EXPECT_EQ(stages(logs), (std::vector<std::string>{"setup_started", "runtime_ready"}));
  EXPECT_EQ(watchdogs, 0);
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(Startup, NoDataDirectoryStopsBeforeTheDatabase) {
  host.app_data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected("unknown path"); };
  const auto result = run_setup(host, registry);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "failed to resolve app data dir: unknown path");
  EXPECT_EQ(result.error().part, FailedPart::DataDirectory);
  EXPECT_TRUE(result.error().file.empty());
  EXPECT_EQ(watchdogs, 1);
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(Startup, TitleFailureIsOnlyAWarningAndAMissingWindowIsSilent) {
  struct Case {
    std::optional<std::expected<void, std::string>> answer;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {std::unexpected(std::string("window is gone")), {"[app][startup] set_title_failed error=window is gone"}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(data);
    host.set_main_window_title = [&](std::string_view) { return c.answer; };
    test::LogCapture logs;
    ASSERT_TRUE(run_setup(host, registry).has_value());
    std::vector<std::string> warnings;
    for (const auto& r : logs.records())
      if (r.level == log::Level::Warn && r.target == "pelmarotix_lib") warnings.push_back(r.message);
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(stages(logs).back(), "setup_completed");
  }
}

TEST_F(Startup, UnreadableSettingsEndTheStartNamingTheModule) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A directory where the settings file belongs cannot be read.
  fs::create_directories(data / "settings.json");
  EXPECT_DEATH((void)run_setup(host, registry), "failed to initialize settings manager: ReadFailed");
}

// The shell's handoff sees the failing step with the file to name before the
// process ends; the sequence never goes on past it.
TEST_F(Startup, AServiceThatCannotBeBuiltIsHandedToTheShellWithItsFile) {
  fs::create_directories(data);
  std::ofstream(data / "settings.json") << "{";
  std::optional<StartupFailure> handed;
  // A handoff that returns (as none in the program does) still ends in a panic.
  host.abort_start = [&](const StartupFailure& failure) {
    handed = failure;
    throw std::runtime_error("handed over");
  };
  test::LogCapture logs;
  EXPECT_THROW((void)run_setup(host, registry), std::runtime_error);
  ASSERT_TRUE(handed);
  EXPECT_TRUE(handed->message.starts_with("failed to initialize settings manager: ReadFailed")) << handed->message;
  EXPECT_EQ(handed->part, FailedPart::Settings);
  EXPECT_EQ(handed->file, data / "settings.json");
  EXPECT_EQ(stages(logs).back(), "database_ready");
  EXPECT_FALSE(registry.get<settings::SettingsModuleState>());
}

TEST_F(Startup, ADataDirectoryThatIsAFileIsNamedInsteadOfTheDatabase) {
  std::ofstream(data) << "a file where the data folder belongs";
  const auto result = run_setup(host, registry);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message.starts_with("failed to initialize database: ")) << result.error().message;
  EXPECT_EQ(result.error().part, FailedPart::DataDirectory);
  EXPECT_EQ(result.error().file, data);
}

TEST(StartupNoticeText, SaysWhatFailedWhereAndThatItWasLeftAlone) {
  struct Case {
    StartupFailure failure;
    bool chinese;
    std::string headline;
    std::string details;
  };
  const std::vector<Case> cases = {
      {{"failed to initialize settings manager: ReadFailed", FailedPart::Settings, "/d/settings.json"},
       false,
       "The program could not start",
       "The settings file could not be read.\nFile: /d/settings.json\nThe file was left untouched.\n\n"
       "Cause: failed to initialize settings manager: ReadFailed"},
      {{"failed to initialize database: x", FailedPart::Database, "/d/pelmarotix.db"},
       true,
       "程序无法启动",
       "无法打开历史记录数据库。\n文件：/d/pelmarotix.db\n该文件未被改动。\n\n原因：failed to initialize database: x"},
      {{"failed to initialize database: y", FailedPart::DataDirectory, "/d"},
       false,
       "The program could not start",
       "The data folder cannot be used: the path is not a folder.\nFolder: /d\nThe folder was left untouched.\n\n"
       "Cause: failed to initialize database: y"},
      {{"failed to resolve app data dir: no home", FailedPart::DataDirectory, {}},
       false,
       "The program could not start",
       "No data folder could be found for this user.\n\nCause: failed to resolve app data dir: no home"},
      // Later steps ran after files were created: the folder is named, never called untouched.
      {{"failed to initialize user module: e", FailedPart::Profile, "/d"},
       false,
       "The program could not start",
       "The profile data could not be loaded.\nFolder: /d\n\nCause: failed to initialize user module: e"},
      // Paths that are not UTF-8 are shown with replacement characters.
      {{"m", FailedPart::Settings, std::string("/d\xff/settings.json")},
       false,
       "The program could not start",
       "The settings file could not be read.\nFile: /d\uFFFD/settings.json\nThe file was left untouched.\n\nCause: m"},
  };
  for (const auto& c : cases) {
    const auto notice = startup_notice(c.failure, c.chinese);
    EXPECT_EQ(notice.headline, c.headline);
    EXPECT_EQ(notice.details, c.details);
  }
  // A long cause is cut; the crash record keeps all of it.
  const auto long_notice = startup_notice({std::string(5000, 'c'), FailedPart::Models, {}}, false);
  EXPECT_LT(long_notice.details.size(), 700u);
  EXPECT_TRUE(long_notice.details.ends_with("…"));
}

TEST_F(Startup, ABrokenModelCatalogueEndsTheStartNamingTheModule) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A test catalogue without the eleven entries cannot build the model service.
  std::ofstream(dir / "catalog.json") << R"({"models":[]})";
  ::setenv("PMX_MODEL_CATALOG", (dir / "catalog.json").c_str(), 1);
  EXPECT_DEATH((void)run_setup(host, registry), "failed to initialize model service: OperationFailed \\{ detail: ");
  ::unsetenv("PMX_MODEL_CATALOG");
}

TEST(ResourceModels, CountOnlyAnExistingModelsDirectory) {
  const test::ScratchDir dir("resources");
  fs::create_directories(dir / "with" / "models");
  fs::create_directories(dir / "without");
  fs::create_directories(dir / "file");
  std::ofstream(dir / "file" / "models") << "not a directory";

  EXPECT_EQ(resource_models_dir(dir / "with"), dir / "with" / "models");
  EXPECT_EQ(resource_models_dir(dir / "without"), std::nullopt);
  EXPECT_EQ(resource_models_dir(dir / "file"), std::nullopt);
  EXPECT_EQ(resource_models_dir(dir / "missing"), std::nullopt);
  EXPECT_EQ(resource_models_dir(std::unexpected(std::string("no resource dir"))), std::nullopt);
}

}  // namespace
}  // namespace pmx::app::startup
