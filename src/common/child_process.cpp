#include "common/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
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

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The group and its leader: the leader may have moved itself elsewhere.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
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
  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  const auto wire = [&](Output mode, int target, std::optional<Pipe>& pipe) -> std::error_code {
    if (mode == Output::Null) {
      ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
      return {};
    }
    auto made = make_pipe();
    if (!made) return made.error();
    pipe = std::move(*made);
    // dup2 onto the standard descriptor clears close-on-exec for the child's copy only.
    ::posix_spawn_file_actions_adddup2(actions.get(), pipe->write.get(), target);
    return {};
  };
  if (const auto ec = wire(out, 1, out_pipe)) return std::unexpected(ec);
  if (const auto ec = wire(err, 2, err_pipe)) return std::unexpected(ec);
  // Libraries (the socket layer, GLib) open descriptors without close-on-exec;
  // the child gets only its standard three.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  std::vector<char*> argv;
  const std::string program_text = program.native();
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // A group of its own (its id is the child's pid), so that ending the run
  // reaches what the tool started too.
  SpawnAttributes attributes;
  ::posix_spawnattr_setpgroup(attributes.get(), 0);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program_text.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));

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
