// "list_recording_sources" and "open_recording_dir" through the dispatcher.
#include "recording/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "settings/settings_manager.hpp"
#include "support/dispatch_harness.hpp"
#include "support/recording/fake_capture_backend.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::recording {
namespace {

namespace fs = std::filesystem;

// Fixture that registers the recording commands in the harness's table and puts fakes behind them.
// A test scripts a fake, dispatches a command by name and compares the answer's JSON text.
class RecordingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_recording_commands(h.table());
    h.registry().manage<command::AppHandle>(app_);
    // The harness keeps ownership of its runtime, so this shared pointer has a deleter that does
    // nothing. A default deleter would destroy the harness's object a second time.
    h.registry().manage<Runtime>(std::shared_ptr<Runtime>(&h.runtime(), [](Runtime*) {}));
    h.registry().manage<CaptureBackend>(backend_);
  }

  // May be called more than once in a test: the settings state registered last is the one the next
  // dispatch sees. The directory itself is not created here.
  void use_recording_dir(const fs::path& dir) {
    settings::AppSettings record;
    record.general.recording_dir = dir;
    auto manager = std::make_shared<settings::SettingsManager>(root_ / "settings.json", record);
    h.registry().manage(std::make_shared<settings::SettingsModuleState>(settings::SettingsModuleState{manager}));
  }

  // Declared first, so it is destroyed last, after the harness and the fakes that may still use
  // paths under it.
  test::ScratchDir root_{"recording-commands"};
  test::DispatchHarness h;
  std::shared_ptr<test::FakeAppHandle> app_ = std::make_shared<test::FakeAppHandle>();
  std::shared_ptr<test::FakeCaptureBackend> backend_ = std::make_shared<test::FakeCaptureBackend>();
};

TEST_F(RecordingCommands, ListsDevicesInTheSoundSystemsOrder) {
  struct Case {
    std::vector<std::string> devices;
    std::string answer;
  };
  // The names pass through unsorted, with "null" kept and the repeated "usb" listed twice. An
  // empty listing still resolves, with an empty array.
  const std::vector<Case> cases = {
      {{}, R"({"microphones":[],"systemAudio":false})"},
      {{"null", "default", "usb", "usb"}, R"({"microphones":["null","default","usb","usb"],"systemAudio":false})"},
  };
  for (const auto& c : cases) {
    backend_->list(c.devices);
    auto answer = h.dispatch("list_recording_sources");
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.text, c.answer);
  }
}

// A listing that throws on the blocking pool answers the internal error
// instead of losing the answer.
TEST_F(RecordingCommands, AFailedListingIsTheInternalError) {
  backend_->fail_listing("snd_device_name_hint crashed");
  auto failed = h.dispatch("list_recording_sources");
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(failed.text, R"({"code":"400900","message":"系统内部错误"})");
}

TEST_F(RecordingCommands, OpenRecordingDirCreatesTheFolderAndHandsItOver) {
  // None of these three levels exists yet, so the command has to create the whole chain.
  const auto dir = root_ / "Documents" / "沛墨声" / "录音";
  use_recording_dir(dir);
  auto answer = h.dispatch("open_recording_dir");
  EXPECT_TRUE(answer.resolved) << answer.text;
  EXPECT_EQ(answer.text, "null");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(app_->opened_paths(), std::vector<fs::path>{dir});
  // An existing folder is fine.
  EXPECT_TRUE(h.dispatch("open_recording_dir").resolved);
}

TEST_F(RecordingCommands, OpenRecordingDirFailures) {
  // A regular file as the parent makes creating the folder fail, and then nothing may be opened.
  std::ofstream(root_ / "plain") << "a file where a folder should be";
  use_recording_dir(root_ / "plain" / "录音");
  auto answer = h.dispatch("open_recording_dir");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.text, R"({"code":"415004","message":"录音文件写入失败"})");
  EXPECT_TRUE(app_->opened_paths().empty());

  // This folder can be created, so the failure comes from the opening step and has a different
  // code. The fake's reason does not show in the answer.
  use_recording_dir(root_ / "fine");
  app_->fail_opening("no handler for inode/directory");
  answer = h.dispatch("open_recording_dir");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.text, R"({"code":"400900","message":"系统内部错误"})");
}

}  // namespace
}  // namespace pmx::recording
