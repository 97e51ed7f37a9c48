/*
 * Sends the two software update commands through a dispatch harness to a real SettingsManager that
 * keeps settings.json in a scratch directory. The tests compare a command's answer with what then
 * stands in the file and in the log. start() has to run before the first dispatch, since it loads
 * the settings and registers the state the commands work on; calling it again within a test stands
 * for a program restart on the same file.
 */
#include "settings/commands/software_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "settings/settings_manager.hpp"
#include "support/dispatch_harness.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::software_update_settings {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using settings::SettingsManager;
using settings::SettingsModuleState;

constexpr std::string_view kTarget = "pelmarotix_lib::software_update_settings::software_update_settings_command";

class SoftwareUpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = root_ / "data";
    register_software_update_settings_commands(h.table());
  }

  // The file under data_ survives between calls, so a second call loads what the first run left
  // there, and later commands answer from the newly loaded manager.
  void start() {
    auto manager = SettingsManager::with_bundled_models(data_, false);
    ASSERT_TRUE(manager) << manager.error().debug();
    manager_ = *manager;
    h.registry().manage(std::make_shared<SettingsModuleState>(SettingsModuleState{manager_}));
  }
  stdfs::path file() const { return data_ / "settings.json"; }
  Json file_json() const { return Json::parse(fs::read_file(file()).value()); }
  static std::vector<std::string> lines(const test::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.target == kTarget) out.push_back(r.message);
    return out;
  }

  // Declared first and so destroyed last, after the harness and the manager that work with files
  // below it.
  test::ScratchDir root_{"update"};
  stdfs::path data_;
  test::ScopedEnv home_{"HOME", "/home/tester"};
  test::DispatchHarness h;
  std::shared_ptr<SettingsManager> manager_;
};

TEST_F(SoftwareUpdateCommandsTest, SwitchedOffUntilTheNextStart) {
  start();
  test::LogCapture logs;
  // Arguments the command does not know are ignored, even one called state.
  EXPECT_EQ(h.dispatch("get_software_update_settings", {{"state", 1}, {"extra", "x"}}).text,
            R"({"check_on_startup_enabled":true})");
  const auto off = h.dispatch("set_update_check_on_startup_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.resolved) << off.text;
  EXPECT_EQ(off.text, R"({"check_on_startup_enabled":false})");
  EXPECT_EQ(file_json()["software_update"], Json::parse(R"({"check_on_startup_enabled":false})"));
  EXPECT_EQ(h.dispatch("get_software_update_settings").text, R"({"check_on_startup_enabled":false})");
  EXPECT_THAT(lines(logs), ElementsAre("[settings][command] get_software_update_settings",
                                       "[settings][command] set_update_check_on_startup_enabled enabled=false",
                                       "[settings][command] get_software_update_settings"));

  // The off value does not outlast a start: loading turns the check back on and saves that, so the
  // answer and the file both say true again.
  start();  // the program starts again
  EXPECT_EQ(h.dispatch("get_software_update_settings").text, R"({"check_on_startup_enabled":true})");
  EXPECT_EQ(file_json()["software_update"]["check_on_startup_enabled"], true);
}

TEST_F(SoftwareUpdateCommandsTest, EverySetSavesEvenWithoutAChange) {
  start();
  test::LogCapture logs;
  // The value is already true after a fresh start, so neither call changes anything, yet each one
  // must write the file.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(h.dispatch("set_update_check_on_startup_enabled", {{"enabled", true}}).text,
              R"({"check_on_startup_enabled":true})");
  long saves = 0;
  for (const auto& m : logs.messages()) saves += m.starts_with("[settings] saved ");
  EXPECT_EQ(saves, 2);
}

TEST_F(SoftwareUpdateCommandsTest, MissingSectionReadsAsOnAndIsWrittenByTheNextSave) {
  start();
  auto text = file_json();
  text.erase("software_update");
  ASSERT_TRUE(fs::write_file_atomic(file(), text.dump(2)));
  start();
  EXPECT_EQ(h.dispatch("get_software_update_settings").text, R"({"check_on_startup_enabled":true})");
  // Neither the start nor the get writes the assumed value. The section returns only with the save
  // below, which happens although true equals what was read.
  EXPECT_FALSE(file_json().contains("software_update"));
  ASSERT_TRUE(h.dispatch("set_update_check_on_startup_enabled", {{"enabled", true}}).resolved);
  EXPECT_EQ(file_json()["software_update"], Json::parse(R"({"check_on_startup_enabled":true})"));
}

TEST_F(SoftwareUpdateCommandsTest, RefusedArgumentChangesNothing) {
  start();
  const auto before = fs::read_file(file()).value();
  test::LogCapture logs;
  // A string, a missing key and a null are refused before the command logs or saves; the text
  // "false" is not converted to a bool.
  for (const Json& args : {Json{{"enabled", "false"}}, Json::object(), Json{{"enabled", nullptr}}}) {
    const auto answer = h.dispatch("set_update_check_on_startup_enabled", args);
    ASSERT_FALSE(answer.resolved);
    EXPECT_THAT(answer.failure_text(),
                ::testing::StartsWith("invalid args `enabled` for command `set_update_check_on_startup_enabled`: "));
  }
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(fs::read_file(file()).value(), before);
}

TEST_F(SoftwareUpdateCommandsTest, FailedSaveAnswersTheWriteErrorAndKeepsThePreviousValue) {
  start();
  stdfs::rename(file(), root_ / "kept.json");
  // A directory now stands where the file belongs, so the save cannot put its result in place.
  stdfs::create_directories(file() / "inside");
  const auto answer = h.dispatch("set_update_check_on_startup_enabled", {{"enabled", false}});
  ASSERT_FALSE(answer.resolved);
  EXPECT_EQ(answer.text, R"({"code":"412002","message":"设置写入失败"})");
  // Memory still holds true because a new value is taken over only after its save has succeeded.
  EXPECT_EQ(h.dispatch("get_software_update_settings").text, R"({"check_on_startup_enabled":true})");
}

}  // namespace
}  // namespace pmx::software_update_settings
