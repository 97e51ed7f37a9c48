#pragma once
// A child process started from an argument list (never through a shell) with
// standard input on /dev/null and standard output / error each either piped
// to us or sent to /dev/null. Our pipe ends are close-on-exec, so no other
// child inherits them. The child leads a process group of its own, and the
// run is that group: whatever it starts in turn ends with it. Once the child
// has ended, and when the object is dropped, the group is killed and the
// child reaped: no path leaves a running or unreaped process of the run
// behind (short of one that leaves the group on purpose).
//
// Its own group puts the child out of reach of what ends ours, so the child
// also asks the kernel for SIGKILL when its parent goes: a program killed
// outright leaves no tool running. The kernel means the starting thread by
// the parent, so a child must not outlive the thread that started it: start
// it on the thread that owns the object (a pool thread or the caller's own,
// which live until the object has reaped it), never on a thread that ends
// first.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace pmx {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// How a child ended, as waitpid reports it.
struct ExitStatus {
  int raw = 0;
  bool success() const;
  // "exit status: 1", "signal: 9 (SIGKILL)"
  std::string text() const;
};

class ChildProcess {
 public:
  enum class Output { Null, Pipe };

  static std::expected<ChildProcess, std::error_code> spawn(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args, Output out,
                                                            Output err);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  // Our ends of the pipes; invalid when not piped. Taking one hands it over.
  UniqueFd& out() { return out_; }
  UniqueFd& err() { return err_; }

  // Blocks until the child ends; what it left running in its group is killed.
  std::expected<ExitStatus, std::error_code> wait();
  // The status once ended (its group killed as by wait); nullopt while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Sends SIGKILL to the whole group and reaps the child; errors are ignored.
  void kill_and_reap();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  // Kills the group, then reaps the child that `waitid` saw end: until it is
  // reaped the group's id cannot pass to another process.
  std::expected<ExitStatus, std::error_code> end_group_and_reap();
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  UniqueFd out_;
  UniqueFd err_;
};

}  // namespace pmx
