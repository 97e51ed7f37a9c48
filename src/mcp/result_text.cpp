#include "mcp/result_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>

#include "common/atomic_file.hpp"
#include "common/private_files.hpp"
#include "common/utf8.hpp"

namespace pmx::mcp {
namespace {

using history::TranscriptionSegment;

bool same_speaker(const TranscriptionSegment& a, const TranscriptionSegment& b) {
  return a.speaker == b.speaker && a.speaker_name == b.speaker_name;
}

enum class Format { Text, Srt };

// The extension of the last component, as the file name shows it: none for
// "name" and ".name".
std::optional<Format> format_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (ext == "txt" || ext == "md") return Format::Text;
  if (ext == "srt") return Format::Srt;
  return std::nullopt;
}

std::string srt_time(std::uint64_t ms) {
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, (ms / 60'000) % 60, (ms / 1000) % 60, ms % 1000);
}

// The cue's text lines joined by CR LF, whatever ended them in the stored
// text (CR LF, a lone LF or a lone CR: strict readers split a cue at a bare
// CR). Empty lines are dropped: a blank line ends a cue for every player,
// and the rest of the text would be lost.
std::string cue_text(std::string_view text) {
  std::string out;
  while (true) {
    const auto end = text.find_first_of("\r\n");
    const auto line = text.substr(0, end);
    if (!trim_unicode(line).empty()) {
      if (!out.empty()) out += "\r\n";
      out += line;
    }
    if (end == std::string_view::npos) break;
    const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    text.remove_prefix(end + (crlf ? 2 : 1));
  }
  return out;
}

}  // namespace

SortedJson tool_text(std::string text, bool is_error) {
  SortedJson item = {{"type", "text"}, {"text", std::move(text)}};
  return SortedJson{{"content", SortedJson::array({std::move(item)})}, {"isError", is_error}};
}

std::string format_transcription_result(const history::TranscriptionResult& result) {
  std::string out;
  const TranscriptionSegment* previous = nullptr;
  for (const auto& segment : result.segments) {
    const auto text = trim_unicode(segment.text);
    if (text.empty()) continue;
    const bool new_turn = previous == nullptr || !same_speaker(*previous, segment);
    if (previous != nullptr) out += new_turn ? "\n\n" : "\n";
    if (new_turn && segment.speaker) {
      if (segment.speaker_name) out += fmt::format("{}:\n", *segment.speaker_name);
      else out += fmt::format("Speaker {}:\n", *segment.speaker);
    }
    out += text;
    previous = &segment;
  }
  return out;
}

std::string srt_text(const history::TranscriptionResult& result) {
  // The byte order mark first, kept only when a cue follows (inserting it in
  // front afterwards trips GCC 12's bounds warning in the sanitizer build).
  std::string out = "\xEF\xBB\xBF";
  std::size_t number = 0;
  for (const auto& segment : result.segments) {
    const auto text = trim_unicode(segment.text);
    if (text.empty()) continue;
    out += fmt::format("{}\r\n{} --> {}\r\n{}\r\n\r\n", ++number, srt_time(segment.start_ms), srt_time(segment.end_ms),
                       cue_text(text));
  }
  if (number == 0) return {};
  return out;
}

std::expected<std::string, std::string> write_result_file(std::string_view output_path,
                                                          const history::TranscriptionResult& result) {
  const std::filesystem::path path(output_path);
  if (!path.is_absolute()) return std::unexpected(fmt::format("output_path must be absolute: {}", output_path));
  const auto format = format_of(output_path);
  if (!format) return std::unexpected(fmt::format("output_path must end with .txt, .md or .srt: {}", output_path));

  std::string content = *format == Format::Srt ? srt_text(result) : format_transcription_result(result) + "\n";

  bool created = false;
  // 0666 under the mask the user started us with, not our private one.
  if (auto written = fs::create_exclusive(path, content, fs::user_file_mode(), &created); !written) {
    if (!created) {
      if (written.error() == std::errc::file_exists) {
        return std::unexpected(fmt::format("file already exists, choose another output_path: {}", output_path));
      }
      return std::unexpected(fmt::format("cannot create file {}: {}", output_path, written.error().message()));
    }
    // Never leave a part of a file behind: a retry would only meet "already exists".
    ::unlink(path.c_str());
    return std::unexpected(fmt::format("cannot write file {}: {}", output_path, written.error().message()));
  }
  return content;
}

SortedJson history_page(const std::vector<history::HistoryItem>& items, std::uint64_t offset, std::uint64_t limit) {
  limit = std::clamp<std::uint64_t>(limit, 1, 50);
  const std::uint64_t total = items.size();
  SortedJson page_items = SortedJson::array();
  for (std::uint64_t i = offset; i < total && i - offset < limit; ++i) {
    const auto& item = items[static_cast<std::size_t>(i)];
    page_items.push_back(SortedJson{
        {"completed_at", local_time(static_cast<std::int64_t>(item.completed_at_ms))},
        {"file_name", lossy_utf8(item.file_name)},
        {"file_path", lossy_utf8(item.file_path)},
        {"file_size", item.file_size ? SortedJson(*item.file_size) : SortedJson(nullptr)},
        {"preview", lossy_utf8(item.preview)},
        {"task_id", item.task_id},
    });
  }
  SortedJson page{{"items", std::move(page_items)}, {"total", total}};
  const std::uint64_t end = offset > UINT64_MAX - limit ? UINT64_MAX : offset + limit;
  if (end < total) page["next_offset"] = end;
  return page;
}

std::string local_time(std::int64_t ms) {
  // Whole seconds, rounded toward negative infinity.
  std::int64_t seconds = ms / 1000;
  if (ms % 1000 < 0) --seconds;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return {};
  // The calendar's own range; beyond it a date means nothing.
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year > 262'143 || year < -262'144) return {};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", year, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::expected<std::uint64_t, std::string> local_file_size(std::string_view path) {
  const std::string text(path);
  if (!std::filesystem::path(text).is_absolute()) {
    return std::unexpected(fmt::format("file path must be absolute: {}", path));
  }
  struct stat info {};
  if (::stat(text.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(fmt::format("file not found or not accessible: {}", path));
  }
  return static_cast<std::uint64_t>(info.st_size);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string compact(const SortedJson& value) { return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace); }

}  // namespace pmx::mcp
