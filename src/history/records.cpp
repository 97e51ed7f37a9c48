/*
 * Turns transcript records into JSON and reads stored or incoming text back. Each to_json builds a
 * value key by key, the segment form being nested in the result form, while history_items_json
 * writes the rows of a history list straight into one string. The two forms of a HistoryItem have
 * to agree on keys, key order and null, so a field added to one belongs in the other as well. The
 * enum texts made here are also what the repository stores and compares.
 */
#include "history/records.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "common/id.hpp"
#include "common/json_reader.hpp"
#include "common/json_text.hpp"

namespace pmx::history {
namespace {

Json optional_json(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::string_view file_kind_text(FileKind kind) { return kind == FileKind::Video ? "video" : "audio"; }

// Unknown text falls back to audio and raises no error, so the row stays readable.
FileKind file_kind_from_stored(std::string_view text) { return text == "video" ? FileKind::Video : FileKind::Audio; }

std::string_view usage_source_text(UsageSource source) {
  return source == UsageSource::Recording ? "recording" : "file";
}

TranscriptionSegment TranscriptionSegment::make(std::uint64_t start_ms, std::uint64_t end_ms,
                                                std::optional<std::uint8_t> speaker, std::string text) {
  // Filled by position, so the order of the struct's fields matters; the nullopt is the speaker
  // name.
  return {id::new_uuid_v7(), start_ms, end_ms, speaker, std::nullopt, std::move(text)};
}

Json to_json(const TranscriptionSegment& segment) {
  Json out = Json::object();
  out["id"] = segment.id;
  out["start_ms"] = segment.start_ms;
  out["end_ms"] = segment.end_ms;
  out["speaker"] = segment.speaker ? Json(*segment.speaker) : Json(nullptr);
  out["speaker_name"] = segment.speaker_name ? Json(*segment.speaker_name) : Json(nullptr);
  out["text"] = segment.text;
  return out;
}

Json to_json(const TranscriptionResult& result) {
  Json segments = Json::array();
  for (const auto& segment : result.segments) segments.push_back(to_json(segment));
  Json out = Json::object();
  out["task_id"] = result.task_id;
  out["file_path"] = result.file_path;
  out["file_name"] = result.file_name;
  out["file_kind"] = file_kind_text(result.file_kind);
  out["file_size"] = optional_json(result.file_size);
  out["segments"] = std::move(segments);
  out["created_at_ms"] = result.created_at_ms;
  out["completed_at_ms"] = result.completed_at_ms;
  return out;
}

Json to_json(const HistoryItem& item) {
  Json out = Json::object();
  out["task_id"] = item.task_id;
  out["file_path"] = item.file_path;
  out["file_name"] = item.file_name;
  out["file_kind"] = file_kind_text(item.file_kind);
  out["file_size"] = optional_json(item.file_size);
  out["created_at_ms"] = item.created_at_ms;
  out["completed_at_ms"] = item.completed_at_ms;
  out["preview"] = item.preview;
  return out;
}

std::string history_items_json(const std::vector<HistoryItem>& items) {
  // Only a reservation: 2 covers the brackets and each row adds its text lengths plus a flat 160.
  // Escapes can make a text longer, in which case the string simply grows.
  std::size_t size = 2;
  for (const auto& item : items)
    size += 160 + item.task_id.size() + item.file_path.size() + item.file_name.size() + item.preview.size();
  std::string out;
  out.reserve(size);
  const auto text = [&out](std::string_view key, std::string_view value) {
    out += key;
    out += '"';
    // Escapes the value; the keys are literals from this function and go in as they are.
    append_json_string_body(out, value);
    out += '"';
  };
  out += '[';
  for (const auto& item : items) {
    // Comparing addresses finds the first row, which gets no comma before it.
    if (&item != &items.front()) out += ',';
    text(R"({"task_id":)", item.task_id);
    text(R"(,"file_path":)", item.file_path);
    text(R"(,"file_name":)", item.file_name);
    text(R"(,"file_kind":)", file_kind_text(item.file_kind));
    out += R"(,"file_size":)";
    if (item.file_size) fmt::format_to(std::back_inserter(out), "{}", *item.file_size);
    else out += "null";
    fmt::format_to(std::back_inserter(out), R"(,"created_at_ms":{},"completed_at_ms":{})", item.created_at_ms,
                   item.completed_at_ms);
    text(R"(,"preview":)", item.preview);
    out += '}';
  }
  out += ']';
  return out;
}

Json to_json(const UsageStats& stats) {
  Json out = Json::object();
  out["file_count"] = stats.file_count;
  out["file_duration_ms"] = stats.file_duration_ms;
  out["recording_count"] = stats.recording_count;
  out["recording_duration_ms"] = stats.recording_duration_ms;
  return out;
}

}  // namespace pmx::history

namespace pmx::json {

// Both fields are required; the result is the edit or an error text for the caller.
Read<history::SegmentTextEdit> Traits<history::SegmentTextEdit>::read(const Json& v) {
  history::SegmentTextEdit edit;
  RecordReader r(v, "SegmentTextEdit");
  r.required("id", edit.id);
  r.required("text", edit.text);
  return r.finish(std::move(edit));
}

}  // namespace pmx::json
