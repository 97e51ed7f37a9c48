#pragma once
// The sample formats capture accepts, their short names, and the one
// conversion of interleaved device samples to mono float.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recording/error.hpp"

namespace pmx::recording {

// In the order capture prefers them.
enum class SampleFormat { F32, I16, I32, U16 };

inline constexpr SampleFormat kFormatPreference[] = {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32,
                                                     SampleFormat::U16};

std::string_view short_name(SampleFormat format);  // "f32", "i16", "i32", "u16"
std::size_t sample_bytes(SampleFormat format);

// The first accepted format of the preference order that the device offers
// (by short name). None: MicrophoneUnavailable "unsupported sample format {}"
// with the first offered name.
std::expected<SampleFormat, RecordingError> pick_format(std::span<const std::string> offered);

// Averages each whole frame of `channels` native-endian samples to one float;
// a trailing partial frame is dropped. Appends to `out`.
void mix_down(std::span<const std::byte> interleaved, SampleFormat format, unsigned channels,
              std::vector<float>& out);

}  // namespace pmx::recording
