/*
 * Turns a buffer of speech into timed tokens or plain text with a CTC model. create loads the
 * config, the CMVN data, the vocabulary and the model in turn and builds the engine only when all
 * have succeeded. recognize_tokens carries the samples through filter bank, feature processor and
 * ONNX session; row_ids then reduces the scores to one id per output row and collapse turns those
 * ids into tokens with times. recognize runs the same path and joins the token texts. Inference
 * failures and exceptions come back as error values.
 */
#include "transcribe_core/asr/sensevoice_engine.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <span>

#include "common/log.hpp"
#include "transcribe_core/asr/paraformer_common.hpp"
#include "transcribe_core/model/config_loader.hpp"
#include "transcribe_core/model/tokens.hpp"

namespace pmx::transcribe_core {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::asr::sensevoice";
constexpr std::string_view kEngineName = "SenseVoiceEngine";
// Row i after the prompt rows is stamped 60·i − 30 ms, so row 1 gives 30 ms and row 2 gives 90 ms.
constexpr std::uint64_t kMsPerRow = 60;
constexpr std::uint64_t kRowOffsetMs = 30;
// Sentence start and end ("<s>", "</s>" in the published vocabulary): marks
// of the model, not words, as in the Paraformer decoding.
constexpr std::uint32_t kSentenceStartId = 1;
constexpr std::uint32_t kSentenceEndId = 2;

// Id 0 is the CTC blank. The range test has to stay first, because it guards the vocabulary lookup
// at the end of the condition.
bool is_text_id(std::uint32_t id, const std::vector<std::string>& vocabulary) {
  return id < vocabulary.size() && id != 0 && id != kSentenceStartId && id != kSentenceEndId &&
         !vocabulary[id].starts_with("<|");
}

// The pattern arrives as a parameter, so fmt cannot check it at compile time and needs
// fmt::runtime. Each pattern must hold at most one placeholder: a second one would make fmt throw.
TranscribeCoreError fail(std::string_view format, std::string_view detail) {
  return TranscribeCoreError::from(fmt::format(fmt::runtime(format), detail));
}

// The first index of the largest score; NaN never wins and a row without a
// score above -inf gives 0. A real vocabulary has some 25 000 entries a row:
// the largest value is found four vectors at a time (no index kept), then its
// first position. maxps(x, m) is x > m ? x : m, so NaN keeps m.
std::uint32_t first_best(std::span<const float> row) {
  constexpr float kLowest = -std::numeric_limits<float>::infinity();
  const float* p = row.data();
  const std::size_t n = row.size();
  __m128 m0 = _mm_set1_ps(kLowest), m1 = m0, m2 = m0, m3 = m0;
  std::size_t v = 0;
  // Takes 16 floats a round. A row of 25 scores has one round for indices 0 to 15 and leaves 9 to
  // the scalar loop below. The loads are unaligned because a span promises no 16-byte alignment.
  for (; v + 16 <= n; v += 16) {
    // The new scores must stay the first argument. With the two swapped, a NaN would replace the
    // running maximum and the scores seen before it in that lane would be lost.
    m0 = _mm_max_ps(_mm_loadu_ps(p + v), m0);
    m1 = _mm_max_ps(_mm_loadu_ps(p + v + 4), m1);
    m2 = _mm_max_ps(_mm_loadu_ps(p + v + 8), m2);
    m3 = _mm_max_ps(_mm_loadu_ps(p + v + 12), m3);
  }
  alignas(16) float lanes[16];
  _mm_store_ps(lanes, m0);
  _mm_store_ps(lanes + 4, m1);
  _mm_store_ps(lanes + 8, m2);
  _mm_store_ps(lanes + 12, m3);
  float best = kLowest;
  for (const float lane : lanes) best = lane > best ? lane : best;
  for (; v < n; ++v) best = p[v] > best ? p[v] : best;
  // Nothing above -inf was found: the row is empty or holds only NaN and -inf. Id 0 is the blank,
  // which collapse drops.
  if (!(best > kLowest)) return 0;
  // Exact comparison is right here, since best is a copy of one of the scores. For {0.1, 0.7, 0.7}
  // the search stops at index 1.
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] == best) return static_cast<std::uint32_t>(i);
  return 0;
}

}  // namespace

// The first step that fails ends the loading and its message is handed on unchanged. The filter
// bank and the feature processor take their settings from the same config, so that both agree with
// the model's training set-up.
std::expected<SenseVoiceEngine, std::string> SenseVoiceEngine::create(const AsrModelPaths& paths) {
  auto config = load_config(paths.config_path);
  if (!config) return std::unexpected(std::move(config.error()));
  const auto& fe = config->frontend_conf;
  // No dither: the same audio always gives the same tokens.
  auto fbank =
      FbankExtractor::with_dither_and_window(static_cast<float>(fe.fs), fe.n_mels, 0.0F, FbankWindowType::Hamming);
  auto processor = FeatureProcessor::create(paths.cmvn_path, fe.lfr_m, fe.lfr_n);
  if (!processor) return std::unexpected(std::move(processor.error()));
  auto vocabulary = load_tokens(paths.tokens_path);
  if (!vocabulary) return std::unexpected(std::move(vocabulary.error()));
  auto session = asr::open_recognition_model(paths.model_path);
  if (!session) return std::unexpected(std::move(session.error()));
  log::info(kTarget, "[transcribe][core] sensevoice_loaded tokens={}", vocabulary->size());
  return SenseVoiceEngine(std::move(fbank), std::move(*processor), std::move(*vocabulary), std::move(*session));
}

std::int32_t SenseVoiceEngine::language_id(TranscribeLanguage language) {
  switch (language) {
    case TranscribeLanguage::Zh: return 3;
    case TranscribeLanguage::En: return 4;
    case TranscribeLanguage::Yue: return 7;
    case TranscribeLanguage::Ja: return 11;
    case TranscribeLanguage::Ko: return 12;
    default: return 0;
  }
}

// With 12 positions and valid_rows 10, rows 4 to 9 are read and six ids come back. Index 0 of the
// result is the first row after the prompt, which is what collapse bases its times on.
std::vector<std::uint32_t> SenseVoiceEngine::row_ids(const asr::Logits3View& logits, std::int32_t valid_rows) {
  std::vector<std::uint32_t> ids;
  if (logits.batch() == 0) return ids;
  // A negative count is raised to 0 before the cast; cast directly, it would become a huge size
  // and every row would count as valid.
  const auto n = std::min(logits.positions(), static_cast<std::size_t>(std::max(valid_rows, 0)));
  // Also keeps the unsigned subtraction in reserve from wrapping when there are fewer rows than
  // prompt rows.
  if (n <= kPromptRows) return ids;
  ids.reserve(n - kPromptRows);
  for (std::size_t r = kPromptRows; r < n; ++r) ids.push_back(first_best(logits.row(r)));
  return ids;
}

// For ids {5, 5, 0, 5}, with 5 a word, the result is two tokens: one at 0 ms and, after the blank,
// one at 60·3 − 30 = 150 ms.
std::vector<TimedToken> SenseVoiceEngine::collapse(std::span<const std::uint32_t> ids,
                                                   const std::vector<std::string>& vocabulary) {
  std::vector<TimedToken> tokens;
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto id = ids[i];
    if (id != previous && is_text_id(id, vocabulary)) {
      // Row 0 is a case of its own because 0 − 30 would wrap in unsigned arithmetic.
      const std::uint64_t time_ms = i == 0 ? 0 : kMsPerRow * i - kRowOffsetMs;
      tokens.push_back(TimedToken{asr::word_start_to_space(vocabulary[id]), time_ms});
    }
    // Updated for blanks and marks too, not just for emitted tokens: a blank between two equal ids
    // is what lets the second one through.
    previous = id;
  }
  return tokens;
}

std::expected<std::vector<TimedToken>, TranscribeCoreError> SenseVoiceEngine::recognize_tokens(
    const AudioBuffer& audio, TranscribeLanguage language) const {
  if (auto ok = asr::check_engine_spec(kEngineName, audio); !ok) return std::unexpected(ok.error());
  // No samples is a success without tokens, and the model is not run.
  if (audio.empty()) return std::vector<TimedToken>{};
  auto fbank = fbank_.compute_owned(audio.samples());
  if (!fbank) return std::unexpected(TranscribeCoreError::from(fbank.error()));
  auto features = processor_.process(std::move(*fbank));

  std::vector<std::uint32_t> ids;
  try {
    // The shape is read before take_data gives the feature values away to the input tensor.
    const auto rows = static_cast<std::int64_t>(features.rows());
    const auto cols = static_cast<std::int64_t>(features.cols());
    onnx::Inputs inputs;
    if (auto r = inputs.add_f32("speech", std::move(features).take_data(), {1, rows, cols}); !r)
      return std::unexpected(fail("创建 speech tensor 失败: {}", r.error()));
    const std::pair<const char*, std::int32_t> scalars[] = {
        {"speech_lengths", static_cast<std::int32_t>(rows)}, {"language", language_id(language)}, {"textnorm", kTextNorm}};
    for (const auto& [name, value] : scalars) {
      if (auto r = inputs.add_i32(name, {value}, {1}); !r)
        return std::unexpected(TranscribeCoreError::from(fmt::format("创建 {} tensor 失败: {}", name, r.error())));
    }
    auto outputs = session_->run(inputs, {"ctc_logits", "encoder_out_lens"});
    if (!outputs) return std::unexpected(fail("ONNX 推理失败: {}", outputs.error()));

    auto logits = outputs->f32("ctc_logits");
    if (!logits) return std::unexpected(fail("提取 ctc_logits 失败: {}", logits.error().detail));
    auto lens = outputs->i32("encoder_out_lens");
    if (!lens) return std::unexpected(fail("提取 encoder_out_lens 失败: {}", lens.error().detail));
    // Checked ahead of the view so that the message can show the actual shape.
    if (logits->rank() != 3) return std::unexpected(fail("ctc_logits 维度错误: {}", logits->shape_text()));
    auto view = asr::as_logits3(*logits);
    if (!view) return std::unexpected(fail("提取 ctc_logits 失败: {}", view.error()));
    // Empty axes are errors here. Passed on, they would end in an empty token list that looks like
    // silence.
    if (view->batch() == 0) return std::unexpected(fail("提取 ctc_logits 失败: {}", "no batch row"));
    if (view->vocab() == 0) return std::unexpected(fail("提取 ctc_logits 失败: {}", "empty vocabulary axis"));
    if (lens->data.empty()) return std::unexpected(fail("提取 encoder_out_lens 失败: {}", "empty tensor"));
    // The scores of a 25 s piece are large: the argmax reads the runtime's
    // buffer in place.
    ids = row_ids(*view, lens->data[0]);
  } catch (const std::exception& e) {
    return std::unexpected(fail("推理任务失败: {}", e.what()));
  }
  // The ids are plain copies, so they outlive the session outputs, whose buffer the view was
  // reading inside the try block.
  return collapse(ids, vocabulary_);
}

std::expected<std::string, TranscribeCoreError> SenseVoiceEngine::recognize(const AudioBuffer& audio,
                                                                            TranscribeLanguage language) const {
  auto tokens = recognize_tokens(audio, language);
  if (!tokens) return std::unexpected(tokens.error());
  // Tokens are joined without a separator, as word_start_to_space has already dealt with the
  // word-start marks; trimming then removes white space at both ends.
  std::string text;
  for (const auto& t : *tokens) text += t.text;
  return std::string(pmx::trim_unicode(text));
}

}  // namespace pmx::transcribe_core
