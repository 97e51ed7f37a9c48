#include "support/private_keyring.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace pmx::test {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

void end_child(pid_t pid) {
  // A failed fork or a daemon never started leaves -1, and kill with -1 would signal every process
  // this user may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  // waitpid with WNOHANG gives 0 while the child still runs, so it gets about 2 s (200 tries, 10
  // ms apart) before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// Runs argv with stdin from `in_fd` and stdout to `out_fd` (-1: unchanged).
pid_t spawn(const std::array<const char*, 6>& argv, int in_fd, int out_fd) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (in_fd >= 0) ::dup2(in_fd, STDIN_FILENO);
  if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
  // The keyring child inherits the write end of its own password pipe; left open, it would keep
  // end of file from ever reaching its stdin.
  for (int fd = 3; fd < 256; ++fd) ::close(fd);
  ::execvp(argv[0], const_cast<char* const*>(argv.data()));
  ::_exit(127);
}

}  // namespace

PrivateKeyring::PrivateKeyring() {
  std::filesystem::create_directories(root_ / "data");
  std::filesystem::create_directories(root_ / "run");
  std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  ::setenv("HOME", root_.path().c_str(), 1);

  int out[2];
  if (::pipe(out) != 0) {
    failure_ = "pipe failed";
    return;
  }
  bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr, nullptr}, -1, out[1]);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  // If the exec fails, the child exits with 127, its write end closes and the read loop stops with
  // nothing read.
  if (line.empty()) {
    failure_ = "dbus-daemon gave no address";
    return;
  }
  address_ = line;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  ::unsetenv("DISPLAY");

  int in[2];
  if (::pipe(in) != 0) {
    failure_ = "pipe failed";
    return;
  }
  keyring_pid_ =
      spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr, nullptr}, in[0], -1);
  ::close(in[0]);
  const std::string password = "pmx-test";
  (void)!::write(in[1], password.data(), password.size());
  ::close(in[1]);

  // Ready once the service answers on the bus.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // dbus-send exits non-zero until the name has an owner on the bus.
    const int rc = std::system(
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets >/dev/null 2>&1");
    if (rc == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  failure_ = "gnome-keyring-daemon did not come up on the private bus";
}

PrivateKeyring::~PrivateKeyring() {
  // The keyring goes first, while its bus is still up; root_ is removed only after this body, when
  // the daemons have been reaped.
  end_child(keyring_pid_);
  end_child(bus_pid_);
}

std::optional<std::string> PrivateKeyring::lookup(const std::string& service, const std::string& account) const {
  const std::string command = "secret-tool lookup service '" + service + "' account '" + account + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[256];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0 || out.empty()) return std::nullopt;
  return out;
}

// Both values are saved here, before the body overwrites them.
NoSecretService::NoSecretService() : bus_(env("DBUS_SESSION_BUS_ADDRESS")), display_(env("DISPLAY")) {
  const auto missing = std::filesystem::temp_directory_path() / "pmx-no-bus" / "missing-socket";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + missing.string()).c_str(), 1);
  ::unsetenv("DISPLAY");
}

NoSecretService::~NoSecretService() {
  restore("DBUS_SESSION_BUS_ADDRESS", bus_);
  restore("DISPLAY", display_);
}

}  // namespace pmx::test
