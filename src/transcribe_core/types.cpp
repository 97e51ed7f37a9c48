/*
 * Joins segment texts into the full transcript, with the separator between neighbours: "a" and "b"
 * with "-" give "a-b".
 */
#include "transcribe_core/types.hpp"

namespace pmx::transcribe_core {

TranscribeResult TranscribeResult::from_segments(std::vector<TranscribeSegment> segments,
                                                 std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) text += separator;
    text += segments[i].text;
  }
  // `text` is complete before the segments move away.
  return {std::move(segments), std::move(text)};
}

}  // namespace pmx::transcribe_core
