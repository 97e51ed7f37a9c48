#include "transcribe_core/range_alignment.hpp"

#include <algorithm>

namespace pmx::transcribe_core {

namespace {

// The first speaker change (in segment order) that falls inside [c, b].
std::optional<std::uint64_t> speaker_change_within(std::span<const SpeakerSegment> segments, std::uint64_t c,
                                                   std::uint64_t b) {
  for (std::size_t k = 0; k + 1 < segments.size(); ++k) {
    const SpeakerSegment& next = segments[k + 1];
    if (segments[k].speaker != next.speaker && c <= next.start_ms && next.start_ms <= b) return next.start_ms;
  }
  return std::nullopt;
}

// Pieces of one range, merging a new piece into the last when the speaker is
// the same and they touch or overlap.
class PieceList {
 public:
  explicit PieceList(std::vector<SpeakerAlignedRange>& out) : out_(out), first_(out.size()) {}

  void add(std::optional<std::size_t> speaker, std::uint64_t start, std::uint64_t end) {
    if (out_.size() > first_) {
      SpeakerAlignedRange& last = out_.back();
      if (last.speaker == speaker && start <= last.end_ms) {
        last.end_ms = std::max(last.end_ms, end);
        return;
      }
    }
    out_.push_back({speaker, start, end});
  }
  bool empty() const { return out_.size() == first_; }

 private:
  std::vector<SpeakerAlignedRange>& out_;
  std::size_t first_;
};

void align_range(const TranscribeSegmentRange& range, std::span<const SpeakerSegment> segments,
                 std::vector<SpeakerAlignedRange>& out) {
  const std::uint64_t s = range.start_ms, e = range.end_ms;
  if (s >= e) {
    out.push_back({std::nullopt, s, e});
    return;
  }
  std::vector<SpeakerSegment> covering;
  for (const SpeakerSegment& segment : segments)
    if (segment.end_ms > s && segment.start_ms < e) covering.push_back(segment);
  std::stable_sort(covering.begin(), covering.end(), [](const SpeakerSegment& a, const SpeakerSegment& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.end_ms < b.end_ms;
  });

  PieceList pieces(out);
  std::uint64_t cursor = s;
  std::optional<std::size_t> previous;
  for (const SpeakerSegment& segment : covering) {
    if (cursor >= e) break;
    const std::uint64_t c = std::max(segment.start_ms, s), u = std::min(segment.end_ms, e);
    if (u <= c) continue;
    if (c > cursor) {
      // A gap goes to the speaker before it, or to this one at the start.
      pieces.add(previous ? previous : segment.speaker, cursor, c);
      cursor = c;
    }
    if (u <= cursor) continue;  // already covered by earlier segments
    pieces.add(segment.speaker, std::max(c, cursor), u);
    previous = segment.speaker;
    cursor = u;
  }
  if (pieces.empty()) {
    out.push_back({std::nullopt, s, e});
    return;
  }
  if (cursor < e) pieces.add(previous, cursor, e);
}

}  // namespace

std::vector<TranscribeSegmentRange> partition_overlapping_ranges(std::span<const TranscribeSegmentRange> ranges,
                                                                 std::span<const SpeakerSegment> segments) {
  std::vector<TranscribeSegmentRange> out(ranges.begin(), ranges.end());
  for (std::size_t j = 1; j < out.size(); ++j) {
    TranscribeSegmentRange& p = out[j - 1];
    TranscribeSegmentRange& r = out[j];
    if (r.start_ms >= p.end_ms) continue;
    // The overlap ends where the earlier of the two ends: a range nested in
    // its predecessor must not come out inverted.
    const std::uint64_t c = r.start_ms, b = std::min(p.end_ms, r.end_ms);
    std::optional<std::uint64_t> cut;
    if (segments.size() >= 2) cut = speaker_change_within(segments, c, b);
    const std::uint64_t d = cut ? *cut : c + (b - c) / 2;
    // The later range takes over the rest of a range it was nested in, so no
    // detected speech falls out of both.
    r.end_ms = std::max(r.end_ms, p.end_ms);
    p.end_ms = d;
    r.start_ms = d;
  }
  return out;
}

std::vector<SpeakerAlignedRange> align_ranges_with_speakers(std::span<const TranscribeSegmentRange> ranges,
                                                            std::span<const SpeakerSegment> segments) {
  std::vector<SpeakerAlignedRange> out;
  out.reserve(ranges.size());
  for (const TranscribeSegmentRange& range : ranges) {
    if (segments.empty())
      out.push_back({std::nullopt, range.start_ms, range.end_ms});
    else
      align_range(range, segments, out);
  }
  return out;
}

}  // namespace pmx::transcribe_core
