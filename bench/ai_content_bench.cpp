// AI content: preparing the organising input of a full-size transcript, the
// state answer with a large live draft through the dispatcher, and the CPU
// cost of streaming deltas into many jobs at once.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai_content/commands.hpp"
#include "ai_content/lines.hpp"
#include "ai_content/module_state.hpp"
#include "ai_content/run.hpp"
#include "bench_support.hpp"
#include "command/dispatcher.hpp"
#include "db/db.hpp"
#include "history/records.hpp"
#include "history/sqlite_result_repository.hpp"

namespace {

using namespace pmx;
using namespace pmx::ai_content;
using namespace std::chrono_literals;

// 10 000 segments of two to four CJK characters without speakers: they merge
// into lines of about 350 and measure just under 30 000 in all.
history::TranscriptionResult full_size_transcript() {
  history::TranscriptionResult t;
  std::mt19937 random(7);
  const char* pieces[] = {"字", "词", "句", "段"};
  std::size_t total = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string text;
    const int n = 2 + static_cast<int>(random() % 3);
    if (total + n > 29500) break;
    for (int c = 0; c < n; ++c) text += pieces[random() % 4];
    total += n;
    t.segments.push_back(history::TranscriptionSegment::make(i * 1000, i * 1000 + 900, std::nullopt, std::move(text)));
  }
  return t;
}

// merge_lines, Run::new, the outline accepted and every request built.
void BM_OrganisingInput(benchmark::State& state) {
  const auto transcript = full_size_transcript();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto lines = merge_lines(transcript, "发言人");
    const auto n = lines->size();
    ai_content::Run run(Snapshot{std::move(*lines), {"p", "m"}, ""});
    const std::string outline = R"({"sections":[{"title":"上","start":1,"end":)" + std::to_string(n / 2) +
                                R"(},{"title":"下","start":)" + std::to_string(n / 2 + 1) + R"(,"end":)" +
                                std::to_string(n) + "}]}";
    bytes = run.request(0)->size();
    if (!run.finish_round({outline, "m", {}, {}})) state.SkipWithError("outline refused");
    for (std::size_t k = 1; auto request = run.request(k); ++k) bytes += request->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["segments"] = static_cast<double>(transcript.segments.size());
  state.counters["request_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OrganisingInput)->Unit(benchmark::kMicrosecond);

// Reference: one pass that only concatenates the segment texts.
void BM_ConcatenateTextsReference(benchmark::State& state) {
  const auto transcript = full_size_transcript();
  for (auto _ : state) {
    std::string all;
    for (const auto& s : transcript.segments) all += s.text;
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_ConcatenateTextsReference)->Unit(benchmark::kMicrosecond);

// A model that streams `bytes` of answer text and then holds the round open.
class HeldModel : public AiGenerator {
 public:
  explicit HeldModel(std::size_t bytes) : bytes_(bytes) {}
  class Caller : public RoundCaller {
   public:
    explicit Caller(HeldModel& model) : model_(model) {}
    std::string params() const override { return {}; }
    std::expected<AiProviderOutput, AppError> call(std::span<const ChatMessage>, RoundEffort,
                                                   const DeltaCallback& on_delta, std::stop_token stop) override {
      std::string piece;
      for (int i = 0; i < 1024; ++i) piece += "中文\"\n";
      for (std::size_t sent = 0; sent < model_.bytes_; sent += piece.size()) on_delta({StreamDelta::Kind::Text, piece});
      model_.streamed.set_value();
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      return std::unexpected(AppError(AiContentError(AiKind::Interrupted)));
    }

   private:
    HeldModel& model_;
  };
  std::expected<std::unique_ptr<RoundCaller>, AppError> caller(const ModelSelection&) override {
    return std::make_unique<Caller>(*this);
  }
  std::promise<void> streamed;

 private:
  std::size_t bytes_;
};

struct StateFixture {
  StateFixture() {
    dir = std::filesystem::temp_directory_path() / ("pmx-ai-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    pool = std::make_unique<db::DatabasePool>(*db::init_pool(dir));
    auto history = std::make_shared<history::SqliteResultRepository>(*pool);
    history::TranscriptionResult t;
    t.task_id = "t";
    t.segments.push_back(history::TranscriptionSegment::make(0, 1000, 1, "你好"));
    (void)history->save(t);
    service = AiContentService::create(history, *pool, model, [](const std::string&) {});
    registry->manage(std::make_shared<AiContentModuleState>(AiContentModuleState{service}));
    register_ai_content_commands(table);
    (void)service->start("t", {"p", "m"}, "发言人");
    model->streamed.get_future().wait();
  }
  ~StateFixture() {
    service->shutdown();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<db::DatabasePool> pool;
  std::shared_ptr<HeldModel> model = std::make_shared<HeldModel>(std::size_t{2} << 20);
  std::shared_ptr<AiContentService> service;
  std::shared_ptr<command::ServiceRegistry> registry = std::make_shared<command::ServiceRegistry>();
  command::CommandTable table;
};

// get_ai_content_state with a 2 MiB draft of CJK text, answered through the
// dispatcher's synchronous path (argument reading, the body, the compact
// answer); target under 5 ms.
void BM_StateWithLargeDraft(benchmark::State& state) {
  StateFixture f;
  const auto* command = f.table.find("get_ai_content_state");
  std::size_t answered = 0;
  for (auto _ : state) {
    command::run_command(*command, command::CommandCall{"get_ai_content_state", Json{{"taskId", "t"}},
                                                        [&](bool, std::string text) { answered = text.size(); }},
                         *f.registry);
  }
  state.counters["answer_bytes"] = static_cast<double>(answered);
}
BENCHMARK(BM_StateWithLargeDraft)->Unit(benchmark::kMillisecond);

// Reference: the same state read as a record and written out by the JSON
// library, as every query did before the draft was kept escaped.
void BM_StateRebuiltAsValueReference(benchmark::State& state) {
  StateFixture f;
  std::size_t answered = 0;
  for (auto _ : state) answered = to_json(*f.service->get_state("t")).dump().size();
  state.counters["answer_bytes"] = static_cast<double>(answered);
}
BENCHMARK(BM_StateRebuiltAsValueReference)->Unit(benchmark::kMillisecond);

// Reference: one copy of a 2 MiB text into a reused buffer, the floor of an
// answer that carries the draft.
void BM_CopyDraftReference(benchmark::State& state) {
  const std::string draft(std::size_t{2} << 20, 'x');
  std::string out;
  for (auto _ : state) {
    out.assign(draft);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CopyDraftReference)->Unit(benchmark::kMillisecond);

// Reference: a plain JSON string escaper over the same 2 MiB.
void BM_PlainEscapeReference(benchmark::State& state) {
  std::string draft;
  std::string piece;
  for (int i = 0; i < 1024; ++i) piece += "中文\"\n";
  while (draft.size() < (std::size_t{2} << 20)) draft += piece;
  for (auto _ : state) {
    std::string out;
    out.reserve(draft.size() + draft.size() / 8 + 2);
    out.push_back('"');
    for (const char c : draft) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out.push_back(c);
      }
    }
    out.push_back('"');
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PlainEscapeReference)->Unit(benchmark::kMillisecond);

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// 20 jobs, each given a delta every 5 ms (200 per second): CPU time per delta
// beyond the paced loop itself, and notices per job per second.
void BM_TwentyStreamingJobs(benchmark::State& state) {
  const int jobs = 20;
  const auto duration = std::chrono::milliseconds(bench::scaled(2000, 300));
  double per_delta_us = 0, upper_us = 0, notices_per_job_second = 0;
  for (auto _ : state) {
    std::atomic<long> notices = 0, deltas = 0;
    const auto run = [&](bool push) {
      std::vector<std::thread> threads;
      for (int j = 0; j < jobs; ++j) {
        threads.emplace_back([&, push] {
          auto draft = std::make_shared<SharedDraft>();
          DraftSink sink(draft, [&](const std::string&) { ++notices; }, "t",
                         [] { return std::chrono::steady_clock::now(); });
          if (push) sink.start(Draft{});
          const auto end = std::chrono::steady_clock::now() + duration;
          auto next = std::chrono::steady_clock::now();
          while (next < end) {
            if (push) {
              sink.push({StreamDelta::Kind::Thinking, "推理的一小段文字"});
              ++deltas;
            }
            next += 5ms;
            std::this_thread::sleep_until(next);
          }
        });
      }
      for (auto& t : threads) t.join();
    };
    const double idle_start = cpu_seconds();
    run(false);
    const double idle = cpu_seconds() - idle_start;
    const double busy_start = cpu_seconds();
    run(true);
    const double busy = cpu_seconds() - busy_start;
    per_delta_us = std::max(0.0, busy - idle) * 1e6 / static_cast<double>(deltas.load());
    // The paced loop's own cost included: a bound that load on the machine cannot push below zero.
    upper_us = busy * 1e6 / static_cast<double>(deltas.load());
    const double seconds = std::chrono::duration<double>(duration).count();
    notices_per_job_second = static_cast<double>(notices.load() - jobs) / jobs / seconds;
  }
  state.counters["cpu_us_per_delta"] = per_delta_us;
  state.counters["cpu_us_per_delta_with_loop"] = upper_us;
  state.counters["notices_per_job_second"] = notices_per_job_second;
}
BENCHMARK(BM_TwentyStreamingJobs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
