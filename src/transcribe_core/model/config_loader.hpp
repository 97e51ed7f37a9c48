#pragma once
// config.yaml of the detector and recognition model directories.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmx::transcribe_core {

struct FrontendConfig {
  std::uint32_t fs = 0;
  std::string window;
  std::uint64_t n_mels = 0;
  std::uint32_t frame_length = 0;
  std::uint32_t frame_shift = 0;
  std::uint64_t lfr_m = 0;
  std::uint64_t lfr_n = 0;
  float dither = 1.0F;
};

// Not the AI provider's model record: this one describes a recognition model.
struct ModelConfig {
  std::optional<std::int32_t> predictor_bias;
  std::optional<std::uint64_t> silence_pdf_num;
  std::optional<std::vector<std::uint64_t>> sil_pdf_ids;
  std::optional<float> speech_noise_thres;
  std::optional<float> speech_2_noise_ratio;
};

struct Config {
  FrontendConfig frontend_conf;
  ModelConfig model_conf;
};

// Parses config.yaml text; the error is the reader's description alone.
std::expected<Config, std::string> parse_config(std::string_view text);
// Reads and parses the file; errors carry the "读取/解析 config.yaml 失败: " prefix.
std::expected<Config, std::string> load_config(const std::filesystem::path& path);

}  // namespace pmx::transcribe_core
