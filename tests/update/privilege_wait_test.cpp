// The privilege tools as a program started from a terminal meets them: the
// program's controlling terminal is a pseudo-terminal of the test's, where
// nobody answers. pkexec's stand-in behaves as the real one with no agent
// registered: its own text agent asks on the controlling terminal when there
// is one, and when there is none it says so ("Error creating textual
// authentication agent") and exits 127, the words of the real pkexec with the
// real polkitd. Every wait on a person or a program ends by itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_support.hpp"
#include "update/installer.hpp"

namespace pmx::update {
namespace {

using namespace test;

const std::string kTextAgent =
    "if ( : < /dev/tty ) 2>/dev/null; then\n"
    "  exec 3<> /dev/tty\n"
    "  printf '==== AUTHENTICATING FOR app.pelmarotix.update ====\\nPassword: ' >&3\n"
    "  IFS= read -r answer <&3\n"
    "  echo 'Error executing command as another user: Not authorized' >&2; exit 127\n"
    "fi\n"
    "echo \"Error creating textual authentication agent: Error opening current controlling terminal for the process (\\`/dev/tty'): "
    "No such device or address\" >&2\nexit 127\n";
const std::string kNoAuthority = "echo 'Error getting authority: Error initializing authority: Could not connect' >&2\nexit 127\n";
// A question on the desktop nobody answers, or a program that hangs.
const std::string kNeverAnswers = "exec sleep 600\n";

class PrivilegeWaitTest : public ::testing::Test {
 protected:
  ScratchDir scratch{"privilege-wait"};
  std::filesystem::path dir = scratch.path();
  std::string terminal;  // what was written on the program's terminal

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper's stand-in must be root's";
    write_file(dir / "package", "the package's bytes\n");
    write_file(dir / "helper", "#!/bin/sh\ncat > '" + (dir / "received").string() + "'\nexit 0\n", true);
  }

  // A stand-in that notes its process id, then does what `body` says.
  void stand_in(const char* name, const std::string& body) {
    write_file(dir / name, "#!/bin/sh\necho $$ > '" + (dir / (std::string(name) + ".pid")).string() + "'\n" + body, true);
  }

  // The still running stand-ins among those that started.
  std::vector<std::string> left_running() {
    std::vector<std::string> out;
    for (const char* name : {"pkexec", "sudo", "dialog"}) {
      const auto file = dir / (std::string(name) + ".pid");
      if (!std::filesystem::exists(file)) continue;
      const pid_t pid = std::atoi(read_file(file).c_str());
      if (pid > 0 && ::kill(pid, 0) == 0) out.push_back(name);
    }
    return out;
  }

  // One installation by a process whose controlling terminal (and standard
  // streams) is a terminal nobody types on: the key it ends with, "" when it
  // installed, or "(still waiting)" when it did not end in `patience`.
  std::string install_from_terminal(const InstallerTools& tools, std::chrono::seconds patience = std::chrono::seconds(120)) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    const std::string slave = ::ptsname(master);
    const auto result = dir / "result";
    std::filesystem::remove(result);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setsid() < 0) ::_exit(90);
      const int tty = ::open(slave.c_str(), O_RDWR);
      if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(91);
      for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
      const int package = ::open((dir / "package").c_str(), O_RDONLY | O_CLOEXEC);
      auto done = install_deb(tools, {package, "0.5.2", "unused", 1 << 20});
      std::string told;
      if (!done)
        for (const auto& [name, value] : done.error().values) told += name + "=" + std::to_string(std::get<long>(value)) + " ";
      write_file(result, done ? std::string() : std::string(done.error().key) + "\n" + told + "\n" + done.error().cause);
      ::_exit(0);
    }
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    const auto until = std::chrono::steady_clock::now() + patience;
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
      char buffer[512];
      while (true) {
        const auto n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        terminal.append(buffer, static_cast<std::size_t>(n));
      }
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      ::kill(-pid, SIGKILL);  // the installation and whatever it started from its session
      ::waitpid(pid, &status, 0);
    }
    ::close(master);
    if (!ended) return "(still waiting)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return read_file(result).substr(0, read_file(result).find('\n'));
  }

  InstallerTools tools() {
    InstallerTools t;
    t.pkexec = dir / "pkexec";
    t.pkcheck = dir / "missing-pkcheck";
    t.sudo = dir / "sudo";
    t.password_dialog = dir / "dialog";
    t.helper = dir / "helper";
    t.dpkg_query = dir / "missing-dpkg-query";
    return t;
  }
};

// Started from a terminal, with no agent on the desktop: pkexec cannot ask
// on the program's terminal, so the update goes on through the next way (a
// sudo that needs no password) and ends by itself.
TEST_F(PrivilegeWaitTest, StartedFromATerminalTheUpdateGoesOnThroughTheNextWay) {
  stand_in("pkexec", kTextAgent);
  stand_in("sudo", "[ \"$1\" = -n ] && shift && [ \"$1\" = -- ] && shift && exec \"$@\"\nexit 1\n");
  EXPECT_EQ(install_from_terminal(tools()), "") << read_file(dir / "result");
  EXPECT_EQ(terminal.find("AUTHENTICATING"), std::string::npos) << terminal;
  EXPECT_EQ(read_file(dir / "received"), read_file(dir / "package"));
}

// A question nobody answers, and a program that never gets to the helper,
// end at their time limit with that reason; nothing ran, nothing is left
// running.
TEST_F(PrivilegeWaitTest, EveryWaitEndsAtItsTimeLimit) {
  const std::string needs_password = "[ \"$1\" = -n ] && { echo 'sudo: a password is required' >&2; exit 1; }\nexit 1\n";
  const struct {
    const char* name;
    std::string pkexec, sudo, dialog;
  } cases[] = {
      {"the agent asks and nobody answers", kNeverAnswers, needs_password, "echo pw\n"},
      {"the password dialog is not answered", kNoAuthority, needs_password, kNeverAnswers},
      {"sudo never starts the helper", kNoAuthority, kNeverAnswers, "echo pw\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"pkexec", "sudo", "dialog"}) std::filesystem::remove(dir / (std::string(name) + ".pid"));
    stand_in("pkexec", c.pkexec);
    stand_in("sudo", c.sudo);
    stand_in("dialog", c.dialog);
    auto t = tools();
    t.answer_limit = std::chrono::seconds(1);
    t.program_limit = std::chrono::seconds(1);
    EXPECT_EQ(install_from_terminal(t), "error.timedOut") << read_file(dir / "result");
    EXPECT_FALSE(std::filesystem::exists(dir / "received"));
    EXPECT_EQ(left_running(), std::vector<std::string>{});
  }
}

// A sudo that lets PAM speak: pam_faillock's own words (as the real module
// writes them for a locked account, seen through su) come before its prompt.
// They are the answer: no password is typed into a locked account (it would
// be one more failure), and the user reads the figures PAM gave.
TEST_F(PrivilegeWaitTest, PamsOwnWordsOfALockedAccountAreTheAnswer) {
  stand_in("pkexec", kNoAuthority);
  stand_in("dialog", "echo 'right password'\n");
  stand_in("sudo", "[ \"$1\" = -n ] && exit 1\n"
                   "printf 'The account is locked due to 3 failed logins.\\r\\n(15 minutes left to unlock)\\r\\n[pelmarotix] password: ' > /dev/tty\n"
                   "IFS= read -r typed < /dev/tty && echo \"$typed\" > '" + (dir / "typed").string() + "'\n"
                   "echo 'sudo: 1 incorrect password attempt' >&2\nexit 1\n");
  EXPECT_EQ(install_from_terminal(tools()), "error.accountLockedFor");
  const auto text = read_file(dir / "result");
  EXPECT_EQ(text.substr(text.find('\n') + 1, text.find('\n', text.find('\n') + 1) - text.find('\n') - 1), "failures=3 count=15 ") << text;
  EXPECT_FALSE(std::filesystem::exists(dir / "typed"));
}

}  // namespace
}  // namespace pmx::update
