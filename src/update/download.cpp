/*
 * Fetches a package over HTTP into a private file that is deleted along with the object owning it.
 * The file is made first; then the client drives two callbacks, one checking the status and
 * announced length, the other counting, passing on and buffering each piece. A callback that
 * returns false leaves its reason in variables shared with download, which reads them once perform
 * returns. A failure after the file exists destroys its owner and so the directory.
 */
#include "update/download.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "net/http_client.hpp"

namespace pmx::update {

// Emptying the source's dir_ hands over the directory: the moved-from object's destructor sees an
// empty path and deletes nothing.
DownloadedFile::DownloadedFile(DownloadedFile&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), file_(std::exchange(other.file_, {})), fd_(std::move(other.fd_)) {}

DownloadedFile::~DownloadedFile() {
  fd_.reset();
  if (dir_.empty()) return;
  // A failed removal is dropped, since an exception leaving a destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::expected<DownloadedFile, std::string> create_private_file(const std::filesystem::path& parent, const std::string& name) {
  std::error_code ec;
  const auto base = parent.empty() ? std::filesystem::temp_directory_path(ec) : parent;
  if (ec) return std::unexpected("no temporary directory: " + ec.message());
  // mkdtemp replaces the six X characters in place, so it needs a writable string.
  std::string pattern = (base / "pelmarotix-update-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return std::unexpected(std::string("cannot create the download directory: ") + std::strerror(errno));
  std::filesystem::path dir(pattern);
  auto file = dir / name;
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    // Saved at once, since remove_all may overwrite errno before the message is built.
    const int err = errno;
    std::filesystem::remove_all(dir, ec);
    return std::unexpected(std::string("cannot create the download file: ") + std::strerror(err));
  }
  return DownloadedFile(std::move(dir), std::move(file), std::move(fd));
}

namespace {

constexpr std::size_t kWriteBatch = 1 << 20;

bool write_all(int fd, std::string_view data) {
  // One write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // with what is left.
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::uint64_t> content_length(const std::vector<net::Header>& headers) {
  for (const auto& h : headers) {
    if (h.name.size() != 14 || strncasecmp(h.name.c_str(), "content-length", 14) != 0) continue;
    try {
      std::size_t used = 0;
      const auto value = std::stoull(h.value, &used);
      // The whole value must be the number: "12abc" uses 2 of 5 characters and is passed over, as
      // is text that makes stoull throw.
      if (used == h.value.size()) return value;
    } catch (...) {
    }
  }
  return std::nullopt;
}

DownloadFailure failure(std::string cause) { return DownloadFailure{false, std::move(cause)}; }

}  // namespace

std::expected<DownloadedFile, DownloadFailure> download(const net::HttpClient& client, const std::string& url,
                                                        const DownloadOptions& options, const DownloadEvents& events,
                                                        std::stop_token stop) {
  auto target = create_private_file(options.parent, "update.deb");
  if (!target) return std::unexpected(failure(target.error()));
  const int fd = target->fd();

  // Bodies arrive in pieces of a few kilobytes; they are gathered and written
  // a mebibyte at a time. Progress is still told for every piece.
  std::string pending;
  pending.reserve(kWriteBatch);
  bool write_failed = false;
  bool too_large = false;
  std::uint64_t received = 0;
  const auto flush = [&] {
    if (!write_all(fd, pending)) write_failed = true;
    pending.clear();
    return !write_failed;
  };
  long status = 0;
  net::PerformOptions perform;
  perform.on_head = [&](long code, const std::vector<net::Header>& headers) {
    status = code;
    if (code < 200 || code >= 300) return false;
    const auto length = content_length(headers);
    if (length && *length > options.max_bytes) {
      too_large = true;
      return false;
    }
    if (events.started) events.started(length);
    return true;
  };
  perform.on_body = [&](std::string_view chunk) {
    // Counted before the piece is used, so the one that passes the limit reaches neither on_bytes
    // nor the file. This holds the limit even when no length was announced.
    received += chunk.size();
    if (received > options.max_bytes) {
      too_large = true;
      return false;
    }
    if (options.on_bytes) options.on_bytes(chunk);
    pending.append(chunk);
    if (pending.size() >= kWriteBatch && !flush()) return false;
    if (events.progress) events.progress(chunk.size());
    return true;
  };
  auto answer = client.perform(net::HttpRequest{.method = "GET", .url = url}, perform, stop);
  // A refusal in a callback may also turn answer into an error, so the specific causes are tested
  // before its general text.
  if (too_large)
    return std::unexpected(DownloadFailure{true, "the package is larger than " + std::to_string(options.max_bytes) + " bytes"});
  // Writes the remainder that did not fill a batch.
  if (!write_failed && answer) flush();
  if (write_failed) return std::unexpected(failure("cannot write the download file"));
  if (status != 0 && (status < 200 || status >= 300))
    return std::unexpected(failure("Download request failed with status: " + std::to_string(status)));
  if (!answer) return std::unexpected(failure("the update download failed: " + answer.error().text));
  // No fsync: the file is checked and installed from the page cache in this
  // same run, and a crash before that discards it anyway.
  if (events.finished) events.finished();
  // The move empties target, so its destructor leaves the directory to the returned object.
  return std::move(*target);
}

}  // namespace pmx::update
