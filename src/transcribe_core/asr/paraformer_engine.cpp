/*
 * Implements the Paraformer engines that need audio features alone, one for Chinese and one for
 * English. Both run the same code in the base class; a constant flavour record supplies what
 * differs, namely the engine type, the name and the log text. Creation loads the front end and
 * then the model, and recognition checks the audio, computes features and hands them to the shared
 * inference routine.
 */
#include "transcribe_core/asr/paraformer_engine.hpp"

#include "common/log.hpp"

namespace pmx::transcribe_core {

namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::asr::paraformer";
}  // namespace

// The name is what check_engine_spec puts at the start of its message, so a rejected buffer shows
// which engine refused it.
const ParaformerEngine::Flavour ParaformerEngine::kChinese{AsrEngineType::Kind::ParaformerChinese,
                                                           "ParaformerChineseEngine",
                                                           "✅ Paraformer 中文引擎初始化成功"};
const ParaformerEngine::Flavour ParaformerEngine::kEnglish{AsrEngineType::Kind::ParaformerEnglish,
                                                           "ParaformerEnglishEngine",
                                                           "✅ Paraformer 英文引擎初始化成功"};

// The front end loads before the session, so a bad configuration or token list is reported without
// opening the model.
std::expected<ParaformerEngine, std::string> ParaformerEngine::create(const Flavour& flavour,
                                                                      const AsrModelPaths& paths) {
  auto front = asr::ParaformerFrontEnd::load(paths);
  if (!front) return std::unexpected(std::move(front.error()));
  auto session = asr::open_recognition_model(paths.model_path);
  if (!session) return std::unexpected(std::move(session.error()));
  // The text is passed as an argument, not as the format, so braces in it would be printed as they
  // stand.
  log::info(kTarget, "{}", flavour.loaded_log);
  return ParaformerEngine(flavour, std::move(*front), std::move(*session));
}

std::expected<std::string, TranscribeCoreError> ParaformerEngine::recognize(const AudioBuffer& audio,
                                                                            TranscribeLanguage /*language*/) const {
  if (auto ok = asr::check_engine_spec(flavour_.name, audio); !ok) return std::unexpected(ok.error());
  // Tested after the format, so an empty buffer with the wrong format gets the format error.
  if (audio.empty()) return std::unexpected(TranscribeCoreError::from("音频数据为空"));
  auto features = front_.features(audio);
  if (!features) return std::unexpected(features.error());
  // The empty span tells run_paraformer to leave out the bias_embed input.
  return asr::run_paraformer(*session_, std::move(*features), {}, front_.decoder,
                             {.convert_logits = "转换 logits 为 Array3 失败: {}"});
}

// The base does all the loading; its result is moved into the derived type, which callers need as
// a concrete class. An error passes through unchanged.
std::expected<ParaformerChineseEngine, std::string> ParaformerChineseEngine::create(const AsrModelPaths& paths) {
  auto base = ParaformerEngine::create(kChinese, paths);
  if (!base) return std::unexpected(std::move(base.error()));
  return ParaformerChineseEngine(std::move(*base));
}

// Differs from the Chinese variant only in the flavour; the model files come from the paths given,
// and nothing here checks that they are for English.
std::expected<ParaformerEnglishEngine, std::string> ParaformerEnglishEngine::create(const AsrModelPaths& paths) {
  auto base = ParaformerEngine::create(kEnglish, paths);
  if (!base) return std::unexpected(std::move(base.error()));
  return ParaformerEnglishEngine(std::move(*base));
}

}  // namespace pmx::transcribe_core
