/*
 * Runs the detector over a stream of samples. Both push and finish go through advance, which turns
 * samples into feature rows, scores them in blocks, classifies the frames in order and hands the
 * decisions to the post-processor that builds the ranges. The engine and its streams share one
 * read-only model, while the network memory, noise level and open range belong to a single stream.
 * Pushes must therefore arrive in audio order, with finish last.
 */
#include "transcribe_core/vad/fsmn_vad_engine.hpp"

#include <algorithm>

namespace pmx::transcribe_core {

// model_ is declared first, so the members after it can be built from its parameters.
FsmnVadStream::FsmnVadStream(std::shared_ptr<const FsmnVadModel> model)
    : model_(std::move(model)), post_(model_->params()), caches_(initial_vad_caches()),
      classifier_(model_->params()) {}

std::expected<std::vector<SpeechRange>, std::string> FsmnVadStream::advance(std::span<const float> samples,
                                                                            bool final) {
  const FeatureChunk chunk = features_.push(model_->extractor(), model_->processor(), samples, final);
  const std::size_t rows = chunk.features.rows();
  const auto& sil_ids = model_->params().sil_pdf_ids;

  for (std::size_t first = 0; first < rows; first += kBlockFrames) {
    // The last block may be short: 50 rows run as 20, 20 and 10.
    const std::size_t count = std::min(kBlockFrames, rows - first);
    auto inference = model_->run_inference_with_cache(FeatureRows::of(chunk.features, first, count), caches_);
    // A failed block leaves the caches as they were, so the next push can
    // carry on; only this block's frames are lost.
    if (!inference) return std::unexpected(std::move(inference.error()));
    // The next block's network call continues from this memory, so blocks cannot be reordered or
    // run in parallel.
    caches_ = std::move(inference->caches);

    const VadScores& scores = inference->scores;
    // Only rows that both the block and the network's batch 0 have.
    const std::size_t frames = scores.batch == 0 ? 0 : std::min(scores.frames, count);
    if (frames > 0) {
      // The class count is known from the network's output, and silence_score indexes the row
      // without a bounds check, so this has to come first.
      if (auto checked = check_silence_classes(sil_ids, scores.classes); !checked)
        return std::unexpected(std::move(checked.error()));
    }
    for (std::size_t i = 0; i < frames; ++i) {
      const float level = chunk.levels[first + i];
      // Numbers count from the start of the stream, not of the push: chunk.start 100, first 20 and
      // i 3 give frame 123.
      const std::uint64_t frame = chunk.start + first + i;
      const bool is_last = final && frame + 1 == chunk.end;
      const bool silence = classifier_.is_silence(silence_score(scores.row(i), sil_ids), level);
      post_.detect_one_frame(silence, frame, is_last);
    }
  }

  // A range can outlive the last frame, for example when the window turns silent on that very
  // frame or when the closing call yields no rows.
  if (final && post_.in_speech() && post_.segment_start() >= 0) post_.on_voice_end(chunk.end);
  // The error returns above skip this, so ranges closed before a failure stay in post_ and come
  // out with the next successful call.
  return post_.take_finished();
}

SpeechRanges FsmnVadStream::push(std::span<const float> samples) {
  auto found = advance(samples, false);
  if (!found) return std::unexpected(TranscribeCoreError::from(found.error()));
  return std::move(*found);
}

SpeechRanges FsmnVadStream::finish() {
  auto found = advance({}, true);
  if (!found) return std::unexpected(TranscribeCoreError::from(found.error()));
  return std::move(*found);
}

std::expected<std::shared_ptr<FsmnVadEngine>, std::string> FsmnVadEngine::create(const VadModelPaths& paths) {
  auto model = FsmnVadModel::load(paths);
  if (!model) return std::unexpected(std::move(model.error()));
  return std::make_shared<FsmnVadEngine>(std::move(*model));
}

std::expected<std::unique_ptr<VadStream>, TranscribeCoreError> FsmnVadEngine::stream() const {
  return std::make_unique<FsmnVadStream>(model_);
}

std::expected<std::shared_ptr<VadEngine>, TranscribeCoreError> DefaultVadEngineFactory::create_vad(
    VadModelPaths paths) const {
  auto engine = FsmnVadEngine::create(paths);
  if (!engine) return std::unexpected(TranscribeCoreError::from(engine.error()));
  return std::shared_ptr<VadEngine>(std::move(*engine));
}

}  // namespace pmx::transcribe_core
