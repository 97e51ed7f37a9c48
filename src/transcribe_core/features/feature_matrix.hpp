/*
 * Keeps feature rows in one contiguous vector and lends them out as spans. FeatureMatrix owns the
 * values, while FeatureRows only points into them, so a view must not outlive its matrix or a
 * reallocation of the vector reached through data().
 */
#pragma once
// A row-major 2-D array of 32-bit floats: one row per frame.
#include <cassert>
#include <cstddef>
#include <span>
#include <vector>

namespace pmx::transcribe_core {

class FeatureMatrix {
 public:
  FeatureMatrix() = default;
  FeatureMatrix(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols), data_(rows * cols, 0.0F) {}
  FeatureMatrix(std::size_t rows, std::size_t cols, std::vector<float> data)
      : rows_(rows), cols_(cols), data_(std::move(data)) {
    // Active only without NDEBUG. The accessors compute offsets from rows_ and cols_ with no
    // bounds check, so the size has to match.
    assert(data_.size() == rows_ * cols_);
  }

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::span<float> row(std::size_t r) { return {data_.data() + r * cols_, cols_}; }
  std::span<const float> row(std::size_t r) const { return {data_.data() + r * cols_, cols_}; }
  float& at(std::size_t r, std::size_t c) { return data_[r * cols_ + c]; }
  float at(std::size_t r, std::size_t c) const { return data_[r * cols_ + c]; }
  const std::vector<float>& data() const { return data_; }
  std::vector<float>& data() { return data_; }
  std::vector<float> take_data() && { return std::move(data_); }

 private:
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::vector<float> data_;
};

// A read-only window of consecutive rows of some feature array.
struct FeatureRows {
  std::span<const float> data;  // rows * cols values
  std::size_t cols = 0;

  // Zero columns count as no rows, which avoids a division by zero.
  std::size_t rows() const { return cols == 0 ? 0 : data.size() / cols; }
  std::span<const float> row(std::size_t r) const { return data.subspan(r * cols, cols); }

  static FeatureRows of(const FeatureMatrix& m, std::size_t first = 0) {
    // Skips whole rows: with 80 columns, first = 2 starts at value 160. first may equal rows(),
    // which gives an empty view.
    return {std::span<const float>(m.data()).subspan(first * m.cols()), m.cols()};
  }
  static FeatureRows of(const FeatureMatrix& m, std::size_t first, std::size_t count) {
    return {std::span<const float>(m.data()).subspan(first * m.cols(), count * m.cols()), m.cols()};
  }
};

}  // namespace pmx::transcribe_core
