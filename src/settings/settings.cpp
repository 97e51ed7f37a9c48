/*
 * Converts the settings record to the text of settings.json and back, and works out the defaults
 * that depend on the machine or must be random. Writing builds one ordered JSON object section by
 * section, stops at the first section that fails, and ends in a strict dump. Reading parses the
 * text and gives each section to its own reader, which checks the fields of that section. The AI
 * and analytics sections are optional in the text and are filled in only after the rest has been
 * read without error.
 */
#include "settings/settings.hpp"

#include <cstdlib>
#include <fstream>
#include <random>

#include "common/json_reader.hpp"

namespace pmx::settings {
namespace {

}  // namespace

// Decodes one sequence per round: the lead byte gives the number of continuation bytes and the top
// bits, and each continuation byte adds six more. For C3 A9 the code starts at 3 and becomes (3 <<
// 6) | 0x29 = 0xE9. Empty text is valid.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the text
    // is refused before the loop reads past it.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // The minimum is indexed by the number of continuation bytes. C0 80 decodes to 0, below the
    // 0x80 that two bytes must reach, and ED A0 80 decodes to the surrogate 0xD800, so both are
    // refused.
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

namespace {

// Checks the bytes first, because a JSON string must be UTF-8 while a Linux path may hold other
// bytes; the caller gets a message about the path instead of a failure at dump time.
std::expected<Json, std::string> path_json(const std::filesystem::path& path) {
  if (!valid_utf8(path.native())) return std::unexpected("path contains invalid UTF-8 characters");
  return Json(path.native());
}

// Normalizing keeps a final slash, so "/home/a/" and "/home/a" would still compare as different
// without the loop. The size test keeps the root "/" from becoming empty.
std::string without_trailing_slash(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The documents folder the desktop names in user-dirs.dirs, if any.
std::optional<std::filesystem::path> xdg_documents_dir(const std::filesystem::path& home) {
  std::filesystem::path config;
  // A relative or empty XDG_CONFIG_HOME is ignored in favour of ~/.config.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') config = xdg;
  else config = home / ".config";
  std::ifstream file(config / "user-dirs.dirs");
  std::string line;
  // A file that cannot be opened ends the loop at once and gives nullopt. A line with an unusable
  // value is passed over, and the first usable one decides.
  while (std::getline(file, line)) {
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    std::filesystem::path dir;
    // Joined as text, not with the path operator: for "$HOME/Docs" the rest is "/Docs", and
    // appending an absolute path would discard the home folder.
    if (value.starts_with("$HOME")) dir = home.string() + value.substr(5);
    else if (value.starts_with("/")) dir = value;
    else continue;
    // A documents folder equal to the home folder means "not set".
    if (without_trailing_slash(dir) == without_trailing_slash(home)) return std::nullopt;
    return dir;
  }
  return std::nullopt;
}

}  // namespace

// Indexed by the enumerator's value, so the names must follow the order of UiTheme.
std::string_view debug_name(UiTheme theme) {
  static constexpr std::array<std::string_view, 3> kNames = {"System", "Light", "Dark"};
  return kNames[static_cast<std::size_t>(theme)];
}

std::string default_ui_locale() { return "system"; }

std::filesystem::path default_recording_dir() {
  std::filesystem::path documents;
  // An empty HOME counts as unset, which leads to the folder relative to the working directory.
  if (const char* home = std::getenv("HOME"); home && *home) {
    documents = xdg_documents_dir(home).value_or(std::filesystem::path(home) / "Documents");
  } else {
    documents = std::filesystem::path(".") / "Documents";
  }
  return documents / "沛墨声" / "录音";
}

// Two 64-bit draws fill the 16 bytes, low byte first. The generator is per thread, so concurrent
// callers need no lock.
std::string new_uuid_v4() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t word = rng();
    for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
  }
  // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10. A drawn 0xAB in byte 6 turns into 0x4B, and 0xFF in byte 8 into 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

AnalyticsSettings AnalyticsSettings::make_default() { return AnalyticsSettings{true, new_uuid_v4()}; }

std::expected<Json, std::string> to_json(const GeneralSettings& general) {
  auto dir = path_json(general.recording_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  Json out = Json::object();
  out["speaker_diarization_enabled"] = general.speaker_diarization_enabled;
  out["transcription_language"] = code(general.transcription_language);
  out["auto_start_enabled"] = general.auto_start_enabled;
  out["ui_locale"] = general.ui_locale;
  out["ui_theme"] = json::enum_name(general.ui_theme);
  out["recording_source"] = recording::to_json(general.recording_source);
  out["recording_dir"] = std::move(*dir);
  return out;
}

std::expected<Json, std::string> to_json(const ModelSettings& model) {
  auto root = path_json(model.model_root);
  if (!root) return std::unexpected(std::move(root.error()));
  Json out = Json::object();
  out["model_root"] = std::move(*root);
  out["default_asr_model_id"] = model.default_asr_model_id;
  return out;
}

// The inner braces form a key and value pair, which nlohmann::json turns into an object rather
// than an array.
Json to_json(const McpSettings& mcp) { return Json{{"enabled", mcp.enabled}}; }

Json to_json(const SoftwareUpdateSettings& software_update) {
  return Json{{"check_on_startup_enabled", software_update.check_on_startup_enabled}};
}

Json to_json(const AnalyticsSettings& analytics) {
  return Json{{"enabled", analytics.enabled}, {"install_id", analytics.install_id}};
}

// Only the general and model sections hold paths that can fail here, so both are converted before
// the object is built.
std::expected<Json, std::string> to_json(const AppSettings& settings) {
  auto general = to_json(settings.general);
  if (!general) return std::unexpected(std::move(general.error()));
  auto model = to_json(settings.model);
  if (!model) return std::unexpected(std::move(model.error()));
  Json out = Json::object();
  out["schema_version"] = settings.schema_version;
  out["general"] = std::move(*general);
  out["model"] = std::move(*model);
  out["mcp"] = to_json(settings.mcp);
  out["software_update"] = to_json(settings.software_update);
  out["ai"] = ai_content::to_json(settings.ai);
  out["analytics"] = to_json(settings.analytics);
  return out;
}

std::expected<std::string, std::string> to_settings_text(const AppSettings& settings) {
  auto value = to_json(settings);
  if (!value) return std::unexpected(std::move(value.error()));
  try {
    // The strict handler throws on a string that is not UTF-8, such as a bad ui_locale that
    // path_json never sees; the catch turns that into an ordinary error.
    return value->dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<AppSettings, std::string> parse_settings_text(std::string_view text) {
  return json::read_text<AppSettings>(text);
}

}  // namespace pmx::settings

namespace pmx::json {
using namespace pmx::settings;

namespace {

// A section whose absence is filled in after reading, because its default is
// costly or must be fresh (new ids). Null is still refused, as for any record.
template <class T>
struct Present {
  // Empty means the key was absent, which lets the caller tell that apart from a section that was
  // read.
  std::optional<T> value;
};


}  // namespace

template <class T>
struct Traits<Present<T>> {
  static Read<Present<T>> read(const Json& v) {
    auto inner = json::read<T>(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return Present<T>{std::move(*inner)};
  }
};

Read<GeneralSettings> Traits<GeneralSettings>::read(const Json& v) {
  GeneralSettings out;
  // The path is read through a string. It starts as the default folder that GeneralSettings has
  // just worked out, and a missing key falls back to that same value.
  std::string recording_dir = out.recording_dir.native();
  RecordReader r(v, "GeneralSettings");
  r.defaulted("speaker_diarization_enabled", out.speaker_diarization_enabled, false);
  r.defaulted("transcription_language", out.transcription_language, TranscribeLanguage::Auto);
  r.required("auto_start_enabled", out.auto_start_enabled);
  r.defaulted("ui_locale", out.ui_locale, default_ui_locale());
  r.defaulted("ui_theme", out.ui_theme, UiTheme::System);
  r.defaulted("recording_source", out.recording_source, recording::RecordingSource::microphone());
  r.defaulted("recording_dir", recording_dir, recording_dir);
  out.recording_dir = recording_dir;
  // The field calls return nothing that is checked here, so a bad or missing field shows up in the
  // result of finish.
  return r.finish(std::move(out));
}

Read<ModelSettings> Traits<ModelSettings>::read(const Json& v) {
  ModelSettings out;
  std::string model_root;
  RecordReader r(v, "ModelSettings");
  r.required("model_root", model_root);
  r.required("default_asr_model_id", out.default_asr_model_id);
  out.model_root = model_root;
  return r.finish(std::move(out));
}

Read<McpSettings> Traits<McpSettings>::read(const Json& v) {
  McpSettings out;
  RecordReader r(v, "McpSettings");
  r.required("enabled", out.enabled);
  return r.finish(std::move(out));
}

Read<SoftwareUpdateSettings> Traits<SoftwareUpdateSettings>::read(const Json& v) {
  SoftwareUpdateSettings out;
  RecordReader r(v, "SoftwareUpdateSettings");
  r.defaulted("check_on_startup_enabled", out.check_on_startup_enabled, true);
  return r.finish(std::move(out));
}

Read<AnalyticsSettings> Traits<AnalyticsSettings>::read(const Json& v) {
  AnalyticsSettings out;
  RecordReader r(v, "AnalyticsSettings");
  r.required("enabled", out.enabled);
  r.required("install_id", out.install_id);
  return r.finish(std::move(out));
}

Read<AppSettings> Traits<AppSettings>::read(const Json& v) {
  AppSettings out;
  Present<ai_content::AiSettings> ai;
  Present<AnalyticsSettings> analytics;
  RecordReader r(v, "AppSettings");
  r.required("schema_version", out.schema_version);
  r.required("general", out.general);
  r.required("model", out.model);
  r.required("mcp", out.mcp);
  r.defaulted("software_update", out.software_update, SoftwareUpdateSettings{});
  r.defaulted("ai", ai, Present<ai_content::AiSettings>{});
  r.defaulted("analytics", analytics, Present<AnalyticsSettings>{});
  // Checked before the fill-ins, so a record that fails to read never draws an installation id.
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  out.ai = ai.value ? std::move(*ai.value) : ai_content::default_ai_settings();
  // A plain AnalyticsSettings has an empty install_id, hence make_default for an absent section.
  out.analytics = analytics.value ? std::move(*analytics.value) : AnalyticsSettings::make_default();
  return out;
}

}  // namespace pmx::json
