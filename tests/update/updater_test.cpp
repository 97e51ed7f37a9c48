// The updater against a loopback feed and package server, installing through
// the root helper (built for tests: key and package programs from the
// environment). Stand-ins record what they got: a privilege agent that runs
// the helper as root without asking, a password dialog, sudo, the system
// package installer (dpkg) and the package database (dpkg-query).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/log_capture.hpp"
#include "support/net/loopback_server.hpp"
#include "test_support.hpp"
#include "net/http_client.hpp"
#include "update/download.hpp"
#include "update/feed.hpp"
#include "update/installer.hpp"
#include "update/minisign.hpp"
#include "update/os_release.hpp"
#include "update/updater.hpp"

namespace pmx::update {
namespace {

using namespace test;
using net::testing::LoopbackServer;
using net::testing::RecordedRequest;
using net::testing::ScriptedReply;

constexpr std::string_view kPassword = "s3cret pass";
// pkexec on a desktop with no privilege agent (or no polkit at all): sudo is next.
const std::string kNoAgent = "echo 'Error getting authority: Error initializing authority: Could not connect' >&2\nexit 127\n";

std::string sha256(const std::filesystem::path& file) {
  const auto out = file.parent_path() / (file.filename().string() + ".sum");
  if (!sh("sha256sum '" + file.string() + "' | cut -c1-64 > '" + out.string() + "'")) return {};
  auto sum = read_file(out);
  if (!sum.empty()) sum.pop_back();
  return sum;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

class UpdaterTest : public ::testing::Test {
 protected:
  ScratchDir scratch{"update-test"};
  KeyPair key = make_key(scratch.path(), "release");
  std::filesystem::path deb = make_deb(scratch.path());
  std::string feed_body;
  int feed_status = 200;
  std::string package_bytes = read_file(deb);
  std::optional<ScriptedReply> package_reply;  // replaces the plain package answer
  std::atomic<int> package_requests{0};
  LoopbackServer server{[this](const RecordedRequest& r) {
    if (r.target == "/update.json") return ScriptedReply::json(feed_status, feed_body);
    ++package_requests;
    if (package_reply) return *package_reply;
    ScriptedReply reply;
    reply.body = package_bytes;
    return reply;
  }};
  std::filesystem::path record = scratch.path() / "record.txt";
  std::filesystem::path state = scratch.path() / "db-version";  // the package database's version of ours
  std::filesystem::path program = scratch.path() / "usr/bin/pelmarotix";

  void SetUp() override {
    const auto r = record.string();
    const auto dir = scratch.path().string();
    // A hook file, when present, runs inside the stand-in (as the same user would, at that moment).
    const auto hook = [&](const char* name) { return "[ -f '" + dir + "/hook-" + name + "' ] && . '" + dir + "/hook-" + name + "'\n"; };
    write_file(scratch.path() / "pkexec", "#!/bin/sh\necho pkexec >> '" + r + "'\n" + hook("pkexec") + "exec \"$@\"\n", true);
    // Asked without a question, polkit says it would ask (the agent did), as polkit does in an active session.
    write_file(scratch.path() / "pkcheck", "#!/bin/sh\necho \"Authorization requires authentication and -u wasn't passed.\"\nexit 2\n", true);
    write_file(scratch.path() / "dialog", "#!/bin/sh\necho \"dialog $*\" >> '" + r + "'\n" + hook("dialog") + "printf '%s\\n' '" +
                                           std::string(kPassword) + "'\n",
               true);
    // sudo notes its command line and environment; unless told it needs no
    // password, it refuses -n, and asks for the password on its terminal as
    // sudo does: after a wrong one it asks again, up to three times, and
    // notes each failed authentication. An account sudo does not let through
    // is refused after its password.
    write_file(scratch.path() / "sudo",
               "#!/bin/sh\ntr '\\0' ' ' < /proc/$$/cmdline >> '" + r + "'\necho >> '" + r + "'\nenv | grep -c 's3cret' >> '" + r +
                   "'\nnonint=0 prompt='Password: '\nwhile [ $# -gt 0 ]; do case \"$1\" in -n) nonint=1 ;; -p) shift; prompt=$1 ;; --) shift; break ;; esac; "
                   "shift; done\nif [ ! -f '" + dir + "/sudo-nopasswd' ]; then\n  [ $nonint = 1 ] && { echo 'sudo: a password is required' >&2; "
                   "exit 1; }\n  tries=0\n  while :; do\n    printf '%s' \"$prompt\" > /dev/tty\n    IFS= read -r pw < /dev/tty || exit 1\n"
                   "    echo \"sudo-tty $pw\" >> '" + r + "'\n"
                   "    [ \"$pw\" = '" + std::string(kPassword) + "' ] && break\n    echo auth-failure >> '" + r + "'\n"
                   "    tries=$((tries + 1)); [ $tries -lt 3 ] || exit 1\n  done\nfi\n[ -f '" + dir +
                   "/not-sudoer' ] && { echo 'sudo: user is not in the sudoers file.' >&2; exit 1; }\nexec \"$@\"\n",
               true);
    // The system installer notes the bytes it got and, unless told to change nothing, installs their version.
    write_file(scratch.path() / "dpkg", "#!/bin/sh\necho \"dpkg $1 $(sha256sum \"$2\" | cut -c1-64)\" >> '" + r + "'\n[ -f '" + dir +
                                         "/changes-nothing' ] || dpkg-deb --field \"$2\" Version > '" + state.string() + "'\n",
               true);
    write_file(scratch.path() / "dpkg-query",
               "#!/bin/sh\ncase \"$*\" in *Status*) echo installed; exit 0 ;; esac\ncase \"$1\" in\n--show) " + hook("query") + "rm -f '" + dir + "/hook-query'\n[ -f '" + state.string() +
                   "' ] && cat '" + state.string() + "' || exit 1 ;;\n--listfiles) echo /usr; echo '" + program.string() +
                   "' ;;\nesac\n",
               true);
    write_file(state, "0.5.1\n");
    std::filesystem::create_directories(program.parent_path());
    write_file(program, "", true);
    ::setenv("PMX_UPDATE_HELPER_PUBKEY", key.pub.c_str(), 1);
    ::setenv("PMX_UPDATE_HELPER_DPKG", (scratch.path() / "dpkg").c_str(), 1);
    ::setenv("PMX_UPDATE_HELPER_DPKG_QUERY", (scratch.path() / "dpkg-query").c_str(), 1);
    ::setenv("PMX_UPDATE_HELPER_WORK_DIR", (scratch.path() / "helper-work").c_str(), 1);
    // The machine's release is unknown unless a test writes one: the helper's own release holds.
    ::setenv("PMX_UPDATE_HELPER_OS_RELEASE", (scratch.path() / "os-release").c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"PMX_UPDATE_HELPER_PUBKEY", "PMX_UPDATE_HELPER_DPKG", "PMX_UPDATE_HELPER_DPKG_QUERY", "PMX_UPDATE_HELPER_WORK_DIR", "PMX_UPDATE_HELPER_RELEASE", "PMX_UPDATE_HELPER_OS_RELEASE"})
      ::unsetenv(name);
  }

  UpdaterConfig config(std::string version = "0.5.1") {
    UpdaterConfig c;
    c.endpoint = server.base_url() + "/update.json";
    c.public_key = key.pub;
    c.current = *Version::parse(version);
    c.user_agent = "pelmarotix-test";
    c.allow_loopback_http = true;
    c.download_parent = scratch.path();
    c.tools.pkexec = scratch.path() / "pkexec";
    c.tools.pkcheck = scratch.path() / "pkcheck";
    c.tools.sudo = scratch.path() / "sudo";
    c.tools.password_dialog = scratch.path() / "dialog";
    c.tools.helper = PMX_TEST_UPDATE_HELPER;
    c.tools.dpkg_query = scratch.path() / "dpkg-query";
    c.package_kind = "deb";
    c.program = program;
    c.attempt_file = scratch.path() / "data/update_attempt.json";
    return c;
  }

  std::string feed(const std::string& version, const std::string& signature, const std::string& key_name = "linux-x86_64-deb") {
    return R"({"version":")" + version + R"(","notes":"n","platforms":{")" + key_name + R"(":{"url":")" + server.base_url() +
           R"(/pkg.deb","signature":")" + signature + R"("}}})";
  }
  Release release(const std::string& version, const std::string& signature) {
    auto parsed = parse_feed(feed(version, signature));
    EXPECT_TRUE(parsed) << parsed.error();
    return *parsed;
  }
  std::vector<std::string> installs() {
    std::vector<std::string> out;
    for (const auto& line : lines(std::filesystem::exists(record) ? read_file(record) : ""))
      if (line.starts_with("dpkg ")) out.push_back(line);
    return out;
  }
};

TEST_F(UpdaterTest, ChecksTheFeed) {
  auto updater = *Updater::create(config());
  feed_status = 204;
  EXPECT_EQ(updater->check().value(), std::nullopt);

  feed_status = 500;
  feed_body = "{}";
  auto failed = updater->check();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().key, "error.fetch");
  EXPECT_NE(failed.error().cause.find("Could not fetch a valid release JSON from the remote"), std::string::npos);

  feed_status = 200;
  feed_body = feed("0.5.2", "x", "windows-x86_64");
  auto none = updater->check();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().key, "error.noPlatform");
  EXPECT_NE(none.error().cause.find("linux-x86_64-deb, linux-x86_64"), std::string::npos);

  for (const char* old : {"0.5.1", "0.5.0", "0.5.1-rc.1"}) {
    feed_body = feed(old, "x");
    EXPECT_EQ(updater->check().value(), std::nullopt) << old;
  }
  feed_body = feed("0.5.2", "x");
  auto found = updater->check();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version_text, "0.5.2");

  auto https_only = config();
  https_only.allow_loopback_http = false;
  EXPECT_EQ((*Updater::create(https_only))->check().error().key, "error.insecure");
}

TEST_F(UpdaterTest, InstallsThroughTheHelperWithSudoWhenTheAgentFails) {
  pmx::test::LogCapture logs;
  write_file(scratch.path() / "hook-pkexec", kNoAgent);
  auto updater = *Updater::create(config());
  std::optional<std::uint64_t> announced;
  std::size_t received = 0;
  bool finished = false;
  auto done = updater->download_and_install(release("0.5.2", sign(key, deb)),
                                            {[&](auto length) { announced = length; }, [&](std::size_t n) { received += n; },
                                             [&] { finished = true; }});
  ASSERT_TRUE(done) << done.error().cause;
  EXPECT_EQ(announced, package_bytes.size());
  EXPECT_EQ(received, package_bytes.size());
  EXPECT_TRUE(finished);

  const auto calls = read_file(record);
  EXPECT_NE(calls.find("pkexec\n"), std::string::npos);
  EXPECT_NE(calls.find("dialog --entry --hide-text --title Authentication Required --text Enter your password to install the update:"),
            std::string::npos);
  EXPECT_NE(calls.find("sudo-tty " + std::string(kPassword)), std::string::npos);
  // The password reached sudo on its terminal only: not in its command line, its environment or the log.
  const auto cmdline_at = calls.find("-k -p ");
  ASSERT_NE(cmdline_at, std::string::npos);
  const auto cmdline = calls.substr(cmdline_at, calls.find('\n', cmdline_at) - cmdline_at);
  EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
  EXPECT_NE(cmdline.find("pelmarotix-update-helper"), std::string::npos);
  EXPECT_NE(calls.find("\n0\n"), std::string::npos);
  EXPECT_FALSE(logs.contains("s3cret"));
  // The installer ran once, on the exact bytes served, and the database now names the version.
  EXPECT_EQ(installs(), std::vector<std::string>{"dpkg -i " + sha256(deb)});
  EXPECT_EQ(read_file(state), "0.5.2\n");
  // No download directory is left, and neither is the helper's.
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path()))
    EXPECT_EQ(entry.path().filename().string().find("pelmarotix-update-"), std::string::npos);
}

TEST_F(UpdaterTest, RunsTheHelperDirectlyWithoutAgentOrDialog) {
  auto c = config();
  c.tools.pkexec = scratch.path() / "missing-pkexec";
  c.tools.sudo = scratch.path() / "missing-sudo";
  c.tools.password_dialog.clear();
  auto updater = *Updater::create(c);
  auto done = updater->download_and_install(release("0.5.2", sign(key, deb)), {});
  ASSERT_TRUE(done) << done.error().cause;
  EXPECT_EQ(lines(read_file(record)), std::vector<std::string>{"dpkg -i " + sha256(deb)});
}

// A typo in the password dialog is one failed authentication, said as such,
// and the next try installs; sudo never reads the package as more passwords.
TEST_F(UpdaterTest, OneWrongPasswordIsOneFailedTry) {
  write_file(scratch.path() / "hook-pkexec", kNoAgent);
  write_file(scratch.path() / "hook-dialog", "rm -f \"$0\" '" + (scratch.path() / "hook-dialog").string() + "'\nprintf 'typo\\n'\nexit 0\n");
  auto updater = *Updater::create(config());
  const auto offered = release("0.5.2", sign(key, deb));
  const auto failures = [&] {
    const auto all = lines(read_file(record));
    return std::count(all.begin(), all.end(), "auth-failure");
  };
  auto typo = updater->download_and_install(offered, {});
  ASSERT_FALSE(typo);
  EXPECT_EQ(typo.error().key, "error.wrongPassword") << typo.error().cause;
  EXPECT_EQ(failures(), 1);
  EXPECT_TRUE(installs().empty());
  auto retried = updater->download_and_install(offered, {});
  ASSERT_TRUE(retried) << retried.error().cause;
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(installs(), std::vector<std::string>{"dpkg -i " + sha256(deb)});
}

// A sudo that needs no password gets none: no dialog, and the package alone on its input.
TEST_F(UpdaterTest, FeedsNoPasswordToASudoThatNeedsNone) {
  write_file(scratch.path() / "hook-pkexec", kNoAgent);
  write_file(scratch.path() / "sudo-nopasswd", "");
  auto updater = *Updater::create(config());
  auto done = updater->download_and_install(release("0.5.2", sign(key, deb)), {});
  ASSERT_TRUE(done) << done.error().cause;
  const auto calls = read_file(record);
  EXPECT_EQ(calls.find("dialog"), std::string::npos);
  EXPECT_NE(calls.find("-n -- "), std::string::npos);
  EXPECT_EQ(installs(), std::vector<std::string>{"dpkg -i " + sha256(deb)});
}

// A stock desktop: the agent cannot ask, there is no sudo and no dialog, and
// the helper refuses to run unprivileged. The user is told so, and the
// verified package is kept where the message says, to install by hand.
TEST_F(UpdaterTest, SaysWhyAnUpdateCannotBeInstalledAndKeepsThePackage) {
  write_file(scratch.path() / "hook-pkexec", "echo 'Error getting authority' >&2\nexit 127\n");
  write_file(scratch.path() / "unprivileged-helper", "#!/bin/sh\necho 'refused (3): the helper must run as root' >&2\nexit 3\n", true);
  auto c = config();
  c.tools.sudo = scratch.path() / "missing-sudo";
  c.tools.password_dialog.clear();
  c.tools.helper = scratch.path() / "unprivileged-helper";
  c.manual_package_dir = scratch.path() / "data/updates";
  auto updater = *Updater::create(c);
  const auto offered = release("0.5.2", sign(key, deb));
  EXPECT_EQ(updater->manual_package_path(offered), scratch.path() / "data/updates/pelmarotix_0.5.2_amd64.deb");
  auto refused = updater->download_and_install(offered, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "error.noAdminRights") << refused.error().cause;
  EXPECT_EQ(sha256(updater->manual_package_path(offered)), sha256(deb));
  EXPECT_TRUE(installs().empty());
}

// What the helper says is missing reaches the interface with the command
// that installs it, through the administrator command this machine has; a
// package left unconfigured is told with the command that mends it, and
// counts as a failed attempt.
TEST_F(UpdaterTest, NamesWhatTheUpdateLacksAndTheCommandThatMendsIt) {
  write_file(scratch.path() / "hook-pkexec", "echo 'Error getting authority' >&2\nexit 127\n");
  const struct {
    const char* helper;  // the helper stand-in's standard error and exit
    bool sudo;
    std::string_view key;
    decltype(UpdateError::values) values;
    const char* outcome;
  } cases[] = {
      {"echo 'pelmarotix-update-helper: refused (22): missing packages: libfmt10 (>= 10.1.1+ds1), libyaml-cpp0.8:any (>= 0.8.0) | libyaml-cpp0.9' >&2; exit 22",
       true, "error.dependsUnmet",
       {{"packages", "libfmt10 (>= 10.1.1+ds1), libyaml-cpp0.8:any (>= 0.8.0) | libyaml-cpp0.9"},
        {"command", "sudo apt-get install libfmt10 libyaml-cpp0.8"}},
       "refused"},
      {"echo 'refused (22): missing packages: libfmt10' >&2; exit 22", false, "error.dependsUnmet",
       {{"packages", "libfmt10"}, {"command", "pkexec apt-get install libfmt10"}}, "refused"},
      {"exit 22", false, "error.installFailed", {}, "refused"},
      {"echo 'refused (23): version 0.5.2+deb13 is unpacked' >&2; exit 23", true, "error.configureFailed",
       {{"command", "sudo apt-get --fix-broken install"}}, "failed"},
      // The answer comes last, after a mebibyte of apt's and dpkg's words: it is still read.
      {"head -c 1048576 /dev/zero | tr '\\0' x >&2; echo >&2; echo 'refused (22): missing packages: libfmt10' >&2; exit 22", false,
       "error.dependsUnmet", {{"packages", "libfmt10"}, {"command", "pkexec apt-get install libfmt10"}}, "refused"},
      // No source has it: no command is offered that would change nothing.
      {"echo 'pelmarotix-update-helper: in no package source: libfmt10 (>= 10.1.1+ds1)' >&2;"
       " echo 'refused (22): missing packages: libfmt10 (>= 10.1.1+ds1), libx' >&2; exit 22",
       true, "error.dependsUnavailable", {{"packages", "libfmt10 (>= 10.1.1+ds1), libx"}, {"unavailable", "libfmt10 (>= 10.1.1+ds1)"}},
       "refused"},
      // No package lists yet: apt-get update comes first, and Update now then brings the rest.
      {"echo 'pelmarotix-update-helper: no package lists: apt-get update comes first' >&2;"
       " echo 'refused (22): missing packages: libfmt10' >&2; exit 22",
       true, "error.dependsNoLists", {{"packages", "libfmt10"}, {"command", "sudo apt-get update"}}, "refused"},
      {"echo 'pelmarotix-update-helper: no package lists: apt-get update comes first' >&2;"
       " echo 'refused (23): version 0.5.2+deb13 is unpacked' >&2; exit 23",
       true, "error.configureFailed", {{"command", "sudo apt-get update && sudo apt-get --fix-broken install"}}, "failed"},
      {"echo 'pelmarotix-update-helper: in no package source: libyaml-cpp0.8 (>= 0.8.0)' >&2;"
       " echo 'pelmarotix-update-helper: missing packages: libyaml-cpp0.8 (>= 0.8.0)' >&2;"
       " echo 'refused (23): version 0.5.2+deb13 is unpacked' >&2; exit 23",
       false, "error.configureUnavailable",
       {{"unavailable", "libyaml-cpp0.8 (>= 0.8.0)"}, {"command", "pkexec apt-get --fix-broken install"}}, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper);
    write_file(scratch.path() / "answering-helper", std::string("#!/bin/sh\ncat >/dev/null\n") + c.helper + "\n", true);
    auto conf = config();
    // The helper runs as we are, with no way to ask: its answer alone decides.
    conf.tools.sudo = c.sudo ? scratch.path() / "sudo-elsewhere" : scratch.path() / "missing-sudo";
    if (c.sudo) write_file(conf.tools.sudo, "#!/bin/sh\nexit 1\n", true);
    conf.tools.password_dialog.clear();
    conf.tools.helper = scratch.path() / "answering-helper";
    std::filesystem::remove(conf.attempt_file);
    auto updater = *Updater::create(conf);
    const auto offered = release("0.5.2", sign(key, deb));
    auto refused = updater->download_and_install(offered, {}, InstallMode::Automatic);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().key, c.key) << refused.error().cause;
    EXPECT_EQ(refused.error().values, c.values);
    const auto can = updater->installability(offered);
    ASSERT_TRUE(can.last_attempt);
    EXPECT_EQ(can.last_attempt->outcome, c.outcome);
  }
}

// An update whose set-up script fails, installed by the helper through the
// real dpkg into a scratch root and offered twice: both times the user is
// told it was unpacked but not set up, with the command that mends it, and
// both count as failed attempts.
TEST_F(UpdaterTest, ASetUpThatFailsTwiceIsToldTrulyBothTimes) {
  const auto root = scratch.path() / "root";
  std::filesystem::create_directories(root / "var/lib/dpkg/info");
  std::filesystem::create_directories(root / "var/lib/dpkg/updates");
  write_file(root / "var/lib/dpkg/status", "");
  // dpkg runs the set-up script inside the root, which gets a shell for it.
  for (const char* file : {"/bin/sh", "/lib/x86_64-linux-gnu/libc.so.6", "/lib64/ld-linux-x86-64.so.2"}) {
    std::filesystem::create_directories((root / (file + 1)).parent_path());
    std::filesystem::copy_file(std::filesystem::canonical(file), root / (file + 1));
    ::chmod((root / (file + 1)).c_str(), 0755);
  }
  write_file(scratch.path() / "dpkg-root", "#!/bin/sh\nexec dpkg --root='" + root.string() + "' \"$@\"\n", true);
  write_file(scratch.path() / "dpkg-query-root", "#!/bin/sh\nexec dpkg-query --root='" + root.string() + "' \"$@\"\n", true);
  ::setenv("PMX_UPDATE_HELPER_DPKG", (scratch.path() / "dpkg-root").c_str(), 1);
  ::setenv("PMX_UPDATE_HELPER_DPKG_QUERY", (scratch.path() / "dpkg-query-root").c_str(), 1);
  ASSERT_TRUE(sh("dpkg --root='" + root.string() + "' -i '" + make_deb(scratch.path(), {.version = "0.5.1"}).string() + "' >/dev/null 2>&1"));
  const auto failing = make_deb(scratch.path(), {.version = "0.5.2", .postinst = "echo 'the set-up failed' >&2; exit 1"});
  package_bytes = read_file(failing);
  const auto offered = release("0.5.2", sign(key, failing));
  auto conf = config();
  conf.tools.sudo = scratch.path() / "missing-sudo";
  conf.tools.password_dialog.clear();
  conf.tools.helper = PMX_TEST_UPDATE_HELPER;
  for (int offer = 1; offer <= 2; ++offer) {
    SCOPED_TRACE("offer " + std::to_string(offer));
    auto updater = *Updater::create(conf);
    auto refused = updater->download_and_install(offered, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().key, "error.configureFailed") << refused.error().cause;
    EXPECT_EQ(refused.error().values, (decltype(UpdateError::values){{"command", "pkexec apt-get --fix-broken install"}}));
    EXPECT_NE(refused.error().cause.find("the set-up failed"), std::string::npos) << refused.error().cause;
    const auto out = scratch.path() / "state";
    sh("dpkg-query --root='" + root.string() + "' -W -f='${db:Status-Status} ${Version}' pelmarotix > '" + out.string() + "'");
    EXPECT_EQ(read_file(out), "half-configured 0.5.2");
  }
}

// The offered version already installed and set up (the user ran the
// command that mended it) is told as installed: nothing is fetched, nobody
// is asked, and the restart is what is left. Installed but not set up, or
// another version set up, it is installed as any update.
TEST_F(UpdaterTest, AnOfferedVersionAlreadySetUpIsInstalledWithoutAskingAnyone) {
  const struct {
    const char* database;  // what the package database says of ours: version and state
    bool helper_runs;
  } cases[] = {
      {"0.5.2 installed", false},
      {"0.5.2 unpacked", true},
      {"0.5.2 half-configured", true},
      {"0.5.1 installed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database);
    std::filesystem::remove(record);
    package_requests = 0;
    write_file(state, "0.5.1\n");
    write_file(scratch.path() / "db-state", std::string(c.database) + "\n");
    write_file(scratch.path() / "dpkg-query-states",
               "#!/bin/sh\ncase \"$*\" in *'${Version} ${db:Status-Status}'*) cat '" + (scratch.path() / "db-state").string() +
                   "'; exit 0 ;; esac\nexec '" + (scratch.path() / "dpkg-query").string() + "' \"$@\"\n",
               true);
    auto conf = config();
    conf.tools.dpkg_query = scratch.path() / "dpkg-query-states";
    auto updater = *Updater::create(conf);
    auto done = updater->download_and_install(release("0.5.2", sign(key, deb)), {});
    ASSERT_TRUE(done) << done.error().cause;
    EXPECT_EQ(read_file(record).find("pkexec") != std::string::npos, c.helper_runs) << read_file(record);
    EXPECT_EQ(package_requests.load() > 0, c.helper_runs);
  }
}

// Once the privilege agent has asked, its answer is what the user is told:
// no password dialog follows it, and sudo is never tried.
TEST_F(UpdaterTest, TellsWhatThePrivilegeAgentAnswered) {
  const struct {
    const char* name;
    std::string agent;  // the stand-in's answer
    std::string_view key;
  } cases[] = {
      {"dismissed", "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n", "error.cancelled"},
      {"a typo in the agent",
       "echo 'Error executing command as another user: Not authorized' >&2\necho >&2\necho 'This incident has been reported.' >&2\nexit 127\n",
       "error.authFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record);
    write_file(scratch.path() / "hook-pkexec", c.agent);
    auto updater = *Updater::create(config());
    auto refused = updater->download_and_install(release("0.5.2", sign(key, deb)), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().key, c.key) << refused.error().cause;
    const auto calls = read_file(record);
    EXPECT_EQ(calls.find("dialog"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("sudo"), std::string::npos) << calls;
    EXPECT_TRUE(installs().empty());
  }
}

// sudo takes the password and still refuses the account: the user is told
// their account may not install software, and the package is kept.
TEST_F(UpdaterTest, SaysWhenTheAccountMayNotUseSudo) {
  write_file(scratch.path() / "hook-pkexec", kNoAgent);
  write_file(scratch.path() / "not-sudoer", "");
  auto c = config();
  c.manual_package_dir = scratch.path() / "data/updates";
  auto updater = *Updater::create(c);
  const auto offered = release("0.5.2", sign(key, deb));
  auto refused = updater->download_and_install(offered, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "error.notAllowed") << refused.error().cause;
  const auto all = lines(read_file(record));
  EXPECT_EQ(std::count(all.begin(), all.end(), "auth-failure"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "dialog --entry --hide-text --title Authentication Required --text Enter your password to install the update:"), 1);
  EXPECT_EQ(sha256(updater->manual_package_path(offered)), sha256(deb));
  EXPECT_TRUE(installs().empty());
}

// After a hand install (or any way the installed version came), the kept
// packages it has reached go with their signature files; a newer one, and
// what is no kept package, stay.
TEST_F(UpdaterTest, ForgetsTheKeptPackagesTheInstalledVersionHasReached) {
  auto c = config();
  c.manual_package_dir = scratch.path() / "data/updates";
  std::filesystem::create_directories(c.manual_package_dir);
  const auto kept = [&](const std::string& name) { return c.manual_package_dir / name; };
  const std::vector<std::string> reached = {"pelmarotix_0.5.2+deb13_amd64.deb", "pelmarotix_0.5.2~rc.1+deb13_amd64.deb",
                                            "pelmarotix_0.5.2_amd64.deb"};
  const std::vector<std::string> stay = {"pelmarotix_0.5.10+deb13_amd64.deb", "pelmarotix_0.5.3_amd64.deb.minisig",
                                         "pelmarotix_notaversion_amd64.deb", "notes.txt", "pelmarotix_0.5.1_arm64.deb"};
  for (const auto& name : reached) {
    write_file(kept(name), "package");
    write_file(kept(name + ".minisig"), "signature");
  }
  for (const auto& name : stay) write_file(kept(name), "other");
  write_file(state, "0.5.2+deb13\n");
  (*Updater::create(c))->forget_reached_kept();
  for (const auto& name : reached) {
    EXPECT_FALSE(std::filesystem::exists(kept(name))) << name;
    EXPECT_FALSE(std::filesystem::exists(kept(name + ".minisig"))) << name;
  }
  for (const auto& name : stay) EXPECT_TRUE(std::filesystem::exists(kept(name))) << name;

  // Nothing installed (or no package database): nothing goes.
  std::filesystem::remove(state);
  write_file(kept("pelmarotix_0.5.2_amd64.deb"), "package");
  (*Updater::create(c))->forget_reached_kept();
  EXPECT_TRUE(std::filesystem::exists(kept("pelmarotix_0.5.2_amd64.deb")));
}

// The verified package is kept: the next try takes it without fetching it
// again while the offer's signature still checks it, fetches the release
// anew once the kept bytes no longer check, and the kept files go once the
// release is installed.
TEST_F(UpdaterTest, TakesTheKeptPackageWhileItsSignatureStillChecks) {
  write_file(scratch.path() / "hook-pkexec", "echo 'Error executing command as another user: Not authorized' >&2\nexit 127\n");
  auto c = config();
  c.manual_package_dir = scratch.path() / "data/updates";
  auto updater = *Updater::create(c);
  const auto offered = release("0.5.2", sign(key, deb));
  const auto kept = updater->manual_package_path(offered);
  package_requests = 0;
  EXPECT_EQ(updater->download_and_install(offered, {}).error().key, "error.authFailed");
  EXPECT_EQ(package_requests, 1);
  ASSERT_EQ(sha256(kept), sha256(deb));
  EXPECT_EQ(read_file(kept.string() + ".minisig"), *decode_base64(offered.signature));

  std::optional<std::uint64_t> announced;
  std::size_t received = 0;
  bool finished = false;
  EXPECT_EQ(updater->download_and_install(offered, {[&](auto n) { announced = n; }, [&](std::size_t n) { received += n; }, [&] { finished = true; }})
                .error()
                .key,
            "error.authFailed");
  EXPECT_EQ(package_requests, 1) << "the kept package was taken";
  EXPECT_EQ(announced, package_bytes.size());
  EXPECT_EQ(received, package_bytes.size());
  EXPECT_TRUE(finished);

  // A same-user process changed the kept bytes: they are not taken, the release is fetched again and kept anew.
  auto changed = package_bytes;
  changed[changed.size() / 2] ^= 1;
  write_file(kept, changed);
  std::filesystem::remove(scratch.path() / "hook-pkexec");
  auto done = updater->download_and_install(offered, {});
  ASSERT_TRUE(done) << done.error().cause;
  EXPECT_EQ(package_requests, 2);
  EXPECT_EQ(installs(), std::vector<std::string>{"dpkg -i " + sha256(deb)});
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(kept.string() + ".minisig"));
}

// The hand install's command runs the root helper on the kept file, which
// reads the package and its signature file itself: bytes or a signature
// replaced after the download are refused, the kept ones install.
TEST_F(UpdaterTest, TheHandInstallChecksTheKeptPackageItself) {
  write_file(scratch.path() / "hook-pkexec", kNoAgent);
  write_file(scratch.path() / "unprivileged-helper", "#!/bin/sh\nexit 3\n", true);
  auto c = config();
  c.tools.sudo = scratch.path() / "missing-sudo";
  c.tools.password_dialog.clear();
  c.tools.helper = scratch.path() / "unprivileged-helper";
  c.manual_package_dir = scratch.path() / "data dir/updates";
  auto updater = *Updater::create(c);
  const auto offered = release("0.5.2", sign(key, deb, false, "file:pelmarotix_0.5.2_amd64.deb version:0.5.2"));
  ASSERT_EQ(updater->download_and_install(offered, {}).error().key, "error.noAdminRights");
  const auto kept = updater->manual_package_path(offered);
  ASSERT_TRUE(std::filesystem::exists(kept));

  // Said for the machine's administrator command, with the path quoted for the shell.
  auto tools = c.tools;
  tools.helper = "/usr/lib/pelmarotix/pelmarotix-update-helper";
  tools.sudo = scratch.path() / "sudo";
  EXPECT_EQ(manual_install_command(tools, kept),
            "sudo /usr/lib/pelmarotix/pelmarotix-update-helper install-file '" + kept.string() + "'");
  tools.sudo = scratch.path() / "missing-sudo";
  EXPECT_EQ(manual_install_command(tools, kept).rfind("pkexec /usr/lib/pelmarotix/pelmarotix-update-helper install-file '", 0), 0u);
  tools.pkexec = scratch.path() / "missing-pkexec";
  EXPECT_EQ(manual_install_command(tools, "/home/u/p.deb"), "su -c '/usr/lib/pelmarotix/pelmarotix-update-helper install-file /home/u/p.deb'");

  const auto hand_install = [&] {
    const int status = std::system(("'" + std::string(PMX_TEST_UPDATE_HELPER) + "' install-file '" + kept.string() + "' 2>/dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const auto original = read_file(kept);
  const auto original_signature = read_file(kept.string() + ".minisig");
  const auto evil = make_deb(scratch.path(), {.postinst = "touch /tmp/pelmarotix-owned"});
  write_file(kept, read_file(evil));
  EXPECT_EQ(hand_install(), 10) << "replaced bytes";
  write_file(kept.string() + ".minisig", *decode_base64(sign(make_key(scratch.path(), "stranger"), evil, false, "version:0.5.2")));
  EXPECT_EQ(hand_install(), 10) << "replaced bytes and signature";
  std::filesystem::remove(kept.string() + ".minisig");
  EXPECT_EQ(hand_install(), 10) << "no signature";
  EXPECT_TRUE(installs().empty());
  write_file(kept, original);
  write_file(kept.string() + ".minisig", original_signature);
  EXPECT_EQ(hand_install(), 0);
  EXPECT_EQ(installs(), std::vector<std::string>{"dpkg -i " + sha256(deb)});
  EXPECT_FALSE(std::filesystem::exists("/tmp/pelmarotix-owned"));
}

// The release the machine runs now decides, over the one the package was built for.
TEST(RunningRelease, IsTheMachinesDebianReleaseOverTheBuiltOne) {
  ScratchDir scratch{"os-release"};
  const struct {
    const char* text;
    const char* running;
    const char* taken;  // for a package built for deb12
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"13\"\nID=debian\n", "deb13", "deb13"},
      {"ID=debian\nVERSION_ID=12\n", "deb12", "deb12"},
      {"ID='debian'\nVERSION_ID='13'\r\n", "deb13", "deb13"},
      {"PRETTY_NAME=\"Debian GNU/Linux forky/sid\"\nID=debian\n", "", "deb12"},
      {"ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"24.04\"\n", "", "deb12"},
      {"ID=debian\nVERSION_ID=\"13; rm\"\n", "", "deb12"},
  };
  const auto file = scratch.path() / "os-release";
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(running_release(file), c.running) << c.text;
    EXPECT_EQ(effective_release("deb12", file), c.taken) << c.text;
    EXPECT_EQ(effective_release("", file), "") << "a build of no release takes any";
  }
  EXPECT_EQ(effective_release("deb12", scratch.path() / "missing"), "deb12");
}

// Only an attempt in which the system package installer ran counts: after a
// refusal or a cancel the next start tries again by itself, after a failed
// installer it does not, and each time the dialog can say what happened.
TEST_F(UpdaterTest, CountsAnAutomaticAttemptOnlyWhenTheInstallerRan) {
  const auto offered = release("0.5.2", sign(key, deb));
  struct Case {
    const char* name;
    std::string setup;  // shell run in the scratch folder before the attempt
    std::string_view key;
    const char* outcome;
    bool tried_again;
  };
  const Case cases[] = {
      {"refused signature", "", "error.signature", "refused", true},
      {"password dialog cancelled", "printf 'echo \"Error getting authority\" >&2; exit 127\\n' > hook-pkexec; printf 'exit 1\\n' > hook-dialog", "error.cancelled",
       "cancelled", true},
      {"installer failed", "printf '#!/bin/sh\\nexit 1\\n' > dpkg", "error.installFailed", "failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(scratch.path() / "data/update_attempt.json");
    ASSERT_TRUE(sh("cd '" + scratch.path().string() + "' && " + (c.setup.empty() ? std::string("true") : c.setup)));
    auto updater = *Updater::create(config());
    const auto attempt = c.setup.empty() ? release("0.5.2", sign(make_key(scratch.path(), "stranger"), deb)) : offered;
    auto first = updater->download_and_install(attempt, {}, InstallMode::Automatic);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().key, c.key) << first.error().cause;
    auto restarted = *Updater::create(config());
    const auto can = restarted->installability(attempt);
    ASSERT_TRUE(can.last_attempt);
    EXPECT_EQ(can.last_attempt->outcome, c.outcome);
    EXPECT_EQ(can.automatic, c.tried_again);
    if (!c.tried_again) {
      auto again = restarted->download_and_install(attempt, {}, InstallMode::Automatic);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().key, "error.alreadyFailed");
    }
    for (const char* name : {"hook-pkexec", "hook-dialog"}) std::filesystem::remove(scratch.path() / name);
  }
}

// Each refusal names its text's key, comes before any installer runs, and
// what the signature alone decides comes before the body is fetched.
TEST_F(UpdaterTest, RefusesPackagesThatAreNotTheOfferedNewerRelease) {
  const auto older = make_deb(scratch.path(), {.version = "0.5.0"});
  const auto other_name = make_deb(scratch.path(), {.package = "pelmarotix-evil"});
  const auto other_arch = make_deb(scratch.path(), {.architecture = "arm64"});
  const auto newer = make_deb(scratch.path(), {.version = "0.5.3"});
  // dpkg reads the indented line as part of Architecture, not as a Version.
  const auto continued = make_deb(scratch.path(), {.control = "Package: pelmarotix\nVersion: 0.5.0\nArchitecture: amd64\n Version: 0.5.2\n"
                                                              "Maintainer: Test <t@example.com>\nDescription: test\n"});
  const auto good = sign(key, deb);
  const auto zip = scratch.path() / "f.zip";
  write_file(zip, "PK\x03\x04 not a deb");
  auto flipped_algorithm = [&](const std::string& sig, const char* to) {
    auto file = *decode_base64(sig);
    const auto line = file.find('\n') + 1;
    auto raw = *decode_base64(file.substr(line, file.find('\n', line) - line));
    raw.replace(0, 2, to);
    return base64(file.substr(0, line) + base64(raw) + file.substr(file.find('\n', line)));
  };
  auto flipped_byte = package_bytes;
  flipped_byte[flipped_byte.size() / 2] ^= 1;
  const auto other = make_key(scratch.path(), "other");

  struct Case {
    const char* name;
    std::string feed_version;
    std::string signature;
    std::string served;
    std::string_view key;
    std::string running = "0.5.1";
    bool body_fetched = true;
  };
  const Case cases[] = {
      {"older package replayed as newer", "0.5.2", sign(key, older, false, "timestamp:1\thashed"), read_file(older), "error.versionMismatch"},
      {"older package with its own comment", "0.5.2", sign(key, older, false, "pelmarotix 0.5.0"), read_file(older),
       "error.versionMismatch", "0.5.1", false},
      {"equal to the running version", "0.5.2", good, package_bytes, "error.notNewer", "0.5.2"},
      {"other package name", "0.5.2", sign(key, other_name), read_file(other_name), "error.otherPackage"},
      {"other architecture", "0.5.2", sign(key, other_arch), read_file(other_arch), "error.otherArchitecture"},
      {"architecture continued by a Version line", "0.5.2", sign(key, continued, false, "t"), read_file(continued),
       "error.otherArchitecture"},
      {"feed newer than package and comment", "0.5.3", good, package_bytes, "error.versionMismatch", "0.5.1", false},
      {"package newer than feed", "0.5.2", sign(key, newer, false, "t"), read_file(newer), "error.versionMismatch"},
      {"comment names another file", "0.5.2", sign(key, deb, false, "file:pelmarotix_0.5.0_amd64.deb"), package_bytes,
       "error.versionMismatch", "0.5.1", false},
      {"algorithm flipped ED to Ed", "0.5.2", flipped_algorithm(good, "Ed"), package_bytes, "error.signature", "0.5.1", false},
      {"algorithm flipped Ed to ED", "0.5.2", flipped_algorithm(sign(key, deb, true), "ED"), package_bytes, "error.signature"},
      {"legacy signature", "0.5.2", sign(key, deb, true), package_bytes, "error.signature", "0.5.1", false},
      {"flipped byte", "0.5.2", good, flipped_byte, "error.signature"},
      {"other key", "0.5.2", sign(other, deb), package_bytes, "error.signature", "0.5.1", false},
      {"bad Base64", "0.5.2", "###", package_bytes, "error.signature", "0.5.1", false},
      {"a zip, signed", "0.5.2", sign(key, zip), read_file(zip), "error.notDeb"},
  };
  for (const auto& c : cases) {
    package_bytes = c.served;
    package_requests = 0;
    auto updater = *Updater::create(config(c.running));
    auto refused = updater->download_and_install(release(c.feed_version, c.signature), {});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().key, c.key) << c.name << ": " << refused.error().cause;
    if (!c.body_fetched) {
      EXPECT_EQ(package_requests, 0) << c.name;
    }
  }
  EXPECT_TRUE(installs().empty()) << "no installer ran";
}

// A package built for one Debian release takes only that release's packages:
// the feed's entry for its release, never another release's package, checked
// before the body is fetched, after it, and again by the root helper.
TEST_F(UpdaterTest, TakesOnlyPackagesOfItsOwnDebianRelease) {
  const auto deb13 = make_deb(scratch.path(), {.version = "0.5.2+deb13"});
  const auto deb12 = make_deb(scratch.path(), {.version = "0.5.2+deb12"});
  const auto signed_as = [&](const std::filesystem::path& file, const std::string& release) {
    return sign(key, file, false, "file:pelmarotix_0.5.2+" + release + "_amd64.deb version:0.5.2");
  };
  const auto entry = [&](const std::string& release, const std::string& signature) {
    return R"({"url":")" + server.base_url() + "/pelmarotix_0.5.2+" + release + R"(_amd64.deb","signature":")" + signature + R"("})";
  };
  auto c = config();
  c.release = "deb13";
  auto updater = *Updater::create(c);

  // Both releases in one feed: the own release's entry is the one offered and installed.
  feed_body = R"({"version":"0.5.2","platforms":{"linux-x86_64-deb":)" + entry("deb12", signed_as(deb12, "deb12")) +
              R"(,"linux-x86_64-deb13":)" + entry("deb13", signed_as(deb13, "deb13")) + "}}";
  auto offered = updater->check();
  ASSERT_TRUE(offered && *offered);
  EXPECT_NE((*offered)->url.find("+deb13_amd64.deb"), std::string::npos);
  package_bytes = read_file(deb13);
  ::setenv("PMX_UPDATE_HELPER_RELEASE", "deb13", 1);
  auto installed = updater->download_and_install(**offered, {});
  EXPECT_TRUE(installed) << installed.error().cause;
  EXPECT_EQ(read_file(state), "0.5.2+deb13\n");
  write_file(state, "0.5.1+deb13\n");

  // Only another release's package in the feed: nothing is offered, and it is refused unfetched.
  feed_body = R"({"version":"0.5.2","platforms":{"linux-x86_64-deb":)" + entry("deb12", signed_as(deb12, "deb12")) + "}}";
  EXPECT_EQ(updater->check().value(), std::nullopt);
  package_bytes = read_file(deb12);
  package_requests = 0;
  auto refused = updater->download_and_install(*parse_feed(feed_body, "deb13"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "error.otherRelease") << refused.error().cause;
  EXPECT_EQ(package_requests, 0);

  // A Debian 12 package behind a name and comment that say Debian 13: its control fields decide.
  refused = updater->download_and_install(*parse_feed(R"({"version":"0.5.2","platforms":{"linux-x86_64-deb13":)" +
                                                          entry("deb13", signed_as(deb12, "deb13")) + "}}",
                                                      "deb13"),
                                          {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "error.otherRelease") << refused.error().cause;

  // The helper on its own refuses it too, and a package that names no release.
  const auto plain = make_deb(scratch.path(), {.version = "0.5.2"});
  for (const auto& file : {deb12, plain}) {
    const auto signature = sign(key, file, false, "version:0.5.2");
    const int status = std::system(("'" + std::string(PMX_TEST_UPDATE_HELPER) + "' install --version 0.5.2 --signature '" + signature +
                                    "' < '" + file.string() + "' 2>/dev/null")
                                       .c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 21) << file;
  }
  EXPECT_EQ(installs().size(), 1u) << "only the Debian 13 package was installed";

  // A helper built for Debian 12 on a machine upgraded to Debian 13 takes Debian 13's package, and no longer Debian 12's.
  ::setenv("PMX_UPDATE_HELPER_RELEASE", "deb12", 1);
  write_file(scratch.path() / "os-release", "PRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\nVERSION_ID=\"13\"\nID=debian\n");
  const auto helper_status = [&](const std::filesystem::path& file) {
    const int status = std::system(("'" + std::string(PMX_TEST_UPDATE_HELPER) + "' install --version 0.5.2 --signature '" +
                                    sign(key, file, false, "version:0.5.2") + "' < '" + file.string() + "' 2>/dev/null")
                                       .c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(helper_status(deb12), 21);
  EXPECT_EQ(helper_status(deb13), 0);
  EXPECT_EQ(read_file(state), "0.5.2+deb13\n");
  ::unsetenv("PMX_UPDATE_HELPER_RELEASE");
}

TEST_F(UpdaterTest, CapsThePackageDownload) {
  auto c = config();
  c.max_package_bytes = 64 * 1024;
  auto updater = *Updater::create(c);
  const auto signature = sign(key, deb);
  std::optional<std::uint64_t> started;
  // Announced above the cap: refused on the head, before the body is handed on.
  ScriptedReply announced;
  announced.stream = ScriptedReply::Stream{std::uint64_t(1) << 30, [](std::uint64_t, std::size_t max) { return std::string(max, 'x'); }, {}, 0};
  package_reply = announced;
  auto refused = updater->download_and_install(release("0.5.2", signature), {[&](auto n) { started = n; }, {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "error.tooLarge") << refused.error().cause;
  EXPECT_EQ(started, std::nullopt);
  // Announced nothing, sent more: cut off once past the cap.
  ScriptedReply unannounced;
  for (int i = 0; i < 16; ++i) unannounced.pieces.emplace_back(std::chrono::milliseconds(0), std::string(16 * 1024, 'y'));
  package_reply = unannounced;
  std::size_t received = 0;
  refused = updater->download_and_install(release("0.5.2", signature), {{}, [&](std::size_t n) { received += n; }, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "error.tooLarge") << refused.error().cause;
  EXPECT_LE(received, c.max_package_bytes);
  EXPECT_TRUE(installs().empty());
}

// An installer that succeeds without installing the offered version is a
// failure, and a start never tries the same version by itself twice.
TEST_F(UpdaterTest, CountsAnInstallationOnlyWhenThePackageDatabaseNamesTheVersion) {
  write_file(scratch.path() / "changes-nothing", "");
  auto updater = *Updater::create(config());
  const auto offered = release("0.5.2", sign(key, deb));
  EXPECT_TRUE(updater->installability(offered).automatic);
  auto first = updater->download_and_install(offered, {}, InstallMode::Automatic);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().key, "error.notInstalled") << first.error().cause;
  EXPECT_EQ(installs().size(), 1u);

  // The attempt is remembered in the application data, across updaters (restarts).
  auto restarted = *Updater::create(config());
  EXPECT_FALSE(restarted->installability(offered).automatic);
  auto again = restarted->download_and_install(offered, {}, InstallMode::Automatic);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().key, "error.alreadyTried");
  EXPECT_EQ(installs().size(), 1u);
  // The user may still ask for it; a newer version may install by itself again.
  std::filesystem::remove(scratch.path() / "changes-nothing");
  EXPECT_TRUE(restarted->download_and_install(offered, {}, InstallMode::Manual));
  EXPECT_EQ(installs().size(), 2u);
  EXPECT_TRUE(restarted->installability(release("0.5.3", "x")).automatic);
}

TEST_F(UpdaterTest, NeverInstallsForAProgramOutsideThePackage) {
  struct Case {
    const char* name;
    std::string kind;
    std::filesystem::path program;
    std::string_view key;
  };
  const Case cases[] = {
      {"no package marker", "", program, "error.notPackaged"},
      {"a program the package does not own", "deb", scratch.path() / "build/src/pelmarotix", "error.outsidePackage"},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.package_kind = c.kind;
    cfg.program = c.program;
    auto updater = *Updater::create(cfg);
    const auto offered = release("0.5.2", sign(key, deb));
    const auto can = updater->installability(offered);
    EXPECT_EQ(can.blocked, std::optional<std::string_view>(c.key)) << c.name;
    EXPECT_FALSE(can.automatic) << c.name;
    for (auto mode : {InstallMode::Automatic, InstallMode::Manual}) {
      auto refused = updater->download_and_install(offered, {}, mode);
      ASSERT_FALSE(refused) << c.name;
      EXPECT_EQ(refused.error().key, c.key) << c.name;
    }
  }
  EXPECT_EQ(package_requests, 0);
  EXPECT_TRUE(installs().empty());
}

// A process of the same user replaces the downloaded package at each moment
// between the download and the install; whatever it does, the installer gets
// the signed bytes or nothing.
TEST_F(UpdaterTest, NoUnsignedByteIsEverInstalledWhateverReplacesTheDownload) {
  const auto evil = make_deb(scratch.path(), {.postinst = "touch /tmp/pelmarotix-owned"});
  const auto signed_sum = sha256(deb);
  const auto dir = scratch.path().string();
  struct Swap {
    const char* name;
    std::string shell;  // run on each downloaded file "$f"
    bool refused_when_before_helper;
  };
  const Swap swaps[] = {
      {"renamed over", "cp '" + evil.string() + "' \"$f.new\" && mv \"$f.new\" \"$f\"", false},
      {"written in place", "cat '" + evil.string() + "' > \"$f\"", true},
      {"symlink", "rm -f \"$f\" && ln -s '" + evil.string() + "' \"$f\"", false},
      {"FIFO", "rm -f \"$f\" && mkfifo \"$f\"", false},
  };
  struct Moment {
    const char* name;
    const char* hook;
    bool dialog;      // the agent fails, so the password dialog opens
    bool before_helper;
  };
  const Moment moments[] = {
      {"right after verification", "hook-pkexec", false, true},
      {"while the password dialog is open", "hook-dialog", true, true},
      {"after the helper started", "hook-query", false, false},
  };
  for (const auto& moment : moments) {
    for (const auto& swap : swaps) {
      SCOPED_TRACE(std::string(moment.name) + ", " + swap.name);
      for (const char* h : {"hook-pkexec", "hook-dialog", "hook-query"}) std::filesystem::remove(scratch.path() / h);
      std::filesystem::remove(record);
      write_file(state, "0.5.1\n");
      std::string hook = "for f in '" + dir + "'/pelmarotix-update-*/update.deb; do [ -e \"$f\" ] && { " + swap.shell + "; }; done\n";
      write_file(scratch.path() / moment.hook, hook);
      if (moment.dialog) write_file(scratch.path() / "hook-pkexec", kNoAgent);
      auto updater = *Updater::create(config());
      auto done = updater->download_and_install(release("0.5.2", sign(key, deb)), {});
      for (const auto& line : installs()) EXPECT_EQ(line, "dpkg -i " + signed_sum);
      if (moment.before_helper && swap.refused_when_before_helper) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().key, "error.signature") << done.error().cause;
        EXPECT_TRUE(installs().empty());
      } else {
        EXPECT_TRUE(done) << done.error().cause;
        EXPECT_EQ(installs().size(), 1u);
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/pelmarotix-owned"));
}

// The body arrives in pieces far smaller than the file's writes, so every
// byte must land once and in order across several writes, with the last
// partial one flushed; a body cut short leaves no file behind.
TEST(UpdateDownloadTest, WritesEveryByteOfALargeBodyOnceAndInOrder) {
  ScratchDir scratch{"update-test"};
  const auto byte_at = [](std::uint64_t i) { return static_cast<char>((i * 131 + i / 251) & 0xff); };
  constexpr std::uint64_t kLength = (5u << 19) + 7;  // two and a half mebibytes and a tail
  std::optional<std::uint64_t> cut;
  LoopbackServer server([&](const RecordedRequest&) {
    ScriptedReply reply;
    reply.stream = ScriptedReply::Stream{kLength,
                                         [&](std::uint64_t offset, std::size_t max) {
                                           std::string piece(std::min<std::size_t>(max, 12'345), '\0');
                                           for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = byte_at(offset + i);
                                           return piece;
                                         },
                                         cut, 0};
    return reply;
  });
  auto client = net::HttpClient::create({.user_agent = "test"}).value();
  std::uint64_t told = 0;
  std::uint64_t hashed = 0;
  DownloadOptions options{scratch.path(), kLength, [&](std::string_view bytes) { hashed += bytes.size(); }};
  auto file = download(*client, server.base_url() + "/p.deb", options, {{}, [&](std::size_t n) { told += n; }, {}});
  ASSERT_TRUE(file) << file.error().cause;
  const auto bytes = read_file(file->path());
  ASSERT_EQ(bytes.size(), kLength);
  EXPECT_EQ(told, kLength);
  EXPECT_EQ(hashed, kLength);
  for (std::uint64_t i = 0; i < kLength; ++i)
    if (bytes[i] != byte_at(i)) FAIL() << "byte " << i;

  cut = kLength / 2;
  auto failed = download(*client, server.base_url() + "/p.deb", options, {});
  EXPECT_FALSE(failed);
  std::size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path()))
    left += entry.path().filename().string().starts_with("pelmarotix-update-");
  EXPECT_EQ(left, 1u) << "only the first download's directory";
}

// The package keeps the program in lib/pelmarotix with the helper beside it;
// a program installed in bin/ finds the helper in the lib/pelmarotix beside bin/.
TEST(InstalledHelper, IsBesideTheProgramOrInLibBesideBin) {
  const struct {
    const char* program;
    const char* helper;
  } cases[] = {
      {"/usr/lib/pelmarotix/pelmarotix", "/usr/lib/pelmarotix/pelmarotix-update-helper"},
      {"/tmp/root/usr/lib/pelmarotix/pelmarotix", "/tmp/root/usr/lib/pelmarotix/pelmarotix-update-helper"},
      {"/usr/bin/pelmarotix", "/usr/lib/pelmarotix/pelmarotix-update-helper"},
      {"/opt/p/bin/pelmarotix", "/opt/p/lib/pelmarotix/pelmarotix-update-helper"},
  };
  for (const auto& c : cases) EXPECT_EQ(installed_helper_for(c.program), std::filesystem::path(c.helper)) << c.program;
}

}  // namespace
}  // namespace pmx::update
