/*
 * Turns pushed samples into stacked low-frame-rate features with matching loudness levels. Samples
 * wait in pending_ until they fill a frame, rows and levels wait until their context is there, and
 * what later frames no longer need is dropped. Frame numbers count from the start of the stream;
 * first_row_ and first_level_ translate them into positions in the trimmed buffers.
 */
#include "transcribe_core/vad/feature_stream.hpp"

#include <algorithm>
#include <cmath>

namespace pmx::transcribe_core {

// The small offset keeps the logarithm finite: silence or an empty frame gives about -200 dB, a
// constant 1.0 gives 0 dB.
float FeatureStream::frame_level(std::span<const float> frame) {
  float energy = 0.0F;
  for (const float s : frame) energy += s * s;
  const float mean = frame.empty() ? 0.0F : energy / static_cast<float>(frame.size());
  return 20.0F * std::log10(std::sqrt(mean) + 1e-10F);
}

FeatureChunk FeatureStream::push(const FbankExtractor& extractor, const FeatureProcessor& processor,
                                 std::span<const float> samples, bool final) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  const std::size_t frame_len = extractor.frame_len();
  const std::size_t shift = extractor.frame_shift();
  const std::size_t n = extractor.frame_count(pending_.size());
  if (n > 0) {
    const FeatureMatrix fbank = extractor.compute_frames(pending_);
    n_mels_ = fbank.cols();
    // Levels need the raw samples, so they are taken before the erase below. That erase drops n
    // shifts, not n frame lengths, because the next frame overlaps the last one.
    for (std::size_t i = 0; i < n; ++i)
      levels_.push_back(frame_level(std::span<const float>(pending_).subspan(i * shift, frame_len)));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n * shift));
    rows_.insert(rows_.end(), fbank.data().begin(), fbank.data().end());
    computed_ += n;
  }

  const std::uint64_t total = computed_;
  const std::uint64_t lfr_m = processor.lfr_m();
  const std::uint64_t lfr_n = processor.lfr_n();
  const std::uint64_t half = (lfr_m - 1) / 2;
  const std::uint64_t all = (total + lfr_n - 1) / lfr_n;
  std::uint64_t end = released_;
  if (final) {
    end = all;
  } else {
    // Frames whose whole right context has been computed; the last frame
    // waits for the closing call, which may add more context.
    const std::uint64_t right = lfr_m - half;
    // With lfr_m 7, lfr_n 6 and 130 rows, 22 frames are ready; holding back the last leaves 21,
    // and the quantum releases 20.
    const std::uint64_t ready = total + lfr_n >= right ? (total + lfr_n - right) / lfr_n : 0;
    const std::uint64_t avail = std::min(all > 0 ? all - 1 : 0, ready);
    std::uint64_t count = avail > released_ ? avail - released_ : 0;
    count -= count % kReleaseQuantum;
    end = released_ + count;
  }

  FeatureChunk chunk;
  chunk.start = released_;
  chunk.end = released_;
  // Also catches a closing call without any computed frame, so `total - 1` below cannot wrap.
  if (end <= released_) {
    chunk.features = FeatureMatrix(0, lfr_m * n_mels_);
    return chunk;
  }

  const FrameRange frames{released_, end};
  const FrameRange need = processor.needed_input(total, frames);
  const FeatureRows held{
      std::span<const float>(rows_).subspan((need.start - first_row_) * n_mels_, (need.end - need.start) * n_mels_),
      n_mels_};
  chunk.features = processor.process_range(held, total, frames);
  chunk.end = end;

  // Released frame k is centred on filter-bank frame k·lfr_n and takes its
  // level (with lfr_n 1, simply the k-th computed level).
  chunk.levels.reserve(end - released_);
  for (std::uint64_t k = released_; k < end; ++k) {
    const std::uint64_t at = std::min(k * lfr_n, total - 1);
    chunk.levels.push_back(levels_[at - first_level_]);
  }

  // The next frame reaches `half` rows back: after 20 frames in that example, rows from 117 and
  // levels from 120 stay.
  const std::uint64_t keep_rows_from = std::min(total, end * lfr_n > half ? end * lfr_n - half : 0);
  rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>((keep_rows_from - first_row_) * n_mels_));
  first_row_ = keep_rows_from;
  const std::uint64_t keep_levels_from = std::min(total, end * lfr_n);
  levels_.erase(levels_.begin(), levels_.begin() + static_cast<std::ptrdiff_t>(keep_levels_from - first_level_));
  first_level_ = keep_levels_from;
  released_ = end;
  return chunk;
}

}  // namespace pmx::transcribe_core
