/*
 * Picks a device sample format and converts interleaved bytes to mono floats. `pick_format`
 * compares the offered names with `short_name`, so those strings must match the backend's
 * spelling. `mix_down` selects the sample type, and `mix_down_as` scales and averages each frame.
 */
#include "recording/sample_format.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace pmx::recording {

std::string_view short_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return "f32";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I32: return "i32";
    case SampleFormat::U16: return "u16";
  }
  // Reached only by a value outside the enumerators, which is treated as f32 here and as 4 bytes
  // in `sample_bytes`.
  return "f32";
}

std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::F32:
    case SampleFormat::I32: return 4;
  }
  return 4;
}

// The preference order decides, not the device's: offered "i32" then "i16", it returns I16.
std::expected<SampleFormat, RecordingError> pick_format(std::span<const std::string> offered) {
  for (auto format : kFormatPreference) {
    if (std::ranges::find(offered, short_name(format)) != offered.end()) return format;
  }
  const std::string name = offered.empty() ? std::string("none") : offered.front();
  return std::unexpected(RecordingError::microphone_unavailable(fmt::format("unsupported sample format {}", name)));
}

namespace {

// Divides by the size of the negative extreme, so i16 -32768 gives -1.0 and 32767 just under 1.0.
// Unsigned samples are centred first: 32768 becomes 0. Floats pass unscaled and may exceed that
// range.
template <class T>
float to_float(T v) {
  if constexpr (std::is_same_v<T, float>) return v;
  if constexpr (std::is_same_v<T, std::int16_t>) return static_cast<float>(v) / 32768.0f;
  if constexpr (std::is_same_v<T, std::uint16_t>) return (static_cast<float>(v) - 32768.0f) / 32768.0f;
  if constexpr (std::is_same_v<T, std::int32_t>) return static_cast<float>(v) / 2147483648.0f;
}

template <class T>
void mix_down_as(std::span<const std::byte> bytes, unsigned channels, std::vector<float>& out) {
  // Needs nonzero `channels`. Ten bytes of stereo i16 make two frames, and the last two bytes are
  // ignored.
  const std::size_t frames = bytes.size() / (sizeof(T) * channels);
  const std::size_t start = out.size();
  out.resize(start + frames);
  const std::byte* p = bytes.data();
  const float count = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (unsigned c = 0; c < channels; ++c) {
      T v;
      std::memcpy(&v, p, sizeof(T));  // device buffers carry no alignment promise
      p += sizeof(T);
      sum += to_float(v);
    }
    // Stereo i16 samples 16384 and 0 average to 0.25.
    out[start + f] = sum / count;
  }
}

}  // namespace

void mix_down(std::span<const std::byte> interleaved, SampleFormat format, unsigned channels,
              std::vector<float>& out) {
  // Guards the division in the frame count; `out` stays as it was.
  if (channels == 0) return;
  switch (format) {
    case SampleFormat::F32: return mix_down_as<float>(interleaved, channels, out);
    case SampleFormat::I16: return mix_down_as<std::int16_t>(interleaved, channels, out);
    case SampleFormat::I32: return mix_down_as<std::int32_t>(interleaved, channels, out);
    case SampleFormat::U16: return mix_down_as<std::uint16_t>(interleaved, channels, out);
  }
}

}  // namespace pmx::recording
