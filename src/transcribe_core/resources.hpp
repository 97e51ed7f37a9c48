#pragma once
// Where each model's files lie inside its directory, and the runtime-state
// record reported to the interface.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pmx::transcribe_core {

// The preferred file when anything exists at that path, else the fallback
// (which is not checked).
std::filesystem::path choose_named_onnx_model(const std::filesystem::path& dir, std::string_view preferred,
                                              std::string_view fallback);

struct HotwordExtras {
  std::optional<std::filesystem::path> model_eb_path;
  std::optional<std::filesystem::path> seg_dict_path;
  std::vector<std::string> hotwords;
  bool operator==(const HotwordExtras&) const = default;
};

struct AsrModelPaths {
  std::filesystem::path config_path;
  std::filesystem::path tokens_path;
  std::filesystem::path cmvn_path;
  std::filesystem::path model_path;
  std::optional<HotwordExtras> extra;

  static AsrModelPaths from_dir(const std::filesystem::path& dir);
  static AsrModelPaths contextual_paraformer_from_dir(const std::filesystem::path& dir);
  bool operator==(const AsrModelPaths&) const = default;
};

struct VadModelPaths {
  std::filesystem::path config_path;
  std::filesystem::path cmvn_path;
  std::filesystem::path model_path;

  static VadModelPaths from_dir(const std::filesystem::path& dir);
  bool operator==(const VadModelPaths&) const = default;
};

struct PunctuationModelPaths {
  std::filesystem::path config_path;
  std::filesystem::path tokens_path;
  std::filesystem::path model_path;

  static PunctuationModelPaths from_dir(const std::filesystem::path& dir);
  bool operator==(const PunctuationModelPaths&) const = default;
};

// A single model file, for catalogue models without a built-in engine.
struct AsrModelFile {
  std::filesystem::path path;
  bool operator==(const AsrModelFile&) const = default;
};

using AsrModelResources = std::variant<AsrModelPaths, AsrModelFile>;

// What a model bundle says about punctuation; absent means none.
using PunctuationResources = std::optional<PunctuationModelPaths>;

struct TranscribeRuntimeDevice {
  std::string name;
  std::string description;
  std::string kind;
};

struct TranscribeRuntimeState {
  bool initialized = false;
  std::vector<TranscribeRuntimeDevice> devices;
  std::optional<std::string> loaded_backend;
  std::optional<std::string> loaded_device;

  // {"initialized","devices","loaded_backend","loaded_device"} in this order.
  nlohmann::ordered_json to_json() const;
};

}  // namespace pmx::transcribe_core
