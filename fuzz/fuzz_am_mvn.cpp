// A model directory's am.mvn, read from its file with the usual frame stacking.
#include "fuzz/fuzz_support.hpp"
#include "transcribe_core/features/feature_processor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pmx::transcribe_core::FeatureProcessor::create(pmx::fuzz::write_input("am.mvn", data, size), 7, 6);
  return 0;
}
