#pragma once
// Named input tensors and typed views of output tensors.
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pmx::transcribe_core::onnx {

using Shape = std::vector<std::int64_t>;

// "[1, 20, 400]"
std::string format_shape(std::span<const std::int64_t> shape);

// Inputs of one run, in the order they were added. Owned data is moved in
// (not copied); views must outlive the run.
class Inputs {
 public:
  // Each returns the runtime's error text when the tensor cannot be made
  // (for instance a shape that does not match the data).
  std::expected<void, std::string> add_f32(std::string name, std::vector<float> data, Shape shape);
  std::expected<void, std::string> add_i32(std::string name, std::vector<std::int32_t> data, Shape shape);
  std::expected<void, std::string> add_f32_view(std::string name, std::span<const float> data, Shape shape);
  std::expected<void, std::string> add_i32_view(std::string name, std::span<const std::int32_t> data, Shape shape);

  const std::vector<std::string>& names() const { return names_; }
  std::vector<Ort::Value>& values() { return values_; }

 private:
  std::expected<void, std::string> add(std::string name, void* data, std::size_t bytes, Shape shape,
                                       ONNXTensorElementDataType type);
  std::vector<std::string> names_;
  std::vector<Ort::Value> values_;
  std::vector<std::vector<float>> owned_f32_;
  std::vector<std::vector<std::int32_t>> owned_i32_;
};

// A read-only view into an output tensor; valid while its Outputs lives.
template <class T>
struct TensorView {
  std::span<const T> data;
  Shape shape;

  std::size_t rank() const { return shape.size(); }
  std::string shape_text() const { return format_shape(shape); }
};

struct OutputError {
  enum class Kind { Extract, Rank };
  Kind kind;
  // Extract: the reason the tensor could not be read as the asked type;
  // Rank: the tensor's shape as "[a, b]".
  std::string detail;
};

class Outputs {
 public:
  Outputs(std::vector<std::string> names, std::vector<Ort::Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  // Reads `name` as 32-bit floats / integers; `rank` >= 0 also checks the
  // number of dimensions.
  std::expected<TensorView<float>, OutputError> f32(std::string_view name, int rank = -1) const;
  std::expected<TensorView<std::int32_t>, OutputError> i32(std::string_view name, int rank = -1) const;

  const std::vector<std::string>& names() const { return names_; }

 private:
  template <class T>
  std::expected<TensorView<T>, OutputError> view(std::string_view name, int rank, ONNXTensorElementDataType type,
                                                 std::string_view type_name) const;
  std::vector<std::string> names_;
  std::vector<Ort::Value> values_;
};

}  // namespace pmx::transcribe_core::onnx
