#pragma once
// The local playback server: the interface's audio player reads a transcript's
// source file over HTTP on the loopback interface, under an unguessable address
// for that one file. Bound by start() (the start-up sequence calls it), or
// else by the first registration. A token serves the very file
// that was admitted (its device and inode), until its record is deleted or
// the record has been given newer addresses.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace pmx::net {
inline namespace server {
class HttpServer;
}
}  // namespace pmx::net

namespace pmx::task {

// A single "bytes=" range of a file of `len` bytes: (start, end) with start at
// or beyond `len` (unsatisfiable) or start <= end <= len - 1; none for anything
// else (suffix ranges, several ranges, malformed values).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t len);

// 32 lowercase hexadecimal digits of 128 bits from the system's secure generator.
std::expected<std::string, std::error_code> new_playback_token();

class SourceServer {
 public:
  // The newest tokens of one owner that stay valid; a newer registration
  // withdraws the oldest. The page plays a record from the address it asked
  // for last; a few earlier ones still serve a player that has not moved on.
  static constexpr std::size_t kTokensKeptPerOwner = 4;

  // Sees the path and Range header of every request before it is answered
  // (tests record the requests a media player makes).
  using RequestObserver = std::function<void(std::string_view path, std::optional<std::string_view> range)>;

  explicit SourceServer(RequestObserver observer = {});
  ~SourceServer();
  SourceServer(const SourceServer&) = delete;
  SourceServer& operator=(const SourceServer&) = delete;

  // Binds 127.0.0.1 on a port of the system's choice, once; answers the port.
  // The start-up sequence calls it, so the page's policy can name the port.
  std::expected<std::uint16_t, std::error_code> start();
  // The bound port, none before a start.
  std::optional<std::uint16_t> port() const;

  // Admits the regular file at `path` under a new token and gives
  // "http://127.0.0.1:{port}/{token}"; `owner` (a record's task id) lets
  // revoke() withdraw it; an owner keeps its kTokensKeptPerOwner newest. Starts the server first when needed; a failed start
  // is tried again by the next call.
  std::expected<std::string, std::error_code> register_playback(const std::filesystem::path& path,
                                                               std::string owner = {});
  // Every token admitted for `owner` stops serving.
  void revoke(const std::string& owner);
  // Tokens that serve now.
  std::size_t admitted_tokens() const;

  // Stops serving (program exit); later registrations fail.
  void stop();

  struct Tokens;

 private:
  mutable std::mutex start_mutex_;
  bool stopped_ = false;
  std::unique_ptr<net::HttpServer> server_;
  std::shared_ptr<Tokens> tokens_;
  RequestObserver observer_;
};

}  // namespace pmx::task
