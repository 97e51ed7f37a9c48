// The hot-word model's seg_dict (word -> pieces, one per line).
#include "fuzz/fuzz_support.hpp"
#include "transcribe_core/asr/hotword_processor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pmx::transcribe_core::HotwordProcessor::parse_seg_dict(pmx::fuzz::text(data, size));
  return 0;
}
