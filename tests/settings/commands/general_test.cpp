/*
 * Checks the general settings commands through the dispatcher, against a real settings.json and
 * real autostart entries in a scratch home folder. A setter saves the whole settings file and
 * answers the stored value; a getter answers from the manager's memory. The autostart flag is
 * special, since the desktop entry is the truth and the stored flag a copy. Switching it changes
 * the entry first, reads the state back and then saves, while reading the section repairs a flag
 * that disagrees. Tests compare the answer, the file, the manager's memory and the captured log
 * lines. Failures are made by damaging the folders or by replacing the autostart facility.
 */
#include "settings/commands/general.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "common/atomic_file.hpp"
#include "settings/autostart.hpp"
#include "settings/autostart_error.hpp"
#include "settings/settings_manager.hpp"
#include "support/dispatch_harness.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::general_settings {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using settings::SettingsManager;
using settings::SettingsModuleState;

// The log target that command_lines filters by. It has to match the commands' target exactly, or
// the lists of lines come out empty.
constexpr std::string_view kTarget = "pelmarotix_lib::general_settings::general_settings_command";

// Fixture in which the program has just started: a home folder with an empty .config, a new
// settings file and the commands registered. Tests damage these folders to provoke failures.
class GeneralSettingsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ / "home";
    data_ = root_ / "data";
    stdfs::create_directories(home_ / ".config");
    // Set before any command runs, because the autostart facility reads HOME at each call and
    // would otherwise write into the real user's session.
    home_env_.emplace("HOME", home_.string());
    register_general_settings_commands(h.table());
    h.registry().manage(std::make_shared<Autostart>("pelmarotix"));
    start();
  }

  // A start of the program: the manager loads (or creates) settings.json.
  void start() {
    auto manager = SettingsManager::with_bundled_models(data_, false);
    ASSERT_TRUE(manager) << manager.error().debug();
    manager_ = *manager;
    // Commands reach the manager through this registered state. A test that replaces manager_ has
    // to register a new state as well, or the commands keep using the old manager.
    h.registry().manage(std::make_shared<SettingsModuleState>(SettingsModuleState{manager_}));
  }

  stdfs::path settings_file() const { return data_ / "settings.json"; }
  std::string settings_text() const { return fs::read_file(settings_file()).value(); }
  // Parses what is on disk. Comparing it with manager_->general_settings(), which is the copy in
  // memory, shows whether a save happened and whether both agree.
  settings::GeneralSettings stored_general() const {
    return settings::parse_settings_text(settings_text()).value().general;
  }
  stdfs::path entry_file() const { return home_ / ".config/autostart/pelmarotix.desktop"; }

  // Lines of the command's own target, in order.
  static std::vector<std::string> command_lines(const test::LogCapture& logs) {
    std::vector<std::string> out;
    // Joins level and message as "INFO text". The save's own "[settings] saved" lines have another
    // target and are counted by saves instead.
    for (const auto& r : logs.records())
      if (r.target == kTarget) out.push_back(std::string(log::level_name(r.level)) + " " + r.message);
    return out;
  }
  static long saves(const test::LogCapture& logs) {
    long n = 0;
    // Adds 1 for each message that starts with the prefix. A save that fails writes no such line
    // and is not counted.
    for (const auto& m : logs.messages()) n += m.starts_with("[settings] saved ");
    return n;
  }

  // Moves settings.json aside and puts a non-empty folder in its place, so the
  // rename of the next save fails; `heal` puts things back.
  void break_saving() {
    // A file cannot be renamed over a folder, so the last step of the next save fails whatever
    // user runs the tests. Call this once before heal_saving, because settings.json must be a file
    // for the move.
    stdfs::rename(settings_file(), root_ / "kept.json");
    stdfs::create_directories(settings_file() / "inside");
  }
  void heal_saving() {
    // The folder has to go first, since the kept file could not be renamed over it.
    stdfs::remove_all(settings_file());
    stdfs::rename(root_ / "kept.json", settings_file());
  }

  // Builds the error object a command answers with: a fixed code and a fixed message.
  static Json wire(std::string_view code, std::string_view message) {
    Json out = Json::object();
    out["code"] = code;
    out["message"] = message;
    return out;
  }

  test::ScratchDir root_{"general"};
  stdfs::path home_, data_;
  // An optional because the path is known only in SetUp. The old HOME comes back when the fixture
  // is destroyed.
  std::optional<test::ScopedEnv> home_env_;
  // Unset for the whole test, so the program path falls back to the test binary even if the tests
  // themselves run from an AppImage.
  test::ScopedEnv appimage_{"APPIMAGE", std::nullopt};
  test::DispatchHarness h;
  std::shared_ptr<SettingsManager> manager_;
};

// ElementsAre checks the order too, so a command that is added, removed or moved has to be changed
// here as well.
TEST_F(GeneralSettingsCommandsTest, RegistersTheFourteenCommandsInTableOrder) {
  EXPECT_THAT(h.table().names(),
              ElementsAre("get_general_settings", "set_auto_start_enabled", "get_ui_locale", "set_ui_locale",
                          "get_ui_theme", "set_ui_theme", "get_recording_source", "set_recording_source",
                          "get_recording_dir", "set_recording_dir", "get_transcription_language",
                          "set_transcription_language", "get_speaker_diarization_enabled",
                          "set_speaker_diarization_enabled"));
}

TEST_F(GeneralSettingsCommandsTest, SwitchingOnWritesTheEntryAndStoresWhatTheDesktopSays) {
  // An AppImage in a folder whose name would break an unquoted Exec= line.
  const auto image = root_ / "My $Apps" / "Pelmarotix 1.0 (x86_64).AppImage";
  stdfs::create_directories(image.parent_path());
  std::ofstream(image) << "image";
  test::ScopedEnv appimage("APPIMAGE", image.string());

  test::LogCapture logs;
  // The second round asks for the state that already holds. It must still succeed, write its line
  // and save again.
  for (int round = 0; round < 2; ++round) {
    const auto answer = h.dispatch("set_auto_start_enabled", {{"enabled", true}});
    ASSERT_TRUE(answer.resolved) << answer.text;
    const auto section = settings::to_json(manager_->general_settings()).value();
    // The answer is the whole general section as the manager now holds it, compared as text so
    // that the key order counts.
    EXPECT_EQ(answer.text, section.dump());
    EXPECT_EQ(answer.value()["auto_start_enabled"], true);
  }
  // The two programs' paths are written differently. Exec is quoted and its $ becomes \\$ (four
  // backslashes in this literal stand for two in the file), while TryExec holds the plain path
  // without quotes.
  EXPECT_EQ(fs::read_file(entry_file()).value(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=pelmarotix\n"
            "Comment=Starts pelmarotix with the desktop session\n"
            "Exec=\"" + (root_ / "My \\\\$Apps" / "Pelmarotix 1.0 (x86_64).AppImage").string() + "\"\n"
            "TryExec=" + image.string() + "\n"
            "StartupNotify=false\n"
            "Terminal=false\n");
  EXPECT_TRUE(stored_general().auto_start_enabled);
  EXPECT_EQ(saves(logs), 2);
  EXPECT_THAT(command_lines(logs), ElementsAre("INFO [general_settings][command] set_auto_start_enabled enabled=true",
                                               "INFO [general_settings][command] set_auto_start_enabled enabled=true"));
}

TEST_F(GeneralSettingsCommandsTest, SwitchingOffWithoutAnEntrySucceedsAndStillSaves) {
  test::LogCapture logs;
  const auto answer = h.dispatch("set_auto_start_enabled", {{"enabled", false}});
  ASSERT_TRUE(answer.resolved) << answer.text;
  EXPECT_EQ(answer.value()["auto_start_enabled"], false);
  // The flag was false already and no entry existed, yet one save is written: the command does not
  // skip an unchanged value.
  EXPECT_EQ(saves(logs), 1);

  ASSERT_TRUE(h.dispatch("set_auto_start_enabled", {{"enabled", true}}).resolved);
  ASSERT_TRUE(stdfs::exists(entry_file()));
  const auto off = h.dispatch("set_auto_start_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.resolved) << off.text;
  EXPECT_EQ(off.value()["auto_start_enabled"], false);
  EXPECT_FALSE(stdfs::exists(entry_file()));
  EXPECT_FALSE(stored_general().auto_start_enabled);
}

TEST_F(GeneralSettingsCommandsTest, ReadingTheSectionRepairsTheStoredFlagFromTheDesktop) {
  // Creates the entry directly, bypassing the command, so that desktop and stored flag disagree.
  // It names another program than the test binary, which does not matter, because the flag follows
  // the presence of an entry.
  ASSERT_TRUE(AutostartEntry(home_, "pelmarotix", "/usr/bin/pelmarotix").enable());
  ASSERT_FALSE(stored_general().auto_start_enabled);
  {
    test::LogCapture logs;
    const auto answer = h.dispatch("get_general_settings");
    ASSERT_TRUE(answer.resolved) << answer.text;
    EXPECT_EQ(answer.value()["auto_start_enabled"], true);
    EXPECT_TRUE(stored_general().auto_start_enabled);
    // Here a read writes to disk: the flag differed from the desktop, so the section was corrected
    // and saved once before the answer.
    EXPECT_EQ(saves(logs), 1);
    // The repair itself writes no line of its own.
    EXPECT_THAT(command_lines(logs), ElementsAre("INFO [general_settings][command] get_general_settings"));
  }
  {
    // Agreeing copies are answered without touching the file.
    test::LogCapture logs;
    const auto answer = h.dispatch("get_general_settings");
    ASSERT_TRUE(answer.resolved);
    EXPECT_EQ(answer.text, settings::to_json(manager_->general_settings()).value().dump());
    EXPECT_EQ(saves(logs), 0);
  }
  // The user removed the entry outside the program.
  stdfs::remove(entry_file());
  // The repair works in this direction too: with the entry gone, the stored true goes back to
  // false.
  EXPECT_EQ(h.dispatch("get_general_settings").value()["auto_start_enabled"], false);
  EXPECT_FALSE(stored_general().auto_start_enabled);
}

TEST_F(GeneralSettingsCommandsTest, AutostartFailuresAnswerTheirCodesAndLeaveSettingsAlone) {
  // One way for the desktop to fail. "arrange" damages the home folder or the environment, and
  // "warning" is the start of the line expected in the log, because the rest holds a scratch path
  // or a system message.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string command;
    Json args;
    std::string code, message, warning;
  };
  const Case cases[] = {
      {"no .config in the home folder", [&] { stdfs::remove_all(home_ / ".config"); }, "set_auto_start_enabled",
       {{"enabled", true}}, "413002", "启用开机自启动失败", "autostart_enable_failed error=cannot create the autostart folder "},
      {"a folder where the entry is", [&] { stdfs::create_directories(entry_file() / "inside"); },
       "set_auto_start_enabled", {{"enabled", false}}, "413003", "关闭开机自启动失败",
       "autostart_disable_failed error=cannot remove the autostart entry "},
      {"a program the desktop could not start",
       [&] {
         // Set directly, because a ScopedEnv inside this lambda would put the old value back
         // before the command runs. The variable is cleared again at the end of the loop.
         std::ofstream(root_ / "Pelmarotix 100%.AppImage") << "image";
         ::setenv("APPIMAGE", (root_ / "Pelmarotix 100%.AppImage").c_str(), 1);
       },
       "set_auto_start_enabled", {{"enabled", true}}, "413002", "启用开机自启动失败",
       "autostart_enable_failed error=the program's path " + (root_ / "Pelmarotix 100%.AppImage").string() +
           " holds a \"%\""},
      {"an autostart folder looping on itself",
       [&] { stdfs::create_directory_symlink("autostart", home_ / ".config/autostart"); }, "get_general_settings",
       Json::object(), "413001", "读取开机自启动状态失败", "autostart_read_failed error=cannot examine the autostart entry "},
  };
  for (const auto& c : cases) {
    // Rebuilds .config so that the damage done by one case does not reach the next. It also
    // removes the looping link or the blocking folder.
    stdfs::remove_all(home_ / ".config");
    stdfs::create_directories(home_ / ".config");
    c.arrange();
    const auto before = settings_text();
    test::LogCapture logs;
    const auto answer = h.dispatch(c.command, c.args);
    ASSERT_FALSE(answer.resolved) << c.name;
    // The answer holds only the fixed code and message. The reason with its path is found in the
    // log line checked below.
    EXPECT_EQ(answer.value(), wire(c.code, c.message)) << c.name;
    const auto lines = command_lines(logs);
    // The first line is the command announcing itself and the second is the warning. A failed
    // switch gives one warning, not one for each step.
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_THAT(lines[1], StartsWith("WARN [general_settings][command] " + c.warning)) << c.name;
    // The desktop step comes before the save, so when it fails the file stays byte for byte the
    // same.
    EXPECT_EQ(settings_text(), before) << c.name;
    EXPECT_EQ(saves(logs), 0) << c.name;
    // A failed switch-on must leave nothing at the entry's path. The switch-off case is different:
    // the folder that blocked it is still there.
    if (c.code == "413002") {
      EXPECT_FALSE(stdfs::exists(entry_file())) << c.name;
    }
    ::unsetenv("APPIMAGE");
  }
}

// Stands in for the desktop where the file system cannot produce a failure:
// a read-back that fails after a switch that worked.
class ScriptedAutostart : public Autostart {
 public:
  ScriptedAutostart() : Autostart("pelmarotix") {}
  // The comma operator first records the switch and then returns a success. Nothing is written to
  // the home folder.
  std::expected<void, std::string> enable() const override { return on = true, std::expected<void, std::string>{}; }
  std::expected<void, std::string> disable() const override { return on = false, std::expected<void, std::string>{}; }
  std::expected<bool, std::string> is_enabled() const override { return std::unexpected("the desktop cannot be read"); }
  // Mutable because the overridden methods are const, yet the test has to see which switch was
  // made last.
  mutable bool on = false;
};

TEST_F(GeneralSettingsCommandsTest, ReadBackFailureAfterASwitchKeepsTheSwitchAndTheSettings) {
  auto desktop = std::make_shared<ScriptedAutostart>();
  // Takes the place of the real facility from SetUp. The explicit type matters: the commands ask
  // for an Autostart, not for the derived class.
  h.registry().manage<Autostart>(desktop);
  const auto before = settings_text();
  test::LogCapture logs;
  const auto answer = h.dispatch("set_auto_start_enabled", {{"enabled", true}});
  ASSERT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value(), wire("413001", "读取开机自启动状态失败"));
  // The switch is not undone when the read-back fails, and the settings keep their old flag.
  // Desktop and settings may disagree until a later read repairs the flag.
  EXPECT_TRUE(desktop->on);
  EXPECT_EQ(settings_text(), before);
  EXPECT_FALSE(manager_->general_settings().auto_start_enabled);
  EXPECT_THAT(command_lines(logs),
              ElementsAre("INFO [general_settings][command] set_auto_start_enabled enabled=true",
                          "WARN [general_settings][command] autostart_read_failed error=the desktop cannot be read"));
}

TEST(GeneralSettingsError, FixedCodeAndMessageWithTheFacilityTextOnlyInTheDetail) {
  const struct {
    GeneralSettingsError error;
    const char* debug;
    const char* wire;
  } cases[] = {
      {GeneralSettingsError::autostart_read_failed("no \"home\""),
       R"(AutostartReadFailed { detail: "读取开机自启动状态失败: no \"home\"" })",
       R"({"code":"413001","message":"读取开机自启动状态失败"})"},
      {GeneralSettingsError::autostart_enable_failed("x"), R"(AutostartEnableFailed { detail: "启用开机自启动失败: x" })",
       R"({"code":"413002","message":"启用开机自启动失败"})"},
      {GeneralSettingsError::autostart_disable_failed("y"),
       R"(AutostartDisableFailed { detail: "关闭开机自启动失败: y" })",
       R"({"code":"413003","message":"关闭开机自启动失败"})"},
  };
  // The detail, with its quotes escaped, appears in the debug text. The wire text is the same
  // whatever the facility reported.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(AppError(GeneralSettingsError(c.error)).wire_text(), c.wire);
  }
}

TEST_F(GeneralSettingsCommandsTest, SwitchThatCannotBeSavedIsRepairedByTheNextRead) {
  break_saving();
  const auto answer = h.dispatch("set_auto_start_enabled", {{"enabled", true}});
  ASSERT_FALSE(answer.resolved);
  // The desktop part worked, so the code is that of the failed save and not one of the autostart
  // codes.
  EXPECT_EQ(answer.value(), wire("412002", "设置写入失败"));
  EXPECT_TRUE(stdfs::exists(entry_file()));  // nothing undoes the switch
  // Memory keeps the old value too, so it still agrees with the file that was not written.
  EXPECT_FALSE(manager_->general_settings().auto_start_enabled);

  heal_saving();
  const auto read = h.dispatch("get_general_settings");
  ASSERT_TRUE(read.resolved) << read.text;
  // The read finds an entry while the stored flag is false, which is the same disagreement as
  // after a change made outside the program, and saves the corrected flag.
  EXPECT_EQ(read.value()["auto_start_enabled"], true);
  EXPECT_TRUE(stored_general().auto_start_enabled);
}

TEST_F(GeneralSettingsCommandsTest, RepairThatCannotBeSavedFailsAndIsTriedAgain) {
  ASSERT_TRUE(AutostartEntry(home_, "pelmarotix", "/usr/bin/pelmarotix").enable());
  break_saving();
  EXPECT_EQ(h.dispatch("get_general_settings").value(), wire("412002", "设置写入失败"));
  // This is what makes the retry work. If memory took the new flag although the save failed, the
  // next read would see no difference from the desktop and the file would stay out of date.
  EXPECT_FALSE(manager_->general_settings().auto_start_enabled);
  heal_saving();
  EXPECT_EQ(h.dispatch("get_general_settings").value()["auto_start_enabled"], true);
}

TEST_F(GeneralSettingsCommandsTest, SettersSaveAndGettersAnswerTheStoredValue) {
  // "answer" is expected from both the setter and the getter, while "stored" is the value under
  // "key" in the file's general section.
  struct Case {
    std::string setter;
    Json args;
    std::string getter;
    Json answer;
    std::string key;  // in the general section of the file
    Json stored;
  };
  // An empty locale and an empty folder are accepted and stored as empty. The relative folder is
  // kept as written, without being made absolute. The systemAudio source has no "device" key,
  // neither in the answer nor in the file.
  const Case cases[] = {
      {"set_ui_locale", {{"uiLocale", ""}}, "get_ui_locale", "", "ui_locale", ""},
      {"set_ui_locale", {{"uiLocale", "zh-Hant"}}, "get_ui_locale", "zh-Hant", "ui_locale", "zh-Hant"},
      {"set_ui_theme", {{"uiTheme", "light"}}, "get_ui_theme", "light", "ui_theme", "light"},
      {"set_speaker_diarization_enabled", {{"enabled", true}}, "get_speaker_diarization_enabled", true,
       "speaker_diarization_enabled", true},
      {"set_recording_source", {{"source", {{"kind", "microphone"}, {"device", "hw:1"}}}}, "get_recording_source",
       {{"kind", "microphone"}, {"device", "hw:1"}}, "recording_source", {{"kind", "microphone"}, {"device", "hw:1"}}},
      {"set_recording_source", {{"source", {{"kind", "systemAudio"}}}}, "get_recording_source",
       {{"kind", "systemAudio"}}, "recording_source", {{"kind", "systemAudio"}}},
      {"set_recording_dir", {{"dir", "录音/新 文件夹"}}, "get_recording_dir", "录音/新 文件夹", "recording_dir",
       "录音/新 文件夹"},
      {"set_recording_dir", {{"dir", ""}}, "get_recording_dir", "", "recording_dir", ""},
      {"set_transcription_language", {{"language", "fil"}}, "get_transcription_language", "fil",
       "transcription_language", "fil"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    const auto set = h.dispatch(c.setter, c.args);
    ASSERT_TRUE(set.resolved) << c.setter << ": " << set.text;
    EXPECT_EQ(set.value(), c.answer) << c.setter;
    // The log capture is new for each case, so this counts the saves of this one setter. The
    // getter called below adds none.
    EXPECT_EQ(saves(logs), 1) << c.setter;
    EXPECT_EQ(Json::parse(settings_text())["general"][c.key], c.stored) << c.setter;
    EXPECT_EQ(h.dispatch(c.getter).value(), c.answer) << c.getter;
    // The same value again still rewrites the file.
    ASSERT_TRUE(h.dispatch(c.setter, c.args).resolved);
    EXPECT_EQ(saves(logs), 2) << c.setter;
  }
  // A folder that does not exist is stored as given and not created.
  EXPECT_FALSE(stdfs::exists("录音"));
}

TEST_F(GeneralSettingsCommandsTest, SettersWriteTheirLinesAfterTheSave) {
  struct Case {
    std::string setter;
    Json args;
    std::vector<std::string> lines;
  };
  // System audio is logged as a yes or no, without the device name. The folder's path appears in a
  // separate line at debug level, so the usual log shows that it changed but not where it points.
  const Case cases[] = {
      {"set_ui_theme", {{"uiTheme", "dark"}}, {"INFO [general_settings][command] set_ui_theme ui_theme=Dark"}},
      {"set_ui_locale", {{"uiLocale", "ja"}}, {"INFO [general_settings][command] set_ui_locale ui_locale=ja"}},
      {"set_transcription_language", {{"language", "yue"}},
       {"INFO [settings][command] transcription_language_updated language=Yue"}},
      {"set_recording_source", {{"source", {{"kind", "microphone"}}}},
       {"INFO [settings][command] recording_source_updated system_audio=false"}},
      {"set_recording_source", {{"source", {{"kind", "microphone"}, {"device", "Secret Studio Mic"}}}},
       {"INFO [settings][command] recording_source_updated system_audio=false"}},
      {"set_recording_source", {{"source", {{"kind", "microphoneAndSystemAudio"}}}},
       {"INFO [settings][command] recording_source_updated system_audio=true"}},
      {"set_speaker_diarization_enabled", {{"enabled", true}},
       {"INFO [settings][command] speaker_diarization_updated enabled=true"}},
      {"set_recording_dir", {{"dir", "/srv/rec"}},
       {"INFO [settings][command] recording_dir_updated", "DEBUG [settings][command] recording_dir_updated dir=/srv/rec"}},
  };
  // Needed for the DEBUG line of set_recording_dir. The level is shared by the whole program, so
  // it is put back to Info after the loop.
  log::set_min_level(log::Level::Debug);
  for (const auto& c : cases) {
    test::LogCapture logs;
    const auto answer = h.dispatch(c.setter, c.args);
    ASSERT_TRUE(answer.resolved) << c.setter << ": " << answer.text;
    EXPECT_EQ(command_lines(logs), c.lines) << c.setter;
    // A device name may be private, so it must not appear under any log target, not just the
    // commands' own.
    EXPECT_FALSE(logs.contains("Secret Studio Mic"));
    // Lines written after saving come after the save's own line.
    const auto messages = logs.messages();
    const auto saved = std::find_if(messages.begin(), messages.end(),
                                    [](const auto& m) { return m.starts_with("[settings] saved "); });
    const auto own = std::find_if(messages.begin(), messages.end(),
                                  [](const auto& m) { return m.find("[settings][command]") == 0; });
    // The theme and locale setters tag their line "[general_settings][command]", so the search
    // finds nothing for them and the order is not compared.
    if (own != messages.end()) {
      EXPECT_LT(saved, own) << c.setter;
    }
  }
  log::set_min_level(log::Level::Info);
  // A microphone without a device means the default one. The missing key is filled in as null, in
  // the answer and in the file.
  const auto default_microphone = Json::parse(R"({"kind":"microphone","device":null})");
  EXPECT_EQ(h.dispatch("set_recording_source", {{"source", {{"kind", "microphone"}}}}).value(), default_microphone);
  EXPECT_EQ(Json::parse(settings_text())["general"]["recording_source"], default_microphone);
}

TEST_F(GeneralSettingsCommandsTest, RefusedArgumentsChangeNothingAndLogNothing) {
  // "text" is the beginning of the refusal. Where the JSON reader words the reason itself, it
  // stops after the command's name.
  struct Case {
    std::string command;
    Json args;
    std::string text;
  };
  // Names of variants must match exactly, so "Dark" and "ZH" are refused. A missing key, a string
  // in place of a boolean, a null folder and a number as locale are refused as well.
  const Case cases[] = {
      {"set_ui_theme", {{"uiTheme", "Dark"}},
       "invalid args `uiTheme` for command `set_ui_theme`: unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
      {"set_transcription_language", {{"language", "ZH"}}, "invalid args `language` for command `set_transcription_language`: unknown variant `ZH`"},
      {"set_auto_start_enabled", Json::object(),
       "invalid args `enabled` for command `set_auto_start_enabled`: command set_auto_start_enabled missing required key enabled"},
      {"set_auto_start_enabled", {{"enabled", "true"}}, "invalid args `enabled` for command `set_auto_start_enabled`: "},
      {"set_recording_source", {{"source", {{"kind", "speaker"}}}}, "invalid args `source` for command `set_recording_source`: "},
      {"set_recording_dir", {{"dir", nullptr}}, "invalid args `dir` for command `set_recording_dir`: "},
      {"set_ui_locale", {{"uiLocale", 7}}, "invalid args `uiLocale` for command `set_ui_locale`: "},
  };
  const auto before = settings_text();
  for (const auto& c : cases) {
    test::LogCapture logs;
    const auto answer = h.dispatch(c.command, c.args);
    ASSERT_FALSE(answer.resolved) << c.command;
    // A refusal is plain text and not an object with code and message, because it comes from
    // decoding the arguments, before the command's own work.
    EXPECT_THAT(answer.failure_text(), StartsWith(c.text)) << c.command;
    // Not even the line that set_auto_start_enabled writes at its start appears, so its body was
    // not reached.
    EXPECT_TRUE(logs.records().empty()) << c.command;
  }
  EXPECT_EQ(settings_text(), before);
  EXPECT_FALSE(stdfs::exists(home_ / ".config/autostart"));
}

TEST_F(GeneralSettingsCommandsTest, FailedSaveKeepsTheOldValueAndSkipsTheLineAfterSaving) {
  break_saving();
  // Every value here differs from its default, so a value that slipped into memory despite the
  // failed save would show in the getters below.
  const std::pair<std::string, Json> setters[] = {
      {"set_ui_locale", {{"uiLocale", "ko"}}},
      {"set_ui_theme", {{"uiTheme", "dark"}}},
      {"set_speaker_diarization_enabled", {{"enabled", true}}},
      {"set_recording_source", {{"source", {{"kind", "systemAudio"}}}}},
      {"set_recording_dir", {{"dir", "/elsewhere"}}},
      {"set_transcription_language", {{"language", "en"}}},
  };
  for (const auto& [setter, args] : setters) {
    test::LogCapture logs;
    const auto answer = h.dispatch(setter, args);
    ASSERT_FALSE(answer.resolved) << setter;
    EXPECT_EQ(answer.value(), wire("412002", "设置写入失败")) << setter;
    // The cause of the failure is logged by the settings repository, while the answer gives the
    // fixed message only.
    EXPECT_TRUE(logs.contains("[settings][repository] write_failed error=")) << setter;
    EXPECT_FALSE(logs.contains("[settings][command]")) << setter;
  }
  const settings::GeneralSettings defaults;
  // Saving is still broken at this point. The getters need no file, and they answer the defaults
  // because no setter changed the memory.
  EXPECT_EQ(h.dispatch("get_ui_locale").value(), "system");
  EXPECT_EQ(h.dispatch("get_ui_theme").value(), "system");
  EXPECT_EQ(h.dispatch("get_speaker_diarization_enabled").value(), false);
  EXPECT_EQ(h.dispatch("get_recording_source").value(), Json::parse(R"({"kind":"microphone","device":null})"));
  EXPECT_EQ(h.dispatch("get_recording_dir").value(), defaults.recording_dir.string());
  EXPECT_EQ(h.dispatch("get_transcription_language").value(), "auto");
}

TEST_F(GeneralSettingsCommandsTest, GettersAnswerFromMemoryWhateverIsOnDisk) {
  // "ko" is not the default, so the answer below can come only from the manager's memory.
  ASSERT_TRUE(h.dispatch("set_ui_locale", {{"uiLocale", "ko"}}).resolved);
  stdfs::remove_all(data_);
  // With a file in place of the data folder, both reading and saving the settings would fail.
  std::ofstream(data_) << "not a folder";
  EXPECT_EQ(h.dispatch("get_ui_locale").value(), "ko");
  EXPECT_EQ(h.dispatch("get_transcription_language").value(), "auto");
  // Works although saving is impossible: no entry exists and the flag is false, so nothing needs a
  // repair. With a disagreement the same command would have to save.
  EXPECT_TRUE(h.dispatch("get_general_settings").resolved);
  stdfs::remove(data_);
}

TEST_F(GeneralSettingsCommandsTest, PathsThatAreNotUtf8) {
  auto record = manager_->snapshot();
  // The bytes ff and fe do not occur in valid UTF-8. The getter replaces each with U+FFFD, which
  // is EF BF BD in UTF-8, so two bad bytes give two replacement characters.
  record.general.recording_dir = "/rec/\xff\xfe";
  // Built straight from the changed record, without loading a file. The state is registered again
  // so that the commands see this manager.
  manager_ = std::make_shared<SettingsManager>(settings_file(), record);
  h.registry().manage(std::make_shared<SettingsModuleState>(SettingsModuleState{manager_}));

  // The folder getter answers lossily; the whole section cannot be written.
  EXPECT_EQ(h.dispatch("get_recording_dir").value(), "/rec/\xEF\xBF\xBD\xEF\xBF\xBD");
  const auto section = h.dispatch("get_general_settings");
  ASSERT_FALSE(section.resolved);
  // The section is refused as a whole and with plain text, not with a code and message. A single
  // path that is not UTF-8 therefore hides the other settings from this command, while their own
  // getters do not need the path.
  EXPECT_EQ(section.failure_text(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace pmx::general_settings
