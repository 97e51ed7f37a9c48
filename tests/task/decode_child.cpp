// A decode in a process of its own, for the test that kills it outright:
// decode_child INPUT runs the real decode of INPUT on a blocking pool, as the
// transcription service does, with the tool PELMAROTIX_FFMPEG names.
#include "common/runtime.hpp"
#include "task/media_decoder/media_decoder.hpp"

int main(int argc, char** argv) {
  using namespace pmx::task::media_decoder;
  if (argc != 2) return 2;
  pmx::Runtime runtime(1, 2);
  auto job = runtime.run_blocking([input = std::filesystem::path(argv[1])] {
    return decode_media_with_progress(input, [](std::uint8_t) { return std::expected<void, MediaDecodeError>{}; });
  });
  return job.get() ? 0 : 1;
}
