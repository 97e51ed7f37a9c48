// The agent tool server under waiting agents: with 32 get_transcript calls
// waiting on queued tasks, the p99 of /health and of tools/list (target under
// 10 ms and within 3x of the idle figures of the same run); stop with those
// calls in flight (target under 100 ms); list_transcripts over 10 000 stored
// transcripts (target under 200 ms). The smoke run uses fewer of everything.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "bench_support.hpp"
#include "common/log.hpp"
#include "db/db.hpp"
#include "history/sqlite_result_repository.hpp"
#include "mcp/manager.hpp"
#include "mcp/tools.hpp"
#include "support/raw_http_client.hpp"
#include "task/task_service.hpp"

namespace {

using namespace pmx;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The state both benchmarks run against: a database in a scratch directory, a task service on top
// of it, and a runtime. BM_PromptWhileAgentsWait puts a real server in front of it and talks HTTP,
// while BM_ListTranscripts fills the tables and calls the tool handler directly. Nothing here
// receives from the queue, so a submitted task stays unprocessed and a get_transcript call for it
// has to wait. The directory name depends on the process id alone, so two of these must not be
// alive at once in one process: the second constructor would delete the first one's files.
struct World {
  stdfs::path dir;
  std::unique_ptr<db::DatabasePool> pool;
  std::shared_ptr<history::ResultRepository> repository;
  std::shared_ptr<task::TaskStore> store = std::make_shared<task::TaskStore>();
  std::optional<Receiver<std::string>> queue;
  std::optional<task::TaskService> tasks;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(4, 4);

  World() {
    log::set_enabled(false);
    // The process id keeps parallel runs apart, and the removal clears what a killed process with
    // the same id left behind.
    dir = stdfs::temp_directory_path() / ("pmx-mcp-bench-" + std::to_string(::getpid()));
    stdfs::remove_all(dir);
    pool = std::make_unique<db::DatabasePool>(db::init_pool(dir).value());
    repository = std::make_shared<history::SqliteResultRepository>(*pool);
    auto [tx, rx] = channel<std::string>();
    queue.emplace(std::move(rx));
    // The publisher accepts each event and drops it, and the analytics callback does nothing, so
    // neither adds work to the measured calls.
    tasks.emplace(task::TaskServiceParts{
        store, task::TaskQueue(tx),
        task::TaskEventPublisher([](std::string_view, const Json&) -> std::expected<void, std::string> { return {}; }),
        dir / "recordings", {}, [](const analytics::events::AnalyticsEvent&) {}, {}});
  }
  ~World() {
    // Runs while the store, the tasks and the pool still exist, because members are destroyed only
    // after this body.
    runtime->shutdown();
    stdfs::remove_all(dir);
  }
};

std::string post(std::string_view body) {
  return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

// Binds to port 0 on loopback, which makes the kernel pick an unused port, then reads the choice
// back with getsockname. The socket is closed before returning so that the server can bind the
// same number.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Sorts its own copy and picks by index: 2000 samples give index 1980, leaving 19 larger ones, and
// 50 samples give index 49, the maximum. Needs at least one sample.
double p99_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// Round trips of one request on one kept-alive connection.
std::vector<double> round_trips(std::uint16_t port, const std::string& request, int count) {
  // Connected before the first clock reading, so connection set-up is in no sample.
  test::RawConnection client(port);
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    client.send(request);
    // A failed read ends the series, so the result can hold fewer than `count` samples.
    if (!client.read_response()) break;
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return out;
}

void BM_PromptWhileAgentsWait(benchmark::State& state) {
  World world;
  const int waiting = static_cast<int>(bench::scaled(32, 4));
  const int samples = static_cast<int>(bench::scaled(2000, 50));
  for (auto _ : state) {
    state.PauseTiming();
    mcp::McpServerOptions run_options;
    run_options.first_port = free_port();
    // Shared with the callback by value, so the counter lives as long as the server's copy of it,
    // and atomic because waiting calls may report from other threads.
    auto settled = std::make_shared<std::atomic<int>>(0);
    run_options.on_waiting = [settled](const std::string&) { ++*settled; };
    mcp::McpServerManager server(*world.tasks, world.repository, world.runtime, run_options);
    if (!server.start()) {
      state.SkipWithError("no port");
      return;
    }
    const auto port = *server.port();
    const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string list = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    // The idle figures come from this same server before any agent connects, so the ratios below
    // compare like with like.
    const auto idle_health = p99_ms(round_trips(port, health, samples));
    const auto idle_list = p99_ms(round_trips(port, list, samples));

    std::vector<std::unique_ptr<test::RawConnection>> agents;
    for (int i = 0; i < waiting; ++i) {
      auto id = world.tasks->submit_tasks({task::SubmitFile{fmt::format("/m/{}.wav", i)}}, task::TaskSource::Mcp)
                    .value()
                    .at(0);
      // Each agent gets its own connection, since its answer stays outstanding. The probes open
      // theirs separately and never queue behind one.
      agents.push_back(std::make_unique<test::RawConnection>(port));
      // Doubled braces are literal ones to fmt; only the single pair inside the quotes takes the
      // task id. The response is left unread until after the stop.
      agents.back()->send(post(fmt::format(
          R"({{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{{"name":"get_transcript","arguments":{{"task_id":"{}"}}}}}})",
          id)));
    }
    // Measured once every call has looked once and gone to sleep.
    while (*settled < waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
    const auto busy_health = p99_ms(round_trips(port, health, samples));
    const auto busy_list = p99_ms(round_trips(port, list, samples));
    const auto stop_start = Clock::now();
    // Called while the agents' calls are still unanswered, which is the case the stop time is
    // about.
    server.stop();
    const auto stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - stop_start).count();
    state.PauseTiming();
    // The waiting calls still end: their tasks leave the store.
    for (const auto& task : world.store->list()) world.store->remove(task.id);
    for (auto& agent : agents) agent->read_response();
    state.ResumeTiming();

    state.counters["idle_health_p99_ms"] = idle_health;
    state.counters["busy_health_p99_ms"] = busy_health;
    // Idle 1 ms and busy 2.5 ms give 2.5, inside the threefold target.
    state.counters["health_ratio"] = busy_health / idle_health;
    state.counters["idle_list_p99_ms"] = idle_list;
    state.counters["busy_list_p99_ms"] = busy_list;
    state.counters["list_ratio"] = busy_list / idle_list;
    state.counters["stop_ms"] = stop_ms;
  }
}
BENCHMARK(BM_PromptWhileAgentsWait)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ListTranscripts(benchmark::State& state) {
  World world;
  const auto count = bench::scaled(10'000, 200);
  {
    // Bulk load in one transaction, straight into the tables.
    SQLite::Database db((world.dir / db::kDatabaseFileName).string(), SQLite::OPEN_READWRITE);
    // Skips the disk flushes for this connection only; the data is thrown away after the run.
    db.exec("PRAGMA synchronous = OFF");
    // Without it each insert would commit by itself: 10 000 results and 200 000 segments.
    db.exec("BEGIN");
    SQLite::Statement result(db,
                             "INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, "
                             "created_at_ms, completed_at_ms, updated_at_ms) VALUES (?, ?, ?, 'audio', 1, ?, ?, ?)");
    SQLite::Statement segment(db,
                              "INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, "
                              "speaker, text, speaker_name) VALUES (?, ?, ?, ?, ?, ?, ?, NULL)");
    for (long t = 0; t < count; ++t) {
      // Five digits cover 0 to 9999, so the ids sort as text in the same order as their numbers.
      const auto task_id = fmt::format("task-{:05}", t);
      result.bind(1, task_id);
      result.bind(2, fmt::format("/media/meeting {}.wav", t));
      result.bind(3, fmt::format("meeting {}.wav", t));
      // Placeholders 4 to 6 are the three times, as kind and size are literals in the statement.
      // Using `t` gives each transcript its own time.
      result.bind(4, static_cast<std::int64_t>(t));
      result.bind(5, static_cast<std::int64_t>(t));
      result.bind(6, static_cast<std::int64_t>(t));
      result.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      result.reset();
      for (int s = 0; s < 20; ++s) {
        segment.bind(1, fmt::format("{}-{}", task_id, s));
        segment.bind(2, task_id);
        segment.bind(3, s);
        segment.bind(4, s * 1000);
        // Segment 3 runs from 3000 to 3900 ms, leaving a gap of 100 ms before the next.
        segment.bind(5, s * 1000 + 900);
        segment.bind(6, s % 2 + 1);
        segment.bind(7, fmt::format("segment {} of transcript {} about the quarterly budget", s, t));
        segment.exec();
        segment.reset();
      }
    }
    db.exec("COMMIT");
  }
  const mcp::McpAppState app{*world.tasks, world.repository, world.runtime};
  // The smoke run's 200 transcripts still fill this page, rows 100 to 149.
  mcp::Json arguments{{"limit", 50}, {"offset", 100}};
  // The stored text has "budget" in lower case, so a match depends on the search ignoring case.
  if (state.range(0) == 1) arguments["query"] = "BUDGET";
  for (auto _ : state) {
    std::promise<std::string> answered;
    auto future = answered.get_future();
    // The callback may run on another thread and refers to the local promise, so the iteration has
    // to block on the future before it ends. A missing response becomes an empty string, which
    // still releases the wait.
    mcp::handle_tools_call(app, mcp::Json(1),
                           mcp::Json{{"name", "list_transcripts"}, {"arguments", arguments}},
                           [&](std::optional<mcp::JsonRpcResponse> r) { answered.set_value(r ? r->text() : ""); });
    benchmark::DoNotOptimize(future.get());
  }
  state.counters["transcripts"] = static_cast<double>(count);
}
// Argument 1: with a query every transcript matches, so the search runs too.
BENCHMARK(BM_ListTranscripts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);


}  // namespace
