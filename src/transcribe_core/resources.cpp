/*
 * Builds model file paths from a directory by fixed names and turns the runtime state into JSON.
 * Each from_dir takes the quantised main model when it is there and the plain one otherwise; no
 * other file is looked up, so a missing one only shows when something opens it.
 */
#include "transcribe_core/resources.hpp"

#include <nlohmann/json.hpp>

namespace pmx::transcribe_core {

namespace fs = std::filesystem;

fs::path choose_named_onnx_model(const fs::path& dir, std::string_view preferred, std::string_view fallback) {
  fs::path candidate = dir / preferred;
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing. A dangling link counts as absent
  // and leads to the fallback.
  if (fs::exists(fs::status(candidate, ec))) return candidate;  // follows links
  return dir / fallback;
}

namespace {
fs::path main_model(const fs::path& dir) { return choose_named_onnx_model(dir, "model_quant.onnx", "model.onnx"); }
}  // namespace

AsrModelPaths AsrModelPaths::from_dir(const fs::path& dir) {
  return {dir / "config.yaml", dir / "tokens.json", dir / "am.mvn", main_model(dir), std::nullopt};
}

AsrModelPaths AsrModelPaths::contextual_paraformer_from_dir(const fs::path& dir) {
  AsrModelPaths paths = from_dir(dir);
  // The hotword list starts empty; only the two file paths come from the directory.
  paths.extra = HotwordExtras{choose_named_onnx_model(dir, "model_eb_quant.onnx", "model_eb.onnx"),
                              dir / "seg_dict", {}};
  return paths;
}

VadModelPaths VadModelPaths::from_dir(const fs::path& dir) {
  return {dir / "config.yaml", dir / "am.mvn", main_model(dir)};
}

PunctuationModelPaths PunctuationModelPaths::from_dir(const fs::path& dir) {
  return {dir / "config.yaml", dir / "tokens.json", main_model(dir)};
}

nlohmann::ordered_json TranscribeRuntimeState::to_json() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["initialized"] = initialized;
  out["devices"] = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json device = nlohmann::ordered_json::object();
    device["name"] = d.name;
    device["description"] = d.description;
    device["kind"] = d.kind;
    out["devices"].push_back(std::move(device));
  }
  // An unset optional is written as null, so the key is present either way.
  out["loaded_backend"] = loaded_backend ? nlohmann::ordered_json(*loaded_backend) : nlohmann::ordered_json(nullptr);
  out["loaded_device"] = loaded_device ? nlohmann::ordered_json(*loaded_device) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace pmx::transcribe_core
