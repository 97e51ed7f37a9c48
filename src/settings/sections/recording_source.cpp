/*
 * Turns a recording source into JSON and back. Both directions use one name table indexed by the
 * enum's value, so the table and the enumerators must keep the same order. A value that cannot be
 * read comes back as an error text in the result.
 */
#include "settings/sections/recording_source.hpp"

#include "common/json_reader.hpp"

namespace pmx::recording {

nlohmann::ordered_json to_json(const RecordingSource& source) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = kRecordingSourceKinds[static_cast<std::size_t>(source.kind)];
  if (source.kind == RecordingSource::Kind::Microphone) {
    out["device"] = source.device ? nlohmann::ordered_json(*source.device) : nlohmann::ordered_json(nullptr);
  }
  return out;
}

}  // namespace pmx::recording

namespace pmx::json {

Read<recording::RecordingSource> Traits<recording::RecordingSource>::read(const Json& value) {
  using recording::RecordingSource;
  if (!value.is_object()) return std::unexpected(invalid_type(value, "internally tagged enum RecordingSource"));
  const auto tag = value.find("kind");
  if (tag == value.end()) return std::unexpected("missing field `kind`");
  auto name = json::read<std::string>(*tag);
  if (!name) return std::unexpected(std::move(name.error()));

  const auto& kinds = recording::kRecordingSourceKinds;
  std::size_t index = 0;
  while (index < kinds.size() && kinds[index] != *name) ++index;
  if (index == kinds.size()) return std::unexpected(unknown_variant(*name, kinds));

  // The search stopped inside the table, so the cast yields a declared Kind: "systemAudio" stops
  // at index 1, which is Kind::SystemAudio.
  RecordingSource source{static_cast<RecordingSource::Kind>(index), std::nullopt};
  if (source.kind == RecordingSource::Kind::Microphone) {
    // A missing device leaves nullopt. For the other kinds the key is not looked at, so a stray
    // one is dropped.
    if (const auto device = value.find("device"); device != value.end()) {
      auto read = json::read<std::optional<std::string>>(*device);
      if (!read) return std::unexpected(std::move(read.error()));
      source.device = std::move(*read);
    }
  }
  return source;
}

}  // namespace pmx::json
