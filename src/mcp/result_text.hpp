#pragma once
// What an agent reads of a stored transcript: the tool result record, the
// plain text with speaker turns, the result files (.txt, .md, .srt), one page
// of the history, local time stamps, and the check of a media path.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "history/records.hpp"

namespace pmx::mcp {

// Objects the tools build keep their keys in ascending byte order.
using SortedJson = nlohmann::json;

// {"content":[{"text":…,"type":"text"}],"isError":…}
SortedJson tool_text(std::string text, bool is_error);

std::string format_transcription_result(const history::TranscriptionResult& result);

// SubRip cues of the segments with text, with a byte order mark; empty when none.
std::string srt_text(const history::TranscriptionResult& result);

// Writes a new file and gives the text written, or the agent's error text.
std::expected<std::string, std::string> write_result_file(std::string_view output_path,
                                                          const history::TranscriptionResult& result);

SortedJson history_page(const std::vector<history::HistoryItem>& items, std::uint64_t offset, std::uint64_t limit);

// "%Y-%m-%d %H:%M" in the local time zone; empty outside the calendar.
std::string local_time(std::int64_t ms);

std::expected<std::uint64_t, std::string> local_file_size(std::string_view path);

// Unicode scalar values of valid UTF-8 text.
std::size_t char_count(std::string_view text);

// Compact JSON text, invalid UTF-8 replaced rather than failing.
std::string compact(const SortedJson& value);

}  // namespace pmx::mcp
