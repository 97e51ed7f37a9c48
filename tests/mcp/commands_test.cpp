/*
 * Drives the MCP on/off commands through a dispatch table and checks their effects side by side:
 * the JSON answer, the saved settings and whether the server manager holds a port. SetUp registers
 * the settings state and the commands, while each test adds its own manager through make_manager,
 * since the first port differs between tests. Toggle events are gathered in toggles_, so a test
 * can tell a completed switch from a refused one.
 */
#include "mcp/commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "mcp/manager.hpp"
#include "settings/settings_manager.hpp"
#include "support/dispatch_harness.hpp"
#include "tests/mcp/fixture.hpp"

namespace pmx::mcp {
namespace {

namespace stdfs = std::filesystem;

class McpCommands : public test::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    data_ = root_ / "settings";
    auto manager = settings::SettingsManager::with_bundled_models(data_, false);
    ASSERT_TRUE(manager) << manager.error().debug();
    settings_ = *manager;
    h_.registry().manage(std::make_shared<settings::SettingsModuleState>(settings::SettingsModuleState{settings_}));
    register_mcp_commands(h_.table());
  }
  void TearDown() override {
    // manager_ is still null when a test skips before make_manager. A running server is stopped
    // before the base class shuts down the runtime it works with.
    if (manager_) manager_->stop();
    ToolFixture::TearDown();
  }

  // first_port is only where the search for a port begins, so tests read the port in use from
  // manager_->port().
  void make_manager(std::uint16_t first_port) {
    McpServerOptions options;
    options.first_port = first_port;
    options.track = [this](const analytics::events::AnalyticsEvent& event) {
      const auto* toggle = std::get_if<analytics::events::McpToggle>(&event.value());
      // ASSERT_NE leaves the lambda with a bare return, so the lambda must return void. An event
      // of another kind fails the test and is not recorded.
      ASSERT_NE(toggle, nullptr);
      toggles_.push_back(toggle->enabled);
    };
    manager_ = std::make_shared<McpServerManager>(*tasks_, repository_, runtime_, std::move(options));
    h_.registry().manage(manager_);
  }

  std::string settings_text() const { return pmx::fs::read_file(data_ / "settings.json").value_or("<none>"); }
  std::string dispatch(const std::string& name, Json args = Json::object()) {
    return h_.dispatch(name, std::move(args)).text;
  }
  // Makes saving fail: a non-empty directory cannot be renamed over.
  void break_saving() {
    // The file has to go first, because create_directories cannot put a directory where a regular
    // file stands. Removing an absent file is no error.
    stdfs::remove(data_ / "settings.json");
    stdfs::create_directories(data_ / "settings.json" / "inside");
  }

  pmx::test::DispatchHarness h_;
  stdfs::path data_;
  std::shared_ptr<settings::SettingsManager> settings_;
  std::shared_ptr<McpServerManager> manager_;
  std::vector<bool> toggles_;
};

TEST_F(McpCommands, SwitchOnAndOff) {
  make_manager(test::free_port());
  EXPECT_EQ(dispatch("get_mcp_settings"), R"({"enabled":false})");
  EXPECT_EQ(dispatch("get_mcp_server_info"), R"({"running":false,"url":null,"other_user_port":null})");

  EXPECT_EQ(dispatch("set_mcp_enabled", Json{{"enabled", true}}), R"({"enabled":true})");
  const auto port = manager_->port().value();
  EXPECT_EQ(dispatch("get_mcp_server_info"), fmt::format(R"({{"running":true,"url":"http://127.0.0.1:{}/mcp","other_user_port":null}})", port));
  EXPECT_EQ(dispatch("set_mcp_enabled", Json{{"enabled", true}}), R"({"enabled":true})");
  EXPECT_EQ(manager_->port(), port) << "a running server keeps its port";
  EXPECT_TRUE(nlohmann::json::parse(settings_text()).at("mcp").at("enabled").get<bool>());

  EXPECT_EQ(dispatch("set_mcp_enabled", Json{{"enabled", false}}), R"({"enabled":false})");
  EXPECT_EQ(dispatch("set_mcp_enabled", Json{{"enabled", false}}), R"({"enabled":false})");
  EXPECT_FALSE(manager_->port());
  // A successful call is recorded even when it changes nothing: on, on, off, off gives true, true,
  // false, false.
  EXPECT_EQ(toggles_, (std::vector<bool>{true, true, false, false}));
  EXPECT_FALSE(h_.dispatch("set_mcp_enabled", Json{{"enabled", "yes"}}).resolved);
}

TEST_F(McpCommands, NoFreePortLeavesTheSettingAlone) {
  // 65535 is the highest port number, so with it taken the search has no next port to try and the
  // start must fail.
  test::HeldPort last(65535);
  if (!last.bound) GTEST_SKIP() << "port 65535 is in use here";
  make_manager(65535);
  const auto before = settings_text();
  const auto answer = h_.dispatch("set_mcp_enabled", Json{{"enabled", true}});
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.text, R"({"code":"414001","message":"MCP 启动失败"})");
  EXPECT_EQ(settings_text(), before);
  EXPECT_TRUE(toggles_.empty());
}

// A failed save puts the server back as it was before the call, both ways.
TEST_F(McpCommands, AFailedSaveRestoresThePreviousState) {
  make_manager(test::free_port());
  break_saving();
  const auto refused_on = h_.dispatch("set_mcp_enabled", Json{{"enabled", true}});
  EXPECT_FALSE(refused_on.resolved);
  EXPECT_EQ(nlohmann::json::parse(refused_on.text).at("code"), "412002");
  EXPECT_FALSE(manager_->port()) << "was stopped, stays stopped";

  // Started directly on the manager, because the command cannot succeed while saving is broken.
  // This start records no toggle, so toggles_ must still be empty at the end.
  ASSERT_TRUE(manager_->start());
  EXPECT_FALSE(h_.dispatch("set_mcp_enabled", Json{{"enabled", false}}).resolved);
  // Asks only for some port, not for the one held before the refused call.
  EXPECT_TRUE(manager_->port()) << "was running, runs again";
  EXPECT_FALSE(h_.dispatch("set_mcp_enabled", Json{{"enabled", true}}).resolved);
  EXPECT_TRUE(manager_->port()) << "was running, keeps running";
  EXPECT_TRUE(toggles_.empty());
  EXPECT_FALSE(settings_->mcp_settings().enabled);
}

TEST_F(McpCommands, StartIfEnabledFollowsTheSetting) {
  make_manager(test::free_port());
  start_if_enabled(*settings_, *manager_);
  EXPECT_FALSE(manager_->port());
  // Changes the setting without the command, so nothing but the second start_if_enabled call can
  // have started the server.
  ASSERT_TRUE(settings_->update_mcp([](settings::McpSettings& mcp) { mcp.enabled = true; }));
  start_if_enabled(*settings_, *manager_);
  EXPECT_TRUE(manager_->port());
}

}  // namespace
}  // namespace pmx::mcp
