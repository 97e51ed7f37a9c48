// The repository under load and under abrupt ends: concurrent writers and
// readers on one database, a writer killed at random moments, and a writer
// stopped by the file size limit.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/log.hpp"
#include "history/repository_fixture.hpp"

namespace pmx::history {
namespace {

using namespace std::chrono_literals;
using test::RepositoryTest;
using test::transcript;

constexpr std::size_t kCrashSegments = 300;

// Each text holds the task id and its index, so no two segments of a record share a text, and a
// search for 第1段 matches the segment with index 1 but not 第11段.
TranscriptionResult big_transcript(const std::string& task_id, std::size_t segments) {
  std::vector<std::string> texts;
  texts.reserve(segments);
  for (std::size_t i = 0; i < segments; ++i) texts.push_back(fmt::format("{} 第{}段 some words to store", task_id, i));
  return transcript(task_id, std::move(texts));
}

// Opens the file for writing because SQLite must be able to roll back a journal left by a killed
// writer before it can read the database.
void expect_database_sound(const std::filesystem::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
  SQLite::Statement integrity(db, "PRAGMA integrity_check");
  ASSERT_TRUE(integrity.executeStep());
  EXPECT_EQ(integrity.getColumn(0).getString(), "ok");
  SQLite::Statement foreign(db, "PRAGMA foreign_key_check");
  // foreign_key_check returns one row per violation, so no row means success. The column in the
  // message is read only when the check fails, which is when a row exists.
  EXPECT_FALSE(foreign.executeStep()) << "foreign key violation in " << foreign.getColumn(0).getString();
}

// Segment counts of every stored record, records without segments included.
std::map<std::string, std::int64_t> segment_counts(const std::filesystem::path& file) {
  // A read-only connection is enough here because the callers run expect_database_sound first,
  // which has already dealt with any leftover journal.
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db,
                      "SELECT r.task_id, (SELECT count(*) FROM transcription_segments s WHERE s.task_id = r.task_id) "
                      "FROM transcription_results r");
  std::map<std::string, std::int64_t> out;
  while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
  return out;
}

// ---- child side: runs only when the parent test starts this program -------

void report(int fd, const std::string& line) {
  // The line goes out unbuffered in one write, so it is in the pipe before the next save starts
  // and can still be read after the child is killed.
  const std::string text = line + "\n";
  [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
}

// The body of the child process, written as a test so that the same program can be started again
// with a filter naming it. In a normal run the variables are unset and it skips itself. Otherwise
// it saves records until a save fails or the parent kills it, and reports its progress line by
// line.
TEST(HistoryCrashChild, SaveLoop) {
  const char* file = std::getenv("PMX_HISTORY_CHILD_DB");
  const char* fd_text = std::getenv("PMX_HISTORY_CHILD_FD");
  const char* mode = std::getenv("PMX_HISTORY_CHILD_MODE");
  if (!file || !fd_text || !mode) GTEST_SKIP() << "started only by the crash tests";
  log::set_enabled(false);
  const int fd = std::atoi(fd_text);
  const std::string prefix = std::getenv("PMX_HISTORY_CHILD_PREFIX");
  SqliteResultRepository repo{db::DatabasePool(file)};
  // With SIGXFSZ ignored, a write past the limit fails with an error that SQLite can report, where
  // the default action would end the process.
  if (std::string_view(mode) == "fsize") {
    ::signal(SIGXFSZ, SIG_IGN);
    // Leaves room for 256 * 1024 = 262144 more bytes, so the endless loop below is bound to hit
    // the limit. The limit holds for each file this process writes, and it does not touch the
    // parent.
    const rlimit limit{static_cast<rlim_t>(std::filesystem::file_size(file) + 256 * 1024),
                       static_cast<rlim_t>(std::filesystem::file_size(file) + 256 * 1024)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Sent once the repository is open and the limit is set, so the parent's timing leaves out
  // process start and setup.
  report(fd, "ready");
  for (int i = 0;; ++i) {
    const auto id = fmt::format("{}-{}", prefix, i);
    // "counted" saves as a finished task does, counting 1 s of use with each.
    auto saved = std::string_view(mode) == "counted"
                     ? repo.save_with_usage(big_transcript(id, kCrashSegments), UsageSource::File, 1000)
                     : repo.save(big_transcript(id, kCrashSegments));
    // The first failure ends the loop, which makes the "failed" line the last one the parent
    // reads.
    if (!saved) {
      report(fd, "failed " + std::string(saved.error().code()));
      break;
    }
    // Written only after the save has returned. A kill between the two leaves a stored record that
    // was not reported, so the parent may demand that reported ids are stored but not the reverse.
    report(fd, "done " + id);
  }
  ::_exit(0);
}

// ---- parent side -------------------------------------------------------------

class ChildWriter {
 public:
  // Starts this same program again as a separate process, with its settings in the environment and
  // the write end of a pipe as its channel back. The write end stays open across execl because
  // pipe sets no close-on-exec flag. The parent closes its own copy, since otherwise reading would
  // not reach the end of the pipe after the child is gone.
  ChildWriter(const std::filesystem::path& file, const std::string& mode, const std::string& prefix) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_fd_ = fds[0];
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // Hides the child's GoogleTest output, which would otherwise mix with the parent's; standard
      // error stays connected.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::setenv("PMX_HISTORY_CHILD_DB", file.c_str(), 1);
      ::setenv("PMX_HISTORY_CHILD_FD", std::to_string(fds[1]).c_str(), 1);
      ::setenv("PMX_HISTORY_CHILD_MODE", mode.c_str(), 1);
      ::setenv("PMX_HISTORY_CHILD_PREFIX", prefix.c_str(), 1);
      ::execl("/proc/self/exe", "history_stress_tests", "--gtest_filter=HistoryCrashChild.SaveLoop", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
  }
  // Also covers a test that leaves early through a failed ASSERT: the child is killed and reaped
  // before TearDown closes the parent's pool.
  ~ChildWriter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(read_fd_);
  }

  // Reads lines until one satisfies `stop` or the pipe ends; true when found.
  template <class Stop>
  bool read_until(Stop stop) {
    // Uses up the lines already buffered before it blocks in read. Lines behind the match stay in
    // buffer_ for the next call, and those passed over are still kept in lines_.
    while (true) {
      while (auto line = next_line()) {
        lines_.push_back(*line);
        if (stop(*line)) return true;
      }
      char chunk[4096];
      const auto n = ::read(read_fd_, chunk, sizeof chunk);
      // Zero means that the child's end is closed. A last line cut off before its newline stays in
      // buffer_ and does not count as reported.
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Kills the child and collects every complete line it wrote.
  void kill_and_drain() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Keeps the destructor from signalling a process id that the system may have given to another
    // process by then.
    pid_ = -1;
    // The condition is never met, so this reads to the end of the pipe; what the child wrote
    // before it died is still there.
    read_until([](const std::string&) { return false; });
  }
  // For a child that ends by itself, as in "fsize" mode. The pipe is read only after the exit, so
  // the whole output has to fit in it.
  void wait_exit() {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    read_until([](const std::string&) { return false; });
  }

  // Drops the five characters of "done ", so "done c3-0" gives "c3-0".
  std::vector<std::string> done_ids() const {
    std::vector<std::string> ids;
    for (const auto& line : lines_)
      if (line.starts_with("done ")) ids.push_back(line.substr(5));
    return ids;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::optional<std::string> next_line() {
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    auto line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }

  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// Each cycle kills a fresh child around a save and then checks the whole database, with the
// records of earlier cycles still in it. The cycle number in the prefix keeps the task ids apart,
// which matters because a repeated id is refused.
TEST_F(RepositoryTest, KilledWritersNeverLeaveAPartialTranscript) {
  // A fixed seed repeats the same fractions in every run; the exact moment of each kill still
  // depends on timing.
  std::mt19937 rng(1217);
  // Fractions above 1 let the kill also land just after a save or early in the one that follows.
  std::uniform_real_distribution<double> fraction(0.0, 1.2);
  std::set<std::string> reported;
  int hot_journals = 0;
  for (int cycle = 0; cycle < 50; ++cycle) {
    ChildWriter child(database_file(), "loop", fmt::format("c{}", cycle));
    ASSERT_TRUE(child.read_until([](const std::string& l) { return l == "ready"; })) << "child did not start";
    // Let one or two saves finish, then kill at a random point of the next
    // one (or just after it), scaled by how long a save takes right now.
    const auto wanted = static_cast<std::size_t>(1 + cycle % 2);
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration save_time{};
    for (std::size_t done = 0; done < wanted; ++done) {
      ASSERT_TRUE(child.read_until([](const std::string& l) { return l.starts_with("done "); })) << "child ended";
      const auto now = std::chrono::steady_clock::now();
      // Keeps the span of the latest save only. With a save of 20 ms and a fraction of 0.5, the
      // kill comes about 10 ms into the next one.
      save_time = now - last;
      last = now;
    }
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(save_time * fraction(rng)));
    child.kill_and_drain();
    for (const auto& id : child.done_ids()) reported.insert(id);
    // Has to come before the soundness check, because opening the database there makes SQLite roll
    // the journal back and remove it.
    if (std::filesystem::exists(database_file().string() + "-journal")) ++hot_journals;

    expect_database_sound(database_file());
    const auto stored = segment_counts(database_file());
    // A record may be absent after a kill, but one that is present must have all 300 segments.
    for (const auto& [id, count] : stored)
      ASSERT_EQ(count, static_cast<std::int64_t>(kCrashSegments)) << "cycle " << cycle << " record " << id;
    for (const auto& id : reported) ASSERT_TRUE(stored.contains(id)) << "reported save lost: " << id;
  }
  // How many kills caught a save in the middle (a journal left behind).
  RecordProperty("kills_during_a_save", hot_journals);
  // Cycles wait for one and two saves in turn, so 50 cycles report at least 25 * 1 + 25 * 2 = 75
  // ids.
  EXPECT_GE(reported.size(), 75u);
  // The parent's own repository, open through all the kills, must still be able to read.
  EXPECT_TRUE(repo_->get(*reported.begin()).value().has_value());
}

// Killed at any point of a save, the records and the usage count agree:
// never a transcript without its count, never a count without its transcript.
TEST_F(RepositoryTest, KilledSavesAlwaysCountTheirUsage) {
  std::mt19937 rng(59);
  std::uniform_real_distribution<double> fraction(0.0, 1.2);
  std::size_t reported = 0;
  for (int cycle = 0; cycle < 40; ++cycle) {
    ChildWriter child(database_file(), "counted", fmt::format("u{}", cycle));
    ASSERT_TRUE(child.read_until([](const std::string& l) { return l == "ready"; })) << "child did not start";
    auto last = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.read_until([](const std::string& l) { return l.starts_with("done "); })) << "child ended";
    const auto save_time = std::chrono::steady_clock::now() - last;
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(save_time * fraction(rng)));
    child.kill_and_drain();
    // Adds up over the cycles, as the records do, so the last check below compares totals.
    reported += child.done_ids().size();

    const auto records = scalar("SELECT COUNT(*) FROM transcription_results");
    // Equal numbers after a kill at any moment require the record and its count to be committed
    // together.
    ASSERT_EQ(scalar("SELECT count FROM usage_stats WHERE source = 'file'"), records) << "cycle " << cycle;
    // Each counted save adds 1000 ms, so 7 records must show 7000.
    ASSERT_EQ(scalar("SELECT duration_ms FROM usage_stats WHERE source = 'file'"), records * 1000) << "cycle " << cycle;
    // A save may be committed just before the kill without being reported, so there can be more
    // records than reports.
    ASSERT_GE(records, static_cast<std::int64_t>(reported));
  }
}

TEST_F(RepositoryTest, ASaveStoppedByTheFileSizeLimitFailsCleanly) {
  // These are stored before the limit exists and must come through the child's failed save
  // unchanged in number of segments.
  for (int i = 0; i < 3; ++i) save_ok(big_transcript(fmt::format("early-{}", i), 50));
  ChildWriter child(database_file(), "fsize", "limited");
  child.wait_exit();
  ASSERT_FALSE(child.lines().empty());
  // The failed write has to come back as an ordinary storage error, not as a crash of the child.
  EXPECT_EQ(child.lines().back(), "failed 410900");

  expect_database_sound(database_file());
  for (int i = 0; i < 3; ++i) {
    auto early = repo_->get(fmt::format("early-{}", i));
    ASSERT_TRUE(early && *early);
    EXPECT_EQ((*early)->segments.size(), 50u);
  }
  for (const auto& id : child.done_ids()) EXPECT_EQ(repo_->get(id).value()->segments.size(), kCrashSegments);
  // Complete records hold either 50 or 300 segments here, so this only rules out a record left
  // without any.
  for (const auto& [id, count] : segment_counts(database_file()))
    EXPECT_GT(count, 0) << "partial record " << id;
}

// Four threads share one repository for up to ten seconds: one adds records, one renames, one
// edits texts and one reads. All of them choose among ids in saved, and no call may fail because
// another thread is busy with the database.
TEST_F(RepositoryTest, ConcurrentWritersAndReadersNeverFailAndKeepRecordsWhole) {
  constexpr std::size_t kSegments = 20;
  const auto duration = std::chrono::seconds(10);
  std::mutex saved_mutex;
  std::vector<std::string> saved;
  for (int i = 0; i < 5; ++i) {
    auto result = big_transcript(fmt::format("seed-{}", i), kSegments);
    // The renamer works on segment 0, and a segment without a speaker cannot be renamed.
    result.segments[0].speaker = 1;
    result.segments[1].speaker = 1;
    save_ok(result);
    saved.push_back(result.task_id);
  }
  // Returns a copy made under the lock, since the saver's push_back may move the strings in
  // memory.
  auto pick = [&](std::mt19937& rng) {
    std::lock_guard lock(saved_mutex);
    return saved[std::uniform_int_distribution<std::size_t>(0, saved.size() - 1)(rng)];
  };

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<long> operations{0};
  auto fail = [&](const std::string& what) {
    ADD_FAILURE() << what;
    ++failures;
  };
  log::set_min_level(log::Level::Warn);  // keep the info lines of thousands of calls out of the output

  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // saver
    for (int i = 0; !stop; ++i) {
      auto result = big_transcript(fmt::format("live-{}", i), kSegments);
      result.segments[0].speaker = 1;
      result.segments[1].speaker = 1;
      if (auto ok = repo_->save(result); !ok) fail("save: " + ok.error().debug());
      // The id is published after save has returned, so the other threads do not ask for a record
      // still being written.
      std::lock_guard lock(saved_mutex);
      saved.push_back(result.task_id);
      ++operations;
    }
  });
  threads.emplace_back([&] {  // renamer
    std::mt19937 rng(1);
    for (int i = 0; !stop; ++i) {
      const auto id = pick(rng);
      if (auto ok = repo_->rename(id, fmt::format("name {}", i)); !ok) fail("rename: " + ok.error().debug());
      auto record = repo_->get(id);
      if (!record || !*record) {
        fail("get for speaker rename");
        continue;
      }
      const std::vector<std::string> ids = {(*record)->segments[0].id};
      // The answer SpeakerNotFound is tolerated here, while other errors fail the test.
      if (auto ok = repo_->rename_speaker(id, ids, fmt::format("S{}", i % 3), true); !ok)
        if (ok.error().kind() != HistoryError::Kind::SpeakerNotFound) fail("rename_speaker: " + ok.error().debug());
      ++operations;
    }
  });
  threads.emplace_back([&] {  // editor
    std::mt19937 rng(2);
    for (int i = 0; !stop; ++i) {
      const auto id = pick(rng);
      auto record = repo_->get(id);
      if (!record || !*record) {
        fail("get for edit");
        continue;
      }
      // Rewrites all texts of the record in one call, so each edit is a write of 20 rows that the
      // reader may run into.
      std::vector<SegmentTextEdit> edits;
      for (const auto& s : (*record)->segments) edits.push_back({s.id, fmt::format("edit {} of {}", i, s.id)});
      if (auto ok = repo_->update_segment_texts(id, edits); !ok) fail("edit: " + ok.error().debug());
      ++operations;
    }
  });
  threads.emplace_back([&] {  // reader
    std::mt19937 rng(3);
    for (int i = 0; !stop; ++i) {
      // Odd rounds look for edited texts and even rounds for the original ones.
      if (auto ids = repo_->search(i % 2 ? "edit" : "第1段"); !ids) fail("search: " + ids.error().debug());
      auto record = repo_->get(pick(rng));
      if (!record || !*record) fail("get");
      else if ((*record)->segments.size() != kSegments) fail("partial record read");
      if (i % 10 == 0)
        if (auto items = repo_->list(); !items) fail("list: " + items.error().debug());
      ++operations;
    }
  });
  // The main thread only waits, and stops early once a thread has noted a failure.
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline && failures == 0) std::this_thread::sleep_for(50ms);
  stop = true;
  // All threads must be done before the final checks, which expect a database at rest.
  for (auto& t : threads) t.join();
  log::set_min_level(log::Level::Info);

  EXPECT_EQ(failures, 0);
  EXPECT_GT(operations, 40);
  expect_database_sound(database_file());
  for (const auto& [id, count] : segment_counts(database_file()))
    EXPECT_EQ(count, static_cast<std::int64_t>(kSegments)) << id;
  std::lock_guard lock(saved_mutex);
  for (const auto& id : saved) {
    auto record = repo_->get(id).value();
    ASSERT_TRUE(record) << id;
    // Renames and edits must leave the times alone, so the 900 ms given by transcript still holds
    // for each segment.
    for (std::size_t i = 0; i < record->segments.size(); ++i)
      EXPECT_EQ(record->segments[i].end_ms, record->segments[i].start_ms + 900) << id;
  }
}

}  // namespace
}  // namespace pmx::history
