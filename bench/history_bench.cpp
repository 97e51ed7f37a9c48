// The history on a large database: 10 000 transcripts of 20 segments of 30
// CJK characters. Search is timed for a CJK hit, an ASCII hit and a miss,
// each beside the straightforward correlated statement with lower() on both
// sides, measured in the same run ("reference_ms", "speedup"). Also: the
// list with previews (and with its answer's JSON text), reading a 2 000-segment
// transcript, saving 500 segments.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include "bench_support.hpp"
#include "common/id.hpp"
#include "common/log.hpp"
#include "db/db.hpp"
#include "history/sqlite_result_repository.hpp"

namespace {

using namespace pmx;
using namespace pmx::history;
namespace stdfs = std::filesystem;

// Returns each transcript whose file name or at least one segment contains the query. SQLite's
// built-in lower() folds ASCII letters only, so CJK text passes through unchanged. EXISTS stops at
// a transcript's first matching segment, so a miss has to read them all.
constexpr const char* kReference =
    "SELECT r.task_id FROM transcription_results r WHERE instr(lower(r.file_name), lower(?1)) > 0 OR EXISTS "
    "(SELECT 1 FROM transcription_segments s WHERE s.task_id = r.task_id AND instr(lower(s.text), lower(?1)) > 0)";

// Each entry takes three bytes in UTF-8, which the six-byte replacement in populate() relies on.
// None of the characters of 预算 or of the miss query is listed, so random text cannot produce a hit
// by chance.
const char* const kCjk[] = {"我", "们", "今", "天", "会", "议", "讨", "论", "项", "目", "进", "度", "问", "题",
                            "方", "案", "时", "间", "客", "户", "需", "求", "开", "发", "测", "试", "上", "线"};

struct Fixture {
  stdfs::path dir;
  std::unique_ptr<db::DatabasePool> pool;
  std::unique_ptr<SqliteResultRepository> repo;
  std::string large_id;

  Fixture() {
    log::set_enabled(false);
    // The process id keeps concurrent runs apart; a directory left by an earlier process with the
    // same id is cleared first.
    dir = stdfs::temp_directory_path() / fmt::format("pmx-history-bench-{}", ::getpid());
    stdfs::remove_all(dir);
    auto opened = db::init_pool(dir);
    if (!opened) throw std::runtime_error(opened.error());
    pool = std::make_unique<db::DatabasePool>(std::move(*opened));
    repo = std::make_unique<SqliteResultRepository>(*pool);
    populate(bench::scaled(10'000, 200));
  }
  ~Fixture() {
    // Tears down in reverse order of construction, so the database files are deleted only after
    // the repository and the pool are gone.
    repo.reset();
    pool.reset();
    stdfs::remove_all(dir);
  }

  // Bulk load in one transaction; the saves themselves are timed separately.
  void populate(long transcripts) {
    SQLite::Database db((dir / db::kDatabaseFileName).string(), SQLite::OPEN_READWRITE);
    // Applies to this connection only, so saves through the repository keep their own setting. It
    // has to come before BEGIN, because SQLite refuses to change it inside a transaction.
    db.exec("PRAGMA synchronous = OFF");
    db.exec("BEGIN");
    SQLite::Statement result(db,
                             "INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, "
                             "created_at_ms, completed_at_ms, updated_at_ms) VALUES (?, ?, ?, 'audio', 1, ?, ?, ?)");
    SQLite::Statement segment(db,
                              "INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, "
                              "speaker, text, speaker_name) VALUES (?, ?, ?, ?, ?, NULL, ?, NULL)");
    // The fixed seed gives the same texts on every run; only the ids differ.
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kCjk) - 1);
    for (long t = 0; t < transcripts; ++t) {
      const auto task_id = id::new_uuid_v7();
      // One file name in 50 and one segment in 1 000 carry the searched words.
      const auto name = t % 50 == 0 ? fmt::format("Budget review {}.wav", t) : fmt::format("会议录音 {}.wav", t);
      result.bind(1, task_id);
      result.bind(2, "/home/user/" + name);
      result.bind(3, name);
      result.bind(4, static_cast<std::int64_t>(t));
      result.bind(5, static_cast<std::int64_t>(t));
      result.bind(6, static_cast<std::int64_t>(t));
      result.exec();
      // A statement that has been stepped must be reset before SQLite accepts new bindings.
      result.reset();
      for (int s = 0; s < 20; ++s) {
        std::string text;
        for (int c = 0; c < 30; ++c) text += kCjk[pick(rng)];
        // t * 20 + s numbers the segments across all transcripts, so 20 must match the inner
        // loop's bound. Remainder 7 falls on segment 7 of transcripts 0, 50, 100 and so on: 200
        // hits in 10 000 transcripts. Six bytes are two characters, so the text keeps its length
        // of 30.
        if ((t * 20 + s) % 1000 == 7) text.replace(0, 6, "预算");
        // Remainder 501 is segment 1 of transcripts 25, 75 and so on. These are never the ones
        // with a Budget file name, so the reference finds 200 by name plus 200 by text, 400 in
        // all.
        if ((t * 20 + s) % 1000 == 501) text += " budget";
        segment.bind(1, id::new_uuid_v7());
        segment.bind(2, task_id);
        segment.bind(3, s);
        segment.bind(4, s * 1000);
        segment.bind(5, s * 1000 + 900);
        segment.bind(6, text);
        segment.exec();
        segment.reset();
      }
    }
    // The commit has to precede the save below: SQLite allows one writer at a time, and the
    // repository does not write through this connection.
    db.exec("COMMIT");
    large_id = "large";
    repo->save(transcript_of(large_id, 2000)).value();
  }

  static TranscriptionResult transcript_of(const std::string& task_id, std::size_t segments) {
    TranscriptionResult result;
    result.task_id = task_id;
    result.file_path = "/home/user/long.wav";
    result.file_name = "long.wav";
    result.completed_at_ms = 0;
    for (std::size_t i = 0; i < segments; ++i)
      result.segments.push_back(TranscriptionSegment::make(i * 1000, i * 1000 + 900, std::nullopt,
                                                           "这是一个很长的转写文本中的一个片段，用来测试读取速度。"));
    return result;
  }

  // Median time of the reference statement over a few runs, in milliseconds.
  double reference_ms(const std::string& query) const {
    SQLite::Database db((dir / db::kDatabaseFileName).string(), SQLite::OPEN_READONLY);
    // Prepared once outside the timed section, so the runs measure execution and not parsing.
    SQLite::Statement q(db, kReference);
    std::vector<double> runs;
    for (int i = 0; i < (bench::smoke_run() ? 1 : 5); ++i) {
      const auto start = std::chrono::steady_clock::now();
      q.reset();
      q.bind(1, query);
      std::size_t rows = 0;
      while (q.executeStep()) ++rows;
      benchmark::DoNotOptimize(rows);
      runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(runs.begin(), runs.end());
    // With five sorted runs this is index 2, the middle one, so a slow first run on a cold cache
    // does not count; a single run gives index 0.
    return runs[runs.size() / 2];
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void search(benchmark::State& state, const std::string& query) {
  auto& f = fixture();
  const double reference = f.reference_ms(query);
  std::size_t hits = 0;
  // Started after the reference runs, so their time stays out of the average. That average is
  // taken by hand because the speedup needs it here: a reference of 40 ms against 2 ms per search
  // gives 20.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto ids = f.repo->search(query);
    hits = ids.value().size();
    benchmark::DoNotOptimize(hits);
  }
  const double ours =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["reference_ms"] = reference;
  state.counters["speedup"] = reference / ours;
}

void BM_SearchCjkHit(benchmark::State& state) { search(state, "预算"); }
// Spelled like neither "Budget review" nor " budget", so it hits only if case is folded.
void BM_SearchAsciiHit(benchmark::State& state) { search(state, "BUDGET"); }
void BM_SearchMiss(benchmark::State& state) { search(state, "不存在的词"); }

void BM_List(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.repo->list().value().size());
}

// The list command's whole answer: the list and its JSON text.
void BM_ListAnswerText(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(history_items_json(f.repo->list().value()).size());
}

void BM_GetLargeTranscript(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.repo->get(f.large_id).value()->segments.size());
}

void BM_Save500Segments(benchmark::State& state) {
  auto& f = fixture();
  // Keeps the ids distinct across those runs, so each save adds a new record instead of meeting
  // one already stored.
  static int n = 0;  // the benchmark body runs more than once
  for (auto _ : state) {
    // Building the 500 segments is kept out of the measured time.
    state.PauseTiming();
    auto result = Fixture::transcript_of(fmt::format("save-{}", n++), 500);
    state.ResumeTiming();
    f.repo->save(result).value();
  }
}

BENCHMARK(BM_SearchCjkHit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAsciiHit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchMiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAnswerText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetLargeTranscript)->Unit(benchmark::kMillisecond);
// Registered last because its records stay in the shared database and would enlarge it for the
// searches and lists.
BENCHMARK(BM_Save500Segments)->Unit(benchmark::kMillisecond);

}  // namespace
