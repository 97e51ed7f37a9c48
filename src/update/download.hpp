#pragma once
// The downloaded package lives in a fresh private directory (mode 0700, made
// by mkdtemp) in a file created exclusively, and the object keeps that file
// open: what is handed on is this open file, never its name again, so a file
// put at the name later changes nothing. The directory goes when the object
// does. Each received piece goes to the file and to `on_bytes` (the
// signature's running digest); the package is never held in memory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/child_process.hpp"

namespace pmx::net {
class HttpClient;
}

namespace pmx::update {

struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> progress;
  std::function<void()> finished;
};

class DownloadedFile {
 public:
  DownloadedFile(std::filesystem::path dir, std::filesystem::path file, UniqueFd fd)
      : dir_(std::move(dir)), file_(std::move(file)), fd_(std::move(fd)) {}
  DownloadedFile(DownloadedFile&& other) noexcept;
  DownloadedFile& operator=(DownloadedFile&&) = delete;
  DownloadedFile(const DownloadedFile&) = delete;
  ~DownloadedFile();

  const std::filesystem::path& path() const { return file_; }
  // Open for reading and writing from the start; read it with pread.
  int fd() const { return fd_.get(); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
  UniqueFd fd_;
};

// Creates the private directory and the exclusive file in `parent` (the
// system's temporary directory when empty).
std::expected<DownloadedFile, std::string> create_private_file(const std::filesystem::path& parent, const std::string& name);

struct DownloadFailure {
  bool too_large = false;
  std::string cause;
};

struct DownloadOptions {
  std::filesystem::path parent;
  // Bodies longer than this are refused: by the announced length before the
  // body, or as soon as the received bytes pass it.
  std::uint64_t max_bytes = std::uint64_t(512) << 20;
  std::function<void(std::string_view bytes)> on_bytes;
};

std::expected<DownloadedFile, DownloadFailure> download(const net::HttpClient& client, const std::string& url,
                                                        const DownloadOptions& options, const DownloadEvents& events,
                                                        std::stop_token stop = {});

}  // namespace pmx::update
