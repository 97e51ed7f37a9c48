/*
 * Turns an engine type and a set of model resources into a ready recognition engine behind the
 * common AsrEngine pointer. Types and resources that don't fit are turned away first, so no model
 * file is opened for them. The switch then calls the create function of the matching engine, and
 * the helper template brings its result, engine or error text, into the factory's own return type.
 */
#include "transcribe_core/asr/default_asr_engine_factory.hpp"

#include <fmt/format.h>

#include "transcribe_core/asr/paraformer_contextual_engine.hpp"
#include "transcribe_core/asr/paraformer_engine.hpp"
#include "transcribe_core/asr/sensevoice_engine.hpp"

namespace pmx::transcribe_core {

namespace {

constexpr std::string_view kMismatch = "ASR engine type and model resources do not match";

// Each create function returns its engine by value with a plain string error. The engine is moved
// to the heap and the pointer converts to the AsrEngine base on return.
template <class Engine>
std::expected<std::shared_ptr<AsrEngine>, TranscribeCoreError> shared(std::expected<Engine, std::string> engine) {
  if (!engine) return std::unexpected(TranscribeCoreError::from(engine.error()));
  return std::make_shared<Engine>(std::move(*engine));
}

}  // namespace

std::expected<std::shared_ptr<AsrEngine>, TranscribeCoreError> DefaultAsrEngineFactory::create_asr(
    AsrEngineType type, AsrModelResources resources, bool /*option*/) const {
  using Kind = AsrEngineType::Kind;
  // Tested before the resources, so a custom type is reported by its name even when the resources
  // would not fit either.
  if (type.kind() == Kind::Custom)
    return std::unexpected(TranscribeCoreError::from(
        fmt::format("DefaultAsrEngineFactory does not know custom ASR engine type: {}", type.custom_name())));
  // get_if gives null when the variant holds another kind of resources; the check below makes
  // every *paths in the switch valid.
  const auto* paths = std::get_if<AsrModelPaths>(&resources);
  if (type.kind() == Kind::Unsupported || paths == nullptr)
    return std::unexpected(TranscribeCoreError::from(kMismatch));
  switch (type.kind()) {
    case Kind::ParaformerChinese: return shared(ParaformerChineseEngine::create(*paths));
    case Kind::ParaformerEnglish: return shared(ParaformerEnglishEngine::create(*paths));
    case Kind::ParaformerContextual: return shared(ParaformerContextualEngine::create(*paths));
    case Kind::SenseVoice: return shared(SenseVoiceEngine::create(*paths));
    default: return std::unexpected(TranscribeCoreError::from(kMismatch));
  }
}

}  // namespace pmx::transcribe_core
