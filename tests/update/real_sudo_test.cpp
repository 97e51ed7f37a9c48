// The password path against the real sudo and the real PAM stack with
// pam_faillock (Debian's libpam-modules), as a desktop user meets it: in a
// private mount namespace whose passwd, shadow, group and sudo PAM file are
// the test's own (a user "pmxtest" with a known password, a faillock tally
// in the scratch folder; sudo's own state on a private tmpfs), so nothing of
// the machine changes. Needs root, sudo and faillock; skipped without them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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
  std::string cause;  // of the last installation's failure

  void SetUp() override {
    if (::geteuid() != 0 || !have("/usr/bin/sudo") || !have("/usr/sbin/faillock") || !have("/usr/bin/openssl"))
      GTEST_SKIP() << "needs root, sudo, faillock and openssl";
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    ASSERT_TRUE(sh("cd '" + dir.string() + "' && mkdir faillock user && chown " + std::to_string(kUid) + " user && "
                   "cp /etc/passwd passwd && echo 'pmxtest:x:4242:4242::/nonexistent:/bin/sh' >> passwd && "
                   "cp /etc/shadow shadow && echo \"pmxtest:$(openssl passwd -6 '" + std::string(kRight) + "'):19000:0:99999:7:::\" >> shadow && "
                   "grep -v '^pmxtest:' /etc/group > group && echo 'pmxtest:x:4242:' >> group"));
    const auto tally = "dir=" + (dir / "faillock").string() + " deny=3";
    write_file(dir / "pam-sudo", "#%PAM-1.0\n"
                                 "auth required pam_faillock.so preauth " + tally + "\n"
                                 "auth [success=1 default=bad] pam_unix.so\n"
                                 "auth [default=die] pam_faillock.so authfail " + tally + "\n"
                                 "auth sufficient pam_faillock.so authsucc " + tally + "\n"
                                 "auth required pam_deny.so\n"
                                 "account required pam_faillock.so " + tally + "\n"
                                 "@include common-account\n"
                                 "@include common-session-noninteractive\n");
    // The helper's stand-in (root's, as the installer requires) keeps what reached it on its input.
    write_file(dir / "helper", "#!/bin/sh\n[ \"$(id -u)\" = 0 ] || exit 3\ncat > '" + (dir / "received").string() + "'\nexit 0\n", true);
    // The password dialog: a typo first, then the right password.
    write_file(dir / "dialog", "#!/bin/sh\nn=$(cat '" + (dir / "user/dialogs").string() + "' 2>/dev/null || echo 0)\necho $((n + 1)) > '" +
                                   (dir / "user/dialogs").string() + "'\n[ \"$n\" = 0 ] && echo typo || echo '" + std::string(kRight) + "'\n",
               true);
    write_file(dir / "package", "the package's bytes\n");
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

  // One installation as pmxtest in the namespace: the key of its failure, or "" when it installed.
  std::string install_as_user() {
    const auto result = dir / "user/result";
    std::filesystem::remove(result);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const auto bind = [](const std::filesystem::path& from, const char* to) {
        return ::mount(from.c_str(), to, nullptr, MS_BIND, nullptr) == 0;
      };
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(90);
      if (!bind(dir / "passwd", "/etc/passwd") || !bind(dir / "shadow", "/etc/shadow") || !bind(dir / "group", "/etc/group") ||
          !bind(dir / "pam-sudo", "/etc/pam.d/sudo"))
        ::_exit(91);
      for (const char* state : {"/var/lib/sudo", "/run/sudo"})
        if (::mount("tmpfs", state, "tmpfs", 0, "mode=0711") != 0) ::_exit(92);
      const gid_t gid = kUid;
      // Its groups as a login gives them (sudo reads the process's own).
      if (::initgroups("pmxtest", gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(kUid, kUid, kUid) != 0) ::_exit(93);
      InstallerTools tools;
      tools.pkexec = dir / "no-agent";
      tools.sudo = "/usr/bin/sudo";
      tools.password_dialog = dir / "dialog";
      tools.helper = dir / "helper";
      const int fd = ::open((dir / "package").c_str(), O_RDONLY | O_CLOEXEC);
      auto done = install_deb(tools, {fd, "0.5.2", "unused", 1 << 20});
      write_file(result, done ? std::string() : std::string(done.error().key) + "\n" + done.error().cause);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the user's side failed to set up: " << status;
    const auto text = std::filesystem::exists(result) ? read_file(result) : std::string("(no result)");
    cause = text.find('\n') == std::string::npos ? std::string() : text.substr(text.find('\n') + 1);
    return text.substr(0, text.find('\n'));
  }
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

}  // namespace
}  // namespace pmx::update
