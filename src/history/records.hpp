#pragma once
// The records in which a finished transcript is stored and handed around, and
// their JSON forms. Writers keep the key order and write absent values as null.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pmx::history {

// Whether the source is audio or video. Tasks infer it from the file name;
// the history only stores it.
enum class FileKind { Audio, Video };

std::string_view file_kind_text(FileKind kind);
// "video" reads as video, every other stored text as audio.
FileKind file_kind_from_stored(std::string_view text);

struct TranscriptionSegment {
  std::string id;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::optional<std::uint8_t> speaker;
  std::optional<std::string> speaker_name;
  std::string text;

  // A new segment with a fresh UUIDv7 identifier and no speaker name.
  static TranscriptionSegment make(std::uint64_t start_ms, std::uint64_t end_ms, std::optional<std::uint8_t> speaker,
                                   std::string text);
  bool operator==(const TranscriptionSegment&) const = default;
};

struct TranscriptionResult {
  std::string task_id;
  std::string file_path;
  std::string file_name;
  FileKind file_kind = FileKind::Audio;
  std::optional<std::uint64_t> file_size;
  std::vector<TranscriptionSegment> segments;
  std::uint64_t created_at_ms = 0;
  std::uint64_t completed_at_ms = 0;
  bool operator==(const TranscriptionResult&) const = default;
};

struct HistoryItem {
  std::string task_id;
  std::string file_path;
  std::string file_name;
  FileKind file_kind = FileKind::Audio;
  std::optional<std::uint64_t> file_size;
  std::uint64_t created_at_ms = 0;
  std::uint64_t completed_at_ms = 0;
  std::string preview;
  bool operator==(const HistoryItem&) const = default;
};

// One correction of a segment's text; read from {"id","text"} or ["id","text"].
struct SegmentTextEdit {
  std::string id;
  std::string text;
  bool operator==(const SegmentTextEdit&) const = default;
};

struct UsageStats {
  std::uint64_t file_count = 0;
  std::uint64_t file_duration_ms = 0;
  std::uint64_t recording_count = 0;
  std::uint64_t recording_duration_ms = 0;
  bool operator==(const UsageStats&) const = default;
};

enum class UsageSource { File, Recording };
std::string_view usage_source_text(UsageSource source);  // "file", "recording"

// Figures the database works out about one transcript; no JSON form.
struct TranscriptSummary {
  std::uint64_t duration_ms = 0;
  std::uint32_t speaker_count = 0;
  bool speakers_renamed = false;
  bool operator==(const TranscriptSummary&) const = default;
};

Json to_json(const TranscriptionSegment& segment);
Json to_json(const TranscriptionResult& result);
Json to_json(const HistoryItem& item);
Json to_json(const UsageStats& stats);

// The JSON array of `items` as compact text, the same as the array of their
// to_json forms written out, except that invalid UTF-8 becomes U+FFFD instead
// of failing: the whole history answer is tens of thousands of rows, written
// here in one pass instead of through a JSON value per row.
std::string history_items_json(const std::vector<HistoryItem>& items);

}  // namespace pmx::history

namespace pmx::json {
template <class T>
struct Traits;

template <>
struct Traits<history::SegmentTextEdit> {
  static std::expected<history::SegmentTextEdit, std::string> read(const nlohmann::ordered_json& v);
};
}  // namespace pmx::json
