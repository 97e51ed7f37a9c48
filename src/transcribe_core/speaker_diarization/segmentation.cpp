/*
 * Cuts detected speech into windows of limited length and, once these carry labels, turns them
 * back into speaker segments. Ranges are padded, sorted and merged before cutting; the way back
 * undoes window overlap by splitting neighbours midway between their centres. Padding, gap and
 * window-end sums saturate, so huge times clamp instead of wrapping.
 */
#include "transcribe_core/speaker_diarization/segmentation.hpp"

#include <algorithm>
#include <limits>

namespace pmx::transcribe_core {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::vector<DiarizationWindow> make_windows_from_speech_ranges(std::uint64_t duration_ms,
                                                               std::span<const TranscribeSegmentRange> speech_ranges,
                                                               const CampPlusDiarizationConfig& config) {
  std::vector<TranscribeSegmentRange> ranges;
  for (const auto& range : speech_ranges) {
    // Tested before padding, so that speech_pad_ms cannot turn an empty range into speech.
    if (range.end_ms <= range.start_ms) continue;
    const std::uint64_t start = range.start_ms > config.speech_pad_ms ? range.start_ms - config.speech_pad_ms : 0;
    const std::uint64_t end = std::min(saturating_add(range.end_ms, config.speech_pad_ms), duration_ms);
    if (start < end) ranges.push_back({start, end});
  }
  // Merging looks only at the last merged range, so starts must ascend.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
  std::vector<TranscribeSegmentRange> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.start_ms <= saturating_add(merged.back().end_ms, config.range_merge_gap_ms))
      merged.back().end_ms = std::max(merged.back().end_ms, range.end_ms);
    else
      merged.push_back(range);
  }

  std::vector<DiarizationWindow> windows;
  for (const auto& [s, e] : merged) {
    const std::uint64_t length = e - s;
    if (length < config.min_window_ms) continue;
    if (length <= config.window_ms) {
      windows.push_back({s, e});
      continue;
    }
    for (std::uint64_t start = s; start < e;) {
      const std::uint64_t end = std::min(saturating_add(start, config.window_ms), e);
      // A short tail is dropped: with the default config, range 0-2600 gives 0-1500 and 1000-2500,
      // while 2000-2600 falls under the 750 ms minimum.
      if (end - start >= config.min_window_ms) windows.push_back({start, end});
      // Once a window reaches the end, another hop would only give a shorter one inside it.
      if (saturating_add(start, config.window_ms) >= e) break;
      start = saturating_add(start, config.hop_ms);
    }
  }
  return windows;
}

std::vector<SpeakerSegment> labels_to_segments(std::span<const WindowEmbedding> items,
                                               std::span<const std::size_t> labels, std::uint64_t gap_ms) {
  const std::size_t n = std::min(items.size(), labels.size());
  std::vector<SpeakerSegment> out;
  if (n == 0) return out;
  auto centre = [&](std::size_t i) { return (items[i].window.start_ms + items[i].window.end_ms) / 2; };
  for (std::size_t i = 0; i < n; ++i) {
    const auto& w = items[i].window;
    std::uint64_t start = w.start_ms;
    // Both neighbours compute the same midpoint, so their shares meet exactly: windows 0-1500 and
    // 1000-2500 split at 1250. boundary_groups considers only borders that meet this way.
    if (i > 0 && w.start_ms <= saturating_add(items[i - 1].window.end_ms, gap_ms))
      start = (centre(i - 1) + centre(i)) / 2;
    std::uint64_t end = w.end_ms;
    if (i + 1 < n && items[i + 1].window.start_ms <= saturating_add(w.end_ms, gap_ms))
      end = (centre(i) + centre(i + 1)) / 2;
    // Identical windows in a row can leave one of them an empty share.
    if (start >= end) continue;
    if (!out.empty() && out.back().speaker == labels[i] && start <= saturating_add(out.back().end_ms, gap_ms))
      out.back().end_ms = std::max(out.back().end_ms, end);
    else
      out.push_back({start, end, labels[i]});
  }
  return out;
}

}  // namespace pmx::transcribe_core
