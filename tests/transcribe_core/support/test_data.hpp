/*
 * Loads recognition test fixtures from directories fixed at compile time by macros and turns their
 * bytes into the types the recognition code takes. Both binary readers pull the whole file into
 * memory through read_bytes and then copy fields out by offset, in the host's own byte order. A
 * file that cannot be opened, or WAV content that read_wav does not handle, ends in a
 * std::runtime_error that names the path.
 */
#pragma once
// Generated fixtures of the recognition tests: model directories, speech and
// reference features (see tests/transcribe_core/CMakeLists.txt).
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "transcribe_core/audio/audio.hpp"
#include "transcribe_core/features/feature_matrix.hpp"

namespace pmx::test {

inline std::filesystem::path models_dir() { return PMX_TEST_MODELS_DIR; }
inline std::filesystem::path audio_dir() { return PMX_TEST_AUDIO_DIR; }
inline std::filesystem::path fbank_reference_dir() { return PMX_FBANK_REF_DIR; }

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 16-bit PCM or 32-bit float WAV files as written by sox and espeak-ng.
inline transcribe_core::AudioBuffer read_wav(const std::filesystem::path& path) {
  const std::string bytes = read_bytes(path);
  // Copying with memcpy instead of casting a pointer keeps the read valid at offsets that are not
  // aligned for the type.
  auto u16 = [&](std::size_t at) { std::uint16_t v; std::memcpy(&v, bytes.data() + at, 2); return v; };
  auto u32 = [&](std::size_t at) { std::uint32_t v; std::memcpy(&v, bytes.data() + at, 4); return v; };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    throw std::runtime_error("not a WAV file: " + path.string());
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      format = u16(body);
      channels = u16(body + 2);
      rate = u32(body + 4);
      bits = u16(body + 14);
      if (format == 0xFFFE) format = u16(body + 24);  // extensible: sub-format tag
    } else if (id == "data") {
      // A data chunk may declare more bytes than the file holds, so the length is clamped to what
      // is left.
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - body);
      std::vector<float> samples;
      if (format == 1 && bits == 16) {
        // An odd last byte is ignored. Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to
        // just below 1.0.
        for (std::size_t i = 0; i + 2 <= n; i += 2)
          samples.push_back(static_cast<float>(static_cast<std::int16_t>(u16(body + i))) / 32768.0F);
      } else if (format == 3 && bits == 32) {
        samples.resize(n / 4);
        std::memcpy(samples.data(), bytes.data() + body, samples.size() * 4);
      } else {
        throw std::runtime_error("unsupported WAV encoding: " + path.string());
      }
      // The fmt chunk has to come before data: otherwise format and bits are still 0 and the
      // encoding is refused above.
      return transcribe_core::AudioBuffer::create(std::move(samples), rate, channels).value();
    }
    // RIFF pads chunks to an even length without counting the pad byte, so a chunk of 5 bytes is
    // followed by the next one 6 bytes on.
    at = body + size + (size & 1);
  }
  throw std::runtime_error("no data chunk: " + path.string());
}

// uint32 rows, uint32 cols, then rows*cols f32.
inline transcribe_core::FeatureMatrix read_f32_matrix(const std::filesystem::path& path) {
  const std::string bytes = read_bytes(path);
  std::uint32_t rows = 0, cols = 0;
  std::memcpy(&rows, bytes.data(), 4);
  std::memcpy(&cols, bytes.data() + 4, 4);
  std::vector<float> data(static_cast<std::size_t>(rows) * cols);
  std::memcpy(data.data(), bytes.data() + 8, data.size() * 4);
  return {rows, cols, std::move(data)};
}

}  // namespace pmx::test
