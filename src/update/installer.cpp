#include "update/installer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <pwd.h>
#include <sstream>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "common/log.hpp"
#include "update/helper_protocol.hpp"
#include "update/package_rules.hpp"
#include "update/update_errors.hpp"

extern char** environ;

namespace pmx::update {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::update";

// A string that wipes itself: the password lives in one of these only.
struct Secret {
  std::string text;
  ~Secret() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};

struct Run {
  int status = -1;  // waitpid status; -1 when the program could not start
  std::string error;
  std::string stderr_text;
  bool timed_out = false;  // stopped at its time limit, before the helper read anything
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What of a child's standard error is kept: its start and its end. The
// helper's answer comes last, after whatever apt and dpkg wrote, so no
// amount of their output may push it out.
constexpr std::size_t kErrorHead = 8192;
constexpr std::size_t kErrorTail = 32768;
constexpr std::string_view kElided = "\n[...]\n";

// Reads a child's standard error into `into` (its first and last bytes)
// until the child closes it; joined when the returned thread goes.
std::jthread collect_errors(int fd, std::string& into) {
  return std::jthread([fd, &into] {
    char buffer[4096];
    std::string tail;
    bool cut = false;
    while (true) {
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view piece(buffer, static_cast<std::size_t>(n));
      const auto room = kErrorHead - std::min(kErrorHead, into.size());
      into.append(piece.substr(0, room));
      piece.remove_prefix(std::min(room, piece.size()));
      tail.append(piece);
      if (tail.size() > 2 * kErrorTail) {
        tail.erase(0, tail.size() - kErrorTail);
        cut = true;
      }
    }
    if (tail.size() > kErrorTail) {
      tail.erase(0, tail.size() - kErrorTail);
      cut = true;
    }
    // A cut line at the tail's start is no line of the answer.
    if (cut) {
      if (const auto line = tail.find('\n'); line != std::string::npos) tail.erase(0, line + 1);
      into += kElided;
    }
    into += tail;
  });
}

// The argument vector of `program` run with `args`; the texts own the bytes
// the pointers name, so both live until the spawn.
struct Argv {
  std::vector<std::string> text;
  std::vector<char*> pointers;
  Argv(const std::filesystem::path& program, const std::vector<std::string>& args) : text{program.string()} {
    text.insert(text.end(), args.begin(), args.end());
    for (auto& a : text) pointers.push_back(a.data());
    pointers.push_back(nullptr);
  }
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;
};

// The time limit of one child: it runs out unless the helper began to read
// the package by then (the package is the child's standard input, read
// through a file description of its own, whose offset we watch). From then
// on the helper runs as root under its own limits, and nobody is waited for.
class Limit {
 public:
  Limit(std::chrono::seconds limit, int package) : deadline_(std::chrono::steady_clock::now() + limit), package_(package) {}

  // Whether the child must be stopped now.
  bool ran_out() {
    if (reading_) return false;
    if (package_ >= 0 && ::lseek(package_, 0, SEEK_CUR) > 0) reading_ = true;
    return !reading_ && std::chrono::steady_clock::now() >= deadline_;
  }
  // Stops the child and whatever it started in its session; false when it is
  // root's by now (it became the helper), which is then left to end by itself.
  bool stop(pid_t pid) {
    if (::kill(-pid, SIGKILL) == 0 || ::kill(pid, SIGKILL) == 0) return true;
    reading_ = true;
    return false;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
  int package_;
  bool reading_ = false;
};

// Runs `program` with `args` in a session of its own, without our
// controlling terminal: nothing it starts can ask on the terminal the
// program was started from, where nobody looks. Standard input is the
// package (from `package_fd`, read from its start) or /dev/null, standard
// output goes into `output` when given, standard error is collected for the
// log. Stopped when `limit` runs out first (see Limit).
Run run(const std::filesystem::path& program, const std::vector<std::string>& args, std::chrono::seconds limit,
        int package_fd = -1, std::string* output = nullptr) {
  // A child that exits without reading must not kill us with SIGPIPE.
  static const bool ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)ignored;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (output && ::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return {-1, std::strerror(errno), {}};
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (out_write) ::fcntl(out_write.get(), F_SETFL, 0);  // the child writes as it always does
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {-1, std::strerror(errno), {}};
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  // The package is read from its start through a file description of its own.
  UniqueFd package;
  if (package_fd >= 0) {
    package = UniqueFd(::open(("/proc/self/fd/" + std::to_string(package_fd)).c_str(), O_RDONLY | O_CLOEXEC));
    if (!package) return {-1, std::strerror(errno), {}};
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (package) posix_spawn_file_actions_adddup2(&actions, package.get(), 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output) posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing else inherited

  Argv argv(program, args);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return {-1, std::strerror(rc), {}};
  out_write.reset();
  err_write.reset();

  Run result;
  std::jthread errors = collect_errors(err_read.get(), result.stderr_text);
  Limit limit_of_child(limit, package.get());
  const auto take_output = [&] {
    char buffer[4096];
    while (out_read) {
      const auto n = ::read(out_read.get(), buffer, sizeof buffer);
      if (n > 0) output->append(buffer, static_cast<std::size_t>(n));
      else if (n < 0 && errno == EINTR) continue;
      else {
        if (n == 0) out_read.reset();
        break;
      }
    }
    sodium_memzero(buffer, sizeof buffer);
  };
  int status = 0;
  while (true) {
    pollfd p{out_read ? out_read.get() : -1, POLLIN, 0};
    ::poll(&p, 1, 100);
    if (out_read) take_output();
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (!result.timed_out && limit_of_child.ran_out() && limit_of_child.stop(pid)) result.timed_out = true;
  }
  if (out_read) take_output();  // what it wrote just before it ended
  errors.join();
  result.status = status;
  return result;
}

bool succeeded(const Run& r) { return r.status >= 0 && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

std::string describe(const Run& r) {
  std::string text = r.status < 0 ? "could not start: " + r.error : ExitStatus{r.status}.text();
  auto detail = r.stderr_text;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

bool usable(const std::filesystem::path& program) {
  return !program.empty() && program.is_absolute() && ::access(program.c_str(), X_OK) == 0;
}

// The text after the last line of the helper's answer that begins with
// `what`, to that line's end; none when no line does.
std::optional<std::string> answer_line(std::string_view helper_errors, std::string_view what) {
  const auto at = helper_errors.rfind(what);
  if (at == std::string_view::npos) return std::nullopt;
  auto line = helper_errors.substr(at + what.size());
  return std::string(line.substr(0, line.find('\n')));
}

// The first alternative of each relation ("a (>= 1), b | c"), as apt takes its name.
std::string first_alternatives(std::string_view relations) {
  std::string names;
  for (std::size_t from = 0; from < relations.size();) {
    auto end = relations.find(", ", from);
    if (end == std::string_view::npos) end = relations.size();
    auto name = relations.substr(from, end - from);
    name = name.substr(0, std::min({name.find(' '), name.find('|'), name.find(":any"), name.find(":native")}));
    if (!name.empty()) names += (names.empty() ? "" : " ") + std::string(name);
    from = end + 2;
  }
  return names;
}

// The commands as the administrator command this machine has runs each, in turn.
std::string as_administrator_in_turn(const InstallerTools& tools, const std::vector<std::string>& commands) {
  std::string text;
  for (const auto& command : commands) text += (text.empty() ? "" : " && ") + as_administrator(tools, command);
  return text;
}

// The helper's own answer, when it ran; nothing when the agent or sudo did
// not start it.
std::optional<std::expected<void, UpdateError>> helper_answer(const InstallerTools& tools, const Run& r) {
  if (r.status < 0 || !WIFEXITED(r.status)) return std::nullopt;
  const auto fail = [&](std::string_view key, bool ran = false) {
    return std::expected<void, UpdateError>(std::unexpected(UpdateError{key, describe(r), ran}));
  };
  const auto with_values = [&](std::string_view key, bool ran, decltype(UpdateError::values) values) {
    return std::expected<void, UpdateError>(std::unexpected(UpdateError{key, describe(r), ran, std::move(values)}));
  };
  const auto missing = answer_line(r.stderr_text, helper::kMissingPackages);
  const auto unavailable = answer_line(r.stderr_text, helper::kUnavailablePackages);
  const bool no_lists = answer_line(r.stderr_text, helper::kNoPackageLists).has_value();
  switch (WEXITSTATUS(r.status)) {
    case helper::kInstalled: return std::expected<void, UpdateError>{};
    // Set up already (by hand, or by an earlier run): what is left is the restart.
    case helper::kAlreadyInstalled: return std::expected<void, UpdateError>{};
    case helper::kBadSignature: return fail(errors::kSignature);
    case helper::kNotADeb: return fail(errors::kNotADeb);
    case helper::kOtherPackage: return fail(errors::kOtherPackage);
    case helper::kOtherArchitecture: return fail(errors::kOtherArchitecture);
    case helper::kOtherRelease: return fail(errors::kOtherRelease);
    case helper::kVersionMismatch: return fail(errors::kVersionMismatch);
    case helper::kNotNewer: return fail(errors::kNotNewer);
    case helper::kInstallerFailed: return fail(errors::kInstallFailed, true);
    case helper::kNotInstalled: return fail(errors::kNotInstalled, true);
    case helper::kInstalledUnknown: return fail(errors::kInstallFailed);
    case helper::kNotRoot: return fail(errors::kNoAdminRights);
    case helper::kTooLarge: return fail(errors::kTooLarge);
    case helper::kInputFailed: return fail(errors::kInstallFailed);
    case helper::kDependsUnmet: {
      const auto names = missing ? first_alternatives(*missing) : std::string();
      if (names.empty()) return fail(errors::kInstallFailed);
      // A command that installs what no source has would change nothing.
      if (unavailable)
        return with_values(errors::kDependsUnavailable, false, {{"packages", *missing}, {"unavailable", *unavailable}});
      if (no_lists)
        return with_values(errors::kDependsNoLists, false, {{"packages", *missing}, {"command", as_administrator(tools, "apt-get update")}});
      return with_values(errors::kDependsUnmet, false, {{"packages", *missing}, {"command", as_administrator(tools, "apt-get install " + names)}});
    }
    case helper::kConfigureFailed: {
      // apt's resolver brings what the half-installed package still lacks and
      // sets it up; with no package lists it has nothing to look in yet.
      std::vector<std::string> commands;
      if (no_lists) commands.emplace_back("apt-get update");
      commands.emplace_back("apt-get --fix-broken install");
      const auto command = as_administrator_in_turn(tools, commands);
      if (unavailable)
        return with_values(errors::kConfigureUnavailable, true, {{"unavailable", *unavailable}, {"command", command}});
      return with_values(errors::kConfigureFailed, true, {{"command", command}});
    }
    case helper::kBusy: return fail(errors::kBusy);
    default: return std::nullopt;
  }
}

std::filesystem::path installed_helper_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return installed_helper_for(exe);
}

}  // namespace

std::filesystem::path installed_helper_for(const std::filesystem::path& program) {
  // Beside the program in lib/pelmarotix (the package's layout), or there
  // when the program itself is installed in bin/.
  const auto dir = program.parent_path();
  if (dir.filename() == "bin") return (dir / ".." / "lib" / "pelmarotix" / helper::kProgramName).lexically_normal();
  return dir / helper::kProgramName;
}

std::expected<std::filesystem::path, UpdateError> resolve_helper(const InstallerTools& tools) {
  const auto path = tools.helper.empty() ? installed_helper_path() : tools.helper;
  struct stat st{};
  if (path.empty() || !path.is_absolute() || ::lstat(path.c_str(), &st) != 0)
    return std::unexpected(UpdateError{errors::kHelperMissing, "the update helper is missing: " + path.string()});
  // Run as root, it must be a file that only root could have put there.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || ::access(path.c_str(), X_OK) != 0)
    return std::unexpected(UpdateError{errors::kHelperMissing, "the update helper is not a root-owned program: " + path.string()});
  return path;
}

namespace {

using Answer = std::expected<void, UpdateError>;

int exit_code(const Run& r) { return r.status >= 0 && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

enum class Asked { Answered, Cancelled, TimedOut };

// The password from the dialog, within the time a person has to answer.
Asked ask_password(const InstallerTools& tools, Secret& password, std::string& cause) {
  const auto dialog = run(tools.password_dialog,
                          {"--entry", "--hide-text", "--title", std::string(kPasswordTitle), "--text", std::string(kPasswordText)},
                          tools.answer_limit, -1, &password.text);
  cause = describe(dialog);
  if (dialog.timed_out) return Asked::TimedOut;
  if (!succeeded(dialog)) return Asked::Cancelled;
  while (!password.text.empty() && (password.text.back() == '\n' || password.text.back() == '\r')) password.text.pop_back();
  return Asked::Answered;
}

// The prompt sudo writes on our terminal; nothing else there looks like it.
constexpr std::string_view kSudoPrompt = "[pelmarotix] password: ";
// What pam_faillock says of a locked account, when PAM is let speak.
constexpr std::string_view kLockedNotice = "The account is locked due to ";

struct SudoRun {
  Run run;
  int prompts = 0;     // how often sudo asked for the password
  bool asked_again = false;  // it asked again: the password was wrong, and it was stopped there
  bool locked = false;  // PAM said the account is locked before sudo asked: stopped there
  std::string notice;   // what sudo wrote on the terminal before it asked (no password is there yet)
};

// sudo's environment: ours, with its messages and PAM's in the C locale, so
// that what they say can be read here (the user reads our own text).
std::vector<std::string> sudo_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view v = *e;
    if (v.starts_with("LC_ALL=") || v.starts_with("LC_MESSAGES=") || v.starts_with("LANGUAGE=")) continue;
    out.emplace_back(v);
  }
  out.emplace_back("LC_ALL=C");
  return out;
}

// sudo with a terminal of its own, on which it asks for the password (it
// reads it from there, so the package alone is its standard input). The
// password is typed once; when sudo asks again the password was wrong, and
// sudo is stopped while it waits: ending its input instead would be another
// authentication, which counts as another failure (pam_faillock), and so would
// any signal it can catch. It runs with our real user id, so we may kill it.
// Until the helper reads the package, `limit` holds.
SudoRun run_sudo_on_terminal(const std::filesystem::path& sudo, const std::vector<std::string>& args, const Secret& line,
                             int package_fd, std::chrono::seconds limit) {
  static const bool ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)ignored;
  SudoRun result;
  const auto failed = [&](std::string why) {
    result.run = Run{-1, std::move(why), {}};
    return result;
  };
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return failed(std::strerror(errno));
  char slave[128];
  if (::ptsname_r(master.get(), slave, sizeof slave) != 0) return failed(std::strerror(errno));
  // Held open here too: with no end open the terminal reads as closed until sudo opens it.
  UniqueFd held(::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!held) return failed(std::strerror(errno));
  // Bytes as typed: no line editing, no signal characters, nothing echoed back.
  termios mode{};
  if (::tcgetattr(master.get(), &mode) == 0) {
    ::cfmakeraw(&mode);
    for (const int c : {VINTR, VQUIT, VERASE, VKILL, VEOF, VWERASE, VLNEXT, VREPRINT, VSUSP}) mode.c_cc[c] = _POSIX_VDISABLE;
    ::tcsetattr(master.get(), TCSANOW, &mode);
  }
  int err_pipe[2] = {-1, -1};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return failed(std::strerror(errno));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  UniqueFd package(::open(("/proc/self/fd/" + std::to_string(package_fd)).c_str(), O_RDONLY | O_CLOEXEC));
  if (!package) return failed(std::strerror(errno));

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own, whose controlling terminal is the one opened below.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, package.get(), 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addopen(&actions, 3, slave, O_RDWR, 0);
  posix_spawn_file_actions_addclose(&actions, 3);
  Argv argv(sudo, args);
  auto environment = sudo_environment();
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, sudo.c_str(), &actions, &attr, argv.pointers.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return failed(std::strerror(rc));
  err_write.reset();

  std::jthread errors = collect_errors(err_read.get(), result.run.stderr_text);
  Limit limit_of_sudo(limit, package.get());
  Secret seen;  // what sudo wrote on the terminal, up to the last prompt's length
  int status = 0;
  bool ended = false;
  bool terminal_open = true;
  while (!ended) {
    if (terminal_open) {
      pollfd p{master.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, 200);
      if (ready > 0) {
        char buffer[512];
        const auto n = ::read(master.get(), buffer, sizeof buffer);
        if (n > 0) {
          seen.text.append(buffer, static_cast<std::size_t>(n));
          if (result.prompts == 0 && result.notice.size() < 4096) result.notice.append(buffer, static_cast<std::size_t>(n));
          sodium_memzero(buffer, sizeof buffer);
          // PAM told the account is locked: no password goes to it, which would
          // be one more failure and a longer lock.
          if (result.prompts == 0 && !result.locked && result.notice.find(kLockedNotice) != std::string::npos) {
            result.locked = true;
            ::kill(pid, SIGKILL);
          }
          for (auto at = seen.text.find(kSudoPrompt); at != std::string::npos && !result.locked; at = seen.text.find(kSudoPrompt)) {
            seen.text.erase(0, at + kSudoPrompt.size());
            if (++result.prompts == 1) {
              write_all(master.get(), line.text);
            } else if (!result.asked_again) {
              result.asked_again = true;
              ::kill(pid, SIGKILL);
            }
          }
          if (seen.text.size() > kSudoPrompt.size()) seen.text.erase(0, seen.text.size() - kSudoPrompt.size());
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          terminal_open = false;  // the terminal failed: only the wait is left
        }
      }
    } else {
      ::poll(nullptr, 0, 100);
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) ended = true;
    else if (done < 0 && errno != EINTR) break;
    else if (!result.run.timed_out && limit_of_sudo.ran_out() && limit_of_sudo.stop(pid)) result.run.timed_out = true;
  }
  errors.join();
  result.run.status = status;
  return result;
}

bool says(const Run& r, std::string_view text) { return r.stderr_text.find(text) != std::string::npos; }

// The number that follows `before` in `text`, when one does.
std::optional<long> number_after(std::string_view text, std::string_view before) {
  const auto at = text.find(before);
  if (at == std::string_view::npos) return std::nullopt;
  long n = 0;
  std::size_t i = at + before.size(), digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 9; ++i, ++digits) n = n * 10 + (text[i] - '0');
  if (digits == 0) return std::nullopt;
  return n;
}

// pam_faillock's settings as the module reads them: faillock.conf, then the
// arguments of its lines in the PAM file (and the files that file includes).
struct FaillockSettings {
  std::string dir = "/var/run/faillock";
  long unlock_time = 600;
};

void read_faillock_setting(FaillockSettings& settings, std::string_view key, std::string_view value) {
  if (key == "dir" && !value.empty()) settings.dir = std::string(value);
  if (key == "unlock_time")
    if (auto n = number_after(value, ""); n && std::to_string(*n) == value) settings.unlock_time = *n;
  if (key == "unlock_time" && value == "never") settings.unlock_time = 0;
}

void read_pam_file(FaillockSettings& settings, const std::filesystem::path& file, int depth) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() == 2 && w[0] == "@include" && depth == 0) read_pam_file(settings, file.parent_path() / w[1], 1);
    const auto module = std::find_if(w.begin(), w.end(), [](const std::string& x) { return x.ends_with("pam_faillock.so"); });
    if (module == w.end()) continue;
    for (auto it = module + 1; it != w.end(); ++it)
      if (const auto eq = it->find('='); eq != std::string::npos) read_faillock_setting(settings, it->substr(0, eq), it->substr(eq + 1));
  }
}

FaillockSettings faillock_settings(const InstallerTools& tools) {
  FaillockSettings settings;
  std::ifstream conf(tools.faillock_config);
  for (std::string line; std::getline(conf, line);) {
    line = line.substr(0, line.find('#'));
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const auto trim = [](std::string t) {
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.erase(0, 1);
      return t;
    };
    read_faillock_setting(settings, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  read_pam_file(settings, tools.pam_config, 0);
  return settings;
}

// The figures of a locked account: its failed logins and the minutes until
// it may try again ("count"; none when only an administrator unlocks it).
// PAM's own words when sudo let them through, else pam_faillock's records of
// this account (its file is the account's own to read) and its unlock time,
// counted as the module counts it.
decltype(UpdateError::values) lock_figures(const InstallerTools& tools, std::string_view said) {
  decltype(UpdateError::values) figures;
  if (const auto failures = number_after(said, kLockedNotice)) {
    figures.emplace_back("failures", *failures);
    // "(10 minutes left to unlock)"
    if (const auto end = said.find(" left to unlock)"); end != std::string_view::npos)
      if (const auto open = said.rfind('(', end); open != std::string_view::npos)
        if (const auto minutes = number_after(said.substr(open, end - open), "(")) figures.emplace_back("count", *minutes);
    return figures;
  }
  const passwd* account = ::getpwuid(::getuid());
  if (!account || !usable(tools.faillock)) return figures;
  const auto settings = faillock_settings(tools);
  std::string out;
  const auto r = run(tools.faillock, {"--dir", settings.dir, "--user", account->pw_name}, tools.program_limit, -1, &out);
  if (!succeeded(r)) return figures;
  long valid = 0;
  std::time_t latest = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // "2026-12-25 14:50:21 TTY   /dev/pts/0   V": one failure each, "V" while it counts.
    std::tm when{};
    std::istringstream fields(line);
    std::string last;
    if (!(fields >> std::get_time(&when, "%Y-%m-%d %H:%M:%S"))) continue;
    for (std::string word; fields >> word;) last = word;
    if (last != "V") continue;
    ++valid;
    when.tm_isdst = -1;
    latest = std::max(latest, std::mktime(&when));
  }
  if (valid == 0) return figures;
  figures.emplace_back("failures", valid);
  const long left = static_cast<long>(latest) + settings.unlock_time - static_cast<long>(std::time(nullptr));
  if (settings.unlock_time > 0 && left > 0) figures.emplace_back("count", (left + 59) / 60);
  return figures;
}

// sudo's status 1 is its own (no password, a wrong one, not allowed): the helper never uses it.
Answer through_sudo(const InstallerTools& tools, const std::vector<std::string>& helper_args, const InstallRequest& request) {
  Secret password;
  std::string cause;
  switch (ask_password(tools, password, cause)) {
    case Asked::Answered: break;
    case Asked::Cancelled: return std::unexpected(UpdateError{errors::kCancelled, "the password dialog was cancelled: " + cause});
    case Asked::TimedOut: return std::unexpected(UpdateError{errors::kTimedOut, "nobody answered the password dialog in time: " + cause});
  }
  Secret line{password.text + "\n"};
  std::vector<std::string> args = {"-k", "-p", std::string(kSudoPrompt), "--"};
  args.insert(args.end(), helper_args.begin(), helper_args.end());
  const auto sudo = run_sudo_on_terminal(tools.sudo, args, line, request.package_fd, tools.program_limit);
  const auto detail = [&] { return describe(sudo.run) + (sudo.notice.empty() ? "" : " [" + sudo.notice + "]"); };
  const auto locked = [&](std::string why) {
    UpdateError error{errors::kAccountLocked, std::move(why) + detail()};
    error.values = lock_figures(tools, sudo.notice + "\n" + sudo.run.stderr_text);
    const bool when = std::any_of(error.values.begin(), error.values.end(), [](const auto& v) { return v.first == "count"; });
    if (when) error.key = errors::kAccountLockedFor;
    return std::unexpected(std::move(error));
  };
  if (sudo.locked) return locked("PAM says the account is locked: ");
  if (sudo.asked_again) return std::unexpected(UpdateError{errors::kWrongPassword, "sudo refused the password: " + describe(sudo.run)});
  if (sudo.run.timed_out) return std::unexpected(UpdateError{errors::kTimedOut, "sudo did not start the helper in time: " + detail()});
  if (exit_code(sudo.run) == 1) {
    // sudo says so of every failed authentication, also its only try (passwd_tries=1).
    const bool failed_authentication = says(sudo.run, "incorrect password attempt");
    // PAM refused before any password was asked: the account is locked (pam_faillock's preauth).
    if (sudo.prompts == 0 && failed_authentication)
      return locked("PAM refused before asking for a password: ");
    if (sudo.prompts == 1 && failed_authentication)
      return std::unexpected(UpdateError{errors::kWrongPassword, "sudo refused the password: " + describe(sudo.run)});
    // The password was taken, and sudo still refused: this account may not use it.
    if (sudo.prompts == 1)
      return std::unexpected(UpdateError{errors::kNotAllowed, "sudo refused this account: " + describe(sudo.run)});
  } else if (auto answer = helper_answer(tools, sudo.run)) {
    return *answer;
  }
  return std::unexpected(UpdateError{errors::kInstallFailed, "sudo failed: " + detail()});
}

// pkexec's own statuses: 126 the agent was dismissed; 127 not authorised,
// which after "Not authorized" means polkit refused (whether the agent asked
// is for polkit to say, below), and otherwise that there was no agent or no
// authority to ask.
enum class AgentAnswer { Ran, Dismissed, Refused, Unavailable, TimedOut };

AgentAnswer agent_answer(const Run& r) {
  if (r.timed_out) return AgentAnswer::TimedOut;
  const int code = exit_code(r);
  if (code == 126) return AgentAnswer::Dismissed;
  if (code == 127) return says(r, "Not authorized") ? AgentAnswer::Refused : AgentAnswer::Unavailable;
  return r.status >= 0 ? AgentAnswer::Ran : AgentAnswer::Unavailable;
}

constexpr std::string_view kPolkitAction = "app.pelmarotix.update";

// Whether polkit refuses us the action outright, without a question: asked
// without interaction, it answers 1 (not authorised) then, and 2 where it
// would have asked (so the agent did ask, and the answer failed). The
// subject is this process, as it is for pkexec, which is our child.
bool polkit_refuses_without_asking(const InstallerTools& tools) {
  if (!usable(tools.pkcheck)) return false;
  const auto r = run(tools.pkcheck, {"--action-id", std::string(kPolkitAction), "--process", std::to_string(::getpid())},
                     tools.program_limit);
  log::info(kTarget, "[update][install] polkit_check status={}", describe(r));
  return exit_code(r) == 1;
}

}  // namespace

std::expected<void, UpdateError> install_deb(const InstallerTools& tools, const InstallRequest& request) {
  auto helper_path = resolve_helper(tools);
  if (!helper_path) return std::unexpected(helper_path.error());
  const std::vector<std::string> helper_args = {helper_path->string(), std::string(helper::kInstall), "--version", request.version,
                                                "--signature", request.signature, "--max-bytes", std::to_string(request.max_bytes)};
  if (usable(tools.pkexec)) {
    const auto agent = run(tools.pkexec, helper_args, tools.answer_limit, request.package_fd);
    // Once the agent has asked, its answer stands: no second dialog.
    switch (agent_answer(agent)) {
      case AgentAnswer::Dismissed: return std::unexpected(UpdateError{errors::kCancelled, "the privilege agent was dismissed: " + describe(agent)});
      case AgentAnswer::TimedOut:
        return std::unexpected(UpdateError{errors::kTimedOut, "nobody answered the privilege agent in time: " + describe(agent)});
      case AgentAnswer::Refused:
        // Refused without a question (no active local session): the next way may still have one.
        if (polkit_refuses_without_asking(tools)) break;
        return std::unexpected(UpdateError{errors::kAuthFailed, "the privilege agent's authentication failed: " + describe(agent)});
      case AgentAnswer::Ran:
        if (auto answer = helper_answer(tools, agent)) return *answer;
        break;
      case AgentAnswer::Unavailable: break;
    }
    log::warn(kTarget, "[update][install] pkexec_failed status={}", describe(agent));
  }
  if (usable(tools.sudo)) {
    // A sudo that needs no password is fed none: the package alone is its input.
    std::vector<std::string> args = {"-n", "--"};
    args.insert(args.end(), helper_args.begin(), helper_args.end());
    const auto plain = run(tools.sudo, args, tools.program_limit, request.package_fd);
    if (plain.timed_out) return std::unexpected(UpdateError{errors::kTimedOut, "sudo -n did not start the helper in time: " + describe(plain)});
    if (exit_code(plain) != 1)
      if (auto answer = helper_answer(tools, plain)) return *answer;
    if (usable(tools.password_dialog)) return through_sudo(tools, helper_args, request);
  }
  // No way to ask: the helper runs as we are (root, or it refuses).
  const std::vector<std::string> rest(helper_args.begin() + 1, helper_args.end());
  const auto direct = run(*helper_path, rest, tools.program_limit, request.package_fd);
  if (auto answer = helper_answer(tools, direct)) return *answer;
  if (direct.timed_out) return std::unexpected(UpdateError{errors::kTimedOut, "the update helper did not read the package in time: " + describe(direct)});
  return std::unexpected(UpdateError{errors::kInstallFailed, "the update helper failed: " + describe(direct)});
}

namespace {
// Quoted for a POSIX shell when it holds anything but plain path characters.
std::string shell_word(const std::string& text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._+-=:,@%").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}
}  // namespace

std::string manual_install_command(const InstallerTools& tools, const std::filesystem::path& package) {
  auto helper = tools.helper.empty() ? installed_helper_path() : tools.helper;
  if (helper.empty()) helper = std::filesystem::path("/usr/lib/pelmarotix") / helper::kProgramName;
  return as_administrator(tools, shell_word(helper.string()) + " " + std::string(helper::kInstallFile) + " " + shell_word(package.string()));
}

std::string as_administrator(const InstallerTools& tools, const std::string& command) {
  if (usable(tools.sudo)) return "sudo " + command;
  if (usable(tools.pkexec)) return "pkexec " + command;
  return "su -c " + shell_word(command);
}

std::optional<std::string> installed_package_version(const InstallerTools& tools) {
  if (!usable(tools.dpkg_query)) return std::nullopt;
  std::string out;
  const auto r = run(tools.dpkg_query, {"--show", "--showformat=${Version}", std::string(kProductPackage)}, tools.program_limit, -1, &out);
  if (!succeeded(r)) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::optional<std::string> set_up_package_version(const InstallerTools& tools) {
  if (!usable(tools.dpkg_query)) return std::nullopt;
  std::string out;
  const auto r = run(tools.dpkg_query, {"--show", "--showformat=${Version} ${db:Status-Status}", std::string(kProductPackage)},
                     tools.program_limit, -1, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  constexpr std::string_view kSetUp = " installed";
  if (!succeeded(r) || !out.ends_with(kSetUp) || out.size() == kSetUp.size()) return std::nullopt;
  return out.substr(0, out.size() - kSetUp.size());
}

bool package_owns(const InstallerTools& tools, const std::filesystem::path& program) {
  if (!usable(tools.dpkg_query)) return false;
  std::string out;
  const auto r = run(tools.dpkg_query, {"--listfiles", std::string(kProductPackage)}, tools.program_limit, -1, &out);
  if (!succeeded(r)) return false;
  std::error_code ec;
  const auto wanted = std::filesystem::weakly_canonical(program, ec);
  std::string_view rest = out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    if (!line.empty() && line.front() == '/') {
      const auto listed = std::filesystem::weakly_canonical(std::filesystem::path(line), ec);
      if (!ec && listed == wanted) return true;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace pmx::update
