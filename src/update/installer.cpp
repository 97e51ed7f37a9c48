#include "update/installer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/child_process.hpp"
#include "common/log.hpp"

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
};

// Runs `program` with `args`; `input` (when given) is written to its standard
// input, which is otherwise /dev/null; `output` collects its standard output.
Run run(const std::filesystem::path& program, const std::vector<std::string>& args, const std::string* input = nullptr,
        std::string* output = nullptr) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (input && ::pipe2(in_pipe, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};
  UniqueFd in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (output && ::pipe2(out_pipe, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output) posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, std::strerror(rc)};
  in_read.reset();
  out_write.reset();

  if (input) {
    // A child that exits without reading must not kill us with SIGPIPE.
    std::string_view rest = *input;
    while (!rest.empty()) {
      const auto n = ::write(in_write.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    in_write.reset();
  }
  if (output) {
    char buffer[4096];
    while (true) {
      const auto n = ::read(out_read.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buffer, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {status, {}};
}

bool succeeded(const Run& r) { return r.status >= 0 && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

std::string describe(const Run& r) {
  if (r.status < 0) return "could not start: " + r.error;
  return ExitStatus{r.status}.text();
}

bool usable(const std::filesystem::path& program) {
  return !program.empty() && program.is_absolute() && ::access(program.c_str(), X_OK) == 0;
}

}  // namespace

std::expected<void, std::string> install_deb(const InstallerTools& tools, const std::filesystem::path& package) {
  const std::string path = package.string();
  if (usable(tools.pkexec)) {
    const auto agent = run(tools.pkexec, {tools.dpkg.string(), "-i", path});
    if (succeeded(agent)) return {};
    log::warn(kTarget, "[update][install] pkexec_failed status={}", describe(agent));
  }
  if (!usable(tools.password_dialog)) {
    // No way to ask: the installer runs as we are (root, or a system that lets it).
    const auto direct = run(tools.dpkg, {"-i", path});
    if (succeeded(direct)) return {};
    return std::unexpected("the package installer failed (" + describe(direct) + ")");
  }

  Secret password;
  const auto dialog = run(tools.password_dialog,
                          {"--entry", "--hide-text", "--title", std::string(kPasswordTitle), "--text", std::string(kPasswordText)},
                          nullptr, &password.text);
  if (!succeeded(dialog)) return std::unexpected("the installation was cancelled");
  while (!password.text.empty() && (password.text.back() == '\n' || password.text.back() == '\r')) password.text.pop_back();
  Secret input{password.text + "\n"};
  const auto sudo = run(tools.sudo, {"-S", "-k", tools.dpkg.string(), "-i", path}, &input.text);
  if (succeeded(sudo)) return {};
  return std::unexpected("the package installer failed (" + describe(sudo) + ")");
}

}  // namespace pmx::update
