// The root helper on its own (its test build: key, package programs, work
// folder and input time limit from the environment): which versions it
// installs over which, how long it waits for its input, and that no copy of
// a package outlives it, whether it ends, is signalled or was killed outright.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "test_support.hpp"
#include "update/depends.hpp"
#include "update/helper_protocol.hpp"

extern char** environ;

namespace pmx::update {
namespace {

using namespace test;
namespace h = helper;

class UpdateHelperTest : public ::testing::Test {
 protected:
  ScratchDir scratch{"update-helper-test"};
  KeyPair key = make_key(scratch.path(), "release");
  std::filesystem::path work = scratch.path() / "work";
  std::filesystem::path state = scratch.path() / "db-version";
  std::filesystem::path installed_log = scratch.path() / "installed";

  void SetUp() override {
    // dpkg -i notes the package's version as installed; dpkg-query answers it (or fails without one).
    write_file(scratch.path() / "dpkg", "#!/bin/sh\ndpkg-deb --field \"$2\" Version > '" + state.string() + "'\necho \"$2\" >> '" +
                                            installed_log.string() + "'\n",
               true);
    write_file(scratch.path() / "dpkg-query",
               "#!/bin/sh\n[ -f '" + state.string() + "' ] || exit 1\ncase \"$*\" in *Status*) echo installed; exit 0 ;; esac\ncat '" +
                   state.string() + "'\n",
               true);
    ::setenv("PMX_UPDATE_HELPER_PUBKEY", key.pub.c_str(), 1);
    ::setenv("PMX_UPDATE_HELPER_DPKG", (scratch.path() / "dpkg").c_str(), 1);
    ::setenv("PMX_UPDATE_HELPER_DPKG_QUERY", (scratch.path() / "dpkg-query").c_str(), 1);
    ::setenv("PMX_UPDATE_HELPER_WORK_DIR", work.c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"PMX_UPDATE_HELPER_PUBKEY", "PMX_UPDATE_HELPER_DPKG", "PMX_UPDATE_HELPER_DPKG_QUERY",
                             "PMX_UPDATE_HELPER_WORK_DIR", "PMX_UPDATE_HELPER_INPUT_SECONDS"})
      ::unsetenv(name);
  }

  // Starts the helper with `input` as its standard input; returns its pid.
  pid_t start(const std::vector<std::string>& args, int input, int errors = -1) {
    std::vector<std::string> text{PMX_TEST_UPDATE_HELPER};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    if (errors >= 0) posix_spawn_file_actions_adddup2(&actions, errors, 2);
    else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  static int wait_for(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
  }
  std::vector<std::string> install_args(const std::string& version, const std::string& signature) {
    return {"install", "--version", version, "--signature", signature, "--max-bytes", "100000000"};
  }
  // The helper's exit status for `deb`, offered as `version`.
  int install(const std::filesystem::path& deb, const std::string& version) {
    const int fd = ::open(deb.c_str(), O_RDONLY | O_CLOEXEC);
    const int status = wait_for(start(install_args(version, sign(key, deb, false, "t")), fd));
    ::close(fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // A scratch dpkg root holding `status` as its database, which the helper's
  // dpkg and dpkg-query then work on.
  std::filesystem::path use_scratch_root(const std::string& status) {
    const auto root = scratch.path() / "root";
    std::filesystem::create_directories(root / "var/lib/dpkg/info");
    std::filesystem::create_directories(root / "var/lib/dpkg/updates");
    write_file(root / "var/lib/dpkg/status", status);
    write_file(scratch.path() / "dpkg-root", "#!/bin/sh\nexec dpkg --root='" + root.string() + "' \"$@\"\n", true);
    write_file(scratch.path() / "dpkg-query-root", "#!/bin/sh\nexec dpkg-query --root='" + root.string() + "' \"$@\"\n", true);
    ::setenv("PMX_UPDATE_HELPER_DPKG", (scratch.path() / "dpkg-root").c_str(), 1);
    ::setenv("PMX_UPDATE_HELPER_DPKG_QUERY", (scratch.path() / "dpkg-query-root").c_str(), 1);
    return root;
  }
  // What is left in the work folder.
  std::vector<std::string> left_over() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work, ec)) names.push_back(entry.path().string());
    return names;
  }
};

// dpkg's own ordering decides "newer" (epochs, revisions, "~"), the package
// must be exactly the offered version, and an installed version that cannot
// be read or compared refuses rather than skipping the check.
TEST_F(UpdateHelperTest, InstallsOnlyExactlyTheOfferedVersionNewerThanTheInstalledOne) {
  struct Case {
    const char* installed;  // nullptr: the package database cannot say
    const char* package;
    const char* offered;
    int exit;
  };
  const Case cases[] = {
      {"0.5.1", "0.5.2", "0.5.2", h::kInstalled},
      {"0.5.2~rc.1", "0.5.2", "0.5.2", h::kInstalled},
      {"0.5.1-3", "0.5.2", "0.5.2", h::kInstalled},
      // Already installed and set up: nothing to install, nothing refused.
      {"0.5.2", "0.5.2", "0.5.2", h::kAlreadyInstalled},
      {"0.5.2-1", "0.5.2", "0.5.2", h::kNotNewer},
      {"1:0.1.0", "0.5.2", "0.5.2", h::kNotNewer},
      {"0.5.1", "0.5.2+evil", "0.5.2", h::kVersionMismatch},
      {"0.5.1", "0.5.2", "0.5.2+b7", h::kVersionMismatch},
      {"0.5.1", "0.5.2+b7", "0.5.2+b7", h::kInstalled},
      {"0.5.1", "1.0.0~rc.1", "1.0.0-rc.1", h::kInstalled},
      {"0.5.1", "1.0.0-rc.1", "1.0.0-rc.1", h::kVersionMismatch},
      {nullptr, "0.5.2", "0.5.2", h::kInstalledUnknown},
      {"", "0.5.2", "0.5.2", h::kInstalledUnknown},
      {"not a version!", "0.5.2", "0.5.2", h::kInstalledUnknown},
      // dpkg compares these with no more than a warning about their syntax.
      {"abc", "0.5.2", "0.5.2", h::kInstalledUnknown},
      {"0.5_1", "0.5.2", "0.5.2", h::kInstalledUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.installed ? c.installed : "(unreadable)") + " -> " + c.package + " offered as " + c.offered);
    std::filesystem::remove(state);
    std::filesystem::remove(installed_log);
    if (c.installed) write_file(state, std::string(c.installed) + "\n");
    const auto deb = make_deb(scratch.path(), {.version = c.package});
    EXPECT_EQ(install(deb, c.offered), c.exit);
    EXPECT_EQ(std::filesystem::exists(installed_log), c.exit == h::kInstalled);
    EXPECT_EQ(left_over(), std::vector<std::string>{});
  }
}

// A signed package whose Architecture runs on into a line " Version: 0.5.2"
// is, to dpkg, version 0.5.1 for no valid architecture: refused as that,
// before the installer runs.
TEST_F(UpdateHelperTest, ReadsTheControlFileAsDpkgDoes) {
  write_file(state, "0.5.0\n");
  const auto deb = make_deb(scratch.path(), {.control = "Package: pelmarotix\nVersion: 0.5.1\nArchitecture: amd64\n Version: 0.5.2\n"
                                                        "Maintainer: Test <t@example.com>\nDescription: test\n"});
  EXPECT_EQ(install(deb, "0.5.2"), h::kOtherArchitecture);
  EXPECT_FALSE(std::filesystem::exists(installed_log));
  EXPECT_EQ(left_over(), std::vector<std::string>{});
}

TEST_F(UpdateHelperTest, RefusesMalformedArguments) {
  for (const char* bytes : {"5abc", "", "-1", "99999999999999999999999"}) {
    SCOPED_TRACE(bytes);
    const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int status = wait_for(start({"install", "--version", "0.5.2", "--signature", "x", "--max-bytes", bytes}, none));
    ::close(none);
    EXPECT_EQ(WEXITSTATUS(status), h::kUsage);
  }
}

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { ::close(std::exchange(fds_[0], -1)); }

 private:
  int fds_[2] = {-1, -1};
};

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A caller that sends part of the package and then nothing, never closing
// its end: the helper gives up at its time limit and leaves nothing behind.
TEST_F(UpdateHelperTest, GivesUpOnInputThatStopsComing) {
  write_file(state, "0.5.1\n");
  ::setenv("PMX_UPDATE_HELPER_INPUT_SECONDS", "1", 1);
  const auto deb = make_deb(scratch.path());
  Pipe input;
  const pid_t pid = start(install_args("0.5.2", sign(key, deb, false, "t")), input.read_end());
  input.close_read();
  const auto bytes = read_file(deb);
  ASSERT_EQ(::write(input.write_end(), bytes.data(), bytes.size() / 2), static_cast<ssize_t>(bytes.size() / 2));
  const int status = wait_for(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), h::kInputFailed);
  EXPECT_EQ(left_over(), std::vector<std::string>{});
}

// Signalled while it copies, the helper removes its copy and its folder.
TEST_F(UpdateHelperTest, RemovesItsCopyWhenSignalled) {
  write_file(state, "0.5.1\n");
  const auto deb = make_deb(scratch.path());
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    Pipe input;
    const pid_t pid = start(install_args("0.5.2", sign(key, deb, false, "t")), input.read_end());
    input.close_read();
    ASSERT_EQ(::write(input.write_end(), "!<arch>\n", 8), 8);
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      for (const auto& name : left_over())
        if (name.ends_with("/update.deb") && std::filesystem::file_size(name, ec) == 8) return true;
      return false;
    }));
    ::kill(pid, signal);
    const int status = wait_for(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(left_over(), std::vector<std::string>{});
  }
}

// What a run killed outright left goes at the next start, whatever that run
// then does; the folder is root's alone.
TEST_F(UpdateHelperTest, RemovesWhatAKilledRunLeftInItsRootOnlyFolder) {
  write_file(state, "0.5.1\n");
  std::filesystem::create_directories(work / "run-killed");
  ::chmod(work.c_str(), 0755);
  write_file(work / "run-killed/update.deb", std::string(1 << 20, 'x'));
  Pipe input;
  const pid_t pid = start(install_args("0.5.2", sign(key, make_deb(scratch.path()), false, "t")), input.read_end());
  input.close_read();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(work / "run-killed"); }));
  struct stat st{};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(eventually([&] {
    for (const auto& name : left_over())
      if (name.ends_with("/update.deb")) return true;
    return false;
  }));
  ::kill(pid, SIGKILL);
  wait_for(pid);
  // Killed outright, it leaves its folder; the next run clears it and installs.
  EXPECT_FALSE(left_over().empty());
  EXPECT_EQ(install(make_deb(scratch.path()), "0.5.2"), h::kInstalled);
  EXPECT_EQ(left_over(), std::vector<std::string>{});
}

// The package database of a scratch root, written as dpkg writes it: what the
// dependency cases below are judged against.
constexpr const char* kKnownPackages = R"(Package: libx
Status: install ok installed
Architecture: amd64
Multi-Arch: same
Version: 1.5-1
Provides: virt-plain, virt-versioned (= 2.0)
Maintainer: t <t@example.com>
Description: t

Package: libany
Status: install ok installed
Architecture: amd64
Multi-Arch: allowed
Version: 1.0
Maintainer: t <t@example.com>
Description: t

Package: toolforeign
Status: install ok installed
Architecture: i386
Multi-Arch: foreign
Version: 1.0
Maintainer: t <t@example.com>
Description: t

Package: libi386
Status: install ok installed
Architecture: i386
Version: 1.0
Maintainer: t <t@example.com>
Description: t

Package: allpkg
Status: hold ok installed
Architecture: all
Version: 1.0
Maintainer: t <t@example.com>
Description: t

Package: half
Status: install ok unpacked
Architecture: amd64
Version: 1.0
Maintainer: t <t@example.com>
Description: t

Package: gone
Status: deinstall ok config-files
Architecture: amd64
Version: 1.0
Config-Version: 1.0
Maintainer: t <t@example.com>
Description: t
)";

// Whether the next version's Depends and Pre-Depends are met is the helper's
// to know before anything is unpacked, and its answer is the one the real
// dpkg gives when it installs that package over the version before in the
// same database: alternatives, version relations, Provides (versioned or
// not), architecture qualifiers and Multi-Arch, the states that count as
// installed, and the database as it will be: what only the old version
// provided is gone, a relation on the package itself is on the new version,
// and the new version's own Provides count. A relation not met refuses with
// the installed version untouched and configured, naming what is missing.
TEST_F(UpdateHelperTest, JudgesDependsAsTheRealDpkgDoesBeforeUnpackingAnything) {
  struct Case {
    const char* depends;
    const char* pre_depends;
    bool met;
    const char* old_provides = "";  // the installed version's Provides
    const char* provides = "";      // the next version's
  };
  const Case cases[] = {
      {"libx", "", true},
      {"libx (>= 1.5)", "", true},
      {"libx (= 1.5-1), libx (>> 1.4), libx (<= 1.5-1)", "", true},
      {"libx (>= 1.5-2)", "", false},
      {"libx (<< 1.5)", "", false},
      {"nosuch", "", false},
      {"nosuch | libx (>= 1)", "", true},
      {"libx, nosuch (>= 2) | other", "", false},
      {"virt-plain", "", true},
      {"virt-plain (>= 1)", "", false},
      {"virt-versioned (>= 2)", "", true},
      {"virt-versioned (>= 3)", "", false},
      {"libany:any (>= 1)", "", true},
      {"libx:any", "", false},
      {"libx:amd64", "", true},
      {"toolforeign", "", true},
      {"libi386", "", false},
      {"allpkg", "", true},
      {"half", "", false},
      {"gone", "", false},
      {"", "nosuch", false},
      {"", "libx (>= 1)", true},
      {"libx:native", "", false},
      {"libx:all", "", true},
      // A release that splits out what it provided and depends on it.
      {"pelmarotix-models", "", false, "pelmarotix-models"},
      {"", "pelmarotix-models (>= 1)", false, "pelmarotix-models (= 1)"},
      {"pelmarotix-models | libx (>= 9)", "", false, "pelmarotix-models"},
      {"pelmarotix (>= 0.5.2)", "", true},
      {"", "pelmarotix (= 0.5.2)", true},
      {"pelmarotix (<< 0.5.2)", "", false},
      {"pelmarotix (= 0.5.1) | pelmarotix-old", "", false, "pelmarotix-old"},
      {"pelmarotix:any", "", false},
      {"own-virt (>= 3)", "", true, "", "own-virt (= 3)"},
      {"own-virt", "own-virt", true, "", "own-virt"},
  };
  const auto make_root = [&](const std::filesystem::path& root) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "var/lib/dpkg/info");
    std::filesystem::create_directories(root / "var/lib/dpkg/updates");
    write_file(root / "var/lib/dpkg/status", kKnownPackages);
    return sh("dpkg --root='" + root.string() + "' --add-architecture i386");
  };
  const auto state_of = [&](const std::filesystem::path& root) {
    const auto out = scratch.path() / "state";
    sh("dpkg-query --root='" + root.string() + "' -W -f='${db:Status-Status} ${Version}' pelmarotix > '" + out.string() + "' 2>/dev/null");
    return read_file(out);
  };
  const auto root = scratch.path() / "root";
  const auto dpkg_root = scratch.path() / "dpkg-root";
  write_file(scratch.path() / "dpkg-root", "#!/bin/sh\nexec dpkg --root='" + root.string() + "' \"$@\"\n", true);
  write_file(scratch.path() / "dpkg-query-root", "#!/bin/sh\nexec dpkg-query --root='" + root.string() + "' \"$@\"\n", true);
  ::setenv("PMX_UPDATE_HELPER_DPKG", dpkg_root.c_str(), 1);
  ::setenv("PMX_UPDATE_HELPER_DPKG_QUERY", (scratch.path() / "dpkg-query-root").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Depends: ") + c.depends + " Pre-Depends: " + c.pre_depends + " Provides before: " + c.old_provides +
                 " after: " + c.provides);
    const auto installed = make_deb(scratch.path(), {.version = "0.5.1", .provides = c.old_provides});
    const auto next =
        make_deb(scratch.path(), {.version = "0.5.2", .depends = c.depends, .pre_depends = c.pre_depends, .provides = c.provides});
    // dpkg's own verdict: the package installed over the version before in the same database is configured or not.
    const auto judge = scratch.path() / "judge";
    ASSERT_TRUE(make_root(judge));
    ASSERT_TRUE(sh("dpkg --root='" + judge.string() + "' -i '" + installed.string() + "' >/dev/null 2>&1"));
    sh("dpkg --root='" + judge.string() + "' -i '" + next.string() + "' >/dev/null 2>&1");
    EXPECT_EQ(state_of(judge) == "installed 0.5.2", c.met) << state_of(judge);
    // The helper's, over the version before.
    ASSERT_TRUE(make_root(root));
    ASSERT_TRUE(sh("dpkg --root='" + root.string() + "' -i '" + installed.string() + "' >/dev/null 2>&1"));
    const auto errors = scratch.path() / "errors";
    const int fd = ::open(next.c_str(), O_RDONLY | O_CLOEXEC);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int status = wait_for(start(install_args("0.5.2", sign(key, next, false, "t")), fd, err));
    ::close(fd);
    ::close(err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.met ? h::kInstalled : h::kDependsUnmet) << read_file(errors);
    EXPECT_EQ(state_of(root), c.met ? "installed 0.5.2" : "installed 0.5.1");
    if (!c.met) {
      EXPECT_NE(read_file(errors).find(std::string(h::kMissingPackages)), std::string::npos) << read_file(errors);
    }
    EXPECT_TRUE(sh("[ -z \"$(dpkg --root='" + root.string() + "' --audit pelmarotix)\" ]"));
  }
}

// What is missing is named as the package names it, clause by clause, and
// nothing else that was met.
TEST_F(UpdateHelperTest, NamesEachMissingClauseAsThePackageWritesIt) {
  const auto root = use_scratch_root(kKnownPackages);
  ASSERT_TRUE(sh("dpkg --root='" + root.string() + "' -i '" + make_deb(scratch.path(), {.version = "0.5.1"}).string() + "' >/dev/null 2>&1"));
  const auto next = make_deb(scratch.path(), {.version = "0.5.2", .depends = "libx (>= 1), libfmt10 (>= 10.1.1+ds1), libyaml-cpp0.8 (>= 0.8.0) | libyaml-cpp0.9"});
  const auto errors = scratch.path() / "errors";
  const int fd = ::open(next.c_str(), O_RDONLY | O_CLOEXEC);
  const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int status = wait_for(start(install_args("0.5.2", sign(key, next, false, "t")), fd, err));
  ::close(fd);
  ::close(err);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), h::kDependsUnmet);
  EXPECT_NE(read_file(errors).find(std::string(h::kMissingPackages) + "libfmt10 (>= 10.1.1+ds1), libyaml-cpp0.8 (>= 0.8.0) | libyaml-cpp0.9\n"),
            std::string::npos)
      << read_file(errors);
}

// A package dpkg unpacks but cannot set up is told as such, not as a
// refusal, every time it is offered and fails again; the same version
// offered once what it lacked is there is set up, not refused as "not newer"
// than itself, and once set up it is told as installed already.
TEST_F(UpdateHelperTest, TellsAnUnconfiguredUpdateAndSetsItUpWhenOfferedAgain) {
  const auto root = use_scratch_root(kKnownPackages);
  const auto state_of = [&] {
    const auto out = scratch.path() / "state";
    sh("dpkg-query --root='" + root.string() + "' -W -f='${db:Status-Status} ${Version}' pelmarotix > '" + out.string() + "' 2>/dev/null");
    return read_file(out);
  };
  ASSERT_TRUE(sh("dpkg --root='" + root.string() + "' -i '" + make_deb(scratch.path(), {.version = "0.5.1"}).string() + "' >/dev/null 2>&1"));
  // Its set-up step fails while a marker is there; dpkg runs it inside the root, which gets a shell for it.
  for (const char* file : {"/bin/sh", "/lib/x86_64-linux-gnu/libc.so.6", "/lib64/ld-linux-x86-64.so.2"}) {
    std::filesystem::create_directories((root / (file + 1)).parent_path());
    std::filesystem::copy_file(std::filesystem::canonical(file), root / (file + 1));
    ::chmod((root / (file + 1)).c_str(), 0755);
  }
  const auto marker = root / "setup-fails";
  write_file(marker, "");
  const auto next = make_deb(scratch.path(), {.version = "0.5.2", .postinst = "[ ! -e /setup-fails ]", .depends = "libx"});
  for (int offer = 1; offer <= 2; ++offer) {
    SCOPED_TRACE("offer " + std::to_string(offer));
    EXPECT_EQ(install(next, "0.5.2"), h::kConfigureFailed);
    EXPECT_EQ(state_of(), "half-configured 0.5.2");
  }
  std::filesystem::remove(marker);
  EXPECT_EQ(install(next, "0.5.2"), h::kInstalled);
  EXPECT_EQ(state_of(), "installed 0.5.2");
  EXPECT_EQ(install(next, "0.5.2"), h::kAlreadyInstalled);
  EXPECT_EQ(left_over(), std::vector<std::string>{});
}

// A machine's database holds thousands of packages, and its listing runs to
// megabytes: a dependency late in the alphabet is found like any other.
TEST_F(UpdateHelperTest, FindsAnInstalledDependencyLateInALargeDatabase) {
  std::string status;
  char name[32];
  for (int i = 0; i < 10'000; ++i) {
    std::snprintf(name, sizeof name, "lib%05d-perl", i);
    status += std::string("Package: ") + name + "\nStatus: install ok installed\nArchitecture: all\nVersion: 1.0-1\n" +
              "Provides: " + name + "-a (= 1.0), " + name + "-b (= 1.0), " + name + "-c, " + name + "-d, " + name + "-e\n" +
              "Maintainer: t <t@example.com>\nDescription: t\n\n";
  }
  status += "Package: zzlib\nStatus: install ok installed\nArchitecture: amd64\nVersion: 2.1\nMaintainer: t <t@example.com>\nDescription: t\n";
  const auto root = use_scratch_root(status);
  ASSERT_TRUE(sh("dpkg --root='" + root.string() + "' -i '" + make_deb(scratch.path(), {.version = "0.5.1"}).string() + "' >/dev/null 2>&1"));
  // The listing the helper reads is over a mebibyte.
  const auto listing = scratch.path() / "listing";
  ASSERT_TRUE(sh("dpkg-query --root='" + root.string() + "' --show --showformat='" + std::string(kInstalledFormat) + "' > '" +
                 listing.string() + "'"));
  ASSERT_GT(std::filesystem::file_size(listing), 1u << 20);
  const auto next = make_deb(scratch.path(), {.version = "0.5.2", .depends = "zzlib (>= 2), lib09999-perl-e"});
  EXPECT_EQ(install(next, "0.5.2"), h::kInstalled);
}

// apt in the helper's place: a scratch root's dpkg (as apt hands it the
// packages it brings, with the dpkg options it was given), or apt's answer
// when it brings nothing. What the helper makes of each is the case.
class HelperAptTest : public UpdateHelperTest {
 protected:
  std::filesystem::path root = scratch.path() / "root";
  std::filesystem::path apt_args = scratch.path() / "apt-args";
  std::filesystem::path brought = scratch.path() / "brought";  // the packages apt brings

  void SetUp() override {
    UpdateHelperTest::SetUp();
    std::filesystem::create_directories(root / "var/lib/dpkg/info");
    std::filesystem::create_directories(root / "var/lib/dpkg/updates");
    std::filesystem::create_directories(brought);
    write_file(root / "var/lib/dpkg/status", kKnownPackages);
    write_file(scratch.path() / "dpkg-root", "#!/bin/sh\nexec dpkg --root='" + root.string() + "' \"$@\"\n", true);
    write_file(scratch.path() / "dpkg-query-root", "#!/bin/sh\nexec dpkg-query --root='" + root.string() + "' \"$@\"\n", true);
    ::setenv("PMX_UPDATE_HELPER_DPKG", (scratch.path() / "dpkg-root").c_str(), 1);
    ::setenv("PMX_UPDATE_HELPER_DPKG_QUERY", (scratch.path() / "dpkg-query-root").c_str(), 1);
    ::setenv("PMX_UPDATE_HELPER_APT_GET", (scratch.path() / "apt-get").c_str(), 1);
    ASSERT_TRUE(dpkg("-i '" + make_deb(scratch.path(), {.version = "0.5.1"}).string() + "'"));
  }
  void TearDown() override {
    ::unsetenv("PMX_UPDATE_HELPER_APT_GET");
    UpdateHelperTest::TearDown();
  }
  bool dpkg(const std::string& args) { return sh("dpkg --root='" + root.string() + "' " + args + " >/dev/null 2>&1"); }
  std::string state_of(const std::string& package = "pelmarotix") {
    const auto out = scratch.path() / "state";
    sh("dpkg-query --root='" + root.string() + "' -W -f='${db:Status-Status} ${Version}' " + package + " > '" + out.string() + "' 2>/dev/null");
    return read_file(out);
  }
  // An apt that brings nothing: it prints `says` and fails; `lists` and
  // `sources` are what it answers for its package lists and its sources.
  void apt_refusing(const std::string& says, bool lists = true, bool sources = true) {
    write_file(scratch.path() / "apt-says", says);
    write_file(scratch.path() / "apt-get",
               "#!/bin/sh\ncase \"$1\" in\n  indextargets) " + std::string(lists ? "echo /var/lib/apt/lists/x_Packages" : "true") +
                   "; exit 0 ;;\n  update) " + (sources ? "echo \"'http://deb.example/InRelease' x_InRelease 0\"" : "true") +
                   "; exit 0 ;;\nesac\nprintf '%s\\n' \"$*\" > '" + apt_args.string() + "'\ncat '" + (scratch.path() / "apt-says").string() +
                   "'\nexit 100\n",
               true);
  }
  // An apt that brings the packages in `brought` with the copy, handing dpkg
  // the options it was given (after clearing a conffile policy this
  // machine's own dpkg settings may hold: a stock machine has none).
  void apt_bringing() {
    write_file(scratch.path() / "apt-get",
               "#!/bin/sh\ncase \"$1\" in indextargets|update) exit 0 ;; esac\nprintf '%s\\n' \"$*\" > '" + apt_args.string() +
                   "'\noptions= last=\nwhile [ $# -gt 0 ]; do\n  case \"$1\" in -o) shift; case \"$1\" in Dpkg::Options::=*) options=\"$options "
                   "${1#Dpkg::Options::=}\" ;; esac ;; esac\n  last=$1; shift\ndone\nexec dpkg --root='" + root.string() +
                   "' --no-force-confold --no-force-confdef $options -i '" + brought.string() + "'/*.deb \"$last\"\n",
               true);
  }
  // The helper's exit status and standard error for `deb` offered as 0.5.2.
  std::pair<int, std::string> offer(const std::filesystem::path& deb) {
    const auto errors = scratch.path() / "errors";
    const int fd = ::open(deb.c_str(), O_RDONLY | O_CLOEXEC);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int status = wait_for(start(install_args("0.5.2", sign(key, deb, false, "t")), fd, err));
    ::close(fd);
    ::close(err);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(errors)};
  }
};

// What apt could not bring is told as apt answered: the clauses none of the
// machine's sources has (a name no source knows, no version there that will
// do, nothing that provides it; every alternative of the clause), or, with
// sources but no package lists yet, that apt-get update comes first. The
// resolver choosing not to install something is neither.
TEST_F(HelperAptTest, TellsWhatNoSourceHasAsAptAnswered) {
  struct Case {
    const char* depends;
    const char* apt_says;
    bool lists;
    bool sources;
    const char* unavailable;  // the line the helper writes; nullptr: none
    bool no_lists;
  };
  const Case cases[] = {
      {"libfmt10 (>= 10.1.1+ds1), libx", " pelmarotix : Depends: libfmt10 (>= 10.1.1+ds1) but it is not installable\n", true, true,
       "libfmt10 (>= 10.1.1+ds1)", false},
      {"libx (>= 2)", " pelmarotix : Depends: libx (>= 2) but 1.5-1 is to be installed\n", true, true, "libx (>= 2)", false},
      {"virt-new", " pelmarotix : Depends: virt-new but it is a virtual package\n", true, true, "virt-new", false},
      {"nosuch | libfmt10",
       " pelmarotix : Depends: nosuch but it is not installable or\n                       libfmt10 but it is not installable\n", true, true,
       "nosuch | libfmt10", false},
      {"nosuch | libfmt10",
       " pelmarotix : Depends: nosuch but it is not installable or\n                       libfmt10 but it is not going to be installed\n",
       true, true, nullptr, false},
      {"libfmt10, libyaml-cpp0.8",
       " pelmarotix : Depends: libfmt10 but it is not installable\n              Depends: libyaml-cpp0.8 but it is not going to be installed\n",
       true, true, "libfmt10", false},
      // Sources but no lists: apt knows nothing yet, so everything reads as not installable.
      {"libfmt10", " pelmarotix : Depends: libfmt10 but it is not installable\n", false, true, nullptr, true},
      // No sources at all: no update brings lists; no source has it.
      {"libfmt10", " pelmarotix : Depends: libfmt10 but it is not installable\n", false, false, "libfmt10", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.depends) + " / " + c.apt_says);
    apt_refusing(std::string("The following packages have unmet dependencies:\n") + c.apt_says +
                     "E: Unable to correct problems, you have held broken packages.\n",
                 c.lists, c.sources);
    const auto [exit, errors] = offer(make_deb(scratch.path(), {.version = "0.5.2", .depends = c.depends}));
    EXPECT_EQ(exit, h::kDependsUnmet) << errors;
    EXPECT_EQ(state_of(), "installed 0.5.1");
    const auto unavailable = std::string(h::kUnavailablePackages) + (c.unavailable ? c.unavailable : "") + "\n";
    EXPECT_EQ(errors.find(unavailable) != std::string::npos, c.unavailable != nullptr) << errors;
    if (!c.unavailable) {
      EXPECT_EQ(errors.find(h::kUnavailablePackages), std::string::npos) << errors;
    }
    EXPECT_EQ(errors.find(h::kNoPackageLists) != std::string::npos, c.no_lists) << errors;
    // The answer is last, after apt's words.
    EXPECT_LT(errors.rfind("E: Unable to correct problems"), errors.rfind(h::kMissingPackages)) << errors;
    EXPECT_EQ(read_file(apt_args).find("--fix-broken"), std::string::npos);
  }
}

// The offered version left unpacked, its dependency missing: apt is asked
// to complete it (apt's own advice) with the verified copy. With no source
// that has the dependency it stays unpacked, told as such with what no
// source has; once a source has it, the next offer sets it up.
TEST_F(HelperAptTest, CompletesTheOfferedVersionLeftUnpacked) {
  const auto next = make_deb(scratch.path(), {.version = "0.5.2", .depends = "libfmt10"});
  dpkg("-i '" + next.string() + "'");
  ASSERT_EQ(state_of(), "unpacked 0.5.2");
  apt_refusing("The following packages have unmet dependencies:\n pelmarotix : Depends: libfmt10 but it is not installable\n");
  const auto [exit, errors] = offer(next);
  EXPECT_EQ(exit, h::kConfigureFailed) << errors;
  EXPECT_NE(errors.find(std::string(h::kUnavailablePackages) + "libfmt10\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find(std::string(h::kMissingPackages) + "libfmt10\n"), std::string::npos) << errors;
  EXPECT_NE(read_file(apt_args).find("--fix-broken"), std::string::npos) << read_file(apt_args);
  EXPECT_EQ(state_of(), "unpacked 0.5.2");

  make_deb(brought, {.package = "libfmt10", .version = "10.1.1"});
  apt_bringing();
  const auto [again, said] = offer(next);
  EXPECT_EQ(again, h::kInstalled) << said;
  EXPECT_EQ(state_of(), "installed 0.5.2");
  EXPECT_NE(read_file(apt_args).find("--fix-broken"), std::string::npos) << read_file(apt_args);
  EXPECT_TRUE(sh("[ -z \"$(dpkg --root='" + root.string() + "' --audit pelmarotix libfmt10)\" ]"));
  EXPECT_EQ(left_over(), std::vector<std::string>{});
}

// A dependency apt upgrades whose configuration file was changed here: with
// nobody to answer dpkg's question, the local file is kept, as an unattended
// upgrade keeps it, and the update is set up.
TEST_F(HelperAptTest, KeepsALocallyChangedConfigurationFileOfADependency) {
  const auto package = [&](const std::string& version, const std::string& conf) {
    const auto dir = scratch.path() / ("libconf-" + version);
    std::filesystem::create_directories(dir / "DEBIAN");
    std::filesystem::create_directories(dir / "etc");
    write_file(dir / "etc/libconf.conf", conf);
    write_file(dir / "DEBIAN/conffiles", "/etc/libconf.conf\n");
    write_file(dir / "DEBIAN/control", "Package: libconf\nVersion: " + version +
                                           "\nArchitecture: amd64\nMaintainer: t <t@example.com>\nDescription: t\n");
    const auto deb = scratch.path() / ("libconf_" + version + ".deb");
    EXPECT_TRUE(sh("dpkg-deb --root-owner-group -Zgzip --build '" + dir.string() + "' '" + deb.string() + "' >/dev/null 2>&1"));
    return deb;
  };
  ASSERT_TRUE(dpkg("-i '" + package("1.0", "shipped 1\n").string() + "'"));
  write_file(root / "etc/libconf.conf", "changed here\n");
  std::filesystem::copy_file(package("2.0", "shipped 2\n"), brought / "libconf_2.0.deb");
  apt_bringing();
  const auto [exit, errors] = offer(make_deb(scratch.path(), {.version = "0.5.2", .depends = "libconf (>= 2.0)"}));
  EXPECT_EQ(exit, h::kInstalled) << errors;
  EXPECT_EQ(state_of(), "installed 0.5.2");
  EXPECT_EQ(state_of("libconf"), "installed 2.0");
  EXPECT_EQ(read_file(root / "etc/libconf.conf"), "changed here\n");
}

}  // namespace
}  // namespace pmx::update
