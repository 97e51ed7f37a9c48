#pragma once
// Which input a recording is made from. Stored in the general settings and
// travels as an object tagged by "kind".
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pmx::recording {

struct RecordingSource {
  enum class Kind { Microphone, SystemAudio, MicrophoneAndSystemAudio };

  Kind kind = Kind::Microphone;
  // Only meaningful for Microphone; none means the sound system's default input.
  std::optional<std::string> device;

  static RecordingSource microphone(std::optional<std::string> device = std::nullopt) {
    return {Kind::Microphone, std::move(device)};
  }
  static RecordingSource system_audio() { return {Kind::SystemAudio, std::nullopt}; }
  static RecordingSource microphone_and_system_audio() { return {Kind::MicrophoneAndSystemAudio, std::nullopt}; }

  bool operator==(const RecordingSource&) const = default;
};

inline constexpr std::array<std::string_view, 3> kRecordingSourceKinds = {"microphone", "systemAudio",
                                                                           "microphoneAndSystemAudio"};

// {"kind":...} first; the microphone always carries "device" (null when none).
nlohmann::ordered_json to_json(const RecordingSource& source);

}  // namespace pmx::recording

namespace pmx::json {
template <class T>
struct Traits;
template <>
struct Traits<recording::RecordingSource> {
  static std::expected<recording::RecordingSource, std::string> read(const nlohmann::ordered_json& value);
};
}  // namespace pmx::json
