/*
 * Writes files so that a name normally appears only with its whole content: the bytes go to a
 * temporary file in the target's directory, which is then renamed or linked into place. Flushed
 * writes keep a fixed order: write, fsync the file, close, rename, fsync the directory.
 * create_exclusive instead writes straight under the final name. A crash can leave temporary files
 * behind, which remove_stale_temp_files recognises by the pattern temp_name gives them.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <random>
#include <sstream>

namespace pmx::fs {
namespace {

// Call it before any other system call, which could overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up the descriptor before closing, so the destructor cannot close the same number again,
  // even after an error. By then another thread may have been given that number.
  std::expected<void, std::error_code> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
  }

 private:
  int fd_;
};

// write() may take only part of the bytes: if 60 of 100 are taken, the next round offers the
// remaining 40. After EINTR nothing was taken, so the same bytes are tried again.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// close() still reports write-back errors the file system already knows of.
std::expected<void, std::error_code> write_and_close(Fd& fd, std::string_view bytes) {
  if (auto w = write_all(fd.get(), bytes); !w) return w;
  return fd.close();
}

// The data must be on disk before the caller renames the file; otherwise a crash could leave the
// final name on an empty or partial file.
std::expected<void, std::error_code> write_and_sync(Fd& fd, std::string_view bytes) {
  if (auto w = write_all(fd.get(), bytes); !w) return w;
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return fd.close();
}

// For "notes.txt" this gives a name like ".notes.txt.1f3a.tmp". One generator per thread needs no
// lock, and a name already taken makes the O_EXCL open fail. remove_stale_temp_files depends on
// this exact form, so change both together.
std::string temp_name(const std::filesystem::path& target) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream name;
  name << "." << target.filename().string() << "." << std::hex << rng() << ".tmp";
  return name.str();
}

}  // namespace

// Matches by name alone, so a temporary file still being written for the same target would be
// deleted too. Call it only while no such write is running. A directory that cannot be read ends
// the loop, and the count so far is returned.
std::size_t remove_stale_temp_files(const std::filesystem::path& target) {
  // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap for
  // a literal prepended to a temporary string.
  std::string prefix = ".";
  prefix += target.filename().string();
  prefix += '.';
  std::size_t removed = 0;
  std::error_code ec;
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    // For target "a", ".a.1f.tmp" has 9 characters, less 3 for the prefix and 4 for the suffix,
    // which leaves "1f". In ".a.tmp" prefix and suffix share a dot: the length wraps round, the
    // middle becomes "tmp", and the next check rejects it.
    const std::string_view middle = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
    // The digits-only rule also spares other targets' files: for "a", ".a.b.1f.tmp" has the middle
    // "b.1f", whose dot fails.
    if (middle.empty() || middle.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    // Kept apart from `ec`, which the loop tests, so one failed removal does not end the scan.
    std::error_code removal;
    if (!it->is_directory(removal) && std::filesystem::remove(it->path(), removal)) ++removed;
  }
  return removed;
}

// A rename changes the directory, not the file, so the directory needs its own fsync for the new
// name to survive a crash. An empty path means the current directory.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return fd.close();
}

// Up to a failed rename the target is untouched. An error at SyncDirectory comes after the
// replacement, so the new content is already in place. `failed_step` is written only on failure.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                       mode_t mode, AtomicWriteStep* failed_step) {
  auto fail_at = [failed_step](AtomicWriteStep step, std::error_code err) {
    if (failed_step) *failed_step = step;
    return std::unexpected(err);
  };
  const auto dir = target.parent_path();
  // Placed beside the target because rename cannot cross file systems.
  const auto temp = (dir.empty() ? std::filesystem::path(".") : dir) / temp_name(target);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail_at(AtomicWriteStep::CreateTemp, last_error());
  ::fchmod(fd.get(), mode);  // the umask must not widen or narrow the requested mode
  if (auto w = write_and_sync(fd, bytes); !w) {
    ::unlink(temp.c_str());
    return fail_at(AtomicWriteStep::Write, w.error());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved before unlink can change errno.
    const auto err = last_error();
    ::unlink(temp.c_str());
    return fail_at(AtomicWriteStep::Rename, err);
  }
  if (auto synced = sync_directory(dir); !synced) return fail_at(AtomicWriteStep::SyncDirectory, synced.error());
  return {};
}

std::expected<void, std::error_code> write_file_new(const std::filesystem::path& target, std::string_view bytes,
                                                    mode_t mode, Durability durability) {
  const bool flush = durability == Durability::Flushed;
  const auto dir = target.parent_path();
  const auto temp = (dir.empty() ? std::filesystem::path(".") : dir) / temp_name(target);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(last_error());
  ::fchmod(fd.get(), mode);
  if (auto w = flush ? write_and_sync(fd, bytes) : write_and_close(fd, bytes); !w) {
    ::unlink(temp.c_str());
    return w;
  }
  // The kernel checks and renames in one step, so a file that appears under the name in the
  // meantime is refused, not overwritten.
  int moved = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // File systems without the no-replace rename: a hard link fails the same
    // way on an existing name, then the temporary name goes.
    moved = ::link(temp.c_str(), target.c_str());
  }
  // Kept before the unlink below, which runs on every path: it cleans up after a failure, drops
  // the second name after a link, and finds nothing after a rename.
  const auto err = moved != 0 ? last_error() : std::error_code{};
  ::unlink(temp.c_str());
  if (moved != 0) return std::unexpected(err);
  if (!flush) return {};
  return sync_directory(dir);
}

// `created` tells whether this call made the file. False with an error means the open failed, for
// instance because the name exists. True with an error means either the write failed and the file
// was removed, or only the directory sync failed and the file remains.
std::expected<void, std::error_code> create_exclusive(const std::filesystem::path& target, std::string_view bytes,
                                                      mode_t mode, bool* created) {
  if (created) *created = false;
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (created) *created = true;
  ::fchmod(fd.get(), mode);  // exactly the requested mode, whatever the umask
  if (auto w = write_and_sync(fd, bytes); !w) {
    ::unlink(target.c_str());
    return w;
  }
  return sync_directory(target.parent_path());
}

std::expected<OpenDirectory, std::error_code> OpenDirectory::open(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return OpenDirectory(fd);
}

OpenDirectory& OpenDirectory::operator=(OpenDirectory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 in `other`, so its destructor does not close the descriptor now held here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenDirectory::~OpenDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::filesystem::path, std::error_code> OpenDirectory::real_path() const {
  std::error_code ec;
  // Linux keeps this link pointing at where the open directory is now, whatever path it was opened
  // by.
  auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_), ec);
  if (ec) return std::unexpected(ec);
  return real;
}

std::expected<void, std::error_code> OpenDirectory::write_file(std::string_view name, std::string_view bytes,
                                                               Replace replace, Durability durability,
                                                               mode_t new_mode) const {
  const std::string entry(name);
  // Only a plain entry name passes, so "../x" or "a/b" cannot lead out of the open directory.
  if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos ||
      entry.find('\0') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // A replaced file keeps its mode: rewriting a private file must not make it readable.
  mode_t mode = new_mode;
  struct stat existing {};
  // A symbolic link is examined itself, not followed; not being a regular file, it lends no mode.
  if (::fstatat(fd_, entry.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    // An early refusal that saves writing the temporary file. The no-replace rename below still
    // decides, since the name may appear in between.
    if (replace == Replace::Never) return std::unexpected(std::make_error_code(std::errc::file_exists));
    // Keeps the permission bits and drops the file type: 0100600 becomes 0600.
    if (S_ISREG(existing.st_mode)) mode = existing.st_mode & 07777;
  }
  const std::string temp = temp_name(entry);
  Fd fd(::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(last_error());
  // Callers pass last_error() as the argument, so errno is read before the unlink here can change
  // it.
  const auto fail = [&](std::error_code err) -> std::expected<void, std::error_code> {
    ::unlinkat(fd_, temp.c_str(), 0);
    return std::unexpected(err);
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(last_error());
  const bool flush = durability == Durability::Flushed;
  if (auto w = flush ? write_and_sync(fd, bytes) : write_and_close(fd, bytes); !w) return fail(w.error());
  int moved = 0;
  if (replace == Replace::Allowed) {
    moved = ::renameat(fd_, temp.c_str(), fd_, entry.c_str());
  } else {
    moved = ::renameat2(fd_, temp.c_str(), fd_, entry.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A link also fails on an existing name, but leaves the temporary name in place, so success
      // has to remove it.
      moved = ::linkat(fd_, temp.c_str(), fd_, entry.c_str(), 0);
      if (moved == 0) ::unlinkat(fd_, temp.c_str(), 0);
    }
  }
  if (moved != 0) return fail(last_error());
  // Does not go through `fail`: the temporary name is gone and the file is already in place, only
  // its directory entry may not be on disk yet.
  if (flush && ::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

// Reads until read() returns 0 instead of asking for the size first, so a file that grows
// meanwhile is still read to its end. An empty file gives an empty string; an error discards what
// was read.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace pmx::fs
