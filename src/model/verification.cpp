/*
 * Decides whether model files on disk match the catalogue's size and SHA-256, and remembers the
 * good answers so that later checks need not hash again. Each model directory has its own cache
 * file, which maps a file name to a digest and a fingerprint of size and modification time. A
 * check trusts a matching entry unless forced, and otherwise hashes the file and records or
 * forgets the entry on disk at once. A cache that cannot be read or parsed counts as empty, which
 * costs another hash but fails no check.
 */
#include "model/verification.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "model/files.hpp"

namespace pmx::model {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::model::validation";
// Also the most a sink is handed in one call.
constexpr std::size_t kHashBlock = 1024 * 1024;

std::mutex hook_mutex;
std::function<void()> hash_read_hook;

// Returns a copy so that the hook runs without the mutex held and may itself replace the hook.
std::function<void()> current_hook() {
  std::lock_guard lock(hook_mutex);
  return hash_read_hook;
}

// Call it straight after the failed call, before another one can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Owns a descriptor and closes it at the end of the scope. It cannot be copied, since two owners
// would close the same number twice. The negative result of a failed open may be held and is not
// closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// An edit that keeps the size shows only in the modification time, so the nanoseconds are kept to
// tell apart two writes within one second.
Fingerprint from_stat(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_mtim.tv_sec),
          static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// Writes the high half of each byte first: 0xa7 becomes "a7". The digits are lower case, and
// digests are compared as plain strings, so the catalogue's must be lower case too.
std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return out;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Hashes an open file to its end, handing each block to `sink` when given;
// the hook runs between reads.
std::expected<std::string, std::error_code> hash_fd(int fd, const BlockSink* sink = nullptr) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<unsigned char> buffer(kHashBlock);
  // Taken once per file: a hook set while a hash runs takes effect with the next one.
  const auto hook = current_hook();
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal arrived before any data was read, so nothing is lost by reading again.
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    // A sink's error abandons the hash, but the blocks it has already received are not taken back;
    // its owner has to discard them.
    if (sink)
      if (auto failed = (*sink)(buffer.data(), static_cast<std::size_t>(n))) return std::unexpected(*failed);
    if (hook) hook();
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  // SHA-256 yields 32 bytes, hence 64 digits.
  return to_hex(digest.data(), length);
}

// The names a cache file may not repeat within one object; a file name
// repeated inside `files` is allowed (the later entry wins).
bool is_schema_member(const std::string& key) {
  static const std::set<std::string> names{"files", "sha256", "fingerprint", "bytes",
                                           "modified", "secs_since_epoch", "nanos_since_epoch"};
  return names.contains(key);
}

struct CacheFile {
  std::map<std::string, VerifiedFile> files;
};

}  // namespace
}  // namespace pmx::model

namespace pmx::json {
template <>
struct Traits<model::Fingerprint> {
  static Read<model::Fingerprint> read(const Json& v) {
    struct Modified {
      std::uint64_t secs = 0;
      std::uint32_t nanos = 0;
    };
    model::Fingerprint out;
    RecordReader r(v, "Fingerprint");
    r.required("bytes", out.bytes);
    // The nested time is taken as raw JSON and read by a second reader, so that both levels end up
    // in one flat fingerprint.
    Json modified;
    r.required("modified", modified);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    RecordReader m(modified, "SystemTime");
    m.required("secs_since_epoch", out.secs);
    m.required("nanos_since_epoch", out.nanos);
    if (auto done = m.finish(); !done) return std::unexpected(done.error());
    // 999,999,999 is the highest value accepted. One entry out of range makes the whole cache
    // unreadable, not just that entry.
    if (out.nanos >= 1'000'000'000u) return std::unexpected(std::string("nanoseconds out of range"));
    return out;
  }
};
template <>
struct Traits<model::VerifiedFile> {
  static Read<model::VerifiedFile> read(const Json& v) {
    model::VerifiedFile out;
    RecordReader r(v, "VerifiedFile");
    r.required("sha256", out.sha256);
    r.required("fingerprint", out.fingerprint);
    return r.finish(std::move(out));
  }
};
template <>
struct Traits<model::CacheFile> {
  static Read<model::CacheFile> read(const Json& v) {
    model::CacheFile out;
    RecordReader r(v, "VerificationCache");
    r.required("files", out.files);
    return r.finish(std::move(out));
  }
};
}  // namespace pmx::json

namespace pmx::model {

namespace testing {
void set_hash_read_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  hash_read_hook = std::move(hook);
}
}  // namespace testing

// All or nothing: bad syntax, too much nesting, a repeated schema member or a record of the wrong
// shape gives no cache at all. Repeats have to be caught in the callback, because the finished
// value holds each key only once.
std::optional<VerificationCache> VerificationCache::parse(std::string_view text) {
  // Frames of the objects and arrays being read: the keys seen so far and
  // whether this object is the `files` map.
  struct Frame {
    std::set<std::string> keys;
    std::string last_key;
    bool is_files_map = false;
    bool is_object = false;
  };
  std::vector<Frame> frames;
  bool repeated = false;
  bool too_deep = false;
  const auto callback = [&](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
    using E = nlohmann::ordered_json::parse_event_t;
    // Returning false merely makes the parser discard this part; the flag is what gets the whole
    // text refused.
    if (depth >= json::kMaxDepth) {
      too_deep = true;
      return false;
    }
    switch (event) {
      case E::object_start: {
        // True only for an object opened directly under the top-level key "files", when one frame
        // is on the stack. The entries inside the map open with two frames, so a model file that
        // is itself named "files" does not start another map.
        const bool files_map = frames.size() == 1 && frames.back().is_object && frames.back().last_key == "files";
        frames.push_back({{}, {}, files_map, true});
        break;
      }
      case E::array_start: frames.push_back({}); break;
      case E::object_end:
      case E::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case E::key: {
        Frame& frame = frames.back();
        auto key = parsed.get<std::string>();
        // Inside the map a key is a file name, so even one spelled "bytes" may repeat. Elsewhere
        // the insert fails the second time a schema member appears in the same object; sibling
        // objects have frames of their own and do not clash.
        if (!frame.is_files_map && is_schema_member(key) && !frame.keys.insert(key).second) repeated = true;
        frame.last_key = std::move(key);
        break;
      }
      case E::value: break;
    }
    return true;
  };
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
  auto value = nlohmann::ordered_json::parse(text.begin(), text.end(), callback, false);
  if (value.is_discarded() || repeated || too_deep) return std::nullopt;
  auto read = json::read<CacheFile>(value);
  if (!read) return std::nullopt;
  VerificationCache cache;
  cache.files = std::move(read->files);
  return cache;
}

VerificationCache VerificationCache::load(const std::filesystem::path& model_dir) {
  auto text = model::files::read_all(model_dir / kVerifiedCacheName);
  if (!text) return {};
  auto parsed = parse(*text);
  return parsed ? std::move(*parsed) : VerificationCache{};
}

std::string VerificationCache::to_text() const {
  nlohmann::ordered_json files_json = nlohmann::ordered_json::object();
  for (const auto& [name, entry] : files) {
    nlohmann::ordered_json modified;
    modified["secs_since_epoch"] = entry.fingerprint.secs;
    modified["nanos_since_epoch"] = entry.fingerprint.nanos;
    nlohmann::ordered_json print;
    print["bytes"] = entry.fingerprint.bytes;
    print["modified"] = std::move(modified);
    nlohmann::ordered_json item;
    item["sha256"] = entry.sha256;
    item["fingerprint"] = std::move(print);
    files_json[name] = std::move(item);
  }
  nlohmann::ordered_json top;
  top["files"] = std::move(files_json);
  // A file name that is not valid UTF-8 gets replacement characters instead of making dump throw.
  // Once reloaded, that entry no longer matches the real name, and the file is hashed again.
  return top.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::error_code> VerificationCache::save(const std::filesystem::path& model_dir) const {
  return model::files::write_via_temp(model_dir, model_dir / kVerifiedCacheName, to_text());
}

// Replaces any earlier entry of that name. A failed save costs only a new hash in a later run,
// since the entry still serves in this cache object.
void VerificationCache::record(const std::filesystem::path& model_dir, const CatalogFile& file,
                               const Fingerprint& print) {
  files[file.name] = VerifiedFile{file.sha256, print};
  if (auto saved = save(model_dir); !saved)
    log::debug(kTarget, "[model][validation] cache_write_failed detail={}", saved.error().message());
}

// Writes only when an entry was really removed. If the save fails, the old entry remains on disk
// and a later load will find it again, hence a warning here.
void VerificationCache::forget(const std::filesystem::path& model_dir, const CatalogFile& file) {
  if (files.erase(file.name) == 0) return;
  if (auto saved = save(model_dir); !saved)
    log::warn(kTarget, "[model][validation] cache_invalidation_write_failed detail={}", saved.error().message());
}

// Has three outcomes: a fingerprint, an empty optional when nothing exists at the path, and an
// error for the rest. lstat does not follow links, so a symbolic link is refused as not being a
// regular file, even when its target is one.
std::expected<std::optional<Fingerprint>, ModelError> fingerprint(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Fingerprint>{};
    return std::unexpected(ModelError::io(last_error(), path.string()));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(ModelError::operation("not a regular file: " + path.string()));
  return std::optional<Fingerprint>(from_stat(st));
}

std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(last_error());
  return hash_fd(fd.get());
}

std::expected<bool, ModelError> hash_matches(const std::filesystem::path& path, std::string_view expected_sha256,
                                             const Fingerprint& before) {
  return hash_matches(path, expected_sha256, before, nullptr);
}

// `before` must have been taken before this call, as it is the state the hashed bytes are held
// against. A file that changed meanwhile answers false, like a wrong digest; only failed system
// calls, a sink's error or a path that is no longer a regular file give an error.
std::expected<bool, ModelError> hash_matches(const std::filesystem::path& path, std::string_view expected_sha256,
                                             const Fingerprint& before, const BlockSink& sink) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(ModelError::io(last_error(), path.string()));
  auto digest = hash_fd(fd.get(), sink ? &sink : nullptr);
  if (!digest) return std::unexpected(ModelError::io(digest.error(), path.string()));

  // Looking at the path again after the read catches a file that was written to, replaced or
  // removed while it was being hashed.
  auto after = fingerprint(path);
  if (!after) return std::unexpected(std::move(after.error()));
  if (!*after || **after != before) {
    log::warn(kTarget, "[model][validation] changed_during_check file={}", path.string());
    return false;
  }
  struct stat st{};
  // The open descriptor has to agree as well. If the path was swapped before the open and swapped
  // back before the second look, both looks at the path match although the bytes came from another
  // file.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ModelError::io(last_error(), path.string()));
  if (from_stat(st) != **after) {
    log::warn(kTarget, "[model][validation] changed_during_check file={}", path.string());
    return false;
  }
  if (*digest != expected_sha256) {
    log::warn(kTarget, "[model][validation] hash_mismatch file={}", path.string());
    return false;
  }
  return true;
}

// Answers true for a verified file and false for one that is missing, of the wrong size or
// different in content. An error leaves the cache as it was, since it says nothing about the
// content.
std::expected<bool, ModelError> check_file(const std::filesystem::path& model_dir, const CatalogFile& file,
                                           VerificationCache& cache, bool force) {
  const auto path = model_dir / file.name;
  auto current = fingerprint(path);
  if (!current) return std::unexpected(std::move(current.error()));
  const std::optional<Fingerprint>& now = *current;

  // The entry must match the catalogue's digest as well as the file's fingerprint, so a catalogue
  // that now expects other content makes the file be hashed again, even though it has not changed
  // on disk.
  if (!force && now && now->bytes == file.size) {
    const auto entry = cache.files.find(file.name);
    if (entry != cache.files.end() && entry->second.sha256 == file.sha256 && entry->second.fingerprint == *now) {
      // Nothing is read; the open shows that this process can still read the file, which lstat
      // alone does not tell.
      Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.ok()) return std::unexpected(ModelError::io(last_error(), path.string()));
      return true;
    }
  }

  bool verified = false;
  // Comparing sizes first turns away a partly written file without hashing it.
  if (!now || now->bytes != file.size) {
    log::debug(kTarget, "[model][validation] missing_or_wrong_size file={}", path.string());
  } else {
    auto matches = hash_matches(path, file.sha256, *now);
    if (!matches) return std::unexpected(std::move(matches.error()));
    verified = *matches;
  }
  if (verified) {
    // The fingerprint dates from before the hash, and hash_matches has just confirmed that it
    // still holds.
    cache.record(model_dir, file, *now);
    return true;
  }
  cache.forget(model_dir, file);
  return false;
}

namespace {

std::expected<bool, ModelError> check_files(const std::filesystem::path& model_dir, const CatalogModel& model,
                                            VerificationCache& cache, bool force) {
  // Stops at the first file that fails, leaving later files unchecked and their cache entries
  // untouched. A model without files answers true.
  for (const CatalogFile& file : model.files) {
    auto ok = check_file(model_dir, file, cache, force);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (!*ok) return false;
  }
  return true;
}

}  // namespace

std::expected<bool, ModelError> check_model_files(const std::filesystem::path& model_root, const CatalogModel& model,
                                            bool force) {
  const auto model_dir = model_root / model.id;
  VerificationCache cache = VerificationCache::load(model_dir);
  return check_files(model_dir, model, cache, force);
}

// Drops the model's entries on disk before hashing, so that a run cut short leaves no old answer
// behind. Files that pass are recorded again one by one: with three files and the second damaged,
// the first gets its entry back, while the third stays without one until a later check reaches it.
std::expected<bool, ModelError> reverify_model_files(const std::filesystem::path& model_root, const CatalogModel& model) {
  const auto model_dir = model_root / model.id;
  VerificationCache cache = VerificationCache::load(model_dir);
  std::size_t dropped = 0;
  for (const CatalogFile& file : model.files) dropped += cache.files.erase(file.name);
  if (dropped > 0) {
    if (auto saved = cache.save(model_dir); !saved)
      log::warn(kTarget, "[model][validation] cache_invalidation_write_failed detail={}", saved.error().message());
  }
  return check_files(model_dir, model, cache, true);
}

}  // namespace pmx::model
