#pragma once
// The settings-side records of the AI section: own-key providers, their models
// and request options, the chosen default model, and the built-in presets that
// a fresh installation starts with.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmx::ai_content {

using Json = nlohmann::ordered_json;

enum class Protocol { OpenaiChatCompletions };
enum class OutputTokenParameter { MaxTokens, MaxCompletionTokens };
enum class ReasoningEffort { Default, None, Minimal, Low, Medium, High, Xhigh, Max };

struct ModelConfig {
  std::string id;
  std::string name;
  bool operator==(const ModelConfig&) const = default;
};

struct ProviderRequestConfig {
  std::optional<std::uint64_t> max_output_tokens;
  OutputTokenParameter output_token_parameter = OutputTokenParameter::MaxCompletionTokens;
  ReasoningEffort reasoning_effort = ReasoningEffort::Default;
  bool operator==(const ProviderRequestConfig&) const = default;
};

struct ProviderConfig {
  std::string id;
  std::optional<std::string> preset_id;
  bool is_builtin = false;
  std::string name;
  Protocol protocol = Protocol::OpenaiChatCompletions;
  std::string api_base_url;
  std::vector<ModelConfig> models;
  ProviderRequestConfig config;
  // Name of the key's entry in the desktop credential store; never the key.
  std::optional<std::string> credential_ref;
  bool operator==(const ProviderConfig&) const = default;
};

struct ByokSettings {
  std::vector<ProviderConfig> providers;
  bool operator==(const ByokSettings&) const = default;
};

struct ModelSelection {
  std::string provider_id;
  std::string model_id;
  bool operator==(const ModelSelection&) const = default;
};

// The settings section `ai`.
struct AiSettings {
  std::optional<ModelSelection> default_model;
  ByokSettings byok;
  bool operator==(const AiSettings&) const = default;
};

struct ProviderPreset {
  std::string id;
  std::string name;
  std::string api_base_url;
  Protocol protocol = Protocol::OpenaiChatCompletions;
  std::vector<ModelConfig> models;
  ProviderRequestConfig config;
  bool operator==(const ProviderPreset&) const = default;
};

// The presets as the program carries them, with the public base addresses.
std::string_view builtin_preset_text();

// Reads a preset text (a JSON array of presets).
std::expected<std::vector<ProviderPreset>, std::string> parse_presets(std::string_view text);

// The built-in presets, read once. The base addresses can be pointed elsewhere
// with PELMAROTIX_DEEPSEEK_BASE_URL and PELMAROTIX_OPENAI_BASE_URL (read at the
// first call). A preset text that does not read is a programming error and
// stops the program.
const std::vector<ProviderPreset>& provider_presets();

// The providers of a new settings record: one per preset, in preset order, each
// with a fresh UUID v7 id, marked built-in, without a key.
std::vector<ProviderConfig> default_providers();

// The section a new record (or a file without it) holds.
AiSettings default_ai_settings();

Json to_json(const ModelConfig& model);
Json to_json(const ProviderRequestConfig& config);
Json to_json(const ProviderConfig& provider);
Json to_json(const ByokSettings& byok);
Json to_json(const ModelSelection& selection);
Json to_json(const AiSettings& ai);
Json to_json(const ProviderPreset& preset);

}  // namespace pmx::ai_content

namespace pmx::json {
template <class E>
struct EnumNames;
template <class T>
struct Traits;

template <>
struct EnumNames<ai_content::Protocol> {
  static constexpr std::string_view type_name = "Protocol";
  static constexpr std::array<std::string_view, 1> names = {"openai_chat_completions"};
};
template <>
struct EnumNames<ai_content::OutputTokenParameter> {
  static constexpr std::string_view type_name = "OutputTokenParameter";
  static constexpr std::array<std::string_view, 2> names = {"max_tokens", "max_completion_tokens"};
};
template <>
struct EnumNames<ai_content::ReasoningEffort> {
  static constexpr std::string_view type_name = "ReasoningEffort";
  static constexpr std::array<std::string_view, 8> names = {"default", "none", "minimal", "low",
                                                            "medium",  "high", "xhigh",   "max"};
};

template <>
struct Traits<ai_content::ModelConfig> {
  static std::expected<ai_content::ModelConfig, std::string> read(const nlohmann::ordered_json& v);
};
template <>
struct Traits<ai_content::ProviderRequestConfig> {
  static std::expected<ai_content::ProviderRequestConfig, std::string> read(const nlohmann::ordered_json& v);
};
template <>
struct Traits<ai_content::ProviderConfig> {
  static std::expected<ai_content::ProviderConfig, std::string> read(const nlohmann::ordered_json& v);
};
template <>
struct Traits<ai_content::ByokSettings> {
  static std::expected<ai_content::ByokSettings, std::string> read(const nlohmann::ordered_json& v);
};
template <>
struct Traits<ai_content::ModelSelection> {
  static std::expected<ai_content::ModelSelection, std::string> read(const nlohmann::ordered_json& v);
};
template <>
struct Traits<ai_content::AiSettings> {
  static std::expected<ai_content::AiSettings, std::string> read(const nlohmann::ordered_json& v);
};
template <>
struct Traits<ai_content::ProviderPreset> {
  static std::expected<ai_content::ProviderPreset, std::string> read(const nlohmann::ordered_json& v);
};

}  // namespace pmx::json
