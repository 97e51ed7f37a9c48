#pragma once
// The one ONNX Runtime environment of the process, created on first use.
#include <onnxruntime_cxx_api.h>

namespace pmx::transcribe_core::onnx {

Ort::Env& env();

}  // namespace pmx::transcribe_core::onnx
