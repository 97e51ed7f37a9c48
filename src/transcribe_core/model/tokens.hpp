#pragma once
// Text files of a model directory: UTF-8 reading and the tokens.json vocabulary
// (a JSON array of strings, a token's id being its position).
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pmx::transcribe_core {

// The whole file as UTF-8 text; the error is the system's text, or
// "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// "读取 tokens.json 失败: {}" / "解析 tokens.json 失败: {}" on failure.
std::expected<std::vector<std::string>, std::string> load_tokens(const std::filesystem::path& path);

}  // namespace pmx::transcribe_core
