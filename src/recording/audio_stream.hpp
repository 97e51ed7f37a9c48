#pragma once
// The audio stream from capture to the live recorder: blocks of 16 kHz mono
// float samples of any length, or a RecordingError as the last message. It
// ends when the capture side has finished.
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "recording/error.hpp"

namespace pmx::recording {

inline constexpr unsigned kStreamRate = 16000;

using AudioBlock = std::vector<float>;
using AudioMessage = std::variant<AudioBlock, RecordingError>;
using AudioSender = Sender<AudioMessage>;
using AudioReceiver = Receiver<AudioMessage>;

}  // namespace pmx::recording
