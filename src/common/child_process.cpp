#include "common/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace pmx {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The group and its leader: the leader may have moved itself elsewhere.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Everything the child needs, made before it is started: between vfork and
// exec it shares our memory and may only make system calls.
struct Launch {
  const char* program;
  char* const* argv;
  int stdout_fd;  // -1: /dev/null
  int stderr_fd;
  pid_t parent;
  sigset_t mask;  // the mask the tool starts with: none blocked
  volatile int error = 0;
};

int open_null(int target, int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fd == target) return ::fcntl(fd, F_SETFD, 0);
  const int rc = ::dup2(fd, target);
  ::close(fd);
  return rc < 0 ? -1 : 0;
}

int place(int fd, int target, int null_flags) {
  if (fd < 0) return open_null(target, null_flags);
  return ::dup2(fd, target) < 0 ? -1 : 0;  // dup2 leaves the copy open across exec
}

[[noreturn]] void fail_launch(Launch& launch) {
  launch.error = errno;
  ::_exit(127);
}

// The child's side. The tool must end with the program however the program
// ends, a SIGKILL included, and a group of its own takes it out of reach of
// anything sent to ours: so it asks for SIGKILL when its parent goes, and
// ends at once if the parent went before it asked.
[[noreturn]] void launch_child(Launch& launch) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_launch(launch);
  if (::getppid() != launch.parent) ::_exit(127);
  // A group of its own (its id is the child's pid), so that ending the run
  // reaches what the tool started too.
  if (::setpgid(0, 0) != 0) fail_launch(launch);
  if (open_null(0, O_RDONLY) != 0 || place(launch.stdout_fd, 1, O_WRONLY) != 0 ||
      place(launch.stderr_fd, 2, O_WRONLY) != 0)
    fail_launch(launch);
  // Libraries (the socket layer, GLib) open descriptors without close-on-exec;
  // the child gets only its standard three.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    struct rlimit limit{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < top; ++fd) ::close(static_cast<int>(fd));
  }
  // Our handlers are not the tool's: every signal starts at its default.
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &fallback, nullptr);
  ::sigprocmask(SIG_SETMASK, &launch.mask, nullptr);
  ::execve(launch.program, launch.argv, environ);
  fail_launch(launch);
}

// Blocks every signal on this thread while the child borrows our memory, so
// that no handler of ours runs in it before it has reset them.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::string ExitStatus::text() const {
  if (WIFEXITED(raw)) return fmt::format("exit status: {}", WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const int sig = WTERMSIG(raw);
    const char* name = ::sigabbrev_np(sig);
    auto text = name ? fmt::format("signal: {} (SIG{})", sig, name) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {}", raw);
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const std::filesystem::path& program,
                                                                 const std::vector<std::string>& args, Output out,
                                                                 Output err) {
  std::optional<Pipe> out_pipe;
  std::optional<Pipe> err_pipe;
  const auto wire = [](Output mode, std::optional<Pipe>& pipe) -> std::error_code {
    if (mode == Output::Null) return {};
    auto made = make_pipe();
    if (!made) return made.error();
    pipe = std::move(*made);
    return {};
  };
  if (const auto ec = wire(out, out_pipe)) return std::unexpected(ec);
  if (const auto ec = wire(err, err_pipe)) return std::unexpected(ec);

  std::vector<char*> argv;
  const std::string program_text = program.native();
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  Launch launch{.program = program_text.c_str(),
                .argv = argv.data(),
                .stdout_fd = out_pipe ? out_pipe->write.get() : -1,
                .stderr_fd = err_pipe ? err_pipe->write.get() : -1,
                .parent = ::getpid(),
                .mask = {}};
  ::sigemptyset(&launch.mask);
  pid_t pid = -1;
  {
    const BlockedSignals blocked;
    // The parent's side waits here until the child has run the tool or given
    // up, as posix_spawn does; its failure is in `launch.error` by then.
    pid = ::vfork();
    if (pid == 0) launch_child(launch);
  }
  if (pid < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (launch.error != 0) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::error_code(launch.error, std::system_category()));
  }

  ChildProcess child(pid);
  if (out_pipe) child.out_ = std::move(out_pipe->read);
  if (err_pipe) child.err_ = std::move(err_pipe->read);
  return child;  // the write ends close here, so our reads see the child's end of output
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

ChildProcess::~ChildProcess() { kill_and_reap(); }

std::expected<ExitStatus, std::error_code> ChildProcess::end_group_and_reap() {
  kill_group(pid_);
  int raw = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  status_ = ExitStatus{raw};
  return *status_;
}

std::expected<ExitStatus, std::error_code> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ < 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  // Seen ended but left unreaped, so the group's id stays ours until it is killed.
  siginfo_t info{};
  int rc = 0;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return end_group_and_reap();
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ < 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  auto status = end_group_and_reap();
  if (!status) return std::unexpected(status.error());
  return status_;
}

void ChildProcess::kill_and_reap() {
  if (pid_ < 0 || status_) return;
  (void)end_group_and_reap();
}

}  // namespace pmx
