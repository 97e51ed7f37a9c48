#pragma once
// Media files made hostile at test time: an ordinary file from ffmpeg with a
// tag around it that no real recording would carry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace pmx::test {

inline void write_repeated(std::ofstream& out, char byte, std::size_t count) {
  const std::string chunk(1 << 20, byte);
  for (; count >= chunk.size(); count -= chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  out.write(chunk.data(), static_cast<std::streamsize>(count));
}

// `plain_mp3` (written without an ID3 tag) behind an ID3v2.3 tag whose title
// (TIT2) is `title_bytes` long, at `path`. False when the size cannot be
// written in the tag's four 7-bit bytes or the file cannot be written.
inline bool write_titled_mp3(const std::filesystem::path& path, const std::filesystem::path& plain_mp3, std::size_t title_bytes) {
  const auto frame = static_cast<std::uint32_t>(1 + title_bytes);  // encoding byte, then the text
  const std::uint32_t tag = 10 + frame;
  if (title_bytes >= (1u << 28) - 11) return false;
  std::ofstream out(path, std::ios::binary);
  const char header[] = {'I', 'D', '3', 3, 0, 0, static_cast<char>((tag >> 21) & 0x7f),
                         static_cast<char>((tag >> 14) & 0x7f), static_cast<char>((tag >> 7) & 0x7f),
                         static_cast<char>(tag & 0x7f)};
  out.write(header, sizeof header);
  const char frame_header[] = {'T', 'I', 'T', '2', static_cast<char>(frame >> 24), static_cast<char>(frame >> 16),
                               static_cast<char>(frame >> 8), static_cast<char>(frame), 0, 0, 0};
  out.write(frame_header, sizeof frame_header);
  write_repeated(out, 'T', title_bytes);
  std::ifstream audio(plain_mp3, std::ios::binary);
  out << audio.rdbuf();
  return out.good();
}

}  // namespace pmx::test
