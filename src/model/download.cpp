#include "model/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.hpp"
#include "model/files.hpp"
#include "model/model_manager.hpp"
#include "model/verification.hpp"
#include "net/http_client.hpp"

namespace pmx::model {
namespace {

// Set when the program exits: a download ends at its next piece or retry
// instead of holding the exit through minutes of retries.
std::atomic<bool> g_stopping{false};
std::mutex g_stop_mutex;
std::condition_variable g_stop_wake;

// Waits like sleep_for, but wakes at once when downloads are stopped.
void retry_wait(std::chrono::milliseconds duration) {
  std::unique_lock lock(g_stop_mutex);
  g_stop_wake.wait_for(lock, duration, [] { return g_stopping.load(); });
}

constexpr std::string_view kTarget = "pelmarotix_lib::model::download";
constexpr std::size_t kReadBlock = 1024 * 1024;

using Clock = std::chrono::steady_clock;

std::error_code last_error() { return {errno, std::generic_category()}; }

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest fresh_digest() {
  Digest ctx(EVP_MD_CTX_new());
  if (ctx) EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  return ctx;
}

std::string hex_of(Digest& ctx) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0xf];
  }
  return out;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the error of close.
  std::expected<void, std::error_code> close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_error());
    return {};
  }

 private:
  int fd_ = -1;
};

std::expected<Fd, std::error_code> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0644) {
  if (auto fault = files::injected(files::Op::Open)) return std::unexpected(*fault);
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  return Fd(fd);
}

std::expected<void, std::error_code> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    if (auto fault = files::injected(files::Op::Write)) return std::unexpected(*fault);
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> sync_file(int fd) {
  if (auto fault = files::injected(files::Op::Fsync)) return std::unexpected(*fault);
  if (::fdatasync(fd) != 0) return std::unexpected(last_error());
  return {};
}

// Writes and hashes pieces in arrival order, so the receiving thread only
// copies. The pieces go into one ring that a writer thread and a hasher thread
// drain side by side: the slower of the two sets the pace, not their sum. The
// ring is bounded, which slows the transfer rather than growing memory, and
// allocated once, so a transfer costs no allocation per piece.
//
// A resumed transfer first hashes the `prefix` bytes already in the file
// (which must be open for reading too), while the rest is received and
// written: meanwhile the hasher holds no room in the ring, and once it has
// passed the prefix it reads back from the file what has left the ring, until
// it has caught up with the ring. A resume so costs what the missing bytes
// cost, not a read of the whole partial file first.
class PieceWriter {
 public:
  PieceWriter(int fd, EVP_MD_CTX* digest, std::size_t capacity, std::uint64_t prefix = 0)
      : fd_(fd),
        digest_(digest),
        size_(std::max<std::size_t>(capacity, kMinCapacity)),
        ring_(std::make_unique_for_overwrite<char[]>(size_)),
        base_(std::max<off_t>(::lseek(fd, 0, SEEK_END), 0)),
        prefix_(prefix),
        in_ring_(prefix == 0) {
    writer_ = std::thread([this] { write_loop(); });
    hasher_ = std::thread([this] { hash_loop(); });
    flusher_ = std::thread([this] { flush_loop(); });
  }
  ~PieceWriter() { (void)finish(); }

  // False once writing has failed: the transfer should stop.
  bool push(std::string_view piece) {
    while (!piece.empty()) {
      std::unique_lock lock(mutex_);
      space_.wait(lock, [&] { return error_ || received_ - held() < size_; });
      if (error_) return false;
      const std::size_t free = size_ - static_cast<std::size_t>(received_ - held());
      const std::size_t at = index(received_);
      const std::size_t n = std::min({piece.size(), free, size_ - at});
      claimed_ = received_ + n;
      lock.unlock();
      // Only this thread writes the free part of the ring: no lock while copying.
      std::memcpy(ring_.get() + at, piece.data(), n);
      piece.remove_prefix(n);
      lock.lock();
      received_ += n;
      ready_.notify_all();
    }
    return true;
  }

  // Drains the ring and stops both threads; the first write error, if any.
  std::optional<std::error_code> finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      ready_.notify_all();
    }
    if (writer_.joinable()) writer_.join();
    if (hasher_.joinable()) hasher_.join();
    {
      std::lock_guard lock(mutex_);
      writer_done_ = true;
      flush_.notify_all();
    }
    if (flusher_.joinable()) flusher_.join();
    return error_;
  }

 private:
  static constexpr std::size_t kMinCapacity = 1 << 20;
  static constexpr std::size_t kMaxStep = 1 << 20;  // bytes per write or digest update

  std::size_t index(std::uint64_t position) const { return static_cast<std::size_t>(position % size_); }

  // The oldest position the ring must keep (under mutex_): the hasher holds
  // its place only while it hashes from the ring.
  std::uint64_t held() const { return in_ring_ ? std::min(written_, hashed_) : written_; }

  // Waits for bytes past `consumed`; the contiguous span to take, or none at the end.
  std::optional<std::string_view> next(std::uint64_t consumed) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return received_ > consumed || closing_ || error_; });
    if (error_ || received_ == consumed) return std::nullopt;
    const std::size_t at = index(consumed);
    const std::size_t n =
        std::min({static_cast<std::size_t>(received_ - consumed), size_ - at, kMaxStep});
    return std::string_view(ring_.get() + at, n);
  }

  void advance(std::uint64_t& consumed, std::size_t n) {
    std::lock_guard lock(mutex_);
    consumed += n;
    space_.notify_all();
    if (written_ - flushed_ >= kWritebackChunk) flush_.notify_one();
  }

  void write_loop() {
    for (;;) {
      const auto span = next(written_);
      if (!span) return;
      if (auto written = write_all(fd_, span->data(), span->size()); !written) {
        std::lock_guard lock(mutex_);
        error_ = written.error();
        space_.notify_all();
        ready_.notify_all();
        return;
      }
      advance(written_, span->size());
    }
  }

  void hash_loop() {
    if (!in_ring_ && !hash_from_file()) return;
    for (;;) {
      const auto span = next(hashed_);
      if (!span) return;
      EVP_DigestUpdate(digest_, span->data(), span->size());
      advance(hashed_, span->size());
    }
  }

  // The prefix, then what has left the ring, read back from the file; true
  // once the hasher has caught up with the ring and holds its place there.
  bool hash_from_file() {
    std::vector<char> buffer(kMaxStep);
    const auto read_into_digest = [&](off_t at, std::size_t n) {
      for (std::size_t done = 0; done < n;) {
        const ssize_t got = ::pread(fd_, buffer.data(), n - done, at + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          std::lock_guard lock(mutex_);
          error_ = got < 0 ? last_error() : std::make_error_code(std::errc::io_error);
          space_.notify_all();
          ready_.notify_all();
          return false;
        }
        EVP_DigestUpdate(digest_, buffer.data(), static_cast<std::size_t>(got));
        done += static_cast<std::size_t>(got);
      }
      return true;
    };
    for (std::uint64_t done = 0; done < prefix_;) {
      if (stop_hashing()) return false;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(prefix_ - done, kMaxStep));
      if (!read_into_digest(static_cast<off_t>(done), n)) return false;
      done += n;
    }
    for (;;) {
      std::size_t n = 0;
      {
        std::lock_guard lock(mutex_);
        if (error_) return false;
        // Every position from claimed_ - size_ on is still whole in the ring.
        if (hashed_ + size_ >= claimed_) {
          in_ring_ = true;
          return true;
        }
        // Below that, everything has been written: the file has it.
        n = static_cast<std::size_t>(std::min<std::uint64_t>(written_ - hashed_, kMaxStep));
      }
      if (!read_into_digest(base_ + static_cast<off_t>(hashed_), n)) return false;
      advance(hashed_, n);
    }
  }

  bool stop_hashing() {
    std::lock_guard lock(mutex_);
    return error_.has_value();
  }

  // Starts writing back what has been written, a few megabytes at a time, so
  // that forcing the finished file to disk waits for the tail only. On a
  // thread of its own: starting writeback can block on a busy disk, and the
  // writer must go on filling the page cache meanwhile.
  void flush_loop() {
    for (;;) {
      std::uint64_t from = 0, to = 0;
      {
        std::unique_lock lock(mutex_);
        flush_.wait(lock, [&] { return written_ - flushed_ >= kWritebackChunk || writer_done_; });
        if (writer_done_) return;  // the final sync takes the tail
        from = flushed_;
        to = written_;
        flushed_ = written_;
      }
      ::sync_file_range(fd_, base_ + static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
    }
  }

  static constexpr std::size_t kWritebackChunk = 8 * 1024 * 1024;
  int fd_;
  EVP_MD_CTX* digest_;
  std::size_t size_;
  std::unique_ptr<char[]> ring_;
  off_t base_;  // file offset of the first byte of this transfer
  std::uint64_t prefix_;  // bytes of the file before it, hashed first
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::condition_variable flush_;
  // Byte positions since the start of the transfer, under mutex_.
  std::uint64_t received_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t hashed_ = 0;
  std::uint64_t flushed_ = 0;  // handed to writeback
  std::uint64_t claimed_ = 0;  // end of what the receiving thread may be copying into the ring
  bool in_ring_;               // the hasher reads the ring (else the file)
  bool closing_ = false;
  bool writer_done_ = false;
  std::optional<std::error_code> error_;
  std::thread writer_;
  std::thread hasher_;
  std::thread flusher_;
};

std::string status_detail(long status) {
  const auto reason = net::reason_phrase(status);
  return reason.empty() ? fmt::format("status={}", status) : fmt::format("status={} {}", status, reason);
}

bool retryable_status(long status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

std::uint64_t kib(double rate) {
  const double value = rate / 1024.0;
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// The total order of doubles, as a comparable integer.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

struct ResumePoint {
  std::uint64_t offset = 0;
  Digest digest;
};

std::expected<ResumePoint, ModelError> resume_from(const std::filesystem::path& partial, const CatalogFile& file) {
  ResumePoint point{0, fresh_digest()};
  const int raw = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return point;
    return std::unexpected(ModelError::io(last_error(), partial.string()));
  }
  Fd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ModelError::io(last_error(), partial.string()));
  if (static_cast<std::uint64_t>(st.st_size) >= file.size) {
    fd.reset();
    discard(partial);
    return point;
  }
  // Hashed by the writer while the rest arrives.
  point.offset = static_cast<std::uint64_t>(st.st_size);
  return point;
}

}  // namespace

std::filesystem::path partial_path(const std::filesystem::path& final_path) {
  auto out = final_path;
  out += ".download";
  return out;
}

void discard(const std::filesystem::path& path) {
  std::error_code error;
  if (auto fault = files::injected(files::Op::Remove)) {
    error = *fault;
  } else if (::unlink(path.c_str()) != 0) {
    error = last_error();
  }
  if (error && error != std::errc::no_such_file_or_directory)
    log::warn(kTarget, "[model][download] partial_cleanup_failed detail={}", error.message());
}

std::vector<std::string> sources(const CatalogModel& model, const CatalogFile& file) {
  std::vector<std::string> out{file.url};
  if (model.mirror_base) out.push_back(*model.mirror_base + "/" + file.name);
  return out;
}

double probe_speed(const net::HttpClient& client, const std::string& url, std::uint64_t probe_size,
                   const DownloadConfig& config) {
  net::HttpRequest request;
  request.url = url;
  request.headers.push_back({"Range", fmt::format("bytes=0-{}", probe_size - 1)});
  std::uint64_t received = 0;
  std::uint64_t measured = 0;
  std::optional<Clock::time_point> first_piece;
  net::PerformOptions options;
  options.deadline = Clock::now() + config.probe_deadline;
  options.on_head = [](long status, const std::vector<net::Header>&) { return status < 400 || status > 599; };
  options.on_body = [&](std::string_view piece) {
    received += piece.size();
    if (!first_piece) {
      first_piece = Clock::now();
    } else {
      measured += piece.size();
      if (Clock::now() - *first_piece >= config.probe_window) return false;
    }
    return received < probe_size;
  };
  (void)client.perform(request, options);
  if (!first_piece) return 0;
  const double seconds = std::max(std::chrono::duration<double>(Clock::now() - *first_piece).count(), 0.001);
  return static_cast<double>(measured) / seconds;
}

std::vector<std::size_t> order_from_rates(const std::vector<double>& rates) {
  std::vector<std::size_t> order(rates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (rates.size() < 2) return order;
  std::size_t best = 0;
  for (std::size_t i = 1; i < rates.size(); ++i)
    if (total_order_key(rates[i]) >= total_order_key(rates[best])) best = i;
  if (best != 0 && rates[best] > 0 && rates[best] >= 1.5 * rates[0]) {
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(best));
    order.insert(order.begin(), best);
  }
  return order;
}

std::vector<std::size_t> rank_sources(const net::HttpClient& client, const CatalogModel& model,
                                      const DownloadConfig& config) {
  const CatalogFile* probe_file = &model.files.front();
  for (const CatalogFile& file : model.files)
    if (file.size >= probe_file->size) probe_file = &file;
  const auto urls = sources(model, *probe_file);
  if (urls.size() < 2) return {0};
  const std::uint64_t probe_size = std::max<std::uint64_t>(1, std::min(probe_file->size, config.probe_max_bytes));
  std::vector<double> rates(urls.size(), 0.0);
  std::vector<std::thread> probes;
  for (std::size_t i = 0; i < urls.size(); ++i)
    probes.emplace_back([&, i] { rates[i] = probe_speed(client, urls[i], probe_size, config); });
  for (auto& probe : probes) probe.join();
  auto order = order_from_rates(rates);
  std::vector<std::uint64_t> kibs;
  for (const double rate : rates) kibs.push_back(kib(rate));
  log::info(kTarget, "[model][download] sources model={} order=[{}] kib_per_sec=[{}]", model.id,
            fmt::join(order, ", "), fmt::join(kibs, ", "));
  return order;
}

std::expected<void, ModelError> copy_one_file(const std::filesystem::path& source,
                                              const std::filesystem::path& destination, const CatalogFile& file) {
  auto in = open_file(source, O_RDONLY);
  if (!in) return std::unexpected(ModelError::io(in.error(), source.string()));
  auto out = open_file(destination, O_WRONLY | O_CREAT | O_TRUNC);
  if (!out) return std::unexpected(ModelError::io(out.error(), destination.string()));
  std::vector<char> buffer(kReadBlock);
  for (;;) {
    const ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ModelError::io(last_error(), source.string()));
    if (n == 0) break;
    if (auto written = write_all(out->get(), buffer.data(), static_cast<std::size_t>(n)); !written)
      return std::unexpected(ModelError::io(written.error(), destination.string()));
  }
  if (auto synced = sync_file(out->get()); !synced)
    return std::unexpected(ModelError::io(synced.error(), destination.string()));
  if (auto closed = out->close(); !closed) return std::unexpected(ModelError::io(closed.error(), destination.string()));
  auto print = fingerprint(destination);
  if (!print) return std::unexpected(std::move(print.error()));
  if (*print && (*print)->bytes == file.size) {
    auto matches = hash_matches(destination, file.sha256, **print);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (*matches) return {};
  }
  ::unlink(destination.c_str());
  return std::unexpected(ModelError::download("bundled size/hash mismatch file=" + file.name));
}

DirectoryDownload::DirectoryDownload(const ModelManager& manager, const CatalogModel& model,
                                     std::filesystem::path model_dir, std::optional<std::filesystem::path> shipped_dir,
                                     bool repair, ProgressSink on_progress)
    : manager_(manager),
      model_(model),
      model_dir_(std::move(model_dir)),
      shipped_dir_(std::move(shipped_dir)),
      repair_(repair),
      on_progress_(std::move(on_progress)) {}

std::expected<void, ModelError> DirectoryDownload::download_one_file(const CatalogFile& file,
                                                                     ModelDownloadEvent& event) {
  on_progress_(event);
  const auto final_path = model_dir_ / file.name;
  const auto partial = partial_path(final_path);
  {
    const auto lock = manager_.lock_files();
    VerificationCache cache = VerificationCache::load(model_dir_);
    auto verified = check_file(model_dir_, file, cache, repair_);
    if (!verified) return std::unexpected(std::move(verified.error()));
    if (*verified) {
      discard(partial);
      return {};
    }
  }
  std::error_code created;
  std::filesystem::create_directories(model_dir_, created);
  if (created) return std::unexpected(ModelError::io(created, model_dir_.string()));

  if (shipped_dir_) {
    const auto shipped = *shipped_dir_ / file.name;
    std::error_code ignored;
    if (std::filesystem::is_regular_file(shipped, ignored)) {
      auto copied = copy_one_file(shipped, partial, file);
      if (!copied) return copied;
      return finalise(file, partial);
    }
  }

  if (!order_) order_ = rank_sources(*manager_.client(), model_, manager_.download_config());
  const auto urls = sources(model_, file);
  std::optional<ModelError> last;
  // The attempt shown while waiting counts on from one source to the next.
  std::uint32_t attempt = 0;
  for (const std::size_t index : *order_) {
    if (index >= urls.size()) continue;
    ++attempt;
    auto fetched = download_from_source(urls[index], file, partial, event, attempt);
    if (fetched) return finalise(file, partial);
    const auto kind = fetched.error().kind();
    if (kind != ModelError::Kind::DownloadFailed && kind != ModelError::Kind::DownloadCorrupted &&
        kind != ModelError::Kind::NetworkUnavailable)
      return std::unexpected(std::move(fetched.error()));
    log::warn(kTarget, "[model][download] source_failed file={}", file.name);
    last = std::move(fetched.error());
  }
  return std::unexpected(last ? std::move(*last) : ModelError::download("no source for " + file.name));
}

void DirectoryDownload::report_retry(const ModelDownloadEvent& event, const std::filesystem::path& partial,
                                     std::uint32_t attempt) {
  ModelDownloadEvent retrying = event;
  retrying.phase = ModelDownloadPhase::Retrying;
  retrying.attempt = attempt;
  std::error_code missing;
  const auto kept = std::filesystem::file_size(partial, missing);
  if (!missing) retrying.downloaded_bytes = event.downloaded_bytes + kept;
  on_progress_(retrying);
}

std::expected<void, ModelError> DirectoryDownload::finalise(const CatalogFile& file,
                                                            const std::filesystem::path& partial) {
  const auto lock = manager_.lock_files();
  VerificationCache cache = VerificationCache::load(model_dir_);
  const auto final_path = model_dir_ / file.name;
  std::error_code renamed;
  if (auto fault = files::injected(files::Op::Rename)) {
    renamed = *fault;
  } else if (::rename(partial.c_str(), final_path.c_str()) != 0) {
    renamed = last_error();
  }
  if (renamed) {
    discard(partial);
    return std::unexpected(ModelError::io(renamed, final_path.string()));
  }
  auto print = fingerprint(final_path);
  if (!print) return std::unexpected(std::move(print.error()));
  if (!*print) return std::unexpected(ModelError::operation("downloaded file disappeared"));
  cache.record(model_dir_, file, **print);
  return {};
}

std::expected<void, ModelError> DirectoryDownload::download_from_source(const std::string& url,
                                                                        const CatalogFile& file,
                                                                        const std::filesystem::path& partial,
                                                                        const ModelDownloadEvent& event,
                                                                        std::uint32_t& attempt) {
  const DownloadConfig& config = manager_.download_config();
  const net::HttpClient& client = *manager_.client();

  // One attempt: nothing on success; a retryable failure as (detail, progressed); or a fatal error.
  const auto fetch = [&]() -> std::expected<std::optional<std::pair<std::string, bool>>, ModelError> {
    auto resume = resume_from(partial, file);
    if (!resume) return std::unexpected(std::move(resume.error()));
    const std::uint64_t start_offset = resume->offset;
    std::uint64_t offset = start_offset;
    Digest digest = std::move(resume->digest);

    net::HttpRequest request;
    request.url = url;
    if (start_offset > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", start_offset)});

    std::optional<ModelError> fatal;
    std::optional<long> refused_status;
    bool exceeded = false;
    Fd out;
    std::unique_ptr<PieceWriter> writer;
    Clock::time_point last_report;
    const auto report = [&] {
      ModelDownloadEvent downloading = event;
      downloading.phase = ModelDownloadPhase::Downloading;
      downloading.downloaded_bytes = event.downloaded_bytes + offset;
      on_progress_(downloading);
      last_report = Clock::now();
    };

    net::PerformOptions options;
    options.on_head = [&](long status, const std::vector<net::Header>&) {
      if (status < 200 || status > 299) {
        refused_status = status;
        return false;
      }
      // Readable too: the writer hashes the part already there from the file.
      auto opened = open_file(partial, O_RDWR | O_CREAT | O_APPEND);
      if (!opened) {
        fatal = ModelError::io(opened.error(), partial.string());
        return false;
      }
      out = std::move(*opened);
      if (start_offset > 0 && status != 206) {
        // The server ignored the range and sends the whole file.
        if (::ftruncate(out.get(), 0) != 0) {
          fatal = ModelError::io(last_error(), partial.string());
          return false;
        }
        digest = fresh_digest();
        offset = 0;
      }
      writer = std::make_unique<PieceWriter>(out.get(), digest.get(), config.writer_queue_bytes, offset);
      report();
      return true;
    };
    options.on_body = [&](std::string_view piece) {
      if (g_stopping.load()) return false;
      offset += piece.size();
      if (offset > file.size) {
        exceeded = true;
        return false;
      }
      if (!writer->push(piece)) return false;
      if (Clock::now() - last_report >= config.event_interval) report();
      return true;
    };
    auto response = client.perform(request, options);

    std::optional<std::error_code> write_error;
    if (writer) write_error = writer->finish();
    if (fatal) return std::unexpected(std::move(*fatal));
    if (refused_status) {
      const std::string detail = status_detail(*refused_status);
      if (retryable_status(*refused_status)) return std::optional(std::pair(detail, false));
      return std::unexpected(ModelError::download(detail));
    }
    if (!out.ok()) {
      // No answer at all (or an empty one that never reached the body).
      const std::string detail = response ? status_detail(response->status) : response.error().text;
      return std::optional(std::pair(detail, false));
    }
    if (exceeded) {
      out.reset();
      discard(partial);
      return std::unexpected(ModelError::download("file exceeds pinned size"));
    }
    if (write_error) return std::unexpected(ModelError::io(*write_error, partial.string()));
    if (!response) {
      // The body broke off; what arrived stays in the partial file.
      return std::optional(std::pair(response.error().text, offset > start_offset));
    }
    if (auto synced = sync_file(out.get()); !synced)
      return std::unexpected(ModelError::io(synced.error(), partial.string()));
    if (auto closed = out.close(); !closed) return std::unexpected(ModelError::io(closed.error(), partial.string()));
    if (offset == file.size && hex_of(digest) == file.sha256) return std::nullopt;
    discard(partial);
    return std::unexpected(ModelError::corrupted("size/hash mismatch file=" + file.name));
  };

  // Fetches of this file from earlier sources; a cut that brought new bytes
  // starts this source's count again, never the earlier ones'.
  const std::uint32_t earlier = attempt - 1;
  std::uint32_t failures = 0;
  for (;;) {
    if (g_stopping.load()) return std::unexpected(ModelError::download("stopped: the program is exiting"));
    auto fetched = fetch();
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    if (!*fetched) return {};
    const auto& [detail, progressed] = **fetched;
    failures = progressed ? 1 : failures + 1;
    if (failures >= config.max_failures) return std::unexpected(ModelError::network_unavailable(detail));
    log::warn(kTarget, "[model][download] retry file={} failures={} detail={}", file.name, failures, detail);
    attempt = earlier + failures + 1;
    report_retry(event, partial, attempt);
    retry_wait(config.retry_wait_unit * failures);
  }
}

void stop_all_downloads() {
  {
    std::lock_guard lock(g_stop_mutex);
    g_stopping = true;
  }
  g_stop_wake.notify_all();
}

}  // namespace pmx::model
