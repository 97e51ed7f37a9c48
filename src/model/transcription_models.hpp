#pragma once
// The recognition models offered to the user: each names the catalogue
// directory of its own files and an engine kind, which decides the engine, the
// other directories it needs and the languages it offers.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/language.hpp"
#include "model/error.hpp"
#include "transcribe_core/asr_engine.hpp"

namespace pmx::model {

// Kinds below Qwen3Asr have an engine on this platform.
enum class AsrModelKind { ParaformerChinese, ParaformerEnglish, ParaformerContextual, SenseVoice, Qwen3Asr,
                          WhisperSmall, WhisperLargeV3Turbo };

struct TranscriptionModel {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view catalog_id;
  AsrModelKind kind;
};

namespace transcription_models {

inline constexpr std::string_view kRetiredModelId = "paraformer-large-zh-cn-contextual";
inline constexpr std::string_view kVadCatalogId = "speech_fsmn_vad_zh-cn-16k-common-onnx";
inline constexpr std::string_view kPunctuationCatalogId = "punc_ct-transformer_zh-cn-common-vocab272727-onnx";
inline constexpr std::string_view kSpeakerCatalogId = "speech_campplus_sv_zh-cn_16k-common-onnx";

// All eight rows in table order, the retired one included.
const std::vector<TranscriptionModel>& all();
std::expected<TranscriptionModel, ModelError> find_asr_model(std::string_view id);
// Own directory, detector, punctuation (Paraformer kinds only), speaker.
std::vector<std::string_view> required_models(const TranscriptionModel& model);
// The name the interface knows a shared directory by ("detector",
// "punctuation", "speaker"); none for a recognition model's own directory.
std::optional<std::string_view> shared_part(std::string_view catalog_id);

bool has_engine(AsrModelKind kind);
bool needs_punctuation(AsrModelKind kind);
// The engine of a kind with one.
std::optional<transcribe_core::AsrEngineType> engine_type(AsrModelKind kind);
// The languages offered, in declared order; empty for fixed-language models.
std::vector<TranscribeLanguage> languages(AsrModelKind kind);

}  // namespace transcription_models
}  // namespace pmx::model
