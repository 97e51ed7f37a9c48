/*
 * Exercises the two gates between the page and the desktop: the permission table, which decides
 * whether a caller may run an operation at all, and the file scope, which decides which paths it
 * may then touch. The table tests ask check_access with an operation and a caller; success yields
 * a grant whose service scope can narrow the call further, failure yields the refusal text. The
 * file tests fill a FileScope first and then query it or write through it, on real files in a
 * scratch folder, because links, modes and renames only show their effect there.
 */
#include "shell/permission_gate.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/atomic_file.hpp"

#include "shell/app_context.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::shell {
namespace {

// Builds the context from the generated configuration on the first call and shares it for the rest
// of the run, so the returned reference stays valid and tests must treat the policy as read-only.
const PermissionPolicy& policy() {
  static const AppContext context = build_app_context(generated::config_files(), {});
  return context.policy;
}

// The last field says whether the page is local: the same caller with false stands for a remote
// origin.
const Caller kMain{"main", "main", true};

TEST(PermissionGate, GrantsTheTableToTheMainWindowOnly) {
  const char* granted[] = {"window.show",     "window.hide",          "window.start_dragging", "window.is_maximized",
                           "window.is_visible", "dialog.open",          "dialog.save",           "dialog.message",
                           "fs.write_file",   "clipboard.write_text", "notification.notify",   "opener.open_url",
                           "os.locale",       "process.exit",         "process.restart",       "log.log",
                           "event.listen",    "event.unlisten",       "updater.check",         "autostart.enable",
                           "menu.popup",      "tray.set_tooltip",     "path.join",             "app.version",
                           // the interface's zoom (Ctrl+= / Ctrl+- / Ctrl+0), kept between 50 and 200 % by the shell
                           "webview.set_zoom"};
  // Each operation is tried three times, changing one thing at a time: the granted caller, another
  // window name, then a remote origin. A failure therefore shows which condition broke.
  for (const char* op : granted) {
    EXPECT_TRUE(check_access(policy(), op, kMain)) << op;
    EXPECT_FALSE(check_access(policy(), op, Caller{"settings", "settings", true})) << op;
    EXPECT_FALSE(check_access(policy(), op, Caller{"main", "main", false})) << op << " from a remote origin";
  }
  // An exact count, so an operation added to or dropped from the configuration fails here even if
  // it is missing from the list above.
  EXPECT_EQ(policy().operation_count(), 126u);
  // Granted by both desktop capabilities: two identical entries.
  EXPECT_EQ(policy().entries("window.is_maximized")->size(), 2u);
  EXPECT_EQ(policy().entries("window.show")->size(), 1u);
}

TEST(PermissionGate, RefusesWhatIsNotGrantedNamingTheOperation) {
  const char* refused[] = {"window.set_size",     "window.set_position", "window.maximize",     "window.unmaximize",
                           "window.set_title",    "window.set_decorations", "webview.create",
                           "webview.clear_all_browsing_data", "clipboard.read_text", "fs.read_file", "fs.remove",
                           "opener.open_path",    "os.hostname",         "os.platform",         "shell.execute"};
  for (const char* op : refused) {
    auto result = check_access(policy(), op, kMain);
    // error() may only be read from a failed result, so an operation granted by mistake has to end
    // the test here.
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
  // The second field lists platforms. Resolving for "linux" drops this capability, while the empty
  // list in the next one applies everywhere.
  const Capability mobile{"mobile-capability", {"iOS", "android"}, {"main"}, {}, {"window.set_size"}, {}};
  const Capability anywhere{"default", {}, {"ma*"}, {}, {"window.show"}, {}};
  const Capability caps[] = {mobile, anywhere};
  const auto resolved = PermissionPolicy::resolve(caps, "linux");
  EXPECT_FALSE(check_access(resolved, "window.set_size", kMain));
  EXPECT_TRUE(check_access(resolved, "window.show", kMain));  // window patterns are globs
  // The caller is local, so the refusal comes from the window name alone: "ma*" covers "main" but
  // not "other".
  EXPECT_FALSE(check_access(resolved, "window.show", Caller{"other", "", true}));
}

TEST(GlobMatch, Patterns) {
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  // The ? takes exactly one character, here the "a", and the final * takes "-window".
  EXPECT_TRUE(glob_match("m?in*", "main-window"));
  // A * in the text is an ordinary character, and the pattern's * also runs across slashes.
  EXPECT_TRUE(glob_match("https://*", "https://a/b*c"));
  EXPECT_FALSE(glob_match("https://*", "http://a"));
  EXPECT_TRUE(glob_match("*a*b*c", "xxaxxbxxc"));
  // The letters must come in order: the only b is the last character, which leaves no c after it.
  EXPECT_FALSE(glob_match("*a*b*c", "xxaxxcxxb"));
}

// GoogleTest makes a new fixture object for each test, so files and links left by one test are not
// seen by the next.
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
  // Joining with "" leaves a trailing slash on the path, which must not change what the folder
  // covers.
  scope.allow_directory(dir_ / "picked" / "");
  EXPECT_TRUE(scope.allows(save));
  EXPECT_TRUE(scope.allows(dir_ / "picked" / "a.txt"));
  // Neither "new" nor the file exists yet; a path still to be created must be judged by its
  // existing parents.
  EXPECT_TRUE(scope.allows(dir_ / "picked" / "sub" / "new" / "b.txt"));
  EXPECT_TRUE(scope.allows(dir_ / "picked"));
  // Neighbours that merely begin with an allowed name are refused, so the comparison cannot be a
  // plain string prefix.
  EXPECT_FALSE(scope.allows(dir_ / "export.srt.bak"));
  EXPECT_FALSE(scope.allows(dir_ / "pickedness" / "x"));
  EXPECT_FALSE(scope.allows(dir_ / "picked" / ".." / "other" / "x"));
  EXPECT_FALSE(scope.allows("export.srt"));  // relative paths never
  // The system stops reading at a NUL: this names dir_/other/x for it, though it
  // normalises to a path inside the picked folder.
  const std::string nul_name("x\0", 2);
  // By text alone, the first ".." cancels the name holding the NUL and the second cancels "other",
  // leaving picked/a.txt. The explicit length 2 keeps the NUL in the string.
  EXPECT_FALSE(scope.allows(dir_ / "other" / nul_name / ".." / ".." / "picked" / "a.txt"));
}

TEST_F(FileScopeTest, SymbolicLinksCannotLeadOutOfAPickedFolder) {
  FileScope scope;
  scope.allow_directory(dir_ / "picked");
  // The link is made after the folder was allowed, so the answer has to reflect the disk when
  // asked, not when picked.
  std::filesystem::create_directory_symlink(dir_ / "other", dir_ / "picked" / "escape");
  EXPECT_FALSE(scope.allows(dir_ / "picked" / "escape" / "x.txt"));
}

TEST_F(FileScopeTest, AFileOpenedToBeReadIsNeverWritable) {
  FileScope scope;
  const auto imported = dir_ / "talk.wav";
  std::ofstream(imported) << "RIFF";
  scope.allow_read(imported);
  EXPECT_TRUE(scope.allows_reading(imported));
  EXPECT_FALSE(scope.allows(imported));
  // With createNew false an existing file is no obstacle, so the refusal can only come from the
  // scope.
  EXPECT_FALSE(command::write_picked_file(scope, imported, "overwritten", false));
  EXPECT_EQ(pmx::fs::read_file(imported).value(), "RIFF");
  // What may be written may be looked at too.
  scope.allow_directory(dir_ / "picked");
  EXPECT_TRUE(scope.allows_reading(dir_ / "picked" / "a.txt"));
  EXPECT_FALSE(scope.allows_reading(dir_ / "other" / "a.txt"));
}

// Uses lstat so that a link is reported as itself; with stat, the check that a link was replaced
// by a regular file would also pass for a link still in place.
struct stat stat_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Sorted because directory iteration has no defined order. Hidden names are listed too, so a
// leftover temporary file shows up in a comparison.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FileScopeTest, PickedWritesKeepTheModeOfWhatTheyReplaceAndLeaveNoTemporaryFile) {
  FileScope scope;
  scope.allow_directory(dir_ / "picked");
  const auto secret = dir_ / "picked" / "private.txt";
  std::ofstream(secret) << "old";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_TRUE(command::write_picked_file(scope, secret, "new", false));
  EXPECT_EQ(pmx::fs::read_file(secret).value(), "new");
  EXPECT_EQ(stat_of(secret).st_mode & 07777, 0600u) << "a rewrite must not widen a private file";

  // A new file follows the umask.
  const mode_t mask = ::umask(027);
  const auto fresh = dir_ / "picked" / "fresh.txt";
  const auto created = command::write_picked_file(scope, fresh, "x", true);
  ::umask(mask);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(stat_of(fresh).st_mode & 07777, 0640u);

  // createNew never replaces; a failed rename (a non-empty folder under the
  // name) keeps what is there. Neither leaves its temporary file behind.
  const auto taken = command::write_picked_file(scope, fresh, "y", true);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("File exists"), std::string::npos) << taken.error();
  std::filesystem::create_directories(dir_ / "picked" / "busy" / "inside");
  EXPECT_FALSE(command::write_picked_file(scope, dir_ / "picked" / "busy", "z", false));
  EXPECT_EQ(pmx::fs::read_file(fresh).value(), "x");
  EXPECT_EQ(names_in(dir_ / "picked"), (std::vector<std::string>{"busy", "fresh.txt", "private.txt", "sub"}));

  // A name that is a link is replaced, never followed.
  const auto outside = dir_ / "other" / "target.txt";
  std::ofstream(outside) << "outside";
  std::filesystem::create_symlink(outside, dir_ / "picked" / "link.txt");
  ASSERT_TRUE(command::write_picked_file(scope, dir_ / "picked" / "link.txt", "inside", false));
  EXPECT_EQ(pmx::fs::read_file(outside).value(), "outside");
  EXPECT_TRUE(S_ISREG(stat_of(dir_ / "picked" / "link.txt").st_mode));
}

// Another user who can write into the picked folder swaps one of its folders
// for a link to somewhere else while the page writes into it. Checked by path
// and written by path, some writes went through the link; made relative to
// the folder opened and checked once, none may.
TEST_F(FileScopeTest, ALinkSwappedInDuringWritesNeverLeadsOutOfThePickedFolder) {
  FileScope scope;
  scope.allow_directory(dir_ / "picked");
  const auto sub = dir_ / "picked" / "sub";
  const auto parked = dir_ / "picked" / "parked";
  const auto outside = dir_ / "other";
  std::atomic<bool> done{false};
  // Uses the error_code overloads because a step may fail while the writer is busy, and an
  // exception leaving a thread would end the process.
  std::thread swapper([&] {
    std::error_code ec;
    while (!done) {
      // sub is a real folder, then a link out, then the folder again.
      std::filesystem::rename(sub, parked, ec);
      std::filesystem::create_directory_symlink(outside, sub, ec);
      std::this_thread::yield();
      std::filesystem::remove(sub, ec);
      std::filesystem::rename(parked, sub, ec);
      std::this_thread::yield();
    }
  });
  int written = 0;
  // Even rounds create and odd rounds may replace, so both ways of writing race with the swap.
  // Single failures are expected while sub is a link or missing.
  for (int i = 0; i < 2000; ++i) {
    if (command::write_picked_file(scope, sub / ("f" + std::to_string(i) + ".txt"), "x", i % 2 == 0)) ++written;
  }
  // Must be set before the join, or the swapper never leaves its loop.
  done = true;
  swapper.join();
  // Without one successful write, the empty outside folder would prove nothing.
  EXPECT_GT(written, 0);
  // The message is evaluated only on failure, when the list has a first element.
  EXPECT_TRUE(names_in(outside).empty()) << names_in(outside).front();
  // symlink_status does not follow links, so a link left at sub is not taken for the real folder,
  // which would then be at parked.
  std::filesystem::path real_sub = std::filesystem::is_directory(std::filesystem::symlink_status(sub)) ? sub : parked;
  // A temporary file left by an interrupted write would break this name pattern.
  for (const auto& name : names_in(real_sub)) EXPECT_TRUE(name.starts_with("f") && name.ends_with(".txt")) << name;
}

}  // namespace
}  // namespace pmx::shell
