#pragma once
// The persisted settings record and the text form of settings.json.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "settings/sections/ai.hpp"
#include "common/language.hpp"
#include "settings/sections/recording_source.hpp"

namespace pmx::settings {

using Json = nlohmann::ordered_json;

// The layout version this program writes.
inline constexpr std::uint32_t kSchemaVersion = 6;

enum class UiTheme { System, Light, Dark };

// "System", "Light", "Dark": how a theme appears in log lines.
std::string_view debug_name(UiTheme theme);

std::string default_ui_locale();

// <documents>/沛墨声/录音, where <documents> is the desktop's documents folder,
// else $HOME/Documents, else ./Documents. Creates nothing.
std::filesystem::path default_recording_dir();

struct GeneralSettings {
  bool speaker_diarization_enabled = false;
  TranscribeLanguage transcription_language = TranscribeLanguage::Auto;
  bool auto_start_enabled = false;
  std::string ui_locale = default_ui_locale();
  UiTheme ui_theme = UiTheme::System;
  recording::RecordingSource recording_source;
  std::filesystem::path recording_dir = default_recording_dir();
  bool operator==(const GeneralSettings&) const = default;
};

struct ModelSettings {
  std::filesystem::path model_root;
  std::string default_asr_model_id;
  bool operator==(const ModelSettings&) const = default;
};

struct McpSettings {
  bool enabled = false;
  bool operator==(const McpSettings&) const = default;
};

struct SoftwareUpdateSettings {
  bool check_on_startup_enabled = true;
  bool operator==(const SoftwareUpdateSettings&) const = default;
};

struct AnalyticsSettings {
  bool enabled = true;
  std::string install_id;
  // Enabled, with a freshly drawn random UUID v4 as installation id.
  static AnalyticsSettings make_default();
  bool operator==(const AnalyticsSettings&) const = default;
};

struct AppSettings {
  std::uint32_t schema_version = kSchemaVersion;
  GeneralSettings general;
  ModelSettings model;
  McpSettings mcp;
  SoftwareUpdateSettings software_update;
  ai_content::AiSettings ai;
  AnalyticsSettings analytics;
  bool operator==(const AppSettings&) const = default;
};

bool valid_utf8(std::string_view text);

// A lowercase hyphenated random UUID version 4.
std::string new_uuid_v4();

// Fails only for a path that is not valid UTF-8.
std::expected<Json, std::string> to_json(const GeneralSettings& general);
std::expected<Json, std::string> to_json(const ModelSettings& model);
Json to_json(const McpSettings& mcp);
Json to_json(const SoftwareUpdateSettings& software_update);
Json to_json(const AnalyticsSettings& analytics);
std::expected<Json, std::string> to_json(const AppSettings& settings);

// The file text: two-space pretty JSON, keys in declared order, raw UTF-8, no
// trailing newline. Fails with the writer's message.
std::expected<std::string, std::string> to_settings_text(const AppSettings& settings);

// Reads settings.json text strictly; the error is the reader's message.
std::expected<AppSettings, std::string> parse_settings_text(std::string_view text);

}  // namespace pmx::settings

namespace pmx::json {
template <class E>
struct EnumNames;
template <class T>
struct Traits;

template <>
struct EnumNames<settings::UiTheme> {
  static constexpr std::string_view type_name = "UiTheme";
  static constexpr std::array<std::string_view, 3> names = {"system", "light", "dark"};
};
template <>
struct Traits<settings::GeneralSettings> {
  static std::expected<settings::GeneralSettings, std::string> read(const nlohmann::ordered_json& v);
};
template <>
struct Traits<settings::ModelSettings> {
  static std::expected<settings::ModelSettings, std::string> read(const nlohmann::ordered_json& v);
};
template <>
struct Traits<settings::McpSettings> {
  static std::expected<settings::McpSettings, std::string> read(const nlohmann::ordered_json& v);
};
template <>
struct Traits<settings::SoftwareUpdateSettings> {
  static std::expected<settings::SoftwareUpdateSettings, std::string> read(const nlohmann::ordered_json& v);
};
template <>
struct Traits<settings::AnalyticsSettings> {
  static std::expected<settings::AnalyticsSettings, std::string> read(const nlohmann::ordered_json& v);
};
template <>
struct Traits<settings::AppSettings> {
  static std::expected<settings::AppSettings, std::string> read(const nlohmann::ordered_json& v);
};
}  // namespace pmx::json
