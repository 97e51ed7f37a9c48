// The redaction every log record goes through: any text must come out as
// one line, cut at its bound whatever its shape, and the work must stay
// linear in the text's length. Each input is repeated to 8 KiB, and a short
// one also to 64 KiB (repetition is what turns a rescan into a freeze: "12
// 12 12 …" once took a minute for 375 KiB, "._._…" 17 s for 64 KiB), and its
// redaction must fit a budget per byte, counted in this thread's CPU time so
// that a loaded machine does not stretch it. The budget is many times what
// the linear code needs, and far below what a quadratic one takes at this
// size.
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/log_text.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

constexpr std::size_t kAmplifiedBytes = 8 * 1024;
constexpr double kBudgetNsPerByte = 2000;
constexpr double kBudgetFixedNs = 10e6;

double thread_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

constexpr std::size_t kShortShape = 8;
constexpr std::size_t kShortShapeBytes = 64 * 1024;

void within_budget(std::string_view input, std::size_t bytes, double slack = 1) {
  std::string amplified(input);
  while (amplified.size() < bytes) amplified += input;
  const double start = thread_cpu_ns();
  const auto redacted = pmx::log::redact_secrets(amplified);
  const double spent = thread_cpu_ns() - start;
  const double budget = kBudgetFixedNs + slack * kBudgetNsPerByte * static_cast<double>(amplified.size());
  if (spent > budget) {
    std::fprintf(stderr, "redaction of %zu bytes took %.0f ms of CPU, budget %.0f ms\n", amplified.size(), spent / 1e6,
                 budget / 1e6);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = pmx::fuzz::text(data, size);
  const auto line = pmx::log::log_safe(input);
  if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) std::abort();
  if (input.empty()) return 0;

  // The bound, at a size these inputs reach: what is shown of the text ends
  // within a character, an escape or a "[redacted]" of the bound.
  const std::size_t keep = input.size() / 2;
  const auto cut = pmx::log::log_safe(input, keep);
  const auto trailer = fmt::formatted_size(" [\u2026 {} bytes left out]", input.size());
  if (cut.size() > keep + pmx::log::kMaxRecordOvershoot + trailer) {
    std::fprintf(stderr, "a record of %zu bytes kept %zu, past its bound of %zu\n", input.size(), cut.size(), keep);
    std::abort();
  }

  within_budget(input, kAmplifiedBytes);
  // A shape of a few bytes ("._") repeated further: a rule that rereads
  // costs eight times as much per byte here, a linear one the same, so
  // twice the budget per byte still finds it and leaves room for the
  // slowest linear shapes ("12 ").
  if (input.size() <= kShortShape) within_budget(input, kShortShapeBytes, 2);
  return 0;
}
