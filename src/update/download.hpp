#pragma once
// The downloaded package lives in a fresh private directory (mode 0700, made
// by mkdtemp) in a file created exclusively, so nothing else can have put or
// linked a file there; the directory goes when the object does.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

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
  DownloadedFile(std::filesystem::path dir, std::filesystem::path file) : dir_(std::move(dir)), file_(std::move(file)) {}
  DownloadedFile(DownloadedFile&& other) noexcept;
  DownloadedFile& operator=(DownloadedFile&&) = delete;
  DownloadedFile(const DownloadedFile&) = delete;
  ~DownloadedFile();

  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

// Creates the private directory and the exclusive file in `parent` (the
// system's temporary directory when empty).
std::expected<DownloadedFile, std::string> create_private_file(const std::filesystem::path& parent, const std::string& name);

std::expected<DownloadedFile, std::string> download(const net::HttpClient& client, const std::string& url,
                                                    const std::filesystem::path& parent, const DownloadEvents& events,
                                                    std::stop_token stop = {});

}  // namespace pmx::update
