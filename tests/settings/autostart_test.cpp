/*
 * Checks the desktop entry that starts the program with the user's session. AutostartEntry works
 * on a given home folder and program path, while Autostart finds both in the environment at each
 * call and does the same work. Switching on writes the entry file, switching off removes it, and
 * the state is read from whether something is at that path. The entry's text is checked both byte
 * by byte and through GLib, which parses it and starts stub programs from it as a session would.
 * Tests use a scratch home folder, so the real user's entries stay untouched.
 */
#include "settings/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/atomic_file.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::general_settings {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// How a desktop reads the program back out of an entry: the key file's string
// value, then "%%" as "%", then the shell-like quoting of the Exec rules.
std::string program_as_the_desktop_reads_it(const std::string& entry_text) {
  GKeyFile* file = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_data(file, entry_text.data(), entry_text.size(), G_KEY_FILE_NONE, nullptr));
  // This call undoes the key file's own escapes, so a written \\$ arrives here as \$ and the shell
  // parsing below turns that into a plain $.
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(file);
  if (!exec) return "<no Exec>";
  std::string command;
  for (const char* p = exec; *p; ++p) {
    // Skips the first sign of a pair, so "100%%" gives "100%". A lone percent sign is copied as it
    // is.
    if (p[0] == '%' && p[1] == '%') ++p;
    command += *p;
  }
  g_free(exec);
  gint argc = 0;
  gchar** argv = nullptr;
  // Problems come back as text in angle brackets, which cannot equal an absolute path, so the
  // caller's comparison fails and shows the cause. A path that falls apart at a space shows up as
  // a count of arguments.
  if (!g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr)) return "<unparsable: " + command + ">";
  std::string program = argc == 1 ? argv[0] : "<" + std::to_string(argc) + " arguments>";
  g_strfreev(argv);
  return program;
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ / "home";
    // The autostart folder below .config is left out on purpose: switching on has to create it.
    stdfs::create_directories(home_ / ".config");
  }

  // Home and program are passed in directly, so tests that use this helper do not depend on HOME
  // or APPIMAGE.
  AutostartEntry entry(stdfs::path program = "/usr/bin/pelmarotix") const {
    return AutostartEntry(home_, "pelmarotix", std::move(program));
  }

  test::ScratchDir root_{"autostart"};
  stdfs::path home_;
};

TEST_F(AutostartTest, EntryHasTheExactLinesInOrder) {
  const auto e = entry();
  EXPECT_EQ(e.file(), home_ / ".config/autostart/pelmarotix.desktop");
  EXPECT_EQ(e.text(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=pelmarotix\n"
            "Comment=Starts pelmarotix with the desktop session\n"
            "Exec=/usr/bin/pelmarotix\n"
            "TryExec=/usr/bin/pelmarotix\n"
            "StartupNotify=false\n"
            "Terminal=false\n");
}

TEST_F(AutostartTest, ExecArgumentIsQuotedByTheDesktopEntryRules) {
  struct Case {
    std::string path;
    std::string written;
  };
  // Two layers of escaping add up. A $ is first escaped as \$ for the quoted argument, then the
  // key file doubles the backslash, giving \\$. One backslash becomes two and then four. A tab is
  // written as the two characters \t. A percent sign is doubled but does not need quotes, and a
  // single quote needs quotes but no escape.
  const Case cases[] = {
      {"/usr/bin/pelmarotix", "/usr/bin/pelmarotix"},
      {"/opt/My Apps/pelmarotix", R"("/opt/My Apps/pelmarotix")"},
      {"/opt/say \"hi\"/p", R"("/opt/say \\"hi\\"/p")"},
      {"/opt/back\\slash/p", R"("/opt/back\\\\slash/p")"},
      {"/opt/$HOME/p", R"("/opt/\\$HOME/p")"},
      {"/opt/`id`/p", R"("/opt/\\`id\\`/p")"},
      {"/opt/100%/p", "/opt/100%%/p"},
      {"/opt/50% off/p", R"("/opt/50%% off/p")"},
      {"/opt/it's/p", R"("/opt/it's/p")"},
      {"/opt/tab\there/p", R"("/opt/tab\there/p")"},
      {"/opt/a;b&c|d/p", R"("/opt/a;b&c|d/p")"},
      {"/opt/沛墨声/p", "/opt/沛墨声/p"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_exec_argument(c.path), c.written) << c.path;
    // Reading the entry back guards against a mistake in the expected texts above: the desktop
    // must end up with the original path.
    EXPECT_EQ(program_as_the_desktop_reads_it(entry(c.path).text()), c.path) << c.path;
  }
}

TEST_F(AutostartTest, EnableCreatesTheFolderWritesTheEntryAndCanRepeat) {
  const auto e = entry();
  EXPECT_EQ(e.is_enabled(), false);
  ASSERT_TRUE(e.enable());
  EXPECT_EQ(e.is_enabled(), true);
  EXPECT_EQ(fs::read_file(e.file()).value(), e.text());
  // The mask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(e.file().c_str(), &info), 0);
  // The entry gets the permissions of an ordinary new file: a mask of 022 gives 0644.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  // A second switch-on replaces the whole content of what is there.
  std::ofstream(e.file(), std::ios::trunc) << "[Desktop Entry]\nExec=/old/program with a much longer line\n";
  ASSERT_TRUE(e.enable());
  EXPECT_EQ(fs::read_file(e.file()).value(), e.text());
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& f : stdfs::directory_iterator(e.file().parent_path())) out.push_back(f.path().filename());
    return out;
  }();
  // Exactly one name in the folder means that writing leaves no temporary file next to the entry.
  EXPECT_THAT(names, ::testing::ElementsAre("pelmarotix.desktop"));
}

TEST_F(AutostartTest, DisableRemovesTheEntryAndSucceedsWhenNoneIsThere) {
  const auto e = entry();
  EXPECT_TRUE(e.disable());  // no folder at all
  ASSERT_TRUE(e.enable());
  EXPECT_TRUE(e.disable());
  EXPECT_EQ(e.is_enabled(), false);
  EXPECT_TRUE(e.disable());
  // Switching off removes the entry but keeps the folder, which may hold other programs' entries.
  EXPECT_TRUE(stdfs::is_directory(e.file().parent_path()));
}

TEST_F(AutostartTest, FailuresNameTheStepAndTheReason) {
  const auto e = entry();
  {
    // No .config: switching on must not invent the user's configuration folder.
    stdfs::remove_all(home_ / ".config");
    // Switching on creates one folder level at most, so a missing .config makes it fail.
    auto on = e.enable();
    ASSERT_FALSE(on);
    EXPECT_THAT(on.error(), StartsWith("cannot create the autostart folder "));
    EXPECT_THAT(on.error(), HasSubstr("No such file or directory"));
    EXPECT_FALSE(stdfs::exists(home_ / ".config"));
  }
  {
    // The autostart folder is a regular file.
    stdfs::create_directories(home_ / ".config");
    // Here the name is already taken, so the folder step passes and the write fails. The state
    // still reads as off, because no entry can exist below a regular file.
    std::ofstream(home_ / ".config/autostart") << "x";
    auto on = e.enable();
    ASSERT_FALSE(on);
    EXPECT_THAT(on.error(), StartsWith("cannot write the autostart entry "));
    EXPECT_EQ(e.is_enabled(), false);
    stdfs::remove(home_ / ".config/autostart");
  }
  {
    // Something that cannot be unlinked sits where the entry goes.
    stdfs::create_directories(e.file() / "inside");
    auto off = e.disable();
    ASSERT_FALSE(off);
    EXPECT_THAT(off.error(), StartsWith("cannot remove the autostart entry "));
    // The state asks whether something exists at the path, not what it is, so a folder there
    // counts as on.
    EXPECT_EQ(e.is_enabled(), true);
    stdfs::remove_all(e.file());
  }
  {
    // A folder that loops on itself cannot even be asked.
    stdfs::remove_all(home_ / ".config/autostart");
    // The link points to its own name, so resolving the path ends in a loop error. That is neither
    // "there" nor "not there", and so the state is an error and not false.
    stdfs::create_directory_symlink("autostart", home_ / ".config/autostart");
    auto state = e.is_enabled();
    ASSERT_FALSE(state);
    EXPECT_THAT(state.error(), StartsWith("cannot examine the autostart entry "));
    EXPECT_FALSE(e.enable());
  }
}

// Starts the entry the way a GLib-based session does and waits for the stub
// program to write the path it was started as. Answers what went wrong, or "".
std::string start_as_the_session_does(const stdfs::path& entry_file, const stdfs::path& marker) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_file.c_str());
  if (!info) return "the session refuses to load the entry";
  GError* error = nullptr;
  const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  g_object_unref(info);
  if (!launched) {
    std::string why = std::string("the session cannot launch it: ") + error->message;
    g_error_free(error);
    return why;
  }
  // GLib reports a launch as done before the program runs (or fails to): wait for the stub's own word.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 20 ms and gives up after 60 seconds, so a program that fails after the launch was
  // reported ends as a message and not as a hang.
  while (!stdfs::exists(marker)) {
    if (std::chrono::steady_clock::now() > deadline) return "the stub never ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// Once the program is gone (its package removed), a session skips the entry
// instead of reporting one it cannot start.
TEST_F(AutostartTest, SessionSkipsTheEntryOnceTheProgramIsGone) {
  const auto program = root_ / "with space" / "pelmarotix";
  stdfs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  // The stub must be executable: GLib loads an entry only if TryExec names a program it can run.
  stdfs::permissions(program, stdfs::perms::owner_all);
  const auto e = entry(program);
  ASSERT_TRUE(e.enable());
  const auto loads = [&] {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(e.file().c_str());
    if (info) g_object_unref(info);
    return info != nullptr;
  };
  EXPECT_TRUE(loads());
  stdfs::remove(program);
  // The entry file is still in place. TryExec points to a file that is gone, so GLib answers null
  // and the session has nothing to start.
  EXPECT_FALSE(loads());
}

TEST_F(AutostartTest, EveryProgramPathEitherStartsFromItsEntryOrIsRefusedUpFront) {
  struct Case {
    std::string folder;  // holds the program, under the test's scratch folder
    std::string file;
    bool starts;  // else switching on is refused and writes nothing
  };
  // Odd characters in the path must survive the start, apart from a percent sign and bytes that
  // are not UTF-8, which are refused. The refusal holds even though desktop_exec_argument can
  // write a doubled percent sign. The literal with \xff is split because the "b" after it would
  // otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"plain", "pelmarotix", true},
      {"My Apps", "Pelmarotix 0.5.1.AppImage", true},
      {"say \"hi\"", "p", true},
      {"it's", "p", true},
      {"back\\slash", "p\\", true},
      {"$HOME", "$1", true},
      {"`id`", "p", true},
      {"a;b&c|d <e> (f) #1 *?~", "p", true},
      {"沛墨声", "转写", true},
      {"line\nbreak", "p", true},
      {"tab\there", "p\r", true},
      {"100%", "p", false},
      {"apps", "Pelmarotix 100%.AppImage", false},
      {"%u %f", "p", false},
      {"bad\xff" "byte", "p", false},
  };
  const auto marker = root_ / "marker";
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + "/" + c.file);
    // A numbered folder for each case keeps the programs apart.
    const auto program = root_ / std::to_string(index++) / c.folder / c.file;
    stdfs::create_directories(program.parent_path());
    // The stub writes $0, the path it was started as, to a ".part" file and then renames it. The
    // marker therefore appears with its full content, and the waiting loop cannot read half a
    // path.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$0\" > '" << marker.string() << ".part' && mv '"
                           << marker.string() << ".part' '" << marker.string() << "'\n";
    stdfs::permissions(program, stdfs::perms::owner_all);
    // An old marker would end the wait before the new stub has run, and an old entry would hide
    // that a refused case wrote nothing.
    stdfs::remove(marker);
    stdfs::remove_all(home_ / ".config/autostart");

    const auto e = entry(program);
    const auto on = e.enable();
    if (!c.starts) {
      ASSERT_FALSE(on);
      EXPECT_THAT(on.error(), StartsWith("the program's path "));
      EXPECT_THAT(on.error(), HasSubstr("cannot start"));
      EXPECT_EQ(e.is_enabled(), false);
      continue;
    }
    ASSERT_TRUE(on) << on.error();
    ASSERT_EQ(start_as_the_session_does(e.file(), marker), "");
    // The stub must have been started by exactly the path given to the entry, with no character
    // lost or changed on the way.
    EXPECT_EQ(fs::read_file(marker).value(), program.string());
  }
}

TEST_F(AutostartTest, RefusedProgramLeavesAnExistingEntryAsItWas) {
  const auto good = entry("/usr/bin/pelmarotix");
  ASSERT_TRUE(good.enable());
  // This program file does not exist: the refusal comes from the path alone and before anything is
  // written, so the earlier entry stays as it was.
  const auto refused = entry(root_ / "Pelmarotix 100%.AppImage").enable();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("Pelmarotix 100%.AppImage"));
  EXPECT_EQ(fs::read_file(good.file()).value(), good.text());
}

TEST_F(AutostartTest, HomeFolderComesFromHomeWhenAbsolute) {
  {
    test::ScopedEnv home("HOME", home_.string());
    EXPECT_EQ(find_home_dir(), home_);
  }
  // Unset, empty and relative values of HOME are all treated as unusable. The relative one would
  // otherwise depend on the current folder.
  for (const auto& value : {std::optional<std::string>{}, std::optional<std::string>{""},
                            std::optional<std::string>{"relative/home"}}) {
    // Falls back to the user database, which always knows the test's user.
    test::ScopedEnv home("HOME", value);
    auto found = find_home_dir();
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->is_absolute());
  }
}

TEST_F(AutostartTest, AppImageCountsOnlyWhenItIsARegularFile) {
  // The link resolves to the running test binary, which is the expected answer whenever APPIMAGE
  // is not usable.
  const auto self = stdfs::read_symlink("/proc/self/exe");
  const auto image = root_ / "Pelmarotix 0.5.1.AppImage";
  std::ofstream(image) << "image";
  stdfs::create_directories(root_ / "a folder");
  struct Case {
    std::optional<std::string> appimage;
    stdfs::path expected;
  };
  const Case cases[] = {
      {std::nullopt, self},
      {"", self},
      {image.string(), image},
      {(root_ / "missing.AppImage").string(), self},
      {(root_ / "a folder").string(), self},
  };
  for (const auto& c : cases) {
    test::ScopedEnv appimage("APPIMAGE", c.appimage);
    EXPECT_EQ(find_program_path(), c.expected) << c.appimage.value_or("<unset>");
  }
}

TEST_F(AutostartTest, FacilityUsesTheEnvironmentAtEachCall) {
  test::ScopedEnv home("HOME", home_.string());
  test::ScopedEnv appimage("APPIMAGE", std::nullopt);
  // Holds the name; home and program are looked up when a method is called. That is why changing
  // HOME below affects this same object.
  const Autostart facility("pelmarotix");
  ASSERT_TRUE(facility.enable());
  const auto written = fs::read_file(home_ / ".config/autostart/pelmarotix.desktop").value();
  EXPECT_EQ(program_as_the_desktop_reads_it(written), stdfs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(facility.is_enabled(), true);

  const auto other = root_ / "other";
  stdfs::create_directories(other / ".config");
  test::ScopedEnv moved("HOME", other.string());
  EXPECT_EQ(facility.is_enabled(), false);
  // Switching off in the second home finds no entry there, which counts as success, and the entry
  // in the first home must remain.
  ASSERT_TRUE(facility.disable());
  EXPECT_TRUE(stdfs::exists(home_ / ".config/autostart/pelmarotix.desktop"));
}

}  // namespace
}  // namespace pmx::general_settings
