#pragma once
// Another local account (nobody, through setpriv; needs root) running a small
// Python helper that reports on its standard output and keeps what it holds
// until this object goes (its standard input closes).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pmx::test {

inline constexpr uid_t kNobody = 65534;

class OtherUserHelper {
 public:
  OtherUserHelper(const char* script, const std::vector<std::string>& script_args) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  "/usr/bin/python3", "-c", script};
    args.insert(args.end(), script_args.begin(), script_args.end());
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::execvp("setpriv", argv.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  ~OtherUserHelper() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  OtherUserHelper(const OtherUserHelper&) = delete;
  OtherUserHelper& operator=(const OtherUserHelper&) = delete;

  // The number after `word` on the helper's next line, or none if it ended.
  std::optional<int> next(const std::string& word) {
    std::string line;
    char c = 0;
    while (::read(out_, &c, 1) == 1) {
      if (c == '\n') break;
      line.push_back(c);
    }
    if (!line.starts_with(word + " ")) return std::nullopt;
    return std::stoi(line.substr(word.size() + 1));
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Opens `count` connections to a loopback port, reports "open N", then
// "closed M" once it has seen M of them closed by the server without sending
// a byte (or `wait_seconds` ran out), and holds every socket.
class OtherUserConnections : public OtherUserHelper {
 public:
  OtherUserConnections(std::uint16_t port, int count, int wait_seconds)
      : OtherUserHelper(kScript, {std::to_string(port), std::to_string(count), std::to_string(wait_seconds)}) {}

 private:
  static constexpr const char* kScript = R"(
import resource, select, socket, sys, time
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, count, wait = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
socks = {}
for _ in range(count):
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    s.setblocking(False)
    socks[s.fileno()] = s
print("open", len(socks), flush=True)
poller = select.poll()
for fd in socks:
    poller.register(fd, select.POLLIN)
closed = 0
deadline = time.monotonic() + wait
while closed < len(socks) and time.monotonic() < deadline:
    for fd, _ in poller.poll(200):
        try:
            data = socks[fd].recv(4096)
        except ConnectionResetError:
            data = b""
        except BlockingIOError:
            continue
        poller.unregister(fd)
        if data == b"":
            closed += 1
print("closed", closed, flush=True)
sys.stdin.read()
)";
};

// Listens on 127.0.0.1:`port` (address reuse on, as our own servers bind)
// and reports "listening 1", or "listening 0" when the port was not free.
class OtherUserListener : public OtherUserHelper {
 public:
  explicit OtherUserListener(std::uint16_t port) : OtherUserHelper(kScript, {std::to_string(port)}) {}

 private:
  static constexpr const char* kScript = R"(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen(8)
    print("listening 1", flush=True)
except OSError:
    print("listening 0", flush=True)
sys.stdin.read()
)";
};

}  // namespace pmx::test
