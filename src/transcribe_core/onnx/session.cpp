/*
 * Opens ONNX models and runs them, turning the runtime's exceptions into error values tagged with
 * the step that failed. Opening sets options, then the thread count, then loads the model and
 * caches its names and shapes. Runs on one session are serialised by its mutex, while the thread
 * override and the run-time total are atomics shared by all sessions.
 */
#include "transcribe_core/onnx/session.hpp"

#include <fmt/format.h>
#include <onnxruntime_session_options_config_keys.h>

#include <atomic>

#include "transcribe_core/onnx/ort_env.hpp"

namespace pmx::transcribe_core::onnx {

namespace {
std::atomic<int> thread_override{0};  // 0: none
}  // namespace

// Zero stands for no override, and open() also ignores a negative value. Sessions that are already
// open keep their thread count.
void override_intra_op_threads(std::optional<int> threads) { thread_override = threads.value_or(0); }

std::string SessionError::format(std::string_view builder_fmt, std::string_view threads_fmt,
                                 std::string_view load_fmt) const {
  const std::string_view chosen = step == Step::Builder ? builder_fmt : step == Step::Threads ? threads_fmt : load_fmt;
  // The format is chosen at run time, so fmt cannot check it while compiling. A malformed one
  // throws from here.
  return fmt::format(fmt::runtime(chosen), message);
}

namespace {

// Shape information is read only for tensors. A scalar tensor has an empty shape too, so an empty
// result alone does not tell the two apart.
std::vector<std::int64_t> declared_shape(const Ort::TypeInfo& info) {
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) return {};
  return info.GetTensorTypeAndShapeInfo().GetShape();
}

}  // namespace

// session_ is declared before the name lists and so is initialised first, which the name queries
// depend on. Shapes are pushed by index and stay aligned with the names.
Session::Session(Ort::Session session)
    : session_(std::move(session)), input_names_(session_.GetInputNames()), output_names_(session_.GetOutputNames()) {
  for (std::size_t i = 0; i < input_names_.size(); ++i) input_shapes_.push_back(declared_shape(session_.GetInputTypeInfo(i)));
  for (std::size_t i = 0; i < output_names_.size(); ++i)
    output_shapes_.push_back(declared_shape(session_.GetOutputTypeInfo(i)));
}

std::expected<std::shared_ptr<Session>, SessionError> Session::open(const std::filesystem::path& model,
                                                                    const SessionOptions& options) {
  Ort::Env& environment = env();
  std::optional<Ort::SessionOptions> builder;
  try {
    builder.emplace();
    // A desktop program: idle inference threads must not spin on the cores.
    builder->AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
    builder->AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");
  } catch (const Ort::Exception& e) {
    return std::unexpected(SessionError{SessionError::Step::Builder, e.what()});
  }
  std::optional<int> threads = options.intra_op_threads;
  if (const int forced = thread_override.load(); forced > 0) threads = forced;
  if (threads) {
    try {
      builder->SetIntraOpNumThreads(*threads);
    } catch (const Ort::Exception& e) {
      return std::unexpected(SessionError{SessionError::Step::Threads, e.what()});
    }
  }
  try {
    Ort::Session session(environment, model.c_str(), *builder);
    // The constructor is private, which rules out make_shared. Its name and shape queries run
    // inside this try, so a failure there is reported as a Load error as well.
    return std::shared_ptr<Session>(new Session(std::move(session)));
  } catch (const Ort::Exception& e) {
    return std::unexpected(SessionError{SessionError::Step::Load, e.what()});
  }
}

namespace {
std::atomic<std::int64_t> run_time_ns{0};
}  // namespace

std::chrono::nanoseconds total_run_time() { return std::chrono::nanoseconds(run_time_ns.load()); }

std::expected<Outputs, std::string> Session::run(Inputs& inputs, const std::vector<std::string>& outputs) const {
  // These arrays borrow the characters of the strings in inputs and outputs, so neither may change
  // until Run returns.
  std::vector<const char*> in_names;
  in_names.reserve(inputs.names().size());
  for (const auto& n : inputs.names()) in_names.push_back(n.c_str());
  std::vector<const char*> out_names;
  out_names.reserve(outputs.size());
  for (const auto& n : outputs) out_names.push_back(n.c_str());

  std::lock_guard lock(mutex_);
  try {
    // The clock starts after the lock is taken, so waiting for another thread is not counted. A
    // run that throws adds nothing to the total.
    const auto started = std::chrono::steady_clock::now();
    // Run is not const in the C++ API, while this method is. The mutex held here keeps callers of
    // run() from using the session at the same time.
    auto values = const_cast<Ort::Session&>(session_).Run(Ort::RunOptions{nullptr}, in_names.data(),
                                                          inputs.values().data(), in_names.size(),
                                                          out_names.data(), out_names.size());
    run_time_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    return Outputs(outputs, std::move(values));
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace pmx::transcribe_core::onnx
