/*
 * Serves admitted files over HTTP on the loopback address, whole or as one byte range. Registering
 * resolves a path, records the file's device and inode under a new random token and returns an
 * address that ends in it; a request looks the token up, opens the file, checks that identity
 * again and streams it in chunks. The token table is shared with the request handler and has its
 * own mutex, while start_mutex_ guards the server pointer and the stopped flag. After stop(),
 * start() refuses, and with it registration.
 */
#include "task/source_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "common/log.hpp"
#include "net/http_server.hpp"

namespace pmx::task {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::task::source_server";
constexpr std::size_t kChunkBytes = 64 * 1024;

// Decimal digits with an optional leading "+"; anything else, overflow included, fails.
std::optional<std::uint64_t> read_u64(std::string_view text) {
  // std::from_chars takes no plus sign, so one is removed here: "+5" reads as 5, "++5" fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so only comparing the end pointer
  // rejects "12x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Tab and 0x20 to 0x7e pass, so one control byte or one non-ASCII byte fails the whole text; an
// empty text passes.
bool visible_ascii(std::string_view text) {
  for (const unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Owns one open descriptor and closes it when destroyed. Copying is disabled because two owners
// would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Pulls `remaining` bytes from `offset` in chunks of at most 64 KiB; ends early
// when the file turns out shorter, fails on a read error.
net::ChunkSource file_chunks(std::shared_ptr<FileDescriptor> file, std::uint64_t offset, std::uint64_t remaining) {
  // The lambda is mutable because offset and remaining carry the position from one call to the
  // next; an empty string means the end.
  return [file = std::move(file), offset, remaining]() mutable -> std::expected<std::string, std::string> {
    if (remaining == 0) return std::string();
    // With 150000 bytes left, three full reads take 65536, 65536 and 18928 bytes.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkBytes));
    std::string chunk;
    ssize_t got = 0;
    chunk.resize_and_overwrite(want, [&](char* data, std::size_t size) {
      do {
        got = ::pread(file->get(), data, size, static_cast<off_t>(offset));
      } while (got < 0 && errno == EINTR);
      // The returned count becomes the string's length, so a short read leaves no filler bytes. An
      // error must become 0 here, as a negative count would turn into a huge size; got keeps the
      // failure for the test below.
      return got < 0 ? std::size_t{0} : static_cast<std::size_t>(got);
    });
    if (got < 0) return std::unexpected(std::string(std::strerror(errno)));
    offset += chunk.size();
    remaining -= chunk.size();
    return chunk;
  };
}

// The cause goes to the log alone; the client sees the same 404 as for an unknown token.
net::HttpResponse read_failed(std::string_view error) {
  log::warn(kTarget, "[task][source] playback_read_failed error={}", error);
  return net::HttpResponse::empty(404);
}

net::HttpResponse read_failed(int err) { return read_failed(std::strerror(err)); }

}  // namespace

// What a token grants: the file that was admitted, by its resolved path and
// its identity, so that a path later swapped for a link or another file
// serves nothing.
struct Admitted {
  std::filesystem::path path;
  // Key into Tokens::by_owner. When empty, the token has no entry there, so neither the per-owner
  // limit nor revoke() reaches it.
  std::string owner;
  dev_t device = 0;
  ino_t inode = 0;
};

struct SourceServer::Tokens {
  // Guards both maps, which must change together: a token listed in by_owner has its file in
  // entries.
  std::mutex mutex;
  std::unordered_map<std::string, Admitted> entries;
  // Each owner's tokens, oldest first: the page asks for a fresh address
  // every time it opens a record, so a day's browsing would otherwise keep
  // one entry per visit for good.
  std::unordered_map<std::string, std::deque<std::string>> by_owner;

  // Caller holds the mutex.
  void admit(std::string token, Admitted admitted) {
    if (!admitted.owner.empty()) {
      auto& owned = by_owner[admitted.owner];
      // Room is made before the new token is added: with a limit of 4, an owner holding t1 to t4
      // who gets t5 loses t1.
      while (owned.size() >= kTokensKeptPerOwner) {
        entries.erase(owned.front());
        owned.pop_front();
      }
      owned.push_back(token);
    }
    entries.insert_or_assign(std::move(token), std::move(admitted));
  }

  // Takes the mutex itself, unlike admit(). It returns a copy, so the file work in answer() runs
  // without the lock and a revoke() meanwhile leaves no dangling reference.
  std::optional<Admitted> find(std::string_view token) {
    std::lock_guard lock(mutex);
    const auto it = entries.find(std::string(token));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

namespace {

net::HttpResponse answer(SourceServer::Tokens& tokens, const net::HttpRequest& request) {
  const auto path = request.path();
  // The path must be a slash and one non-empty segment: "/abc" goes on to the lookup, "/" and
  // "/a/b" end here.
  if (path.size() < 2 || path.front() != '/' || path.find('/', 1) != std::string_view::npos) {
    return net::HttpResponse::empty(404);
  }
  if (request.method != "GET") return net::HttpResponse::empty(405);
  const auto admitted = tokens.find(path.substr(1));
  if (!admitted) return net::HttpResponse::empty(404);

  // Never follow a link swapped in since, and never wait on a FIFO: this is
  // the server's only I/O thread.
  const int fd = ::open(admitted->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return read_failed(errno);
  // Ownership starts before the first check, so each early return below closes the descriptor.
  auto file = std::make_shared<FileDescriptor>(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return read_failed(errno);
  // fstat looked at the open descriptor, not the path, so the file checked is the one that will be
  // read. O_NOFOLLOW covers only the last path component; a directory swapped higher up is caught
  // by this comparison.
  if (!S_ISREG(info.st_mode) || info.st_dev != admitted->device || info.st_ino != admitted->inode) {
    return read_failed("not the file that was admitted");
  }
  const auto len = static_cast<std::uint64_t>(info.st_size);

  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  // A Range header that is malformed or of an unsupported form leaves range empty, and the whole
  // file is sent.
  if (const auto value = request.header("Range"); value && visible_ascii(*value)) range = parse_range(*value, len);

  net::HttpResponse response;
  response.headers.emplace_back("Accept-Ranges", "bytes");
  // An empty file asked for "bytes=0-" also ends here, since 0 >= 0.
  if (range && range->first >= len) {
    response.status = 416;
    response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", len));
    return response;
  }
  std::uint64_t start = 0;
  std::uint64_t count = len;
  if (range) {
    start = range->first;
    // Both ends are inclusive: 0-499 is 500 bytes.
    count = range->second - range->first + 1;
    response.status = 206;
    response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->second, len));
  }
  response.content_length = count;
  // The descriptor moves into the stream, which keeps the file open after this function has
  // returned.
  response.stream = file_chunks(std::move(file), start, count);
  return response;
}

}  // namespace

// For a length of 1000, "bytes=200-299" gives (200, 299), "bytes=900-5000" is cut to (900, 999),
// "bytes=1000-" gives (1000, 999) and "bytes=300-200" gives none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t len) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  value.remove_prefix(kPrefix.size());
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = read_u64(value.substr(0, dash));
  if (!start) return std::nullopt;
  // Without the test for 0, len - 1 would wrap to the largest value.
  const std::uint64_t last = len == 0 ? 0 : len - 1;
  std::uint64_t end = last;
  if (const auto tail = value.substr(dash + 1); !tail.empty()) {
    const auto parsed = read_u64(tail);
    if (!parsed) return std::nullopt;
    end = std::min(*parsed, last);
  }
  // A start beyond the file is let through even though it exceeds end, so that the caller can
  // answer 416 instead of ignoring the header.
  if (*start >= len || *start <= end) return std::pair{*start, end};
  return std::nullopt;
}

std::expected<std::string, std::error_code> new_playback_token() {
  std::array<unsigned char, 16> bytes{};
  // Only a result of 1 means the array was filled; otherwise no token is made from the zeroed
  // bytes.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  std::string token;
  token.reserve(32);
  for (const auto byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

SourceServer::SourceServer(RequestObserver observer)
    : tokens_(std::make_shared<Tokens>()), observer_(std::move(observer)) {}

SourceServer::~SourceServer() { stop(); }

std::expected<std::uint16_t, std::error_code> SourceServer::start() {
  std::lock_guard lock(start_mutex_);
  if (stopped_) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  if (server_) return server_->port();
  net::HttpServerConfig config;
  config.thread_name = "playback-server";
  config.max_body_bytes = 0;  // nothing is ever uploaded here
  config.on_accept_failed = [](const std::error_code& ec) {
    log::warn(kTarget, "[task][source] playback_server_stopped error={}", ec.message());
  };
  config.on_refused = [](const net::ConnectionRefusal& refusal) {
    log::warn(kTarget, "[task][source] connections_refused reason={} uid={} count={}", net::reason_name(refusal.reason),
              refusal.uid ? std::to_string(*refusal.uid) : std::string("unknown"), refusal.count);
  };
  // Port 0 lets the system choose. The handler holds its own copies of the table pointer and the
  // observer, not this object.
  auto started = net::HttpServer::start(
      "127.0.0.1", 0,
      [tokens = tokens_, observer = observer_](const net::HttpRequest& request) {
        if (observer) observer(request.path(), request.header("Range"));
        return answer(*tokens, request);
      },
      std::move(config));
  if (!started) return std::unexpected(started.error());
  server_ = std::move(*started);
  log::info(kTarget, "[task][source] playback_server_started port={}", server_->port());
  return server_->port();
}

std::size_t SourceServer::admitted_tokens() const {
  std::lock_guard lock(tokens_->mutex);
  return tokens_->entries.size();
}

std::optional<std::uint16_t> SourceServer::port() const {
  std::lock_guard lock(start_mutex_);
  if (!server_) return std::nullopt;
  return server_->port();
}

std::expected<std::string, std::error_code> SourceServer::register_playback(const std::filesystem::path& path,
                                                                          std::string owner) {
  // Links are resolved once, here; what is served later is this very file.
  std::error_code resolve_error;
  auto resolved = std::filesystem::canonical(path, resolve_error);
  if (resolve_error) return std::unexpected(resolve_error);
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  // The file checks come first, so a bad path does not bind a port. start() has released its mutex
  // before the token mutex is taken below.
  const auto port = start();
  if (!port) return std::unexpected(port.error());
  auto token = new_playback_token();
  if (!token) return std::unexpected(token.error());
  {
    std::lock_guard lock(tokens_->mutex);
    tokens_->admit(*token, Admitted{std::move(resolved), std::move(owner), info.st_dev, info.st_ino});
  }
  return fmt::format("http://127.0.0.1:{}/{}", *port, *token);
}

void SourceServer::revoke(const std::string& owner) {
  if (owner.empty()) return;
  std::lock_guard lock(tokens_->mutex);
  const auto owned = tokens_->by_owner.find(owner);
  if (owned == tokens_->by_owner.end()) return;
  for (const std::string& token : owned->second) tokens_->entries.erase(token);
  tokens_->by_owner.erase(owned);
}

void SourceServer::stop() {
  std::unique_ptr<net::HttpServer> server;
  {
    std::lock_guard lock(start_mutex_);
    stopped_ = true;
    // The server is moved out under the lock and stopped after it, so port() and start() need not
    // wait for the shutdown; a second stop() finds nothing to do.
    server = std::move(server_);
  }
  if (server) server->stop();
}

}  // namespace pmx::task
