// The password path against the real sudo and the real PAM stack with
// pam_faillock (Debian's libpam-modules), as a desktop user meets it: in a
// private mount namespace whose passwd, shadow, group and sudo PAM file are
// the test's own (a user "pmxtest" with a known password, a faillock tally
// in the scratch folder; sudo's own state on a private tmpfs; sudoers with
// the test's own defaults where a case names them), so nothing of the
// machine changes. Needs root, sudo and faillock; skipped without them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "support/log_capture.hpp"
#include "test_support.hpp"
#include "update/installer.hpp"

namespace pmx::update {
namespace {

using namespace test;

constexpr uid_t kUid = 4242;
constexpr std::string_view kRight = "right password";

bool have(const char* program) { return ::access(program, X_OK) == 0; }

class RealSudoTest : public ::testing::Test {
 protected:
  ScratchDir scratch{"real-sudo"};
  std::filesystem::path dir = scratch.path();
  std::string cause;    // of the last installation's failure
  std::string figures;  // the figures its text names ("failures=3 count=15 ")

  void SetUp() override {
    if (::geteuid() != 0 || !have("/usr/bin/sudo") || !have("/usr/sbin/faillock") || !have("/usr/bin/openssl") || !have("/usr/bin/minisign"))
      GTEST_SKIP() << "needs root, sudo, faillock, openssl and minisign";
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    ASSERT_TRUE(sh("cd '" + dir.string() + "' && mkdir faillock user && chown " + std::to_string(kUid) + " user && "
                   "cp /etc/passwd passwd && echo 'pmxtest:x:4242:4242::/nonexistent:/bin/sh' >> passwd && "
                   "cp /etc/shadow shadow && echo \"pmxtest:$(openssl passwd -6 '" + std::string(kRight) + "'):19000:0:99999:7:::\" >> shadow && "
                   "grep -v '^pmxtest:' /etc/group > group && echo 'pmxtest:x:4242:' >> group"));
    pam_stack("required");
    // The helper's stand-in (root's, as the installer requires) keeps what reached it on its input.
    write_file(dir / "helper", "#!/bin/sh\n[ \"$(id -u)\" = 0 ] || exit 3\ncat > '" + (dir / "received").string() + "'\nexit 0\n", true);
    // The password dialog: a typo first, then the right password (or the
    // answers a test writes to user/answers, one a line).
    write_file(dir / "dialog", "#!/bin/sh\nn=$(cat '" + (dir / "user/dialogs").string() + "' 2>/dev/null || echo 0)\necho $((n + 1)) > '" +
                                   (dir / "user/dialogs").string() + "'\nif [ -f '" + (dir / "user/answers").string() + "' ]; then sed -n \"$((n + 1))p\" '" +
                                   (dir / "user/answers").string() + "'; exit 0; fi\n[ \"$n\" = 0 ] && echo typo || echo '" + std::string(kRight) + "'\n",
               true);
    // No privilege agent unless a case writes one.
    write_file(dir / "no-agent", "#!/bin/sh\necho 'Error getting authority: Error initializing authority: Could not connect' >&2\nexit 127\n", true);
    write_file(dir / "package", "the package's bytes\n");
  }

  // The sudo PAM stack: pam_faillock around pam_unix, as its manual sets it
  // up; `preauth` is the control of its first line ("requisite" stops a
  // locked account before any password is asked).
  void pam_stack(const std::string& preauth, const std::string& more = "") {
    const auto tally = "dir=" + (dir / "faillock").string() + " deny=3" + more;
    write_file(dir / "pam-sudo", "#%PAM-1.0\n"
                                 "auth " + preauth + " pam_faillock.so preauth " + tally + "\n"
                                 "auth [success=1 default=bad] pam_unix.so\n"
                                 "auth [default=die] pam_faillock.so authfail " + tally + "\n"
                                 "auth sufficient pam_faillock.so authsucc " + tally + "\n"
                                 "auth required pam_deny.so\n"
                                 "account required pam_faillock.so " + tally + "\n"
                                 "@include common-account\n"
                                 "@include common-session-noninteractive\n");
  }

  // sudoers as the machine has it, with `defaults` added.
  void sudo_defaults(const std::string& defaults) {
    ASSERT_TRUE(sh("cp -p /etc/sudoers '" + (dir / "sudoers").string() + "' && echo 'Defaults " + defaults + "' >> '" +
                   (dir / "sudoers").string() + "' && visudo -cqf '" + (dir / "sudoers").string() + "'"));
  }

  void sudoer(bool yes) {
    ASSERT_TRUE(sh("cd '" + dir.string() + "' && grep -v '^sudo:' /etc/group | grep -v '^pmxtest:' > group && "
                   "echo \"$(grep '^sudo:' /etc/group)" + (yes ? std::string(",pmxtest") : std::string()) + "\" | sed 's/:,/:/' >> group && "
                   "echo 'pmxtest:x:4242:' >> group"));
  }

  // Failed authentications pam_faillock holds for the user.
  int failures() {
    const auto out = dir / "tally";
    sh("faillock --dir '" + (dir / "faillock").string() + "' --user pmxtest > '" + out.string() + "'");
    int n = 0;
    for (const auto& line : split(read_file(out))) n += !line.empty() && line[0] >= '0' && line[0] <= '9';  // one dated line each
    return n;
  }

  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (const char c : text) {
      if (c == '\n') out.push_back(std::exchange(line, {}));
      else line += c;
    }
    return out;
  }

  InstallerTools tools_of_user() {
    InstallerTools tools;
    tools.pkexec = dir / "pkexec";
    if (!std::filesystem::exists(tools.pkexec)) tools.pkexec = dir / "no-agent";
    tools.pkcheck = dir / "pkcheck";
    if (with_polkit) {
      tools.pkexec = "/usr/bin/pkexec";
      tools.pkcheck = "/usr/bin/pkcheck";
    }
    tools.sudo = "/usr/bin/sudo";
    tools.password_dialog = dir / "dialog";
    tools.helper = dir / "helper";
    return tools;
  }

  // One installation as pmxtest in the namespace, started: its result goes to `result`.
  pid_t start_install_as_user(const std::filesystem::path& result) {
    std::filesystem::remove(result);
    const auto tools = tools_of_user();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const auto bind = [](const std::filesystem::path& from, const char* to) {
        return ::mount(from.c_str(), to, nullptr, MS_BIND, nullptr) == 0;
      };
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(90);
      if (!bind(dir / "passwd", "/etc/passwd") || !bind(dir / "shadow", "/etc/shadow") || !bind(dir / "group", "/etc/group") ||
          !bind(dir / "pam-sudo", "/etc/pam.d/sudo") || (std::filesystem::exists(dir / "sudoers") && !bind(dir / "sudoers", "/etc/sudoers")))
        ::_exit(91);
      for (const char* state : {"/var/lib/sudo", "/run/sudo"})
        if (::mount("tmpfs", state, "tmpfs", 0, "mode=0711") != 0) ::_exit(92);
      if (with_polkit) ::_exit(run_with_polkit([&] { return install_and_tell(tools, result); }));
      ::_exit(install_and_tell(tools, result));
    }
    return pid;
  }

  // The real polkitd on a system bus of this namespace's own, with the
  // package's action naming the helper's stand-in; no logind, so no process
  // is in an active local session. `user_side` runs in a child; the daemons
  // go when it ends.
  int run_with_polkit(const std::function<int()>& user_side) {
    const auto actions = dir / "actions";
    if (!sh("rm -rf '" + actions.string() + "' && mkdir '" + actions.string() + "' && cp /usr/share/polkit-1/actions/* '" + actions.string() +
            "'/ && sed 's|/usr/lib/pelmarotix/pelmarotix-update-helper|" + (dir / "helper").string() + "|' '" PMX_SOURCE_DIR
            "/packaging/app.pelmarotix.update.policy' | sed 's|<allow_any>no</allow_any>|<allow_any>" + polkit_allow_any + "</allow_any>|' > '" +
            actions.string() + "/app.pelmarotix.update.policy'"))
      return 94;
    if (::mount("tmpfs", "/run/dbus", "tmpfs", 0, "mode=0755") != 0 ||
        ::mount(actions.c_str(), "/usr/share/polkit-1/actions", nullptr, MS_BIND, nullptr) != 0)
      return 95;
    const auto bus_pid = dir / "bus.pid";
    if (!sh("dbus-daemon --system --fork --print-pid > '" + bus_pid.string() + "'")) return 96;
    const pid_t polkitd = ::fork();
    if (polkitd == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      ::execl("/usr/lib/polkit-1/polkitd", "polkitd", "--no-debug", nullptr);
      ::_exit(127);
    }
    // Ready once it answers for a process (1: not authorised; 4 while it is not there yet).
    int answer = 4;
    for (int i = 0; i < 600 && answer == 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int status = std::system("pkcheck --action-id app.pelmarotix.update --process 1 >/dev/null 2>&1");
      answer = WIFEXITED(status) ? WEXITSTATUS(status) : 4;
    }
    int code = 97;
    if (answer != 4) {
      const pid_t user = ::fork();
      if (user == 0) ::_exit(user_side());
      int status = 0;
      ::waitpid(user, &status, 0);
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 98;
    }
    ::kill(polkitd, SIGTERM);
    ::waitpid(polkitd, nullptr, 0);
    if (const pid_t bus = std::atoi(read_file(bus_pid).c_str()); bus > 0) ::kill(bus, SIGTERM);
    return code;
  }

  // As pmxtest: one installation, its result written to `result`.
  int install_and_tell(const InstallerTools& tools, const std::filesystem::path& result) {
    {
      const gid_t gid = kUid;
      // Its groups as a login gives them (sudo reads the process's own).
      if (::initgroups("pmxtest", gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(kUid, kUid, kUid) != 0) ::_exit(93);
      if (from_terminal) {
        // Started from a terminal nobody types on: it is the controlling terminal and the standard streams.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::setsid() < 0) ::_exit(94);
        const int tty = ::open(::ptsname(master), O_RDWR);
        if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(95);
        for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
      }
      pmx::test::LogCapture logs;
      const int fd = ::open((dir / "package").c_str(), O_RDONLY | O_CLOEXEC);
      auto done = install_deb(tools, {fd, "0.5.2", signature, 1 << 20});
      std::string told;
      if (!done)
        for (const auto& [name, value] : done.error().values) told += name + "=" + std::to_string(std::get<long>(value)) + " ";
      for (const auto& message : logs.messages())
        if (message.find("polkit_check") != std::string::npos || message.find("pkexec_failed") != std::string::npos) polkit_said += message + "\n";
      write_file(result, done ? std::string() : std::string(done.error().key) + "\n" + told + "\n" + done.error().cause);
      write_file(dir / "user/polkit", polkit_said);
    }
    return 0;
  }

  // Its result: the key of its failure, or "" when it installed.
  std::string finish_install_as_user(pid_t pid, const std::filesystem::path& result) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the user's side failed to set up: " << status;
    const auto text = std::filesystem::exists(result) ? read_file(result) : std::string("(no result)");
    const auto first = text.find('\n');
    const auto second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
    figures = first == std::string::npos ? std::string() : text.substr(first + 1, second - first - 1);
    cause = second == std::string::npos ? std::string() : text.substr(second + 1);
    return text.substr(0, first);
  }

  std::string install_as_user() {
    const auto result = dir / "user/result";
    return finish_install_as_user(start_install_as_user(result), result);
  }

  std::string signature = "unused";
  bool with_polkit = false;
  std::string polkit_allow_any = "no";  // the action's answer for a process in no active local session
  bool from_terminal = false;
  std::string polkit_said;  // what the installation logged of pkexec and pkcheck
};

// One typo is one failed authentication, said as a wrong password; the right
// password then installs, with the package alone on the helper's input.
TEST_F(RealSudoTest, OneTypoIsOneFailedAuthentication) {
  sudoer(true);
  EXPECT_EQ(install_as_user(), "error.wrongPassword") << cause;
  EXPECT_EQ(failures(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "received"));
  EXPECT_EQ(install_as_user(), "") << cause;
  EXPECT_EQ(read_file(dir / "received"), read_file(dir / "package"));
}

// A user whom sudo does not let install types the right password: they are
// told their account may not, and no authentication failed.
TEST_F(RealSudoTest, AnAccountThatMayNotUseSudoIsToldSo) {
  sudoer(false);
  write_file(dir / "user/dialogs", "1\n");  // the right password at once
  EXPECT_EQ(install_as_user(), "error.notAllowed") << cause;
  EXPECT_EQ(failures(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "received"));
}

// The reason the user is told, against the real sudo and PAM stack: each
// case's tries in order, the key of each, and the failed authentications
// pam_faillock holds after them. pkexec's and pkcheck's stand-ins say what the
// real ones say, from a run with the real polkitd: with no active local
// session polkit refuses without a question ("Not authorized", and pkcheck
// answers 1); after its agent asked and the answer failed pkexec says the
// same, and pkcheck answers 2, where it would ask.
TEST_F(RealSudoTest, TellsTheTrueReasonOfEachRefusal) {
  const std::string not_authorized =
      "#!/bin/sh\necho 'Error executing command as another user: Not authorized' >&2\necho >&2\necho 'This incident has been reported.' >&2\nexit 127\n";
  const struct {
    const char* name;
    const char* defaults;  // added to sudoers
    const char* preauth;   // control of pam_faillock's preauth line
    const char* answers;   // typed in the password dialog, one a try
    std::string pkcheck;   // the stand-in's script; none: no polkit to ask
    std::vector<std::string> keys;
    const char* figures;   // of the last try's text
    int failures;
    bool installed;
  } cases[] = {
      {"one typo with one try allowed", "passwd_tries=1", "required", "typo\n", "", {"error.wrongPassword"}, "", 1, false},
      {"a locked account is not asked", "", "requisite", "typo\ntypo\ntypo\nright password\n", "",
       {"error.wrongPassword", "error.wrongPassword", "error.wrongPassword", "error.accountLockedFor"}, "failures=3 count=15 ", 3, false},
      {"polkit refuses without asking: sudo is next", "", "required", "right password\n",
       "#!/bin/sh\necho 'Not authorized.'\nexit 1\n", {""}, "", 0, true},
      {"the agent asked and the answer failed: it stands", "", "required", "right password\n",
       "#!/bin/sh\necho \"Authorization requires authentication and -u wasn't passed.\"\nexit 2\n", {"error.authFailed"}, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sudoer(true);
    sh("rm -rf '" + (dir / "faillock").string() + "'/* '" + (dir / "sudoers").string() + "' '" + (dir / "received").string() + "' '" +
       (dir / "user/dialogs").string() + "' '" + (dir / "pkexec").string() + "' '" + (dir / "pkcheck").string() + "'");
    if (*c.defaults) sudo_defaults(c.defaults);
    pam_stack(c.preauth, " unlock_time=900");
    write_file(dir / "user/answers", c.answers);
    if (!c.pkcheck.empty()) {
      write_file(dir / "pkexec", not_authorized, true);
      write_file(dir / "pkcheck", c.pkcheck, true);
    }
    for (const auto& key : c.keys) EXPECT_EQ(install_as_user(), key) << cause;
    // The minutes left as pam_faillock counts them (rounded up), 15 unless a minute passed meanwhile.
    if (figures == "failures=3 count=14 ") figures = "failures=3 count=15 ";
    EXPECT_EQ(figures, c.figures) << cause;
    EXPECT_EQ(failures(), c.failures);
    EXPECT_EQ(std::filesystem::exists(dir / "received"), c.installed);
  }
}

// A second try while one installs: the root helper itself (built for tests)
// holds its lock for the first; the second is told another update is being
// installed, and the first then finishes.
TEST_F(RealSudoTest, ASecondTryWhileOneInstallsIsToldSo) {
  if (!have(PMX_TEST_UPDATE_HELPER)) GTEST_SKIP() << "the test helper is not built";
  sudoer(true);
  const auto key = make_key(dir, "release");
  const auto deb = make_deb(dir);
  signature = sign(key, deb);
  std::filesystem::copy_file(deb, dir / "package", std::filesystem::copy_options::overwrite_existing);
  write_file(dir / "user/answers", std::string(kRight) + "\n" + std::string(kRight) + "\n");
  // The package database's version, and an installer that holds on until the test lets it go.
  write_file(dir / "db-version", "0.5.1\n");
  write_file(dir / "dpkg-query", "#!/bin/sh\ncase \"$*\" in *db:Status-Status*) echo installed; exit 0 ;; esac\ncat '" + (dir / "db-version").string() + "'\n", true);
  write_file(dir / "dpkg", "#!/bin/sh\n: > '" + (dir / "dpkg-started").string() + "'\nn=0\nwhile [ ! -f '" + (dir / "let-go").string() +
                               "' ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\necho 0.5.2 > '" + (dir / "db-version").string() + "'\n",
             true);
  // sudo clears the environment: the helper's test settings come from a root-owned wrapper.
  write_file(dir / "helper", "#!/bin/sh\nexport PMX_UPDATE_HELPER_PUBKEY='" + key.pub + "' PMX_UPDATE_HELPER_DPKG='" + (dir / "dpkg").string() +
                                 "' PMX_UPDATE_HELPER_DPKG_QUERY='" + (dir / "dpkg-query").string() + "' PMX_UPDATE_HELPER_WORK_DIR='" +
                                 (dir / "helper-work").string() + "' PMX_UPDATE_HELPER_OS_RELEASE=/nonexistent\nexec '" PMX_TEST_UPDATE_HELPER "' \"$@\"\n",
             true);
  const auto first_result = dir / "user/first";
  const pid_t first = start_install_as_user(first_result);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!std::filesystem::exists(dir / "dpkg-started") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(dir / "dpkg-started"));
  EXPECT_EQ(install_as_user(), "error.busy") << cause;
  write_file(dir / "let-go", "");
  EXPECT_EQ(finish_install_as_user(first, first_result), "") << cause;
  EXPECT_EQ(read_file(dir / "db-version"), "0.5.2\n");
  EXPECT_EQ(failures(), 0);
}

// The real polkitd with no active local session refuses the action without
// a question, and pkexec says "Not authorized" as after a failed answer;
// asked without a question polkit says it would not ask, so sudo is next,
// and the right password installs.
TEST_F(RealSudoTest, TheRealPolkitRefusingWithoutAQuestionLeadsOnToSudo) {
  if (!have("/usr/bin/pkexec") || !have("/usr/bin/pkcheck") || !have("/usr/lib/polkit-1/polkitd") || !have("/usr/bin/dbus-daemon"))
    GTEST_SKIP() << "needs pkexec, pkcheck, polkitd and dbus-daemon";
  sudoer(true);
  with_polkit = true;
  write_file(dir / "user/answers", std::string(kRight) + "\n");
  EXPECT_EQ(install_as_user(), "") << cause;
  const auto said = read_file(dir / "user/polkit");
  EXPECT_NE(said.find("Error executing command as another user: Not authorized"), std::string::npos) << said;
  EXPECT_NE(said.find("polkit_check status=exit status: 1"), std::string::npos) << said;
  EXPECT_EQ(read_file(dir / "received"), read_file(dir / "package"));
  EXPECT_EQ(failures(), 0);
}

// Started from a terminal, where polkit would ask and no agent is there: the
// real pkexec's own text agent would ask on the program's terminal. It cannot
// (no controlling terminal), says so, and sudo is next.
TEST_F(RealSudoTest, StartedFromATerminalTheRealPkexecDoesNotAskThere) {
  if (!have("/usr/bin/pkexec") || !have("/usr/bin/pkcheck") || !have("/usr/lib/polkit-1/polkitd") || !have("/usr/bin/dbus-daemon"))
    GTEST_SKIP() << "needs pkexec, pkcheck, polkitd and dbus-daemon";
  sudoer(true);
  with_polkit = true;
  polkit_allow_any = "auth_admin";
  from_terminal = true;
  write_file(dir / "user/answers", std::string(kRight) + "\n");
  EXPECT_EQ(install_as_user(), "") << cause;
  const auto said = read_file(dir / "user/polkit");
  EXPECT_NE(said.find("Error creating textual authentication agent"), std::string::npos) << said;
  EXPECT_EQ(read_file(dir / "received"), read_file(dir / "package"));
  EXPECT_EQ(failures(), 0);
}

}  // namespace
}  // namespace pmx::update
