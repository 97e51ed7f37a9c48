#include "transcribe_core/onnx/ort_env.hpp"

#include "common/log.hpp"

namespace pmx::transcribe_core::onnx {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::onnx";

// Runtime messages go to our log instead of the runtime's own stderr writer.
void forward_log(void*, OrtLoggingLevel severity, const char*, const char*, const char* code_location,
                 const char* message) {
  // A failed run also comes back to its engine as an error, which the caller
  // reports; the runtime's own line is only a detail.
  const log::Level level = severity >= ORT_LOGGING_LEVEL_FATAL     ? log::Level::Error
                           : severity == ORT_LOGGING_LEVEL_ERROR   ? log::Level::Warn
                           : severity == ORT_LOGGING_LEVEL_WARNING ? log::Level::Debug
                                                                   : log::Level::Trace;
  log::emit(level, kTarget, "[onnx][runtime] {} ({})", message ? message : "", code_location ? code_location : "");
}

}  // namespace

Ort::Env& env() {
  static Ort::Env instance(ORT_LOGGING_LEVEL_WARNING, "pelmarotix", forward_log, nullptr);
  return instance;
}

}  // namespace pmx::transcribe_core::onnx
