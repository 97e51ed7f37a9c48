#include "shell/permission_gate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/app_context.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::shell {
namespace {

const PermissionPolicy& policy() {
  static const AppContext context = build_app_context(generated::config_files(), {});
  return context.policy;
}

const Caller kMain{"main", "main", true};

TEST(PermissionGate, GrantsTheTableToTheMainWindowOnly) {
  const char* granted[] = {"window.show",     "window.hide",          "window.start_dragging", "window.is_maximized",
                           "window.is_visible", "dialog.open",          "dialog.save",           "dialog.message",
                           "fs.write_file",   "clipboard.write_text", "notification.notify",   "opener.open_url",
                           "os.locale",       "process.exit",         "process.restart",       "log.log",
                           "event.listen",    "event.unlisten",       "updater.check",         "autostart.enable",
                           "menu.popup",      "tray.set_tooltip",     "path.join",             "app.version"};
  for (const char* op : granted) {
    EXPECT_TRUE(check_access(policy(), op, kMain)) << op;
    EXPECT_FALSE(check_access(policy(), op, Caller{"settings", "settings", true})) << op;
    EXPECT_FALSE(check_access(policy(), op, Caller{"main", "main", false})) << op << " from a remote origin";
  }
  EXPECT_EQ(policy().operation_count(), 125u);
  // Granted by both desktop capabilities: two identical entries.
  EXPECT_EQ(policy().entries("window.is_maximized")->size(), 2u);
  EXPECT_EQ(policy().entries("window.show")->size(), 1u);
}

TEST(PermissionGate, RefusesWhatIsNotGrantedNamingTheOperation) {
  const char* refused[] = {"window.set_size",     "window.set_position", "window.maximize",     "window.unmaximize",
                           "window.set_title",    "window.set_decorations", "webview.create",   "webview.set_zoom",
                           "webview.clear_all_browsing_data", "clipboard.read_text", "fs.read_file", "fs.remove",
                           "opener.open_path",    "os.hostname",         "os.platform",         "shell.execute"};
  for (const char* op : refused) {
    auto result = check_access(policy(), op, kMain);
    ASSERT_FALSE(result) << op;
    EXPECT_EQ(result.error(), std::string(op) + " not allowed");
  }
}

TEST(PermissionGate, OpenerScopeAdmitsWebAndMailAddressesOnly) {
  auto grant = check_access(policy(), "opener.open_url", kMain);
  ASSERT_TRUE(grant);
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/docs", true}, {"http://127.0.0.1:36158/", true}, {"mailto:someone@example.com", true},
      {"tel:+8612345", true},             {"ftp://example.com/f", false},     {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},     {"HTTPS://example.com", false},     {"/home/user", false},
      {"smb://host/share", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(opener_allows(grant->service_scope, url), allowed) << url;
  // Other services carry no scope.
  EXPECT_TRUE(check_access(policy(), "fs.write_file", kMain)->service_scope.empty());
}

TEST(PermissionGate, MobileCapabilityAddsNothingOnTheDesktop) {
  const Capability mobile{"mobile-capability", {"iOS", "android"}, {"main"}, {}, {"window.set_size"}, {}};
  const Capability anywhere{"default", {}, {"ma*"}, {}, {"window.show"}, {}};
  const Capability caps[] = {mobile, anywhere};
  const auto resolved = PermissionPolicy::resolve(caps, "linux");
  EXPECT_FALSE(check_access(resolved, "window.set_size", kMain));
  EXPECT_TRUE(check_access(resolved, "window.show", kMain));  // window patterns are globs
  EXPECT_FALSE(check_access(resolved, "window.show", Caller{"other", "", true}));
}

TEST(GlobMatch, Patterns) {
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("m?in*", "main-window"));
  EXPECT_TRUE(glob_match("https://*", "https://a/b*c"));
  EXPECT_FALSE(glob_match("https://*", "http://a"));
  EXPECT_TRUE(glob_match("*a*b*c", "xxaxxbxxc"));
  EXPECT_FALSE(glob_match("*a*b*c", "xxaxxcxxb"));
}

class FileScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "picked" / "sub");
    std::filesystem::create_directories(dir_ / "other");
  }
  pmx::test::ScratchDir dir_{"scope"};
};

TEST_F(FileScopeTest, OnlyPickedFilesAndChildrenOfPickedFolders) {
  FileScope scope;
  const auto save = dir_ / "export.srt";
  EXPECT_FALSE(scope.allows(save));
  scope.allow_file(save);
  scope.allow_directory(dir_ / "picked" / "");
  EXPECT_TRUE(scope.allows(save));
  EXPECT_TRUE(scope.allows(dir_ / "picked" / "a.txt"));
  EXPECT_TRUE(scope.allows(dir_ / "picked" / "sub" / "new" / "b.txt"));
  EXPECT_TRUE(scope.allows(dir_ / "picked"));
  EXPECT_FALSE(scope.allows(dir_ / "export.srt.bak"));
  EXPECT_FALSE(scope.allows(dir_ / "pickedness" / "x"));
  EXPECT_FALSE(scope.allows(dir_ / "picked" / ".." / "other" / "x"));
  EXPECT_FALSE(scope.allows("export.srt"));  // relative paths never
  // The system stops reading at a NUL: this names dir_/other/x for it, though it
  // normalises to a path inside the picked folder.
  const std::string nul_name("x\0", 2);
  EXPECT_FALSE(scope.allows(dir_ / "other" / nul_name / ".." / ".." / "picked" / "a.txt"));
}

TEST_F(FileScopeTest, SymbolicLinksCannotLeadOutOfAPickedFolder) {
  FileScope scope;
  scope.allow_directory(dir_ / "picked");
  std::filesystem::create_directory_symlink(dir_ / "other", dir_ / "picked" / "escape");
  EXPECT_FALSE(scope.allows(dir_ / "picked" / "escape" / "x.txt"));
}

}  // namespace
}  // namespace pmx::shell
