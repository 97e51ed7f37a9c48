/*
 * Finds who speaks when by embedding windows of speech and clustering them.
 * diarize_source_with_progress lays windows over the speech ranges, reads them in batches, drops
 * those too short or too quiet and turns the rest into unit-length embeddings. The cluster labels
 * then become segments, and refine_boundaries shifts the borders between neighbours with a second
 * round of probes. Windows, embeddings and labels are matched by index alone, so their order must
 * hold from step to step. Both rounds reach the model through embed_features, which takes the
 * session's lock.
 */
#include "transcribe_core/speaker_diarization/campplus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

#include "common/log.hpp"
#include "transcribe_core/onnx/session.hpp"
#include "transcribe_core/speaker_diarization/clustering.hpp"
#include "transcribe_core/speaker_diarization/refinement.hpp"
#include "transcribe_core/speaker_diarization/segmentation.hpp"

namespace pmx::transcribe_core {

// The model's session behind the engine's own lock: one inference at a time,
// held from the run until the embeddings are normalised.
struct CampPlusSpeakerDiarizationEngine::SessionSlot {
  std::shared_ptr<onnx::Session> session;
  std::mutex mutex;
};

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::speaker_diarization::campplus";
// The most windows or probes in one model run. It also sets how often embedding progress is
// reported.
constexpr std::size_t kBatchSize = 16;
constexpr std::size_t kMinWindowSamples = 16;
// A probe begins this far before its centre, and audio is read this far beyond both ends of a
// boundary region.
constexpr std::uint64_t kContextMarginMs = 375;
constexpr std::uint64_t kProbeStepMs = 200;
constexpr std::size_t kProbeFrames = 73;
constexpr std::uint64_t kFrameShiftMs = 10;

using Clock = std::chrono::steady_clock;
// GCC and Clang offer this 128-bit type as an extension; the keyword keeps pedantic builds from
// warning about it.
__extension__ typedef unsigned __int128 u128;

long long whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
long long elapsed_ms(Clock::time_point since) { return whole_ms(Clock::now() - since); }

TranscribeCoreError fail(std::string message) { return TranscribeCoreError::from(message); }

// floor(rate * ms / 1000) or ceil(...), without overflow, clipped to `limit`.
std::size_t sample_at(std::uint32_t rate, std::uint64_t ms, bool round_up, std::size_t limit) {
  // At 22050 Hz, 1 ms is 22.05 samples: 22 rounded down, 23 rounded up.
  const u128 product = static_cast<u128>(rate) * ms;
  u128 index = product / 1000;
  if (round_up && product % 1000 != 0) ++index;
  // Compared while still 128 bits wide, so the narrowing cast cannot cut off high bits.
  return index > limit ? limit : static_cast<std::size_t>(index);
}

// The length every window is padded to, rounded up to a whole sample: 25 ms at 22050 Hz is 551.25,
// so 552.
std::size_t embedding_window_samples(const CampPlusDiarizationConfig& config) {
  const u128 product = static_cast<u128>(config.sample_rate) * config.window_ms;
  return static_cast<std::size_t>((product + 999) / 1000);
}

// The span must not be empty, since the sum is divided by its size. The caller's minimum window
// length sees to that.
float rms_of(std::span<const float> samples) {
  float sum = 0;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

}  // namespace

// Centres each column on its own mean over the rows, so whatever stays constant in a bin
// throughout the window drops out. A column 1, 2, 6 has mean 3 and becomes -2, -1, 3. The result
// depends on which rows are present, so windows and probes are each centred on their own.
void subtract_feature_mean(FeatureMatrix& features) {
  const std::size_t rows = features.rows();
  const std::size_t cols = features.cols();
  if (rows == 0 || cols == 0) return;
  for (std::size_t c = 0; c < cols; ++c) {
    float sum = 0;
    for (std::size_t r = 0; r < rows; ++r) sum += features.at(r, c);
    const float mean = sum / static_cast<float>(rows);
    for (std::size_t r = 0; r < rows; ++r) features.at(r, c) -= mean;
  }
}

CampPlusSpeakerDiarizationEngine::CampPlusSpeakerDiarizationEngine(CampPlusDiarizationConfig config,
                                                                   FbankExtractor fbank,
                                                                   std::shared_ptr<SessionSlot> session)
    : config_(std::move(config)), fbank_(std::move(fbank)), session_(std::move(session)) {}

std::expected<std::shared_ptr<CampPlusSpeakerDiarizationEngine>, TranscribeCoreError>
CampPlusSpeakerDiarizationEngine::from_paths(const std::filesystem::path& model_path) {
  return from_config(model_path, CampPlusDiarizationConfig{});
}

std::expected<std::shared_ptr<CampPlusSpeakerDiarizationEngine>, TranscribeCoreError>
CampPlusSpeakerDiarizationEngine::from_config(const std::filesystem::path& model_path,
                                              CampPlusDiarizationConfig config) {
  // The settings are checked before the model is opened, so a bad configuration fails without the
  // cost of loading.
  if (config.window_ms == 0 || config.hop_ms == 0)
    return std::unexpected(fail("speaker diarization window_ms and hop_ms must be greater than 0"));
  if (config.fbank_bins == 0)
    return std::unexpected(fail("speaker diarization fbank_bins must be greater than 0"));
  if (config.sample_rate == 0)
    return std::unexpected(fail("speaker diarization sample_rate must be greater than 0"));
  auto session = onnx::Session::open(model_path);
  if (!session)
    return std::unexpected(fail(session.error().format("create speaker ONNX builder failed: {}",
                                                       "create speaker ONNX builder failed: {}",
                                                       "load speaker ONNX model failed: {}")));
  // The model's training front end: samples in [-1, 1] (the log floor then
  // sits where the model saw it: quiet bins, digital silence and band-limited
  // audio depend on it), no dither, the Povey window.
  auto fbank = FbankExtractor::with_dither_and_window(static_cast<float>(config.sample_rate), config.fbank_bins,
                                                      0.0F, FbankWindowType::Povey)
                   .with_sample_scale(1.0F);
  auto slot = std::make_shared<SessionSlot>();
  slot->session = std::move(*session);
  return std::shared_ptr<CampPlusSpeakerDiarizationEngine>(
      new CampPlusSpeakerDiarizationEngine(std::move(config), std::move(fbank), std::move(slot)));
}

AudioSpec CampPlusSpeakerDiarizationEngine::input_spec() const { return {config_.sample_rate, 1}; }

// Features of one whole window, already centred. refine_boundaries goes to fbank_ directly
// instead, because it must centre each probe separately.
std::expected<FeatureMatrix, TranscribeCoreError> CampPlusSpeakerDiarizationEngine::speaker_features(
    std::vector<float> samples) const {
  auto features = fbank_.compute_owned(std::move(samples));
  if (!features) return std::unexpected(fail(fmt::format("speaker fbank failed: {}", features.error())));
  subtract_feature_mean(*features);
  return std::move(*features);
}

// Stacks equally shaped matrices into one [batch, rows, cols] tensor, runs the model once and
// returns one unit-length embedding per matrix, in input order. One bad shape or one unusable
// embedding fails the whole batch.
std::expected<EmbeddedBatch, TranscribeCoreError> CampPlusSpeakerDiarizationEngine::embed_features(
    std::vector<FeatureMatrix> features) const {
  const std::size_t batch = features.size();
  const std::size_t rows = batch == 0 ? 0 : features[0].rows();
  const std::size_t cols = batch == 0 ? 0 : features[0].cols();
  std::vector<float> stacked;
  stacked.reserve(batch * rows * cols);
  for (auto& f : features) {
    // The first matrix sets the shape. A different one would shift all the rows stacked after it.
    if (f.rows() != rows || f.cols() != cols)
      return std::unexpected(fail(fmt::format("stack speaker features failed: shape mismatch: expected [{}, {}], got [{}, {}]",
                                              rows, cols, f.rows(), f.cols())));
    stacked.insert(stacked.end(), f.data().begin(), f.data().end());
    // Frees each matrix once it is copied, so the batch is not held in memory twice.
    f = FeatureMatrix();
  }

  // Holds a share of the slot for the length of the call.
  const auto slot = session_;
  const std::string input_name = config_.embedding_input_name;
  const std::string output_name = config_.embedding_output_name;
  // The model run; a failure inside leaves the session usable (the lock is scoped).
  auto job = [&]() -> std::expected<EmbeddedBatch, TranscribeCoreError> {
    onnx::Inputs inputs;
    if (auto added = inputs.add_f32(input_name, std::move(stacked),
                                    {static_cast<std::int64_t>(batch), static_cast<std::int64_t>(rows),
                                     static_cast<std::int64_t>(cols)});
        !added)
      return std::unexpected(fail(fmt::format("create speaker input tensor failed: {}", added.error())));
    // Taken only after the input tensor is built, so other callers wait for the run and the
    // normalising but not for the copying. The clock starts after it, which keeps waiting time out
    // of inference_time.
    std::lock_guard lock(slot->mutex);
    const auto started = Clock::now();
    auto outputs = slot->session->run(inputs, {output_name});
    if (!outputs) return std::unexpected(fail(fmt::format("speaker ONNX inference failed: {}", outputs.error())));
    auto view = outputs->f32(output_name);
    if (!view) return std::unexpected(fail(fmt::format("extract speaker embedding failed: {}", view.error().detail)));
    const auto& shape = view->shape;
    // Expects [batch, dim] with dim above 0. The signs are tested before the casts to unsigned,
    // and the size check guarantees that the row slices below stay inside the data.
    if (shape.size() != 2 || shape[0] < 0 || static_cast<std::size_t>(shape[0]) != batch || shape[1] <= 0 ||
        view->data.size() != batch * static_cast<std::size_t>(shape[1]))
      return std::unexpected(fail("speaker embedding batch shape mismatch"));
    const auto dim = static_cast<std::size_t>(shape[1]);
    EmbeddedBatch out;
    out.embeddings.reserve(batch);
    for (std::size_t b = 0; b < batch; ++b) {
      std::vector<float> row(view->data.begin() + static_cast<std::ptrdiff_t>(b * dim),
                             view->data.begin() + static_cast<std::ptrdiff_t>((b + 1) * dim));
      float sum = 0;
      for (float v : row) sum += v * v;
      const float norm = std::sqrt(sum);
      // A zero norm would divide by zero, and a NaN or infinite one would spread into every later
      // comparison.
      if (!std::isfinite(norm) || norm <= 1e-12F)
        return std::unexpected(fail("speaker embedding norm is zero or non-finite"));
      // With unit length, the dot product of two embeddings is their cosine similarity.
      for (float& v : row) v /= norm;
      out.embeddings.push_back(std::move(row));
    }
    out.inference_time = Clock::now() - started;
    return out;
  };
  // Turns exceptions into the error type callers already handle. The lock is released while the
  // exception unwinds.
  try {
    return job();
  } catch (const std::exception& e) {
    return std::unexpected(fail(fmt::format("speaker ONNX task failed: {}", e.what())));
  }
}

// Result k belongs to samples_list[k]. No entry is skipped on failure: the first error ends the
// call, so a successful result has as many embeddings as there were inputs.
std::expected<ExtractedEmbeddings, TranscribeCoreError> CampPlusSpeakerDiarizationEngine::extract_embeddings(
    std::vector<std::vector<float>> samples_list) const {
  ExtractedEmbeddings out;
  const auto started = Clock::now();
  std::vector<FeatureMatrix> features;
  features.reserve(samples_list.size());
  for (auto& samples : samples_list) {
    auto f = speaker_features(std::move(samples));
    if (!f) return std::unexpected(std::move(f.error()));
    features.push_back(std::move(*f));
  }
  out.feature_time = Clock::now() - started;
  auto embedded = embed_features(std::move(features));
  if (!embedded) return std::unexpected(std::move(embedded.error()));
  out.embeddings = std::move(embedded->embeddings);
  out.inference_time = embedded->inference_time;
  return out;
}

// Wraps the buffer as a source so that both entry points share one path. This is the reverse of
// the base class, which is why the source variant has to be overridden here.
SpeakerSegments CampPlusSpeakerDiarizationEngine::diarize_with_progress(
    const AudioBuffer& audio, std::span<const TranscribeSegmentRange> speech_ranges,
    CoreProgressReporter& reporter) const {
  return diarize_source_with_progress(BufferAudioSource(audio), speech_ranges, reporter);
}

SpeakerSegments CampPlusSpeakerDiarizationEngine::diarize_source_with_progress(
    const AudioSource& audio, std::span<const TranscribeSegmentRange> speech_ranges,
    CoreProgressReporter& reporter) const {
  if (audio.spec() != input_spec())
    return std::unexpected(
        fail(fmt::format("speaker diarization expects {}, got {}", input_spec().debug(), audio.spec().debug())));
  // Nothing to listen to is a success with no segments, not an error.
  if (audio.empty() || speech_ranges.empty()) return std::vector<SpeakerSegment>{};

  const std::uint64_t duration_ms = audio.duration_ms();
  const auto windows = make_windows_from_speech_ranges(duration_ms, speech_ranges, config_);
  const std::size_t total = windows.size();
  log::info(kTarget,
            "[transcribe_core][speaker] windows_ready speech_ranges={} windows={} audio_duration_ms={} window_ms={} "
            "hop_ms={}",
            speech_ranges.size(), total, duration_ms, config_.window_ms, config_.hop_ms);
  if (total == 0) return std::vector<SpeakerSegment>{};

  const auto run_started = Clock::now();
  const std::size_t window_samples = embedding_window_samples(config_);
  const std::size_t sample_count = audio.frames();  // mono
  // Reused for each read; a window that is kept gets its own copy.
  std::vector<float> cut;
  std::vector<WindowEmbedding> items;
  std::size_t extended = 0;
  std::chrono::nanoseconds feature_time{}, inference_time{};
  for (std::size_t first = 0; first < total; first += kBatchSize) {
    // Reported before the batch is worked on, so 40 windows give 0, 16 and 32 of 40. An error from
    // the reporter ends the run here, which makes this the point where it can be stopped between
    // batches.
    if (auto r = reporter.report({first, total, CoreProgressStage::EmbeddingSpeakers}); !r)
      return std::unexpected(std::move(r.error()));
    const auto batch_started = Clock::now();
    const std::size_t last = std::min(first + kBatchSize, total);
    std::vector<DiarizationWindow> kept;
    std::vector<std::vector<float>> kept_samples;
    for (std::size_t w = first; w < last; ++w) {
      // The start rounds down and the end rounds up, so a partial sample at either edge is
      // included. Both are clipped to the audio, and a window beyond its end comes out empty and
      // is skipped below.
      const std::size_t from = sample_at(config_.sample_rate, windows[w].start_ms, false, sample_count);
      const std::size_t to = sample_at(config_.sample_rate, windows[w].end_ms, true, sample_count);
      // The first test also protects the unsigned subtraction in the second.
      if (to <= from || to - from < kMinWindowSamples) continue;
      if (auto read = audio.read(from, to - from, cut); !read) return std::unexpected(std::move(read.error()));
      // Quiet windows are dropped before features are computed, so they cost no inference and
      // cannot form a cluster of their own.
      if (config_.min_window_rms > rms_of(cut)) continue;
      std::vector<float> window(cut.begin(), cut.end());
      if (window.size() < window_samples) {
        // Repeat the window's own sound so every window of a batch has one shape.
        const std::size_t n = window.size();
        window.reserve(window_samples);
        // n is fixed before the window grows, so j % n stays within the original samples. A window
        // of 10000 samples padded to 24000 gets itself once more and then its first 4000.
        for (std::size_t j = 0; window.size() < window_samples; ++j) window.push_back(window[j % n]);
        ++extended;
      }
      // These two lists must grow together: the embeddings come back in the order of kept_samples
      // and are paired with kept by index.
      kept.push_back(windows[w]);
      kept_samples.push_back(std::move(window));
    }
    // A batch can lose all its windows to the checks above, and the model is not run on an empty
    // one.
    if (kept.empty()) continue;
    auto extracted = extract_embeddings(std::move(kept_samples));
    if (!extracted) return std::unexpected(std::move(extracted.error()));
    feature_time += extracted->feature_time;
    inference_time += extracted->inference_time;
    for (std::size_t k = 0; k < kept.size(); ++k)
      items.push_back({kept[k], std::move(extracted->embeddings[k])});
    log::debug(kTarget,
               "[transcribe_core][speaker] embedding_progress processed_windows={} total_windows={} kept_items={} "
               "batch_elapsed_ms={} total_elapsed_ms={} features_ms={} inference_ms={}",
               last, total, items.size(), elapsed_ms(batch_started), elapsed_ms(run_started), whole_ms(feature_time),
               whole_ms(inference_time));
  }
  log::info(kTarget, "[transcribe_core][speaker] embeddings_done items={} features_ms={} inference_ms={} elapsed_ms={}",
            items.size(), whole_ms(feature_time), whole_ms(inference_time), elapsed_ms(run_started));
  // Speech ranges were given but every window was too short or too quiet. That is logged, yet it
  // still counts as a success without speakers.
  if (items.empty()) {
    log::warn(kTarget, "[transcribe_core][speaker] no_embedding_items total_windows={} elapsed_ms={}", total,
              elapsed_ms(run_started));
    return std::vector<SpeakerSegment>{};
  }

  if (auto r = reporter.report({0, 1, CoreProgressStage::ClusteringSpeakers}); !r)
    return std::unexpected(std::move(r.error()));
  const auto clustering_started = Clock::now();
  log::info(kTarget,
            "[transcribe_core][speaker] clustering_start algorithm=hybrid_ahc_sparse_spectral items={} "
            "padded_windows={} embedding_window_samples={}",
            items.size(), extended, window_samples);
  std::vector<std::size_t> labels;
  // Clustering signals failure by exception, unlike the calls around it, so it is translated here.
  try {
    labels = cluster_embeddings(items, config_);
  } catch (const std::exception& e) {
    return std::unexpected(fail(fmt::format("speaker clustering task failed: {}", e.what())));
  }
  // Takes labels as numbers from 0 without gaps: 0, 2, 1 means 3 speakers. The count is used only
  // in the log.
  const std::size_t speakers = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
  log::info(kTarget, "[transcribe_core][speaker] clustering_done items={} speakers={} elapsed_ms={}", items.size(),
            speakers, elapsed_ms(clustering_started));

  auto segments = labels_to_segments(items, labels, config_.segment_merge_gap_ms);
  // Needs the same items and labels as the step before, since the speaker centroids are built from
  // them.
  auto refined = refine_boundaries(audio, std::move(segments), items, labels, reporter);
  if (!refined) return std::unexpected(std::move(refined.error()));
  log::info(kTarget, "[transcribe_core][speaker] diarize_done segments={} items={} total_windows={} elapsed_ms={}",
            refined->size(), items.size(), total, elapsed_ms(run_started));
  return std::move(*refined);
}

// Moves the borders between neighbouring segments to where the voice changes. For each group of
// borders it embeds probes across the region, scores them against the centroids of the speakers
// involved and sets every border between two probes. A group that cannot be judged keeps its
// borders, while read, inference and reporter errors end the call. Only the inner borders of a
// group change; speakers and the number of segments do not.
std::expected<std::vector<SpeakerSegment>, TranscribeCoreError> CampPlusSpeakerDiarizationEngine::refine_boundaries(
    const AudioSource& audio, std::vector<SpeakerSegment> segments, std::span<const WindowEmbedding> items,
    std::span<const std::size_t> labels, CoreProgressReporter& reporter) const {
  const auto groups = boundary_groups(segments, config_.hop_ms);
  if (groups.empty()) return segments;
  const auto started = Clock::now();
  const auto centroids = speaker_centroids(items, labels);
  const std::size_t sample_count = audio.frames();  // mono
  std::size_t probes_counted = 0;
  std::size_t moved = 0;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const BoundaryGroup& g = groups[gi];
    if (auto r = reporter.report({gi, groups.size(), CoreProgressStage::ClusteringSpeakers}); !r)
      return std::unexpected(std::move(r.error()));
    // Widens the region by the margin but not past the group's outer segments, so a region of 2000
    // to 3000 ms reads 1625 to 3375 ms at most. The comparison before the subtraction keeps the
    // unsigned value from wrapping near the start.
    const std::uint64_t from = std::max(g.region_start > kContextMarginMs ? g.region_start - kContextMarginMs : 0,
                                        segments[g.first].start_ms);
    const std::uint64_t to = std::min(g.region_end + kContextMarginMs, segments[g.first + g.count].end_ms);
    const std::size_t first_sample = sample_at(config_.sample_rate, from, false, sample_count);
    const std::size_t end_sample = sample_at(config_.sample_rate, to, true, sample_count);
    std::vector<float> context;
    if (end_sample > first_sample) {
      if (auto read = audio.read(first_sample, end_sample - first_sample, context); !read)
        return std::unexpected(std::move(read.error()));
    }
    auto features = fbank_.compute_owned(std::move(context));
    // Too little audio for even one probe leaves the group as it was. The row check also keeps the
    // subtraction of kProbeFrames below from wrapping.
    if (!features || features->rows() < kProbeFrames) continue;

    const auto probes = probe_centers(g.region_start, g.region_end, kProbeStepMs);
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(probes.size());
    for (std::size_t p0 = 0; p0 < probes.size(); p0 += kBatchSize) {
      std::vector<FeatureMatrix> batch;
      for (std::size_t p = p0; p < std::min(p0 + kBatchSize, probes.size()); ++p) {
        const std::uint64_t probe_start = probes[p] > kContextMarginMs ? probes[p] - kContextMarginMs : 0;
        // Frame positions count from the start of the context that was read, not of the recording.
        // With from at 1625, a probe centred on 2200 starts at 1825, which is 200 ms in, or frame
        // 20.
        const std::uint64_t offset = probe_start > from ? probe_start - from : 0;
        // Near the end the probe is pulled back so that all its frames exist: with 100 rows, the
        // last possible first frame is 27. Every probe thus has the same shape, as embed_features
        // requires.
        const std::size_t first_frame =
            std::min(static_cast<std::size_t>(offset / kFrameShiftMs), features->rows() - kProbeFrames);
        const auto rows = FeatureRows::of(*features, first_frame, kProbeFrames);
        // A copy, because centring changes the values and other probes may read the same rows.
        FeatureMatrix probe(kProbeFrames, features->cols(), std::vector<float>(rows.data.begin(), rows.data.end()));
        subtract_feature_mean(probe);
        batch.push_back(std::move(probe));
      }
      auto embedded = embed_features(std::move(batch));
      if (!embedded) return std::unexpected(std::move(embedded.error()));
      for (auto& e : embedded->embeddings) embeddings.push_back(std::move(e));
    }
    probes_counted += probes.size();

    // A group of count borders lies between count + 1 consecutive segments.
    const std::size_t k_count = g.count + 1;
    std::vector<const std::vector<float>*> columns;
    for (std::size_t k = 0; k < k_count; ++k) {
      const auto it = centroids.find(segments[g.first + k].speaker);
      // A speaker without a centroid leaves the columns short, and the check after the loop then
      // skips the whole group.
      if (it == centroids.end()) break;
      columns.push_back(&it->second);
    }
    if (columns.size() != k_count) continue;
    // One row per probe and one column per segment, not per speaker: segments of speakers 0, 1, 0
    // give three columns, the first and last from the same centroid.
    std::vector<std::vector<float>> scores(embeddings.size(), std::vector<float>(k_count));
    for (std::size_t p = 0; p < embeddings.size(); ++p)
      for (std::size_t k = 0; k < k_count; ++k) scores[p][k] = dot_prefix(embeddings[p], *columns[k]);
    const auto cuts = assign_cuts(scores);
    // No assignment means the borders stay where clustering put them.
    if (!cuts) continue;
    for (std::size_t i = 0; i + 1 < k_count; ++i) {
      const std::size_t p = (*cuts)[i];
      // Cut p separates probe p - 1 from probe p, so it has to be at least 1 and below the number
      // of probes. Probes at 2200 and 2400 ms put the border at 2300.
      const std::uint64_t t = (probes[p - 1] + probes[p]) / 2;
      if (segments[g.first + i].end_ms != t) ++moved;
      // Both neighbours get the same time, so the border has neither gap nor overlap.
      segments[g.first + i].end_ms = t;
      segments[g.first + i + 1].start_ms = t;
    }
  }
  log::info(kTarget, "[transcribe_core][speaker] boundaries_refined groups={} probes={} moved={} elapsed_ms={}",
            groups.size(), probes_counted, moved, elapsed_ms(started));
  return segments;
}

// Uses the default configuration and hands the engine out through the interface pointer.
std::expected<std::shared_ptr<SpeakerDiarizationEngine>, TranscribeCoreError>
DefaultSpeakerDiarizationEngineFactory::create_speaker(std::filesystem::path model_path) const {
  auto engine = CampPlusSpeakerDiarizationEngine::from_paths(model_path);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return std::shared_ptr<SpeakerDiarizationEngine>(std::move(*engine));
}

}  // namespace pmx::transcribe_core
