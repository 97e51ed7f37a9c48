#include "mcp/error_texts.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace pmx::mcp {
namespace {

// Sorted by code; a test compares it with the interface's English errors.
constexpr std::array<std::pair<std::string_view, std::string_view>, 48> kTexts{{
    {"400001", "File read or write failed"},
    {"400900", "Internal system error"},
    {"408001", "Select at least one file"},
    {"408002", "The file path can't be empty"},
    {"408003", "Task does not exist"},
    {"408004", "This action is unavailable for the current task status"},
    {"408005", "The task queue is unavailable"},
    {"408006", "No more than 512 tasks can be queued"},
    {"408007", "Couldn't read the file duration. Make sure the file is complete and in a supported format."},
    {"408008", "This file format isn't supported"},
    {"408900", "Task operation failed"},
    {"409001", "The file doesn't exist or has been moved"},
    {"409002", "The audio component is missing"},
    {"409003", "The file has no audio track"},
    {"409004", "The file has no audio to transcribe"},
    {"409005", "Couldn't decode the audio. The file may be damaged or in an unsupported format"},
    {"409006", "No speech was detected"},
    {"409007", "Speech detection failed"},
    {"409008", "Speaker identification failed"},
    {"409009", "Speech recognition failed"},
    {"409010", "Speech recognition failed"},
    {"409011", "Couldn't save the transcript"},
    {"409012", "The task is in an invalid state"},
    {"409900", "Transcription failed"},
    {"410001", "The file name can't be empty"},
    {"410002", "File name is too long"},
    {"410003", "File name contains unsupported characters"},
    {"410004", "Transcription result does not exist"},
    {"410005", "Speaker name cannot be empty"},
    {"410006", "Speaker name must be 32 characters or fewer"},
    {"410007", "Speaker name contains unsupported characters"},
    {"410008", "Speaker not found"},
    {"410009", "Original file not found"},
    {"410010", "Access to the original file has expired"},
    {"410900", "History operation failed"},
    {"411001", "Unknown model"},
    {"411002", "The default model is not ready. Download or repair it."},
    {"411003", "Download and verify this model before setting it as default"},
    {"411004", "The selected model cannot be deleted; choose another default model first"},
    {"411005", "Model download failed"},
    {"411006", "This model is currently unavailable"},
    {"411007", "Not enough disk space. Free up space and try again."},
    {"411008", "Unable to reach the model server. Check your network or proxy and try again."},
    {"411009", "Unable to write to the model folder. Check its permissions or choose another location."},
    {"411900", "Model operation failed"},
    {"412001", "Failed to read settings"},
    {"412002", "Failed to save settings"},
    {"412900", "Settings operation failed"},
}};

std::string_view find(std::string_view code) {
  const auto it = std::lower_bound(kTexts.begin(), kTexts.end(), code,
                                   [](const auto& entry, std::string_view c) { return entry.first < c; });
  return it != kTexts.end() && it->first == code ? it->second : std::string_view{};
}

}  // namespace

std::string_view english_error_text(std::string_view code) {
  if (auto text = find(code); !text.empty()) return text;
  if (code.size() == 6) {
    if (auto text = find(std::string(code.substr(0, 3)) + "900"); !text.empty()) return text;
  }
  return "Operation failed";
}

}  // namespace pmx::mcp
