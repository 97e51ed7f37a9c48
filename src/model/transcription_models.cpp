/*
 * Holds the fixed table of recognition models and derives from a model's kind what the rest of the
 * program needs: the directories to have on disk, the engine to build and the languages to offer.
 * Lookup by id returns a copy of a row, and the other functions are plain mappings that keep no
 * state. A new kind must be given its place in the enum order and in both switches.
 */
#include "model/transcription_models.hpp"

namespace pmx::model::transcription_models {

const std::vector<TranscriptionModel>& all() {
  // The rows are views of string literals, so a copied row stays valid for the life of the
  // program.
  static const std::vector<TranscriptionModel> rows{
      {"paraformer-large-zh-cn", "paraformer-large-zh-cn", "专用中文模型",
       "speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx", AsrModelKind::ParaformerChinese},
      {"paraformer-large-en", "paraformer-large-en", "专用英文模型",
       "speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx", AsrModelKind::ParaformerEnglish},
      {"paraformer-large-zh-cn-contextual", "paraformer-large-zh-cn-contextual", "中文热词增强模型",
       "speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx",
       AsrModelKind::ParaformerContextual},
      {"sensevoice-small", "SenseVoice-Small", "中英日韩粤语识别", "SenseVoiceSmall-onnx", AsrModelKind::SenseVoice},
      {"qwen3-asr-0.6b-q6-k", "Qwen3-ASR 0.6B Q6_K", "轻量多语言离线识别", "qwen3-asr-0.6b-q6-k",
       AsrModelKind::Qwen3Asr},
      {"qwen3-asr-1.7b-q5-k-m", "Qwen3-ASR 1.7B Q5_K_M", "多语言离线识别", "qwen3-asr-1.7b-q5-k-m",
       AsrModelKind::Qwen3Asr},
      {"whisper-small-q5-1", "Whisper Small Q5_1", "轻量多语言离线识别", "whisper-small-q5-1",
       AsrModelKind::WhisperSmall},
      {"whisper-large-v3-turbo-q5-0", "Whisper Large-v3 Turbo Q5_0", "多语言离线识别", "whisper-large-v3-turbo-q5-0",
       AsrModelKind::WhisperLargeV3Turbo},
  };
  return rows;
}

std::expected<TranscriptionModel, ModelError> find_asr_model(std::string_view id) {
  for (const TranscriptionModel& row : all())
    if (row.id == id) return row;
  return std::unexpected(ModelError::unknown_model(std::string(id)));
}

std::vector<std::string_view> required_models(const TranscriptionModel& model) {
  // The model's own directory comes first. For example "sensevoice-small" gives three ids (own,
  // detector, speaker), while "paraformer-large-en" gives four, with punctuation third.
  std::vector<std::string_view> ids{model.catalog_id, kVadCatalogId};
  if (needs_punctuation(model.kind)) ids.push_back(kPunctuationCatalogId);
  ids.push_back(kSpeakerCatalogId);
  return ids;
}

std::optional<std::string_view> shared_part(std::string_view catalog_id) {
  if (catalog_id == kVadCatalogId) return "detector";
  if (catalog_id == kPunctuationCatalogId) return "punctuation";
  if (catalog_id == kSpeakerCatalogId) return "speaker";
  return std::nullopt;
}

// Relies on the order of the enum: SenseVoice is 3 and Qwen3Asr is 4, so the first has an engine
// and the second has none. Moving an enumerator changes the answer and can set it at odds with
// engine_type.
bool has_engine(AsrModelKind kind) { return static_cast<int>(kind) < static_cast<int>(AsrModelKind::Qwen3Asr); }

bool needs_punctuation(AsrModelKind kind) {
  return kind == AsrModelKind::ParaformerChinese || kind == AsrModelKind::ParaformerEnglish ||
         kind == AsrModelKind::ParaformerContextual;
}

std::optional<transcribe_core::AsrEngineType> engine_type(AsrModelKind kind) {
  using T = transcribe_core::AsrEngineType::Kind;
  switch (kind) {
    case AsrModelKind::ParaformerChinese: return T::ParaformerChinese;
    case AsrModelKind::ParaformerEnglish: return T::ParaformerEnglish;
    case AsrModelKind::ParaformerContextual: return T::ParaformerContextual;
    case AsrModelKind::SenseVoice: return T::SenseVoice;
    // Takes the kinds from Qwen3Asr on; a kind added without its own case also ends here, as one
    // without an engine.
    default: return std::nullopt;
  }
}

std::vector<TranscribeLanguage> languages(AsrModelKind kind) {
  using L = TranscribeLanguage;
  std::vector<TranscribeLanguage> out;
  switch (kind) {
    case AsrModelKind::ParaformerChinese:
    case AsrModelKind::ParaformerEnglish:
    case AsrModelKind::ParaformerContextual: return out;
    case AsrModelKind::SenseVoice: return {L::Auto, L::Zh, L::En, L::Yue, L::Ja, L::Ko};
    case AsrModelKind::Qwen3Asr:
    case AsrModelKind::WhisperSmall:
    case AsrModelKind::WhisperLargeV3Turbo:
      // The index is cast straight to the language, so the code table must follow the order of the
      // enumerators.
      for (std::size_t i = 0; i < kTranscribeLanguageCodes.size(); ++i) {
        const auto language = static_cast<L>(i);
        // Cantonese came to Whisper with large-v3, so the small model leaves it out while the
        // turbo model offers it.
        if (kind == AsrModelKind::WhisperSmall && language == L::Yue) continue;
        out.push_back(language);
      }
      return out;
  }
  return out;
}

}  // namespace pmx::model::transcription_models
