/*
 * Wraps buffers as named ONNX input tensors and gives typed, checked views of the outputs. Input
 * tensors point at memory instead of copying it: the owning methods store the buffer in the
 * object, and the view methods borrow the caller's. On the way out, an output is found by name,
 * then checked for being a tensor, for element type and for rank before its data is exposed.
 * Failures come back as values, not exceptions.
 */
#include "transcribe_core/onnx/tensors.hpp"

#include <fmt/format.h>

namespace pmx::transcribe_core::onnx {

namespace {

std::string_view element_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "f32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "f64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "i32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "i64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "u8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "i8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "f16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    default: return "other";
  }
}

// Describes ordinary CPU memory for the tensors created below. It is built once, on first use, and
// shared by all of them.
const Ort::MemoryInfo& cpu_memory() {
  static const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return info;
}

}  // namespace

// An empty shape prints as "[]", and 1 by 80 prints as "[1, 80]".
std::string format_shape(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::expected<void, std::string> Inputs::add(std::string name, void* data, std::size_t bytes, Shape shape,
                                             ONNXTensorElementDataType type) {
  try {
    values_.push_back(Ort::Value::CreateTensor(cpu_memory(), data, bytes, shape.data(), shape.size(), type));
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The name is added only after the tensor exists. Session::run passes both lists to the runtime
  // with the count taken from the names, so they must stay equal in length and order.
  names_.push_back(std::move(name));
  return {};
}

std::expected<void, std::string> Inputs::add_f32(std::string name, std::vector<float> data, Shape shape) {
  // The vector is stored before the tensor is made, because the tensor keeps a raw pointer to the
  // elements and they must outlive this call.
  owned_f32_.push_back(std::move(data));  // the buffer keeps its address when moved
  auto& held = owned_f32_.back();
  auto added = add(std::move(name), held.data(), held.size() * sizeof(float), std::move(shape),
                   ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  // On failure no tensor refers to the buffer, and it is still the last one, so removing it
  // restores the earlier state.
  if (!added) owned_f32_.pop_back();
  return added;
}

std::expected<void, std::string> Inputs::add_i32(std::string name, std::vector<std::int32_t> data, Shape shape) {
  // Follows the same order as add_f32: store, wrap, and drop the buffer again if wrapping fails.
  owned_i32_.push_back(std::move(data));
  auto& held = owned_i32_.back();
  auto added = add(std::move(name), held.data(), held.size() * sizeof(std::int32_t), std::move(shape),
                   ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
  if (!added) owned_i32_.pop_back();
  return added;
}

// The runtime only reads inputs; the const_cast is its C signature.
std::expected<void, std::string> Inputs::add_f32_view(std::string name, std::span<const float> data, Shape shape) {
  // Nothing is copied or kept alive here, so the caller's data must stay in place until the last
  // run that uses these inputs. The size is in bytes: three floats pass 12.
  return add(std::move(name), const_cast<float*>(data.data()), data.size_bytes(), std::move(shape),
             ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

std::expected<void, std::string> Inputs::add_i32_view(std::string name, std::span<const std::int32_t> data,
                                                      Shape shape) {
  // The same lifetime rule holds for these integers as for the float view.
  return add(std::move(name), const_cast<std::int32_t*>(data.data()), data.size_bytes(), std::move(shape),
             ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
}

// Looks the output up by position, so names_ and values_ must run in parallel, and the first
// matching name decides. T and type have to describe the same element type, because the runtime
// check compares only type.
template <class T>
std::expected<TensorView<T>, OutputError> Outputs::view(std::string_view name, int rank,
                                                        ONNXTensorElementDataType type,
                                                        std::string_view type_name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] != name) continue;
    const Ort::Value& value = values_[i];
    try {
      if (!value.IsTensor()) return std::unexpected(OutputError{OutputError::Kind::Extract, "not a tensor"});
      const auto info = value.GetTensorTypeAndShapeInfo();
      // This must come before GetTensorData, which would otherwise hand out the raw bytes as the
      // wrong element type.
      if (info.GetElementType() != type) {
        return std::unexpected(OutputError{
            OutputError::Kind::Extract,
            fmt::format("data type mismatch: expected {}, got {}", type_name, element_name(info.GetElementType()))});
      }
      TensorView<T> out;
      out.shape = info.GetShape();
      // A negative rank accepts any shape. Asking for rank 3 when the output is 2 by 5 gives a
      // Rank error whose message is just "[2, 5]".
      if (rank >= 0 && out.shape.size() != static_cast<std::size_t>(rank))
        return std::unexpected(OutputError{OutputError::Kind::Rank, format_shape(out.shape)});
      // The span points into the output tensor and is valid only while that tensor lives. Its
      // length is the product of the dimensions, 10 for a shape of [2, 5].
      out.data = std::span<const T>(value.GetTensorData<T>(), info.GetElementCount());
      return out;
    } catch (const Ort::Exception& e) {
      return std::unexpected(OutputError{OutputError::Kind::Extract, e.what()});
    }
  }
  return std::unexpected(OutputError{OutputError::Kind::Extract, fmt::format("no output named {:?}", name)});
}

std::expected<TensorView<float>, OutputError> Outputs::f32(std::string_view name, int rank) const {
  return view<float>(name, rank, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, "f32");
}

std::expected<TensorView<std::int32_t>, OutputError> Outputs::i32(std::string_view name, int rank) const {
  return view<std::int32_t>(name, rank, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, "i32");
}

}  // namespace pmx::transcribe_core::onnx
