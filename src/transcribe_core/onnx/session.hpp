#pragma once
// An ONNX Runtime session with its own lock: one inference at a time per
// session, whatever number of threads share it. Engines keep it in a
// shared_ptr and call run() from the blocking pool.
//
//   auto session = onnx::Session::open(path, {.intra_op_threads = 2});
//   if (!session) return std::unexpected(session.error().format("创建 Session Builder 失败: {}",
//                                                                "设置线程数失败: {}", "加载 VAD ONNX 模型失败: {}"));
//   onnx::Inputs in;
//   in.add_f32("speech", std::move(features), {1, rows, cols});
//   auto out = (*session)->run(in, {"logits"});
//   auto logits = out->f32("logits", 3);   // view into the output, no copy
#include <chrono>
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe_core/onnx/tensors.hpp"

namespace pmx::transcribe_core::onnx {

struct SessionOptions {
  // None leaves the runtime's default (one thread per physical core).
  std::optional<int> intra_op_threads;
};

// Which step of opening failed, so each engine can use its own message.
struct SessionError {
  enum class Step { Builder, Threads, Load };
  Step step;
  std::string message;  // the runtime's text

  // Picks the format for the step and fills in the runtime's text.
  std::string format(std::string_view builder_fmt, std::string_view threads_fmt, std::string_view load_fmt) const;
};

// Time spent inside the runtime's Run by all sessions of the process so far
// (the whole-pipeline benchmark reads it to tell inference from the rest).
std::chrono::nanoseconds total_run_time();

// Makes every session opened from now on use `threads` intra-op threads
// instead of its engine's own count; none restores the engines' counts. For
// the benchmarks that choose each engine's count by measurement.
void override_intra_op_threads(std::optional<int> threads);

class Session {
 public:
  static std::expected<std::shared_ptr<Session>, SessionError> open(const std::filesystem::path& model,
                                                                    const SessionOptions& options = {});

  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  // The shapes the model declares, in name order; -1 marks a dynamic axis.
  // A non-tensor input or output has an empty shape.
  const std::vector<std::vector<std::int64_t>>& input_shapes() const { return input_shapes_; }
  const std::vector<std::vector<std::int64_t>>& output_shapes() const { return output_shapes_; }

  // Runs with exactly the given inputs and fetches the named outputs, holding
  // the session's lock throughout. The error is the runtime's text.
  std::expected<Outputs, std::string> run(Inputs& inputs, const std::vector<std::string>& outputs) const;

  Ort::Session& raw() { return session_; }

 private:
  explicit Session(Ort::Session session);
  Ort::Session session_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  std::vector<std::vector<std::int64_t>> input_shapes_;
  std::vector<std::vector<std::int64_t>> output_shapes_;
  mutable std::mutex mutex_;
};

}  // namespace pmx::transcribe_core::onnx
