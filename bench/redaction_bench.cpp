// Redaction of a long server answer, and what it costs the other threads.
// The text is the one that once froze the program: blank-separated digit
// groups ("12 12 12 …"), 375 KiB and 4.4 MB. Each redaction reports its time
// against a reference measured in the same run: escaping the same bytes, one
// plain pass over them. The logger case writes such a record through the
// program's logger while another thread logs short records, and reports the
// longest wait of those calls against the same thread's longest wait alone.
// The shapes case repeats every shape that once made a rule reread (runs of
// name separators among them) to 1, 4 and 16 MiB; the call case sends an
// interface call whose refused argument is logged.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/log_text.hpp"
#include "command/dispatcher.hpp"
#include "diagnostics/diagnostics.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pmx;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAnswerBytes = 375 * 1024;
constexpr std::size_t kLongAnswerBytes = 4'400'000;

std::string digit_groups(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 3);
  while (text.size() < bytes) text += "12 ";
  text.resize(bytes);
  return text;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The best of a few plain passes: what touching every byte once costs here.
double reference_ms(const std::string& text) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(log::escape_controls(text));
    best = std::min(best, ms_since(start));
  }
  return best;
}

void BM_RedactDigitGroups(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string text = digit_groups(bytes);
  const double reference = reference_ms(text);
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(log::redact_secrets(text));
    total += ms_since(start);
  }
  const double each = total / static_cast<double>(state.iterations());
  state.counters["redact_ms"] = each;
  state.counters["reference_ms"] = reference;
  state.counters["x_reference"] = each / reference;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RedactDigitGroups)
    ->Arg(static_cast<long>(kAnswerBytes))
    ->Arg(static_cast<long>(kLongAnswerBytes))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Shapes that make a rule read ahead and then let go, or open a value that
// never closes: each repeated to 1, 4 and 16 MiB. Reports the slowest shape's
// time per MiB against escaping the same bytes: a rule that rereads grows
// with the size, a linear one stays flat.
void BM_RedactAdversarialShapes(benchmark::State& state) {
  const std::string_view shapes[] = {
      "12 ",
      "password: |\n",
      "password:\n  \n",
      "credentials: {",
      "\"password\": [\"",
      "{\\\"credentials\\\":{\\\"",
      "Digest a=b, ",
      "Authorization: Digest a=\"",
      "Authorization%3A%20Basic%20",
      "%0A%0A%0AAuthorization",
      "temporary password ",
      "the password is word ",
      "password has been set to ",
      "\xe5\xaf\x86\xe7\xa0\x81\xef\xbc\x9a",  // 密码：
      "code=abcdefghijklmnop&",
      "pass=x pass ",
      "sig=",
      "response=\"",
      "session_id=",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "\\n  \\n  password: |\\n",
      // Runs of name separators, alone and mixed with letters.
      "._",
      "_.",
      "-_",
      "a._",
      "_a.",
      "x-_.",
      "%5F.",
      "\\u005f.",
      "<_._",
  };
  constexpr double kMiB = 1024 * 1024;
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
  std::vector<std::string> texts;
  for (const auto shape : shapes) {
    std::string text;
    text.reserve(bytes + shape.size());
    while (text.size() < bytes) text += shape;
    texts.push_back(std::move(text));
  }
  // One more: a single first word of the whole size, ending in a secret name.
  texts.push_back(std::string(bytes, 'w') + "_password=x");
  const double reference = reference_ms(texts.front()) * kMiB / static_cast<double>(texts.front().size());
  // Each shape's best run, so that a page fault or another process is not
  // counted as the shape's cost; then the slowest shape.
  std::vector<double> best(texts.size(), 1e300);
  for (auto _ : state) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(log::redact_secrets(texts[i]));
      const double ms = ms_since(start) * kMiB / static_cast<double>(texts[i].size());
      best[i] = std::min(best[i], ms);
    }
  }
  const auto worst_at = std::max_element(best.begin(), best.end());
  const double worst = *worst_at;
  const auto worst_shape = static_cast<std::size_t>(worst_at - best.begin());
  state.counters["worst_ms_per_mib"] = worst;
  state.counters["worst_shape"] = static_cast<double>(worst_shape);
  state.counters["reference_ms_per_mib"] = reference;
  state.counters["x_reference"] = worst / reference;
}
BENCHMARK(BM_RedactAdversarialShapes)->Arg(1)->Arg(4)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

fs::path scratch(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("pmx-redaction-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Short records from one thread for as long as `running` holds (and at
// least `min_calls` of them): the longest single call, in milliseconds.
double longest_short_call(const std::atomic<bool>& running, int min_calls) {
  double longest = 0;
  for (int i = 0; running.load() || i < min_calls; ++i) {
    const auto start = Clock::now();
    log::info("pelmarotix_lib::mcp", "[mcp][server] call_done id={}", i);
    longest = std::max(longest, ms_since(start));
  }
  return longest;
}

// A long answer logged by one thread while another logs short records.
void BM_LogLongAnswerWhileAnotherThreadLogs(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string answer = digit_groups(bytes);
  const fs::path dir = scratch("log");
  diagnostics::LogConfig config;
  config.log_dir = dir;
  config.stdout_fd = -1;
  auto previous = log::set_sink(nullptr);
  if (!diagnostics::init_logging(config)) state.SkipWithError("cannot open the log file");

  const int records = static_cast<int>(bench::scaled(20, 2));
  const std::atomic<bool> never{false};
  const double alone = longest_short_call(never, 2000);
  double record_total = 0, waited = 0;
  for (auto _ : state) {
    std::atomic<bool> running{true};
    double longest = 0;
    std::thread other([&] { longest = longest_short_call(running, 1); });
    const auto start = Clock::now();
    for (int i = 0; i < records; ++i)
      log::error("pelmarotix_lib::auth", "[auth][api_client] server_error message={}", answer);
    record_total += ms_since(start) / records;
    running = false;
    other.join();
    waited = std::max(waited, longest);
  }
  log::set_sink(std::move(previous));
  fs::remove_all(dir);
  state.counters["record_ms"] = record_total / static_cast<double>(state.iterations());
  state.counters["other_longest_wait_ms"] = waited;
  state.counters["other_longest_alone_ms"] = alone;
}
BENCHMARK(BM_LogLongAnswerWhileAnotherThreadLogs)
    ->Arg(static_cast<long>(kAnswerBytes))
    ->Arg(static_cast<long>(kLongAnswerBytes))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

command::CommandOutcome reads_a_figure(command::Invocation& in) {
  benchmark::DoNotOptimize(in.arg<std::uint64_t>("startMs"));
  return Json(nullptr);
}

// A call from the interface whose argument is a long text where a figure
// belongs: the refusal quotes the argument, and its answer is logged. The
// argument is 128 KiB of name separators ("._") against 128 KiB of letters
// ("ab"); `x_letters` is the ratio of the two calls' times. One run of "ab"
// reads as a hexadecimal key and is redacted whole, so that call writes
// almost nothing: `x_words` compares with words ("ab ab …"), kept and
// written as the separators are.
void BM_LoggedCallWithSeparatorsAgainstLetters(benchmark::State& state) {
  auto table = std::make_shared<command::CommandTable>();
  table->add("edit_live_recording_segment", command::RunMode::Sync, reads_a_figure);
  auto registry = std::make_shared<command::ServiceRegistry>();
  auto runtime = std::make_shared<Runtime>(1, 1);
  const command::Dispatcher dispatcher(table, registry, runtime);
  const fs::path dir = scratch("call");
  diagnostics::LogConfig config;
  config.log_dir = dir;
  config.stdout_fd = -1;
  auto previous = log::set_sink(nullptr);
  if (!diagnostics::init_logging(config)) state.SkipWithError("cannot open the log file");

  constexpr std::size_t kArgumentBytes = 128 * 1024;
  const auto call_ms = [&](std::string_view shape) {
    std::string text;
    while (text.size() < kArgumentBytes) text += shape;
    const Json args = {{"startMs", text}};
    const auto start = Clock::now();
    command::CommandCall call{"edit_live_recording_segment", args, [](bool ok, std::string answer) {
                                if (!ok) log::warn("pelmarotix_lib::shell", "[shell][bridge] call_failed answer={}", answer);
                              }};
    benchmark::DoNotOptimize(dispatcher.dispatch(call));
    return ms_since(start);
  };
  double separators = 1e300, letters = 1e300, words = 1e300;
  for (auto _ : state) {
    separators = std::min(separators, call_ms("._"));
    letters = std::min(letters, call_ms("ab"));
    words = std::min(words, call_ms("ab "));
  }
  log::set_sink(std::move(previous));
  fs::remove_all(dir);
  state.counters["separators_ms"] = separators;
  state.counters["letters_ms"] = letters;
  state.counters["x_letters"] = separators / letters;
  state.counters["words_ms"] = words;
  state.counters["x_words"] = separators / words;
}
BENCHMARK(BM_LoggedCallWithSeparatorsAgainstLetters)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

