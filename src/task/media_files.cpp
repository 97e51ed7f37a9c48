/*
 * Works through the import paths in order: a file: URL is first turned into a local path, a folder
 * is walked depth-first with its entries sorted by name, and anything else is judged by its
 * extension. Both routes end in push, which keeps the rules of the list: valid UTF-8, no repeats,
 * a bounded size. QueueFull is the one error; it passes up through the recursion and ends the
 * whole collection, while unreadable folders and unsuitable entries are passed over.
 */
#include "task/media_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace pmx::task::media_files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::task::media_files";

// Lower case and without the dot, because media_extension lowers its input before the lookup.
constexpr std::array<std::string_view, 30> kExtensions = {
    "wav", "mp3", "flac", "aac", "m4a", "m4b", "ogg", "opus", "mka", "wma", "amr", "awb", "aif", "aiff", "aifc",
    "caf", "mp4", "m4v", "mov", "mkv", "webm", "avi", "flv", "3gp", "ts",  "mts", "m2ts", "mpg", "mpeg", "vob"};

constexpr std::size_t kSyncProbeBytes = 4096;
constexpr std::array<std::size_t, 3> kPacketSizes = {188, 192, 204};
constexpr unsigned char kSyncByte = 0x47;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Text is valid when the lossy conversion has nothing to replace and returns the same bytes.
bool valid_utf8(std::string_view bytes) { return lossy_utf8(bytes) == bytes; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so "%2541" becomes "%41" and not "A". A '%' without two hex digits after it
// is kept as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Reads up to kSyncProbeBytes; a shorter file leaves `bytes` at its real length. False means that
// the open or a read failed.
bool read_prefix(const fs::path& path, std::string& bytes) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a named pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bytes.resize(kSyncProbeBytes);
  std::size_t got = 0;
  bool ok = true;
  // One read may return less than asked for, so reading goes on until the buffer is full, the file
  // ends or an error comes.
  while (got < bytes.size()) {
    const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return ok;
}

}  // namespace

std::optional<std::string> media_extension(const fs::path& path) {
  const auto extension = path.extension().native();
  // A name ending in a dot has the extension "." and counts as having none.
  if (extension.size() < 2) return std::nullopt;
  std::string lower = extension.substr(1);
  if (!valid_utf8(lower)) return std::nullopt;
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  if (std::find(kExtensions.begin(), kExtensions.end(), lower) == kExtensions.end()) return std::nullopt;
  return lower;
}

std::optional<fs::path> file_url_path(std::string_view text) {
  if (text.size() < 5) return std::nullopt;
  std::string scheme(text.substr(0, 5));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ascii_lower);
  if (scheme != "file:") return std::nullopt;
  auto rest = text.substr(5);
  // The query and fragment are cut off before decoding, so an encoded "%3F" or "%23" stays part of
  // the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string host(rest.substr(0, slash));
    std::transform(host.begin(), host.end(), host.begin(), ascii_lower);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  std::string path = percent_decode(rest);
  // The result is always absolute: "file:a.wav" gives "/a.wav".
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return fs::path(path);
}

bool is_transport_stream(const fs::path& path) {
  std::string bytes;
  if (!read_prefix(path, bytes)) return false;
  const auto sync = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]) == kSyncByte; };
  // Data may start in the middle of a packet, so every offset within one packet is tried. With
  // 192-byte packets and the first sync byte at 4, the matches are at 4, 196, 388 and 580.
  for (const auto packet : kPacketSizes) {
    for (std::size_t offset = 0; offset < packet; ++offset) {
      // The fourth sync byte must lie within the bytes read, so 188-byte packets need at least 565
      // bytes.
      if (offset + 3 * packet >= bytes.size()) break;
      if (sync(offset) && sync(offset + packet) && sync(offset + 2 * packet) && sync(offset + 3 * packet)) return true;
    }
  }
  return false;
}

std::expected<void, QueueFull> push(FileList& list, const fs::path& path) {
  const auto& text = path.native();
  if (!valid_utf8(text)) {
    log::warn(kTarget, "[task][service] skip non-utf8 path={}", lossy_utf8(text));
    return {};
  }
  // Looked up before the size check, so a repeated path is still accepted when the list is full.
  if (std::find(list.begin(), list.end(), text) != list.end()) return {};
  if (list.size() >= kMaxFiles) return std::unexpected(QueueFull{});
  list.push_back(text);
  return {};
}

std::expected<void, QueueFull> collect_dir(const fs::path& dir, FileList& list) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log::warn(kTarget, "[task][service] skip unreadable dir path={} error={}", lossy_utf8(dir.native()), ec.message());
    return {};
  }
  std::vector<fs::directory_entry> entries;
  // All entries are read before any is handled, because the iterator's order is unspecified. A
  // failed increment ends the loop, and the entries read so far are still used.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Raw name bytes, compared as unsigned, shorter first on a common prefix.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const auto& entry : entries) {
    const auto name = entry.path().filename().native();
    // Skips hidden files and whole hidden folders.
    if (lossy_utf8(name).starts_with('.')) continue;
    const auto path = dir / name;
    // The status of the entry itself, not of a link's target: linked folders are not entered, so a
    // link cycle cannot make the recursion endless.
    const auto status = entry.symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(status)) {
      if (auto walked = collect_dir(path, list); !walked) return walked;
      continue;
    }
    if (!fs::is_regular_file(status)) continue;  // links, sockets, devices, pipes
    const auto extension = media_extension(path);
    if (!extension) continue;
    // These extensions are shared with other kinds of file, such as TypeScript sources for "ts",
    // so the content decides.
    if ((*extension == "ts" || *extension == "mts") && !is_transport_stream(path)) continue;
    if (auto pushed = push(list, path); !pushed) return pushed;
  }
  return {};
}

std::expected<FileList, QueueFull> collect_media_files(const std::vector<std::string>& paths) {
  FileList list;
  for (const auto& text : paths) {
    // Text that is not a file: URL is used as a plain path.
    const fs::path path = file_url_path(text).value_or(fs::path(text));
    if (path.native().find('\0') != std::string::npos) continue;  // the system would see another path
    std::error_code ec;
    // Follows links, unlike the walk in collect_dir, so a link to a folder given directly is
    // entered.
    if (fs::is_directory(path, ec)) {
      if (auto walked = collect_dir(path, list); !walked) return std::unexpected(walked.error());
      continue;
    }
    if (!media_extension(path)) continue;
    if (auto pushed = push(list, path); !pushed) return std::unexpected(pushed.error());
  }
  return list;
}

}  // namespace pmx::task::media_files
