#pragma once
// Turns the paths of an import (files, folders, file: URLs) into a flat list
// of supported media files, each once, in collection order, at most 512.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmx::task::media_files {

inline constexpr std::size_t kMaxFiles = 512;

// The 513th distinct file; the task service answers it as its own QueueFull.
struct QueueFull {
  bool operator==(const QueueFull&) const = default;
};

using FileList = std::vector<std::string>;

// The lower-cased extension when it is one of the supported media extensions.
std::optional<std::string> media_extension(const std::filesystem::path& path);

// The local path of a "file:" URL with an empty or "localhost" host,
// percent-decoded; none for any other text.
std::optional<std::filesystem::path> file_url_path(std::string_view text);

// Whether the first 4096 bytes show four MPEG transport stream sync bytes a
// packet apart (packets of 188, 192 or 204 bytes).
bool is_transport_stream(const std::filesystem::path& path);

std::expected<void, QueueFull> push(FileList& list, const std::filesystem::path& path);
std::expected<void, QueueFull> collect_dir(const std::filesystem::path& dir, FileList& list);
std::expected<FileList, QueueFull> collect_media_files(const std::vector<std::string>& paths);

}  // namespace pmx::task::media_files
