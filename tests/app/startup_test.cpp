/*
 * Runs the start-up sequence on a scratch data folder with the shell's hooks faked, and checks the
 * order of stages, the services registered and how failures are reported. The Startup fixture
 * fills a SetupHost; a test swaps a hook or plants files, then calls run_setup. Early steps hand
 * back a StartupFailure, while a service that cannot be built goes to abort_start or ends the
 * process. Captured log lines show how far the sequence came. Later tests take the failure
 * further: how a cause is found from files and messages, and the notice text made from it.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "ai_content/byok_service.hpp"
#include "app/app_commands.hpp"
#include "app/read_only_data_folder.hpp"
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
  // Lives from the first use to the end of the process, so the shared pipeline still has a server
  // to post to after a test's fixture is gone.
  static LoopbackServer server([](const RecordedRequest&) { return ScriptedReply::json(200, R"({"code":0})"); });
  return server;
}

// Gives the stage names in log order, "[app][startup] stage=tray_ready" becoming "tray_ready", and
// leaves out other lines. Target and level of each stage line are checked on the way.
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
  // The members' initialisers below run before this body, so app, runtime and data are ready here.
  // The hooks capture `this` and look at the fixture only when run_setup calls them.
  Startup() {
    host.app = app;
    host.runtime = runtime;
    host.product_name = "pelmarotix";
    host.version = "0.5.1";
    host.init_tray = [this]() -> std::expected<tray::TrayMenuState, std::string> {
      ++tray_inits;
      return tray::TrayMenuState{};
    };
    // Three answers are possible: an empty optional for no window, an error text for a title that
    // could not be set, and success.
    host.set_main_window_title = [this](std::string_view t) -> std::optional<std::expected<void, std::string>> {
      title = t;
      return std::expected<void, std::string>{};
    };
    host.arm_window_watchdog = [this] { ++watchdogs; };
    host.app_data_dir = [this]() -> std::expected<fs::path, std::string> { return data; };
    // This folder is never created, so the starts find no bundled models.
    host.resource_dir = [this]() -> std::expected<fs::path, std::string> { return dir / "resources"; };
    host.analytics.base_url = endpoint().base_url();
    host.analytics.flush_interval = 1h;
  }
  // First member, so destroyed last: the folder outlives the registry and the services that use
  // files in it.
  test::ScratchDir dir{"startup"};
  // Only a name at first. run_setup creates it, and tests that plant files in it create it
  // themselves.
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
  // Earlier tests in this process may have posted already, so new requests are counted from here.
  const auto before = endpoint().request_count();
  ASSERT_TRUE(run_setup(host, registry).has_value());

  EXPECT_EQ(stages(logs), (std::vector<std::string>{"setup_started", "runtime_ready", "tray_ready", "database_ready",
                                                    "modules_ready", "setup_completed"}));
  EXPECT_EQ(tray_inits, 1);
  EXPECT_EQ(watchdogs, 1);
  EXPECT_EQ(title, "沛墨声");
  EXPECT_TRUE(fs::is_regular_file(data / "settings.json"));
  // A folder that takes writes is not told about.
  ASSERT_TRUE(registry.get<ReadOnlyDataFolder>());
  EXPECT_EQ(registry.get<ReadOnlyDataFolder>()->take(), std::nullopt);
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
  // A path that does not exist is still accepted and gets an id; the failure comes later, from the
  // worker.
  const auto ids = tasks->service.submit_tasks({task::SubmitFile{(dir / "gone.wav").string()}}, task::TaskSource::Gui);
  ASSERT_TRUE(ids && ids->size() == 1u);
  const auto failed = [&] {
    for (const auto& [name, payload] : app->events())
      if (payload.value("type", "") == "failed") return true;
    return false;
  };
  // Polls every 20 ms for up to 60 s and stops as soon as the event is there; the check after the
  // loop turns a timeout into a failure.
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !failed() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(failed());
  EXPECT_EQ(tasks->service.list().at(0).error->code, "409001");

  // "app_open" reaches the endpoint with the install id of the new settings.
  ASSERT_TRUE(endpoint().wait_for_requests(before + 1, 10s));
  // Index `before` is the first request after the mark: with 3 earlier ones they are 0 to 2, and
  // this start's is 3.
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
    // WAV numbers are little-endian, so the lowest byte goes first: 16000 is 0x3E80 and is written
    // 80 3E 00 00.
    const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) header.push_back(char((v >> (8 * i)) & 0xff)); };
    const auto u16 = [&](std::uint16_t v) { header.push_back(char(v & 0xff)); header.push_back(char(v >> 8)); };
    // The size a file without samples has: the 44-byte header less the 8 bytes of "RIFF" and this
    // field.
    u32(36);
    header += "WAVEfmt ";
    // A 16-byte format block: PCM, one channel, 16000 Hz, 16000 x 2 = 32000 bytes per second, 2
    // bytes per frame, 16 bits per sample.
    u32(16); u16(1); u16(1); u32(16000); u32(32000); u16(2); u16(16);
    header += "data";
    u32(0);
    // 1001 bytes are 500 two-byte samples and one loose byte. The temporary stream closes at the
    // end of the statement, so the bytes are on disk before the start.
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
  // File length less 8: 1044 - 8 = 1036.
  EXPECT_EQ(at(4), 36 + 1000);
  EXPECT_EQ(at(40), 1000);
  // Removed after the repair, or the next start would take the same file for a crashed recording
  // again.
  EXPECT_FALSE(fs::exists(data / "live_recording.json"));
  EXPECT_TRUE(logs.contains("[recording][session] crashed_recording_repaired id=rec-1 samples=500"));
}

// "app_open" says whether a sign-in is stored; only the token file is read at
// start-up, so this needs no Secret Service.
TEST_F(Startup, AppOpenCarriesTheStoredSignIn) {
  fs::create_directories(data);
  // A day ahead, so the sign-in has not expired when the start looks at it.
  const auto in_a_day = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch() + 24h).count();
  // Only the type and the expiry are written; that is enough to count as signed in.
  std::ofstream(data / "access_token.json")
      << R"({"tokenType":"Bearer","expiresAtEpochSeconds":)" << in_a_day << "}";
  const auto before = endpoint().request_count();
  ASSERT_TRUE(run_setup(host, registry).has_value());
  ASSERT_TRUE(endpoint().wait_for_requests(before + 1, 10s));
  bool found = false;
  // All requests are searched, including those of earlier starts, which is unambiguous because the
  // other starts here store no sign-in.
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
  // 4096 bytes without the SQLite header, so the file can be read but is no database.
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
  EXPECT_EQ(result.error().cause, StartupCause::Damaged);
  EXPECT_EQ(stages(logs), (std::vector<std::string>{"setup_started", "runtime_ready", "tray_ready"}));
  // Settings come after the database, so none may have been written.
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
  // The watchdog is armed after the tray and before the data folder is asked for, so it counts 1
  // here and 0 when the tray fails.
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
    // Each case starts from an empty data folder, so the first start's files cannot affect the
    // second.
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
  // This style runs the test again in a fresh child process instead of only forking, which matters
  // because the fixture's runtime and the server may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A directory where the settings file belongs cannot be read.
  fs::create_directories(data / "settings.json");
  // The statement runs in the child only, so this process's registry stays as it was; the text is
  // a regular expression matched against the child's stderr.
  EXPECT_DEATH((void)run_setup(host, registry), "failed to initialize settings manager: ReadFailed");
}

// The shell's handoff sees the failing step with the file to name before the
// process ends; the sequence never goes on past it.
TEST_F(Startup, AServiceThatCannotBeBuiltIsHandedToTheShellWithItsFile) {
  fs::create_directories(data);
  // Readable but cut-off JSON: the file is there and opens, so the cause is its content, Damaged.
  std::ofstream(data / "settings.json") << "{";
  std::optional<StartupFailure> handed;
  // A handoff that returns (as none in the program does) still ends in a panic.
  host.abort_start = [&](const StartupFailure& failure) {
    handed = failure;
    // Throwing leaves run_setup and keeps the process alive, so the failure can be examined.
    throw std::runtime_error("handed over");
  };
  test::LogCapture logs;
  EXPECT_THROW((void)run_setup(host, registry), std::runtime_error);
  ASSERT_TRUE(handed);
  EXPECT_TRUE(handed->message.starts_with("failed to initialize settings manager: ReadFailed")) << handed->message;
  EXPECT_EQ(handed->part, FailedPart::Settings);
  EXPECT_EQ(handed->file, data / "settings.json");
  EXPECT_EQ(handed->cause, StartupCause::Damaged);
  // The database was opened and the settings were not, so modules_ready must not appear.
  EXPECT_EQ(stages(logs).back(), "database_ready");
  EXPECT_FALSE(registry.get<settings::SettingsModuleState>());
}

TEST_F(Startup, ADataDirectoryThatIsAFileIsNamedInsteadOfTheDatabase) {
  std::ofstream(data) << "a file where the data folder belongs";
  const auto result = run_setup(host, registry);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message.starts_with("failed to initialize database: ")) << result.error().message;
  // The message comes from the database step, yet the part and file point at the folder, where the
  // user has to act.
  EXPECT_EQ(result.error().part, FailedPart::DataDirectory);
  EXPECT_EQ(result.error().file, data);
  EXPECT_EQ(result.error().cause, StartupCause::FileInPlaceOfFolder);
}

TEST(StartupNoticeText, SaysWhatFailedWhereAndThatItWasLeftAlone) {
  struct Case {
    StartupFailure failure;
    bool chinese;
    std::string headline;
    std::string details;
  };
  // Each row is a failure (message, part, file, cause), the language flag and the two texts. The
  // message differs from the expected details in every row, since the notice is built from part,
  // file and cause.
  const std::vector<Case> cases = {
      {{"failed to initialize settings manager: ReadFailed", FailedPart::Settings, "/d/settings.json",
        StartupCause::Damaged},
       false,
       "The program could not start",
       "The settings file could not be read.\nFile: /d/settings.json\nThe file was left untouched.\n\n"
       "Cause: The file is damaged or not in the form this program writes."},
      {{"failed to initialize database: x", FailedPart::Database, "/d/pelmarotix.db", StartupCause::NewerVersion},
       true,
       "程序无法启动",
       "无法打开历史记录数据库。\n文件：/d/pelmarotix.db\n该文件未被改动。\n\n原因：该文件已被更新版本的程序升级，请使用更新的版本。"},
      {{"failed to initialize database: y", FailedPart::DataDirectory, "/d", StartupCause::FileInPlaceOfFolder},
       false,
       "The program could not start",
       "The data folder cannot be used: the path is not a folder.\nFolder: /d\nThe folder was left untouched.\n\n"
       "Cause: There is a file where a folder should be."},
      {{"failed to resolve app data dir: no home", FailedPart::DataDirectory, {}, StartupCause::NoHomeFolder},
       false,
       "The program could not start",
       "No data folder could be found for this user.\n\nCause: Neither XDG_DATA_HOME nor HOME names a folder."},
      // Later steps ran after files were created: the folder is named, never called untouched.
      {{"failed to initialize user module: e", FailedPart::Profile, "/d", StartupCause::DiskFull},
       false,
       "The program could not start",
       "The profile data could not be loaded.\nFolder: /d\n\nCause: The disk is full."},
      // Paths that are not UTF-8 are shown with replacement characters.
      {{"m", FailedPart::Settings, std::string("/d\xff/settings.json"), StartupCause::FolderInPlaceOfFile},
       false,
       "The program could not start",
       "The settings file could not be read.\nFile: /d\uFFFD/settings.json\nThe file was left untouched.\n\n"
       "Cause: There is a folder where a file should be."},
      // A cause the start cannot tell gets a line of its own, never the internal text.
      {{"failed to initialize model service: Io { detail: \"模型目录不可用\" }", FailedPart::Models, {}}, false,
       "The program could not start",
       "The model service could not be prepared.\n\nCause: An unexpected error occurred; the details are in the "
       "program's log."},
      {{"missing app icon", FailedPart::Tray, {}}, true, "程序无法启动",
       "无法创建托盘图标。\n\n原因：发生了意外错误，详情已写入程序日志。"},
  };
  for (const auto& c : cases) {
    const auto notice = startup_notice(c.failure, c.chinese);
    EXPECT_EQ(notice.headline, c.headline);
    EXPECT_EQ(notice.details, c.details);
  }
}

// Every cause reads in the session's language: no Chinese in an English
// notice, and never the internal text in either.
TEST(StartupNoticeText, TellsEveryCauseInTheSessionsLanguage) {
  const auto has_han = [](std::string_view text) {
    // U+4E00..U+9FFF are E4 B8 80 .. E9 BF BF in UTF-8.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      // Continuation bytes lie in 80..BF, so a byte in the range is a lead byte. Full-width
      // punctuation does not count: the colon in 原因： starts with EF.
      const auto b = static_cast<unsigned char>(text[i]);
      if (b >= 0xE4 && b <= 0xE9) return true;
    }
    return false;
  };
  // English at the front and Chinese in the detail, so a leak would show in a notice of either
  // language.
  const std::string internal = "failed to initialize settings manager: ReadFailed { detail: \"解析应用设置失败: x\" }";
  std::set<std::string> english;
  std::set<std::string> chinese;
  // Relies on the enumerators running from 0 without gaps and on DiskError being the last; one
  // added after it would not be visited.
  for (int c = 0; c <= static_cast<int>(StartupCause::DiskError); ++c) {
    const StartupFailure failure{internal, FailedPart::Settings, "/d/settings.json", static_cast<StartupCause>(c)};
    const auto en = startup_notice(failure, false).details;
    const auto zh = startup_notice(failure, true).details;
    SCOPED_TRACE(en);
    EXPECT_FALSE(has_han(en));
    EXPECT_TRUE(has_han(zh));
    EXPECT_EQ(en.find("failed to"), std::string::npos);
    EXPECT_EQ(zh.find("failed to"), std::string::npos);
    EXPECT_EQ(zh.find("解析应用设置失败"), std::string::npos);
    // Keeps the text from the last "Cause: " on, so the set compares causes alone. Without that
    // label rfind gives npos and substr throws, failing the test.
    english.insert(en.substr(en.rfind("Cause: ")));
    chinese.insert(zh.substr(zh.rfind("原因：")));
  }
  // One text per cause.
  EXPECT_EQ(english.size(), static_cast<std::size_t>(StartupCause::DiskError) + 1);
  EXPECT_EQ(chinese.size(), english.size());
}

TEST(StartupCauses, ComeFromTheFilesAndTheFixedTextsOfSqliteAndTheMigrations) {
  const test::ScratchDir dir("startup-causes");
  const auto db = dir / "pelmarotix.db";
  struct Case {
    const char* message;
    StartupCause cause;
  };
  const std::vector<Case> messages = {
      {"failed to open sqlite: file is not a database", StartupCause::Damaged},
      {"failed to open sqlite: database disk image is malformed", StartupCause::Damaged},
      {"failed to run migrations: migration 1 was previously applied but has been modified", StartupCause::Damaged},
      {"failed to run migrations: migration 9999 was previously applied but is missing in the resolved migrations",
       StartupCause::NewerVersion},
      {"failed to open sqlite: database is locked", StartupCause::Locked},
      {"failed to open sqlite: attempt to write a readonly database", StartupCause::ReadOnly},
      {"failed to open sqlite: database or disk is full", StartupCause::DiskFull},
      {"failed to open sqlite: disk I/O error", StartupCause::DiskError},
      {"failed to open sqlite: something new", StartupCause::Unknown},
  };
  // Nothing exists at db yet, so the answers come from the message alone; once a folder stands
  // there, the file system decides.
  for (const auto& c : messages) EXPECT_EQ(database_cause(db, c.message), c.cause) << c.message;
  fs::create_directories(db);
  EXPECT_EQ(database_cause(db, "failed to open sqlite: unable to open database file"),
            StartupCause::FolderInPlaceOfFile);
  std::ofstream(dir / "file") << "x";
  // The parent is a plain file, so the path below it cannot exist.
  EXPECT_EQ(database_cause(dir / "file" / "pelmarotix.db", "failed to create db dir: Not a directory"),
            StartupCause::FileInPlaceOfFolder);

  const auto settings = dir / "settings.json";
  EXPECT_EQ(settings_cause(settings, false), StartupCause::Unknown);  // missing, on a writable disk
  std::ofstream(settings) << "{";
  EXPECT_EQ(settings_cause(settings, false), StartupCause::Damaged);
  // Same broken file, other flag: the content counts as damage only when the second argument is
  // false.
  EXPECT_EQ(settings_cause(settings, true), StartupCause::Unknown);
  // create_directories fails while a file holds the name.
  fs::remove(settings);
  fs::create_directories(settings);
  EXPECT_EQ(settings_cause(settings, false), StartupCause::FolderInPlaceOfFile);
  // The path itself is missing; the cause comes from its parent, which is a file.
  EXPECT_EQ(write_cause(dir / "file" / "below"), StartupCause::FileInPlaceOfFolder);
}

// A package the user kept to install by hand, which an administrator has
// installed since: the next start removes it and its signature file.
TEST_F(Startup, TheNextStartRemovesAKeptPackageThatIsInstalled) {
  const auto updates = data / "updates";
  fs::create_directories(updates);
  // Three files: the installed version, its signature, and a later version that has to stay.
  std::ofstream(updates / "pelmarotix_0.5.2_amd64.deb") << "package";
  std::ofstream(updates / "pelmarotix_0.5.2_amd64.deb.minisig") << "signature";
  std::ofstream(updates / "pelmarotix_0.5.3_amd64.deb") << "a newer package";
  // The package database names the kept version as installed.
  std::ofstream(dir / "dpkg-query") << "#!/bin/sh\n[ \"$1\" = --show ] && echo 0.5.2\n";
  // The script prints 0.5.2 when its first argument is --show and fails otherwise; it has to be
  // executable to be run.
  fs::permissions(dir / "dpkg-query", fs::perms(0755));
  ::setenv("PMX_UPDATE_TOOLS", Json({{"dpkgQuery", (dir / "dpkg-query").string()}}).dump().c_str(), 1);
  const auto started = run_setup(host, registry);
  ::unsetenv("PMX_UPDATE_TOOLS");
  // Asserted only after unsetenv, because a failing ASSERT leaves the test and the variable would
  // carry over to later ones.
  ASSERT_TRUE(started.has_value());
  const auto until = std::chrono::steady_clock::now() + 60s;
  // The removal may go on after run_setup has returned. The loop watches the signature file alone
  // and the package is checked right after it, so the package has to go no later than its
  // signature.
  while (fs::exists(updates / "pelmarotix_0.5.2_amd64.deb.minisig") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(updates / "pelmarotix_0.5.2_amd64.deb"));
  EXPECT_FALSE(fs::exists(updates / "pelmarotix_0.5.2_amd64.deb.minisig"));
  EXPECT_TRUE(fs::exists(updates / "pelmarotix_0.5.3_amd64.deb"));
}

TEST_F(Startup, ABrokenModelCatalogueEndsTheStartNamingTheModule) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A test catalogue without the eleven entries cannot build the model service.
  std::ofstream(dir / "catalog.json") << R"({"models":[]})";
  ::setenv("PMX_MODEL_CATALOG", (dir / "catalog.json").c_str(), 1);
  // The child repeats the test from its start, so it writes the catalogue and sets the variable
  // itself. The braces are escaped because the text is a regular expression.
  EXPECT_DEATH((void)run_setup(host, registry), "failed to initialize model service: OperationFailed \\{ detail: ");
  ::unsetenv("PMX_MODEL_CATALOG");
}

TEST(ReadOnlyDataFolderNotice, IsToldOnceAndOnlyForAFolderThatCannotBeWritten) {
  const test::ScratchDir dir("read-only-folder");
  test::DispatchHarness h;
  register_app_commands(h.table());
  // false marks the folder as not writable by hand, so the test does not depend on permissions,
  // which would not stop a run as root.
  h.registry().manage(std::make_shared<ReadOnlyDataFolder>(dir.path(), false));
  auto told = h.dispatch("take_read_only_data_folder");
  ASSERT_TRUE(told.resolved) << told.text;
  EXPECT_EQ(told.value(), Json({{"path", dir.path().string()}}));
  EXPECT_EQ(h.dispatch("take_read_only_data_folder").text, "null");

  // A folder missing by now cannot take the changes either; one that exists can.
  EXPECT_EQ(ReadOnlyDataFolder::check(dir / "gone")->take(), dir / "gone");
  EXPECT_EQ(ReadOnlyDataFolder::check(dir.path())->take(), std::nullopt);
}

TEST(ResourceModels, CountOnlyAnExistingModelsDirectory) {
  const test::ScratchDir dir("resources");
  fs::create_directories(dir / "with" / "models");
  fs::create_directories(dir / "without");
  fs::create_directories(dir / "file");
  // The name is there but is a plain file, which must not count.
  std::ofstream(dir / "file" / "models") << "not a directory";

  EXPECT_EQ(resource_models_dir(dir / "with"), dir / "with" / "models");
  EXPECT_EQ(resource_models_dir(dir / "without"), std::nullopt);
  EXPECT_EQ(resource_models_dir(dir / "file"), std::nullopt);
  EXPECT_EQ(resource_models_dir(dir / "missing"), std::nullopt);
  // An unknown resource folder is passed in as an error and gives no models rather than a failure.
  EXPECT_EQ(resource_models_dir(std::unexpected(std::string("no resource dir"))), std::nullopt);
}

}  // namespace
}  // namespace pmx::app::startup
