/*
 * Provides the blocking file steps and the table of injected faults that can make them fail.
 * Writing goes through a fresh temporary file that is renamed over the target only after all bytes
 * are written and the descriptor is closed. Errors come back as errno values in the generic
 * category, and injected ones take the same form, so callers handle both alike. A mutex guards the
 * fault table.
 */
#include "model/files.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>

namespace pmx::model::files {
namespace {

struct Fault {
  int error = 0;
  int times = 0;
  int skip = 0;
};

std::mutex faults_mutex;
std::map<Op, Fault> faults;

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::optional<std::error_code> injected(Op op) {
  std::lock_guard lock(faults_mutex);
  if (faults.empty()) return std::nullopt;
  const auto found = faults.find(op);
  // With times 1 and skip 2, two calls pass and lower skip to 0, the third fails and lowers times
  // to 0, and later calls pass. A negative times is never lowered, so it keeps failing.
  if (found == faults.end() || found->second.times == 0) return std::nullopt;
  if (found->second.skip > 0) {
    --found->second.skip;
    return std::nullopt;
  }
  if (found->second.times > 0) --found->second.times;
  return std::error_code(found->second.error, std::generic_category());
}

namespace testing {
void inject(Op op, int error, int times, int skip) {
  std::lock_guard lock(faults_mutex);
  faults[op] = {error, times, skip};
}
void clear() {
  std::lock_guard lock(faults_mutex);
  faults.clear();
}
}  // namespace testing

std::string temp_name() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 6> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    for (auto& b : bytes) b = static_cast<unsigned char>(::random());
  std::string out = ".tmp";
  // Subtracting 1 leaves out the terminating NUL, so indexes run from 0 to 61; byte 255 gives 7,
  // the letter h.
  for (const unsigned char b : bytes) out += alphabet[b % (sizeof(alphabet) - 1)];
  return out;
}

std::expected<void, std::error_code> write_via_temp(const std::filesystem::path& dir,
                                                    const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path temp;
  int fd = -1;
  // O_EXCL refuses a name already in use, and only that error draws another name, at most 16
  // times.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / temp_name();
    if (auto fault = injected(Op::Open)) return std::unexpected(*fault);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));

  // A descriptor of -1 means it is already closed and only the temporary file is left to remove.
  const auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (auto fault = injected(Op::Write)) return fail(*fault);
    // A write may take fewer bytes than asked, so the next one continues after those already
    // written.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    written += static_cast<std::size_t>(n);
  }
  // Closing can report a late write error, so it is checked before the rename; fd becomes -1
  // either way, to keep fail from closing it twice.
  if (::close(fd) != 0) {
    fd = -1;
    return fail(last_error());
  }
  fd = -1;
  if (auto fault = injected(Op::Rename)) return fail(*fault);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
  return {};
}

std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string out;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::error_code> remove_tree(const std::filesystem::path& dir) {
  if (auto fault = injected(Op::Remove)) return std::unexpected(*fault);
  std::error_code error;
  std::filesystem::remove_all(dir, error);
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(error);
  return {};
}

}  // namespace pmx::model::files
