#include "model/migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "model/files.hpp"
#include "model/verification.hpp"

namespace pmx::model::migration {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "pelmarotix_lib::model::migration";

std::error_code last_error() { return {errno, std::generic_category()}; }

ModelError overlapping() { return ModelError::operation("overlapping model roots"); }

// Copies the bytes of one open file into another: copy_file_range first (no
// data through user space), plain reads and writes where the kernel refuses.
std::expected<void, std::error_code> copy_bytes(int in, int out) {
  bool kernel_copy = true;
  std::vector<char> buffer;
  for (;;) {
    if (auto fault = files::injected(files::Op::Write)) return std::unexpected(*fault);
    if (kernel_copy) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 64 * 1024 * 1024, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)
        return std::unexpected(last_error());
      kernel_copy = false;
      buffer.resize(1024 * 1024);
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::unexpected(w < 0 ? last_error() : std::make_error_code(std::errc::io_error));
      done += w;
    }
  }
}

// Puts a copy of `source` at `dest` through a temporary file renamed over it.
// On one file system the temporary file is a hard link of the verified old
// file: no data is written and the old file stays as it is until clean-up.
std::expected<void, std::error_code> place_copy(const fs::path& source, const fs::path& dest) {
  const fs::path dir = dest.parent_path();
  fs::path temp;
  bool linked = false;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = dir / files::temp_name();
    if (::link(source.c_str(), temp.c_str()) == 0) {
      linked = true;
      break;
    }
    if (errno == EEXIST) continue;
    if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP && errno != EOPNOTSUPP &&
        errno != EACCES)
      return std::unexpected(last_error());
    break;
  }
  if (!linked) {
    int out = -1;
    for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
      temp = dir / files::temp_name();
      if (auto fault = files::injected(files::Op::Open)) return std::unexpected(*fault);
      out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (out < 0 && errno != EEXIST) return std::unexpected(last_error());
    }
    if (out < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      const auto error = last_error();
      ::close(out);
      ::unlink(temp.c_str());
      return std::unexpected(error);
    }
    auto copied = copy_bytes(in, out);
    ::close(in);
    if (::close(out) != 0 && copied) copied = std::unexpected(last_error());
    if (!copied) {
      ::unlink(temp.c_str());
      return copied;
    }
  }
  std::error_code renamed;
  if (auto fault = files::injected(files::Op::Rename)) {
    renamed = *fault;
  } else if (::rename(temp.c_str(), dest.c_str()) != 0) {
    renamed = last_error();
  }
  if (renamed) {
    ::unlink(temp.c_str());
    return std::unexpected(renamed);
  }
  return {};
}

// The canonical form of an existing path; nullopt when nothing is there.
std::expected<std::optional<fs::path>, ModelError> canonical_if_present(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<fs::path>{};
    return std::unexpected(ModelError::io(last_error(), path.string()));
  }
  std::error_code error;
  auto resolved = fs::canonical(path, error);
  if (error) return std::unexpected(ModelError::io(error, path.string()));
  return std::optional<fs::path>(std::move(resolved));
}

// Whether the old model directory and where its copy goes share a file
// system (where hard links work); the new model directory may not exist yet.
bool same_device(const fs::path& old_dir, const fs::path& new_dir, const fs::path& new_root) {
  struct stat from{}, to{};
  if (::stat(old_dir.c_str(), &from) != 0) return true;
  if (::stat(new_dir.c_str(), &to) != 0 && ::stat(new_root.c_str(), &to) != 0) return true;
  return from.st_dev == to.st_dev;
}

// The forced check of a fresh copy: anything but a match means the old file
// changed under the copy.
std::expected<void, ModelError> check_copy(const fs::path& new_dir, const CatalogFile& file,
                                           VerificationCache& new_cache) {
  auto copied_ok = check_file(new_dir, file, new_cache, true);
  if (!copied_ok) return std::unexpected(std::move(copied_ok.error()));
  if (!*copied_ok) return std::unexpected(ModelError::operation("model changed during migration"));
  return {};
}

// Across file systems: copies the old file into an exclusively created
// temporary file while hashing what it reads, which is the old file's forced
// check. A file that fails it leaves nothing behind; then the new root's file
// is checked, the copy renamed over it and checked in its turn, as in the
// step-by-step order.
std::expected<void, ModelError> copy_verifying(const fs::path& old_dir, const fs::path& new_dir,
                                               const CatalogFile& file, const Fingerprint& before,
                                               VerificationCache& old_cache, VerificationCache& new_cache) {
  std::error_code error;
  fs::create_directories(new_dir, error);
  if (error) return std::unexpected(ModelError::io(error, new_dir.string()));
  const fs::path dest = new_dir / file.name;
  fs::path temp;
  int out = -1;
  for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
    temp = new_dir / files::temp_name();
    if (auto fault = files::injected(files::Op::Open)) return std::unexpected(ModelError::io(*fault, dest.string()));
    out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0 && errno != EEXIST) return std::unexpected(ModelError::io(last_error(), dest.string()));
  }
  if (out < 0) return std::unexpected(ModelError::io(std::make_error_code(std::errc::file_exists), dest.string()));
  std::optional<std::error_code> write_error;
  const BlockSink sink = [&](const unsigned char* data, std::size_t size) -> std::optional<std::error_code> {
    if (auto fault = files::injected(files::Op::Write)) return write_error = *fault;
    for (std::size_t done = 0; done < size;) {
      const ssize_t w = ::write(out, data + done, size - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return write_error = (w < 0 ? last_error() : std::make_error_code(std::errc::io_error));
      done += static_cast<std::size_t>(w);
    }
    return std::nullopt;
  };
  auto old_ok = hash_matches(old_dir / file.name, file.sha256, before, sink);
  if (::close(out) != 0 && !write_error) write_error = last_error();
  const auto discard = [&] { ::unlink(temp.c_str()); };
  if (write_error) {
    discard();
    return std::unexpected(ModelError::io(*write_error, dest.string()));
  }
  if (!old_ok) {
    discard();
    return std::unexpected(std::move(old_ok.error()));
  }
  if (!*old_ok) {
    discard();
    old_cache.forget(old_dir, file);
    return {};
  }
  old_cache.record(old_dir, file, before);

  auto new_ok = check_file(new_dir, file, new_cache, true);
  if (!new_ok || *new_ok) {
    discard();
    if (!new_ok) return std::unexpected(std::move(new_ok.error()));
    return {};
  }
  if (auto fault = files::injected(files::Op::Rename)) {
    discard();
    return std::unexpected(ModelError::io(*fault, dest.string()));
  }
  if (::rename(temp.c_str(), dest.c_str()) != 0) {
    const auto failed = last_error();
    discard();
    return std::unexpected(ModelError::io(failed, dest.string()));
  }
  return check_copy(new_dir, file, new_cache);
}

}  // namespace

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::expected<fs::path, ModelError> create_canonical(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return std::unexpected(ModelError::io(error, dir.string()));
  auto resolved = fs::canonical(dir, error);
  if (error) return std::unexpected(ModelError::io(error, dir.string()));
  return resolved;
}

std::expected<std::vector<std::string>, ModelError> copy_model_root(const Catalog& catalog, const fs::path& old_root,
                                                                    const fs::path& new_root) {
  auto old_canonical = canonical_if_present(old_root);
  if (!old_canonical) return std::unexpected(std::move(old_canonical.error()));
  if (*old_canonical) {
    if (**old_canonical == new_root) return std::vector<std::string>{};
    if (is_within(new_root, **old_canonical) || is_within(**old_canonical, new_root))
      return std::unexpected(overlapping());
  }

  // The roots differ, but a model directory of the new root may still be, or
  // lead through a link to, the old one: copying would find every file in
  // place and the clean-up would then delete the only copy. Refuse before
  // anything is copied.
  for (const CatalogModel& model : catalog.models()) {
    auto old_dir = canonical_if_present(old_root / model.id);
    if (!old_dir) return std::unexpected(std::move(old_dir.error()));
    auto new_dir = canonical_if_present(new_root / model.id);
    if (!new_dir) return std::unexpected(std::move(new_dir.error()));
    if (*old_dir && *new_dir && (is_within(**new_dir, **old_dir) || is_within(**old_dir, **new_dir))) {
      log::warn(kTarget, "[model][service] overlapping_model_directory model={}", model.id);
      return std::unexpected(overlapping());
    }
  }

  std::vector<std::string> moved;
  for (const CatalogModel& model : catalog.models()) {
    const fs::path old_dir = old_root / model.id;
    std::error_code error;
    const bool present = fs::exists(old_dir, error);
    if (error) return std::unexpected(ModelError::io(error, old_dir.string()));
    if (!present) continue;
    const fs::path new_dir = new_root / model.id;
    VerificationCache old_cache = VerificationCache::load(old_dir);
    VerificationCache new_cache = VerificationCache::load(new_dir);
    const bool one_device = same_device(old_dir, new_root / model.id, new_root);
    for (const CatalogFile& file : model.files) {
      if (!one_device) {
        // Across file systems, with nothing usable in the new root yet, the
        // old file's check and its copy are one pass over it.
        auto old_print = fingerprint(old_dir / file.name);
        if (!old_print) return std::unexpected(std::move(old_print.error()));
        auto new_print = fingerprint(new_dir / file.name);
        if (!new_print) return std::unexpected(std::move(new_print.error()));
        if (*old_print && (*old_print)->bytes == file.size && !(*new_print && (*new_print)->bytes == file.size)) {
          auto copied = copy_verifying(old_dir, new_dir, file, **old_print, old_cache, new_cache);
          if (!copied) return std::unexpected(std::move(copied.error()));
          continue;
        }
      }
      auto old_ok = check_file(old_dir, file, old_cache, true);
      if (!old_ok) return std::unexpected(std::move(old_ok.error()));
      if (!*old_ok) continue;
      auto new_ok = check_file(new_dir, file, new_cache, true);
      if (!new_ok) return std::unexpected(std::move(new_ok.error()));
      if (*new_ok) continue;
      fs::create_directories(new_dir, error);
      if (error) return std::unexpected(ModelError::io(error, new_dir.string()));
      const fs::path dest = new_dir / file.name;
      if (auto placed = place_copy(old_dir / file.name, dest); !placed)
        return std::unexpected(ModelError::io(placed.error(), dest.string()));
      if (auto checked = check_copy(new_dir, file, new_cache); !checked)
        return std::unexpected(std::move(checked.error()));
    }
    moved.push_back(model.id);
  }
  return moved;
}

}  // namespace pmx::model::migration
