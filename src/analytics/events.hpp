#pragma once
// Usage events: the typed catalogue the back end raises (AnalyticsEvent), the
// four the interface sends (FrontendEvent), and their wire form, a snake_case
// name with a small JSON object of properties. Properties never carry free
// text: booleans, closed word sets, coarse buckets and vetted error codes.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pmx::analytics::events {

using Json = nlohmann::ordered_json;

enum class LoginMethod { Email, Wechat };
// Who submitted a file task: the interface or the agent tool server.
enum class TaskSource { Gui, Mcp };

// Text fields are views of texts that outlive the call (error code constants
// and the service client's failure class names).
struct AppOpen { bool logged_in = false; };
struct LoginCodeSend {};
struct LoginCodeFail { std::optional<std::string_view> cause; std::string_view error_code; };
struct LoginSuccess { bool is_new = false; LoginMethod method = LoginMethod::Email; };
struct LoginFail { std::string_view error_code; };
struct McpToggle { bool enabled = false; };
struct ModelDownloadStart {};
struct ModelDownloadDone {};
struct ModelDownloadFail { std::string_view error_code; };
struct MediaImport { std::uint64_t file_count = 0; };
struct TranscribeStart { TaskSource source = TaskSource::Gui; double duration_seconds = 0; };
struct TranscribeDone { TaskSource source = TaskSource::Gui; double duration_seconds = 0; };
struct TranscribeFail { TaskSource source = TaskSource::Gui; std::string_view error_code; };
struct TranscribeCancel { TaskSource source = TaskSource::Gui; };
struct RecordingStart {};
struct RecordingStop { double duration_seconds = 0; };
struct RecordingFail { std::string_view error_code; };

// An event name and its properties object, ready for the queue.
using WirePair = std::pair<std::string, Json>;

class AnalyticsEvent {
 public:
  using Variant = std::variant<AppOpen, LoginCodeSend, LoginCodeFail, LoginSuccess, LoginFail, McpToggle,
                               ModelDownloadStart, ModelDownloadDone, ModelDownloadFail, MediaImport, TranscribeStart,
                               TranscribeDone, TranscribeFail, TranscribeCancel, RecordingStart, RecordingStop,
                               RecordingFail>;

  template <class E>
    requires std::is_constructible_v<Variant, E>
  AnalyticsEvent(E event) : value_(std::move(event)) {}  // NOLINT: built in place at the raising site

  const Variant& value() const { return value_; }

  // The name and properties to queue; none when the event is not reported
  // (a task of the agent tool server, an unusable or excluded error code).
  std::optional<WirePair> wire() const;

 private:
  Variant value_;
};

// {"duration_bucket": "lt10m" | "10to30m" | "30to40m" | "40to60m" | "1to2h" | "gt2h"}.
Json duration(double seconds);
// "1", "2to10" or "gt10" (zero counts as "gt10").
std::string_view file_count_bucket(std::uint64_t count);
// {"error_code": code} when the code is 1 to 32 bytes of [0-9a-z_] and not excluded.
std::optional<Json> failure(std::string_view code, std::span<const std::string_view> excluded = {});

// The interface's own usage events, each with at most one property from a
// closed set.
class FrontendEvent {
 public:
  enum class Kind { LoginPrompt, RecordingFail, ResultExport, ResultCopy };
  enum class LoginSource { Import, Recording, Tasks };
  enum class PermissionRefused { PermissionMicrophone, PermissionScreen };
  enum class ExportFormat { Srt, Txt, Docx };

  // Reads {"name": name, "props": props}; none when the pair is not one of
  // the four events with a fitting property.
  static std::optional<FrontendEvent> parse(std::string name, Json props);

  Kind kind() const { return kind_; }
  // The name and a props object written afresh from the typed value.
  std::optional<WirePair> wire() const;

 private:
  FrontendEvent(Kind kind, int value) : kind_(kind), value_(value) {}
  Kind kind_;
  int value_;  // index into the kind's value set; unused for ResultCopy
};

}  // namespace pmx::analytics::events
