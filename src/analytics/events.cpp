/*
 * Turns typed events into the name and JSON properties that are uploaded, and refuses what does
 * not fit. AnalyticsEvent::wire() visits a variant, reduces durations and file counts to buckets
 * and drops failures whose code is unusable. FrontendEvent::parse() checks untyped interface input
 * against a fixed table and keeps two indexes, from which its wire() rebuilds the properties. An
 * empty result means that there is no event to send.
 */
#include "analytics/events.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace pmx::analytics::events {
namespace {

// Merges one lambda per event type into a single visitor. wire() passes no catch-all, so a new
// alternative in the variant does not compile until it is handled there.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Members in ascending byte order of their keys, as the upload expects.
Json sorted(const Json& object) {
  // Json keeps insertion order, so the keys are sorted first and then inserted one by one. Only
  // the top level is reordered; a nested object would be copied as it is.
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  std::ranges::sort(keys);
  Json out = Json::object();
  for (const auto& key : keys) out[key] = object.at(key);
  return out;
}

// Any value but Email goes out as "wechat", so a further LoginMethod needs its own branch here.
std::string_view method_name(LoginMethod method) { return method == LoginMethod::Email ? "email" : "wechat"; }

// A RecordingFail with one of these codes yields no event at all.
constexpr std::array<std::string_view, 2> kRecordingExcluded = {"415012", "415013"};

}  // namespace

// The upper bounds are not uniform: 600 and 1800 already belong to the next bucket, while 2400
// still gives 30to40m and 7200 still gives 1to2h. Negative input lands in lt10m. NaN compares
// false with every bound, so its bucket is settled up front.
Json duration(double seconds) {
  std::string_view bucket;
  if (std::isnan(seconds)) bucket = "gt2h";
  else if (seconds < 600) bucket = "lt10m";
  else if (seconds < 1800) bucket = "10to30m";
  else if (seconds <= 2400) bucket = "30to40m";
  else if (seconds < 3600) bucket = "40to60m";
  else if (seconds <= 7200) bucket = "1to2h";
  else bucket = "gt2h";
  return Json{{"duration_bucket", bucket}};
}

std::string_view file_count_bucket(std::uint64_t count) {
  if (count == 1) return "1";
  if (count >= 2 && count <= 10) return "2to10";
  return "gt10";
}

// Accepts 1 to 32 digits, lower-case letters and underscores, so that a message in free text is
// not sent as a code: "net_timeout" passes, "Timeout" does not. On an empty result the callers
// drop the whole event, not just the code.
std::optional<Json> failure(std::string_view code, std::span<const std::string_view> excluded) {
  if (code.empty() || code.size() > 32) return std::nullopt;
  const bool plain = std::ranges::all_of(code, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
  });
  if (!plain || std::ranges::find(excluded, code) != excluded.end()) return std::nullopt;
  return Json{{"error_code", std::string(code)}};
}

std::optional<WirePair> AnalyticsEvent::wire() const {
  const auto pair = [](std::string_view name, const Json& props) -> std::optional<WirePair> {
    return WirePair{std::string(name), sorted(props)};
  };
  const auto fail = [&](std::string_view name, std::string_view code,
                        std::span<const std::string_view> excluded = {}) -> std::optional<WirePair> {
    auto props = failure(code, excluded);
    if (!props) return std::nullopt;
    return pair(name, *props);
  };
  // Transcription events from any other source yield nothing.
  const auto gui_only = [](TaskSource source) { return source == TaskSource::Gui; };
  // std::visit needs the same return type from each lambda, hence the explicit type where a branch
  // returns nullopt.
  return std::visit(
      Overloaded{
          [&](const AppOpen& e) { return pair("app_open", Json{{"logged_in", e.logged_in}}); },
          [&](const LoginCodeSend&) { return pair("login_code_send", Json::object()); },
          [&](const LoginCodeFail& e) -> std::optional<WirePair> {
            auto props = failure(e.error_code);
            if (!props) return std::nullopt;
            // Inserted after error_code; sorted() then moves cause to the front.
            if (e.cause) (*props)["cause"] = std::string(*e.cause);
            return pair("login_code_fail", *props);
          },
          [&](const LoginSuccess& e) {
            return pair("login_success", Json{{"is_new", e.is_new}, {"method", method_name(e.method)}});
          },
          [&](const LoginFail& e) { return fail("login_fail", e.error_code); },
          [&](const McpToggle& e) { return pair("mcp_toggle", Json{{"enabled", e.enabled}}); },
          [&](const ModelDownloadStart&) { return pair("model_download_start", Json::object()); },
          [&](const ModelDownloadDone&) { return pair("model_download_done", Json::object()); },
          [&](const ModelDownloadFail& e) { return fail("model_download_fail", e.error_code); },
          [&](const MediaImport& e) {
            return pair("media_import", Json{{"file_count_bucket", file_count_bucket(e.file_count)}});
          },
          [&](const TranscribeStart& e) -> std::optional<WirePair> {
            if (!gui_only(e.source)) return std::nullopt;
            return pair("transcribe_start", duration(e.duration_seconds));
          },
          [&](const TranscribeDone& e) -> std::optional<WirePair> {
            if (!gui_only(e.source)) return std::nullopt;
            return pair("transcribe_done", duration(e.duration_seconds));
          },
          [&](const TranscribeFail& e) -> std::optional<WirePair> {
            if (!gui_only(e.source)) return std::nullopt;
            return fail("transcribe_fail", e.error_code);
          },
          [&](const TranscribeCancel& e) -> std::optional<WirePair> {
            if (!gui_only(e.source)) return std::nullopt;
            return pair("transcribe_cancel", Json::object());
          },
          [&](const RecordingStart&) { return pair("recording_start", Json::object()); },
          [&](const RecordingStop& e) { return pair("recording_stop", duration(e.duration_seconds)); },
          [&](const RecordingFail& e) { return fail("recording_fail", e.error_code, kRecordingExcluded); },
      },
      value_);
}

// ---- interface events ------------------------------------------------------

namespace {

struct KindSpec {
  std::string_view name;
  std::string_view key;  // empty for result_copy
  std::span<const std::string_view> values;
};

constexpr std::array<std::string_view, 3> kLoginSources = {"import", "recording", "tasks"};
constexpr std::array<std::string_view, 2> kPermissions = {"permission_microphone", "permission_screen"};
constexpr std::array<std::string_view, 3> kFormats = {"srt", "txt", "docx"};

// The row index doubles as the Kind: parse() casts it to the enum and wire() casts it back, so the
// row order must stay in step with the enum.
constexpr std::array<KindSpec, 4> kKinds = {{
    {"login_prompt", "source", kLoginSources},
    {"recording_fail", "error_code", kPermissions},
    {"result_export", "format", kFormats},
    {"result_copy", "", {}},
}};

// A value of the set, written "value" or as the one-member object {"value": null}.
std::optional<int> read_value(const Json& v, std::span<const std::string_view> values) {
  std::string word;
  if (v.is_string()) {
    word = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    word = v.begin().key();
  } else {
    return std::nullopt;
  }
  // Gives the position in the set, not the text: "docx" among the formats gives 2. The match is
  // exact, including case.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i] == word) return static_cast<int>(i);
  return std::nullopt;
}

}  // namespace

// For "result_export" with {"format": "docx", "note": "x"} this finds row 2 and value 2; the extra
// member is ignored and goes no further. An unknown name, a missing key or a value outside the set
// gives an empty result.
std::optional<FrontendEvent> FrontendEvent::parse(std::string name, Json props) {
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    const KindSpec& spec = kKinds[k];
    if (spec.name != name) continue;
    if (!props.is_object()) return std::nullopt;
    // Props must be an object even here, though its members are not read. The 0 is a filler that
    // wire() ignores for a row without a key.
    if (spec.key.empty()) return FrontendEvent(static_cast<Kind>(k), 0);
    const auto it = props.find(spec.key);
    if (it == props.end()) return std::nullopt;
    const auto value = read_value(*it, spec.values);
    if (!value) return std::nullopt;
    return FrontendEvent(static_cast<Kind>(k), *value);
  }
  return std::nullopt;
}

// Both indexes were matched against the table by parse(), so they are used without a range check,
// and the text sent is the table's own, not the caller's. With one member at most, no sorting is
// needed.
std::optional<WirePair> FrontendEvent::wire() const {
  const KindSpec& spec = kKinds[static_cast<std::size_t>(kind_)];
  Json props = Json::object();
  if (!spec.key.empty()) props[std::string(spec.key)] = std::string(spec.values[static_cast<std::size_t>(value_)]);
  return WirePair{std::string(spec.name), std::move(props)};
}

}  // namespace pmx::analytics::events
