/*
 * Tests the SQLite layer on real files: migrations and their ledger, the schema's constraints, the
 * connection pool and transactions. Database tests work in a scratch directory, where opening a
 * pool also brings the schema up to date, so opening twice plays a restart. Broken or older files
 * are prepared through plain SQLite connections that must be closed before a pool opens the file.
 * Pool tests keep borrowed connections in vectors or optionals, since destroying a borrowed
 * connection is what hands it back.
 */
#include "db/db.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <mutex>
#include <thread>

#include "db/migrations.hpp"
#include "db/transaction.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::db {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes two lower-case digits per byte, high half first, to match the pinned strings: 0x3e gives
// 3 from the shift and 14, so "e", from the mask. A 48-byte digest becomes 96 characters.
std::string hex(const Digest384& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// The defaulted comparison covers the timing columns too, so two ledgers also differ when a row
// was written again with the same version and checksum but another time.
struct LedgerRow {
  std::int64_t version;
  std::string description;
  bool success;
  std::vector<unsigned char> checksum;
  std::int64_t execution_time;
  std::string installed_on;
  bool operator==(const LedgerRow&) const = default;
};

// Rows come in version order, which lets callers compare row i with migration i. The ledger table
// has to exist already, or preparing the statement throws.
std::vector<LedgerRow> ledger(SQLite::Database& db) {
  std::vector<LedgerRow> rows;
  SQLite::Statement q(db,
                      "SELECT version, description, success, checksum, execution_time, installed_on "
                      "FROM _schema_migrations ORDER BY version");
  while (q.executeStep()) {
    const auto blob = q.getColumn(3);
    // The blob's memory belongs to the statement and is valid only until the next step, so the
    // bytes are copied into the row right away.
    const auto* bytes = static_cast<const unsigned char*>(blob.getBlob());
    rows.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getInt() != 0,
                    std::vector<unsigned char>(bytes, bytes + blob.getBytes()), q.getColumn(4).getInt64(),
                    q.getColumn(5).getString()});
  }
  return rows;
}

std::int64_t scalar(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement q(db, sql);
  EXPECT_TRUE(q.executeStep()) << sql;
  return q.getColumn(0).getInt64();
}

// Each test gets a directory of its own. Pools live in test bodies or in derived fixtures and are
// therefore destroyed before root_, so their connections are closed first.
class Database : public ::testing::Test {
 protected:
  // Every call uses the same root_/data, so a second call in one test reopens what the first one
  // left. EXPECT is used because ASSERT does not compile in a function that returns a value.
  DatabasePool open(const PoolConfig& config = {}) {
    auto pool = init_pool(root_ / "data", config);
    EXPECT_TRUE(pool) << (pool ? "" : pool.error());
    return std::move(*pool);
  }
  // Direct access, outside any pool, for setting up broken ledgers.
  SQLite::Database raw() { return SQLite::Database((root_ / "data" / "pelmarotix.db").string(), SQLite::OPEN_READWRITE); }

  test::ScratchDir root_{"db"};
};

TEST(MigrationTexts, DigestsArePinned) {
  // A shipped migration must never change: every installation compares these
  // digests at start and refuses to open a database whose migrations differ.
  const std::vector<std::pair<std::int64_t, std::string>> expected = {
      {1, "3ea247dc596fce5294edb273f533759a268af76fac46f99ecfcd5f601ae91a5882d46873b28f05842a73fa5abf84485d"},
      {2, "3f920387265cb61b8a0357c3ac7bc493bdff7792c3b3baf3c8e4354b7f298f5dd8142bf532f3ad4cab1d3749aaed4f34"},
      {3, "b96c75c9ab884f2ba587a10e2f5926e8a080526bb920370f0115a39f7fe9f7cf2ffe2e3ec5b4cab5d88e8b5aa3945d79"},
      {4, "fb9b056f70bc5f5de118e3494787d45c2fee3a492beca99217a38f83e82eca1aae52974881eac2617dab779b3a395305"},
      {6, "d3c1ccdec2bc321badc81edce9805efd94949109324e73a31ea898e85e77453ce6e03fd4d7d27d5ddee578772c23680d"},
      {7, "0ac53b0c28119ee5d626c2545437772f1172fb059f9e9d9077f1b2c286e8f3002632692e47713ecd9f261d7412d513a8"},
  };
  // The size is asserted first because the loop indexes both lists. Versions jump from 4 to 6, so
  // a version cannot be derived from its position, and a new migration needs its own line in the
  // table above.
  const auto list = migrations();
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].version, expected[i].first);
    EXPECT_EQ(hex(sha384(list[i].sql)), expected[i].second) << "migration " << list[i].version << " was edited";
  }
  // The published SHA-384 example for "abc" checks the hash itself, so a mismatch in the loop
  // points to an edited text and not to a changed digest function.
  EXPECT_EQ(hex(sha384("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
}

TEST_F(Database, FirstStartCreatesEverythingAndSecondStartChangesNothing) {
  // Capturing has to start before the pool opens, as the line looked for below is logged while it
  // does.
  test::LogCapture logs;
  std::vector<LedgerRow> first;
  {
    auto pool = open();
    auto c = pool.acquire();
    ASSERT_TRUE(c);
    first = ledger(c->db());
    ASSERT_EQ(first.size(), 6u);
    const std::vector<std::pair<std::int64_t, std::string>> versions = {
        {1, "initial"}, {2, "ai results"},  {3, "speaker names"},
        {4, "usage stats"}, {6, "ai scenes"}, {7, "history previews"}};
    for (std::size_t i = 0; i < first.size(); ++i) {
      EXPECT_EQ(first[i].version, versions[i].first);
      EXPECT_EQ(first[i].description, versions[i].second);
      EXPECT_TRUE(first[i].success);
      // 384 bits are 48 bytes. This must be an ASSERT, because std::equal below reads 48 bytes
      // from the checksum without looking at its size.
      ASSERT_EQ(first[i].checksum.size(), 48u);
      const auto digest = sha384(migrations()[i].sql);
      EXPECT_TRUE(std::equal(digest.begin(), digest.end(), first[i].checksum.begin()));
      EXPECT_GE(first[i].execution_time, 0);
    }
    SQLite::Statement stats(c->db(), "SELECT source, count, duration_ms FROM usage_stats ORDER BY source");
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> rows;
    while (stats.executeStep())
      rows.emplace_back(stats.getColumn(0).getString(), stats.getColumn(1).getInt64(), stats.getColumn(2).getInt64());
    // The migrations themselves put in one zeroed row per source, so counting can be a plain
    // UPDATE with no insert before it.
    EXPECT_EQ(rows, (decltype(rows){{"file", 0, 0}, {"recording", 0, 0}}));
  }
  EXPECT_TRUE(logs.contains("[db][core] initialized file=pelmarotix.db"));

  auto pool = open();
  auto c = pool.acquire();
  ASSERT_TRUE(c);
  // Equality includes installed_on and execution_time, so it also notices a migration that was
  // applied a second time.
  EXPECT_EQ(ledger(c->db()), first);
}

// Each case starts from a new, complete database, changes one thing in the ledger and expects the
// next start to be refused. The error has to name the migration, so that the cause can be told
// from the message alone.
TEST_F(Database, BrokenLedgersStopTheStart) {
  struct Case {
    const char* name;
    const char* tamper;
    const char* error;
  };
  // zeroblob(48) keeps the length of a digest, so the refusal must come from comparing contents.
  // Version 5 suits the unknown case because the real list skips it.
  const Case cases[] = {
      {"modified checksum", "UPDATE _schema_migrations SET checksum = zeroblob(48) WHERE version = 3",
       "failed to run migrations: migration 3 was previously applied but has been modified"},
      {"unknown version",
       "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (5, 'gone', TRUE, zeroblob(48), 1)",
       "failed to run migrations: migration 5 was previously applied but is missing in the resolved migrations"},
      {"unfinished migration", "UPDATE _schema_migrations SET success = FALSE WHERE version = 4",
       "failed to run migrations: migration 4 is partially applied"},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(root_ / "data");
    { open(); }
    // The pool of the block above is already closed, and the temporary from raw() closes at the
    // end of this statement. init_pool then meets the changed ledger with no other connection on
    // the file.
    raw().exec(c.tamper);
    auto pool = init_pool(root_ / "data");
    ASSERT_FALSE(pool) << c.name;
    EXPECT_THAT(pool.error(), StartsWith(c.error)) << c.name;
  }
}

TEST_F(Database, UncreatableDirectoryAndUnopenableFileAreReported) {
  // A regular file stands where a parent directory is needed, so creating the directory fails
  // whatever rights the user has. Only the start of the message is compared, since the rest comes
  // from the system.
  std::ofstream(root_ / "plain") << "x";
  auto no_dir = init_pool(root_ / "plain" / "data");
  ASSERT_FALSE(no_dir);
  EXPECT_THAT(no_dir.error(), StartsWith("failed to create db dir: "));

  // Here the data directory can be created, but a directory occupies the name of the database
  // file, which moves the failure on to the opening step.
  stdfs::create_directories(root_ / "data" / "pelmarotix.db" / "inside");
  auto no_file = init_pool(root_ / "data");
  ASSERT_FALSE(no_file);
  EXPECT_THAT(no_file.error(), StartsWith("failed to open sqlite: "));
}

TEST_F(Database, FailingMigrationLeavesNoTrace) {
  auto pool = open();
  auto c = pool.acquire();
  ASSERT_TRUE(c);
  std::vector<Migration> list(migrations().begin(), migrations().end());
  // The first statement succeeds and the second fails, so a migration run without a transaction
  // would leave half_done behind.
  list.push_back({8, "broken", "CREATE TABLE half_done (x INTEGER);\nINSERT INTO no_such_table VALUES (1);\n"});
  auto run = run_migrations(c->db(), list);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "while executing migration 8: no such table: no_such_table");
  // SQLite rolls back CREATE TABLE like any other change, so neither the table nor a ledger row
  // for version 8 may remain.
  EXPECT_EQ(scalar(c->db(), "SELECT count(*) FROM sqlite_master WHERE name = 'half_done'"), 0);
  EXPECT_EQ(ledger(c->db()).size(), 6u);

  // A later good migration applies on top, after the broken one is fixed.
  list.back() = {8, "fixed", "CREATE TABLE half_done (x INTEGER);\n"};
  // This works only after a complete rollback: a leftover table would make CREATE TABLE fail, and
  // an unfinished row for version 8 would stop the run as partially applied.
  ASSERT_TRUE(run_migrations(c->db(), list));
  EXPECT_EQ(ledger(c->db()).back().version, 8);
}

// Adds an open pool and one transcript, t1, whose single segment s1 has index 0. Tests that insert
// more segments for t1 have to choose other ids and indexes, unless they want the clash.
class Schema : public Database {
 protected:
  // The pool is optional because it can be opened only here, once root_ exists. The connection
  // used for seeding returns to the pool when this function ends.
  void SetUp() override {
    Database::SetUp();
    pool_.emplace(open());
    auto c = pool_->acquire();
    ASSERT_TRUE(c);
    c->db().exec(
        "INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, created_at_ms, "
        "completed_at_ms, updated_at_ms) VALUES ('t1', '/a.wav', 'a.wav', 'audio', 10, 1, 2, 3);"
        "INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, speaker, text) "
        "VALUES ('s1', 't1', 0, 0, 100, NULL, 'hello');");
  }
  // Any SQLite exception counts as a refusal, a typing error in the SQL included, so a case that
  // expects false must be valid apart from the rule it tests. Accepted rows stay in the database
  // for the cases that follow.
  bool accepted(const std::string& sql) {
    auto c = pool_->acquire();
    try {
      c->db().exec(sql);
      return true;
    } catch (const SQLite::Exception&) {
      return false;
    }
  }
  std::optional<DatabasePool> pool_;
};

TEST_F(Schema, ConstraintsRefuseBadRows) {
  // The second argument is pasted in as three SQL values and the name as a complete SQL literal
  // with its own quotes. segment(4, "0, 10, 0") inserts id x4 at index 4 from 0 to 10 with speaker
  // 0. Using the index in the id as well keeps the cases from colliding with each other.
  auto segment = [](int index, const std::string& start_end_speaker, const std::string& name = "NULL") {
    return "INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, speaker, text, "
           "speaker_name) VALUES ('x" + std::to_string(index) + "', 't1', " + std::to_string(index) + ", " +
           start_end_speaker + ", 'x', " + name + ")";
  };
  // The pairs sit on both sides of each limit. A speaker is NULL or 1 to 15; an end may equal its
  // start but not precede it. A name may have 32 characters but not 33, and is measured without
  // outer spaces: two spaces on each side of 32 letters make 36 and still pass, while spaces alone
  // are refused. "dup" collides with the seeded segment at index 0, and "orphan" names a
  // transcript that does not exist.
  const std::pair<std::string, bool> cases[] = {
      {segment(1, "0, 10, NULL"), true},
      {segment(2, "0, 10, 1"), true},
      {segment(3, "0, 10, 15"), true},
      {segment(4, "0, 10, 0"), false},
      {segment(5, "0, 10, 16"), false},
      {segment(6, "10, 9, 1"), false},
      {segment(7, "10, 10, 1"), true},
      {segment(8, "0, 1, 1", "'   '"), false},
      {segment(9, "0, 1, 1", "'" + std::string(33, 'n') + "'"), false},
      {segment(10, "0, 1, 1", "'" + std::string(32, 'n') + "'"), true},
      {segment(11, "0, 1, 1", "'  " + std::string(32, 'n') + "  '"), true},
      {"INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, text) "
       "VALUES ('dup', 't1', 0, 0, 1, 'same index')",
       false},
      {"INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, text) "
       "VALUES ('orphan', 'nobody', 0, 0, 1, 'x')",
       false},
      {"INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, created_at_ms, "
        "completed_at_ms, updated_at_ms) VALUES ('t2', '/b', 'b', 'image', NULL, 1, 2, 3)", false},
      {"INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, created_at_ms, "
        "completed_at_ms, updated_at_ms) VALUES ('t3', '/b', 'b', 'video', NULL, 1, 2, 3)", true},
      {"INSERT INTO ai_results (task_id, markdown, provider, model, generated_at_ms) VALUES ('t1', '#', 'other', "
       "'m', 1)",
       false},
      {"INSERT INTO ai_scene_results (task_id, scene, markdown, provider, model, generated_at_ms, "
       "source_generated_at_ms) VALUES ('t1', 's', '#', 'mine', 'm', 1, 1)",
       false},
      {"INSERT INTO usage_stats (source) VALUES ('import')", false},
  };
  for (const auto& [sql, ok] : cases) EXPECT_EQ(accepted(sql), ok) << sql;
}

TEST_F(Schema, DeletingATranscriptCascades) {
  auto c = pool_->acquire();
  ASSERT_TRUE(c);
  c->db().exec(
      "INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, text) "
      "VALUES ('s2', 't1', 1, 100, 200, 'world');"
      "INSERT INTO ai_results (task_id, markdown, provider, model, generated_at_ms) "
      "VALUES ('t1', '# a', 'byok', 'm', 1);"
      "INSERT INTO ai_scene_results (task_id, scene, markdown, provider, model, generated_at_ms, "
      "source_generated_at_ms) VALUES ('t1', 'meeting', '# b', 'official', 'm', 1, 1);"
      "UPDATE usage_stats SET count = 1 WHERE source = 'file';");
  // Only the parent row is deleted; the dependent rows go through the foreign keys, which SQLite
  // enforces only on connections that have switched them on.
  c->db().exec("DELETE FROM transcription_results WHERE task_id = 't1'");
  for (const char* table : {"transcription_segments", "ai_results", "ai_scene_results"})
    EXPECT_EQ(scalar(c->db(), std::string("SELECT count(*) FROM ") + table), 0) << table;
  // Usage counts are not tied to a transcript, so deleting one must not lower them.
  EXPECT_EQ(scalar(c->db(), "SELECT count FROM usage_stats WHERE source = 'file'"), 1);
}

// Text counterpart of scalar. It records no failure of its own; a query without a row throws.
std::string text(SQLite::Database& db, const std::string& sql) { return db.execAndGet(sql).getString(); }

// Binary mode prevents newline translation, which would spoil a byte comparison. A file that
// cannot be opened yields an empty string, not an error.
std::string file_bytes(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(Database, EveryConnectionHasForeignKeysTheBusyTimeoutAndDurableCommits) {
  auto pool = open();
  EXPECT_TRUE(pool.write_ahead_log());
  // Foreign keys, busy timeout and synchronous are settings of a single connection, not of the
  // file. Keeping all four borrowed forces the pool to open a new one each time instead of handing
  // out the first again.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 4; ++i) {
    auto c = pool.acquire();
    ASSERT_TRUE(c);
    EXPECT_EQ(scalar(c->db(), "PRAGMA foreign_keys"), 1);
    // SQLite reports the timeout in milliseconds, so a connection waits up to five seconds for a
    // lock.
    EXPECT_EQ(scalar(c->db(), "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(text(c->db(), "PRAGMA journal_mode"), "wal");
    // The first connection migrated a new file without waiting for the disk;
    // none may keep that for user data.
    EXPECT_EQ(scalar(c->db(), "PRAGMA synchronous"), 2) << "connection " << i;
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(pool.open_connections(), 4u);
}

// A database of a version without stored previews gets them worked out from
// its segments when it is opened: the first ten texts joined, 120 characters.
TEST_F(Database, EarlierDatabaseGetsItsPreviewsFromItsSegments) {
  const auto file = root_ / "data" / "pelmarotix.db";
  stdfs::create_directories(root_ / "data");
  {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Leaving out the last migration gives the schema of version 6. Once another migration follows
    // version 7, the ASSERT below fails as a sign that this range has to be adjusted.
    const std::vector<Migration> earlier(migrations().begin(), migrations().end() - 1);
    ASSERT_EQ(earlier.back().version, 6);
    ASSERT_TRUE(run_migrations(db, earlier));
    db.exec(
        "INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, created_at_ms, "
        "completed_at_ms, updated_at_ms) VALUES ('long', '/a', 'a', 'audio', NULL, 1, 2, 3), "
        "('bare', '/b', 'b', 'audio', NULL, 1, 2, 3)");
    SQLite::Statement insert(db,
                             "INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, text) "
                             "VALUES (?, 'long', ?, 0, 1, ?)");
    // Out of index order, eleven segments of 20 characters.
    for (const int i : {10, 3, 0, 9, 1, 2, 4, 5, 6, 7, 8}) {
      // SQLite refuses to bind values to a statement that has been stepped and not reset. Before
      // the first round the reset does nothing.
      insert.reset();
      insert.bind(1, fmt::format("s{}", i));
      insert.bind(2, i);
      // Index 3 gives "dd" and 18 dots, so the first two letters show which segment a piece of the
      // preview came from.
      insert.bind(3, fmt::format("{:c}{:c}", 'a' + i, 'a' + i) + std::string(18, '.'));
      insert.exec();
    }
  }
  auto pool = open();
  auto c = pool.acquire();
  ASSERT_TRUE(c);
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += fmt::format("{}{:c}{:c}", i ? " " : "", 'a' + i, 'a' + i) + std::string(18, '.');
  // Ten texts of 20 characters and nine spaces make 209. The cut at 120 keeps five texts with
  // their spaces, 105 characters, and the first 15 of the sixth.
  expected.resize(120);
  EXPECT_EQ(text(c->db(), "SELECT preview FROM transcription_results WHERE task_id = 'long'"), expected);
  EXPECT_EQ(text(c->db(), "SELECT preview FROM transcription_results WHERE task_id = 'bare'"), "");
  EXPECT_EQ(ledger(c->db()).back().version, 7);
}

// Earlier versions of the program left the database in SQLite's rollback
// journal. Such a file opens with its rows, moves to the write-ahead log, and
// a plain connection (an earlier version again) still reads what was written.
// One whose ledger fails the check is left byte for byte as it was.
TEST_F(Database, DatabaseFromAnEarlierVersionKeepsItsRows) {
  const auto file = root_ / "data" / "pelmarotix.db";
  // Builds the file through a plain connection, without the pool that would turn on the
  // write-ahead log. Removing the directory first also clears side files of the previous round, so
  // the second call starts afresh.
  auto make_earlier = [&] {
    stdfs::remove_all(root_ / "data");
    stdfs::create_directories(root_ / "data");
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA foreign_keys = ON");
    ASSERT_TRUE(run_migrations(db, migrations()));
    db.exec(
        "INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, created_at_ms, "
        "completed_at_ms, updated_at_ms) VALUES ('old', '/a.wav', 'a.wav', 'audio', 10, 1, 2, 3);"
        "INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, text) "
        "VALUES ('old-0', 'old', 0, 0, 100, 'kept');");
    // Guards the premise: if the file were in the write-ahead log already, the check for "wal"
    // further down would prove nothing about the move.
    ASSERT_EQ(text(db, "PRAGMA journal_mode"), "delete");
  };

  make_earlier();
  std::vector<LedgerRow> before;
  {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    // Taken before a pool touches the file, so the later comparison shows that the move neither
    // reran nor rewrote a migration.
    before = ledger(db);
  }
  {
    auto pool = open();
    EXPECT_TRUE(pool.write_ahead_log());
    auto c = pool.acquire();
    ASSERT_TRUE(c);
    EXPECT_EQ(text(c->db(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(ledger(c->db()), before);
    EXPECT_EQ(text(c->db(), "SELECT text FROM transcription_segments WHERE task_id = 'old'"), "kept");
    c->db().exec("INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, created_at_ms, "
        "completed_at_ms, updated_at_ms) VALUES ('new', '/b.wav', 'b.wav', 'audio', 10, 4, 5, 6)");
  }
  {
    // The pool is closed by now. The journal mode is stored in the file, so a plain connection
    // follows it without any setting and must find both the old and the new row.
    SQLite::Database earlier(file.string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(scalar(earlier, "SELECT count(*) FROM transcription_results WHERE task_id IN ('old', 'new')"), 2);
  }

  make_earlier();
  raw().exec("UPDATE _schema_migrations SET checksum = zeroblob(48) WHERE version = 1");
  // Read after raw() has closed, so the tampering is included and any later difference comes from
  // init_pool.
  const auto tampered = file_bytes(file);
  auto refused = init_pool(root_ / "data");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("migration 1 was previously applied but has been modified"));
  // Compared inside EXPECT_TRUE so that a failure does not print the whole binary file.
  EXPECT_TRUE(file_bytes(file) == tampered) << "a refused file was changed";
  // Changing the journal mode rewrites the file header, so the ledger has to be checked before the
  // move to the write-ahead log.
  EXPECT_FALSE(stdfs::exists(root_ / "data" / "pelmarotix.db-wal"));
}

// With the write-ahead log a reader sees the last commit while a writer holds
// its turn and an open transaction; it must not queue behind the writer.
TEST_F(Database, ReadersDoNotWaitForAWriter) {
  auto pool = open();
  auto writer = pool.acquire();
  ASSERT_TRUE(writer);
  // The turn is taken before the transaction begins and given back after its commit, so it covers
  // the whole time the write lock is held.
  auto turn = pool.write_turn();
  auto tx = Transaction::begin_write(writer->db());
  ASSERT_TRUE(tx);
  writer->db().exec("INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, created_at_ms, "
        "completed_at_ms, updated_at_ms) VALUES ('w', '/a', 'a', 'audio', NULL, 1, 2, 3)");

  auto read = std::async(std::launch::async, [&] {
    const auto read_turn = pool.read_turn();
    auto c = pool.acquire();
    // -1 marks a failed acquire and cannot be mistaken for a count, as 0 is the expected result.
    return c ? scalar(c->db(), "SELECT count(*) FROM transcription_results") : -1;
  });
  // A generous deadline: a reader that waits for the writer never comes back
  // before the commit below.
  const bool waited = read.wait_for(60s) != std::future_status::ready;
  // The commit and the unlock come before the verdict. Had the reader been stuck, read.get() would
  // otherwise wait for a writer that this same thread is holding.
  EXPECT_TRUE(tx->commit());
  turn.unlock();
  EXPECT_FALSE(waited) << "the reader waited for the writer";
  // The row was not yet committed when the reader counted, so it must not appear.
  EXPECT_EQ(read.get(), 0);
}

// On the write-ahead log reads have connections of their own, read-only:
// every read-write connection may be borrowed and a read still goes at once.
TEST_F(Database, ReadsHaveTheirOwnReadOnlyConnections) {
  PoolConfig config;
  // Each refused acquire below waits out the full timeout, so a short one keeps the test quick.
  config.acquire_timeout = 200ms;
  auto pool = open(config);
  ASSERT_TRUE(pool.write_ahead_log());
  std::vector<PooledConnection> writers;
  for (std::size_t i = 0; i < config.max_connections; ++i) writers.push_back(std::move(*pool.acquire()));
  // Run outside a transaction, so it commits at once and every reader below must count 1.
  writers[0]->exec("INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, "
                   "created_at_ms, completed_at_ms, updated_at_ms) VALUES ('w', '/a', 'a', 'audio', NULL, 1, 2, 3)");
  EXPECT_FALSE(pool.acquire()) << "a fifth read-write borrower";

  std::vector<PooledConnection> readers;
  for (std::size_t i = 0; i < config.max_readers; ++i) {
    auto reader = pool.acquire_read();
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(scalar(reader->db(), "SELECT count(*) FROM transcription_results"), 1);
    // The connection itself refuses the write. The next reader counting 1 again confirms that
    // nothing was deleted.
    EXPECT_THROW(reader->db().exec("DELETE FROM transcription_results"), SQLite::Exception);
    readers.push_back(std::move(*reader));
  }
  EXPECT_EQ(pool.open_readers(), config.max_readers);
  EXPECT_EQ(pool.open_connections(), config.max_connections);
  // The readers are a pool of their own size: one more waits like any borrower.
  auto extra = pool.acquire_read();
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().kind, PoolError::Kind::TimedOut);
  // Destroying the last reader returns its connection, which the next acquire_read can then take
  // within the timeout.
  readers.pop_back();
  EXPECT_TRUE(pool.acquire_read());
}

TEST_F(Database, FifthBorrowerTimesOutUntilOneComesBack) {
  PoolConfig config;
  config.acquire_timeout = 100ms;
  auto pool = open(config);
  std::vector<PooledConnection> held;
  // The four borrowers use up the default size of the pool. value() throws if an acquire fails,
  // which ends the test at that point.
  for (int i = 0; i < 4; ++i) held.push_back(std::move(pool.acquire().value()));

  const auto started = std::chrono::steady_clock::now();
  auto fifth = pool.acquire();
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().kind, PoolError::Kind::TimedOut);
  EXPECT_EQ(fifth.error().message, "pool timed out while waiting for an open connection");
  // Only a lower bound is checked: the borrower must wait its full time, while a busy machine may
  // add any amount.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

  held.pop_back();
  EXPECT_TRUE(pool.acquire());
}

TEST_F(Database, WaitersAreServedInArrivalOrderAndSlowWaitsWarn) {
  PoolConfig config;
  // With a single connection every further borrower has to queue, and only one can be served at a
  // time.
  config.max_connections = 1;
  config.slow_acquire_threshold = 20ms;
  auto pool = open(config);
  test::LogCapture logs;
  // The optional lets the test give the connection back at a chosen moment through reset().
  std::optional<PooledConnection> holder(std::move(pool.acquire().value()));

  std::mutex order_mutex;
  std::vector<int> order;
  auto borrower = [&](int id) {
    auto c = pool.acquire();
    ASSERT_TRUE(c);
    std::lock_guard lock(order_mutex);
    // The id is noted while the connection is still held, so with one connection the recorded
    // order is the order of service.
    order.push_back(id);
  };
  std::thread first(borrower, 1);
  // The pause lets the first borrower queue before the second starts. It is also longer than the
  // 20 ms threshold, so the first wait counts as slow.
  std::this_thread::sleep_for(30ms);
  std::thread second(borrower, 2);
  std::this_thread::sleep_for(30ms);
  holder.reset();
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(logs.contains("acquired connection, but time to acquire exceeded slow threshold"));
}

TEST_F(Database, ExpiredConnectionsAreReplaced) {
  PoolConfig config;
  config.idle_timeout = 20ms;
  auto pool = open(config);
  {
    auto c = pool.acquire();
    ASSERT_TRUE(c);
    // A temporary table belongs to one connection and vanishes with it, so finding the marker
    // later tells whether the same connection came back.
    c->db().exec("CREATE TEMP TABLE marker (x INTEGER)");
  }
  {
    auto c = pool.acquire();
    EXPECT_EQ(scalar(c->db(), "SELECT count(*) FROM sqlite_temp_master WHERE name = 'marker'"), 1);
  }
  // 40 ms is past the idle limit of 20 ms, so the next acquire must not hand out the old
  // connection.
  std::this_thread::sleep_for(40ms);
  auto c = pool.acquire();
  EXPECT_EQ(scalar(c->db(), "SELECT count(*) FROM sqlite_temp_master WHERE name = 'marker'"), 0);
  // The expired connection was replaced, not joined by a second one.
  EXPECT_EQ(pool.open_connections(), 1u);

  // With a lifetime of zero a connection is already too old when it comes back, so it is closed
  // and never becomes idle.
  config.max_lifetime = 0ms;
  auto short_lived = open(config);
  { auto once = short_lived.acquire(); }
  EXPECT_EQ(short_lived.idle_connections(), 0u);
}

TEST_F(Database, TransactionsRollBackUnlessCommitted) {
  auto pool = open();
  auto c = pool.acquire();
  ASSERT_TRUE(c);
  {
    // No commit follows, so leaving the block destroys the transaction and must undo the insert
    // before the connection is used again.
    auto tx = Transaction::begin_write(c->db());
    ASSERT_TRUE(tx);
    c->db().exec("INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, created_at_ms, "
        "completed_at_ms, updated_at_ms) VALUES ('dropped', '/a', 'a', 'audio', NULL, 1, 2, 3)");
  }
  {
    auto tx = Transaction::begin_write(c->db());
    ASSERT_TRUE(tx);
    c->db().exec("INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, created_at_ms, "
        "completed_at_ms, updated_at_ms) VALUES ('kept', '/a', 'a', 'audio', NULL, 1, 2, 3)");
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(scalar(c->db(), "SELECT count(*) FROM transcription_results WHERE task_id = 'dropped'"), 0);
  EXPECT_EQ(scalar(c->db(), "SELECT count(*) FROM transcription_results WHERE task_id = 'kept'"), 1);

  // A borrower that forgets its transaction does not pass it on.
  {
    auto careless = pool.acquire();
    ASSERT_TRUE(careless);
    // BEGIN IMMEDIATE takes the write lock at once, so a connection put back in this state would
    // keep other writers out until it is rolled back.
    careless->db().exec("BEGIN IMMEDIATE");
    careless->db().exec("INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, created_at_ms, "
        "completed_at_ms, updated_at_ms) VALUES ('forgotten', '/a', 'a', 'audio', NULL, 1, 2, 3)");
  }
  EXPECT_EQ(scalar(c->db(), "SELECT count(*) FROM transcription_results WHERE task_id = 'forgotten'"), 0);
  // The careless connection is kept for reuse after its rollback. The one in c is still borrowed
  // and does not count as idle.
  EXPECT_EQ(pool.idle_connections(), 1u);
}

TEST_F(Database, ParallelWritersAndReadersNeverSeeBusy) {
  auto pool = open();
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::mutex errors_mutex;
  std::vector<std::string> errors;
  // Called from several threads at once, hence the atomic counter and the lock around the list.
  // Callers that return its result end their thread's remaining rounds as well.
  auto fail = [&](std::string what) {
    ++failures;
    std::lock_guard lock(errors_mutex);
    errors.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        auto c = pool.acquire();
        if (!c) return fail(c.error().message);
        try {
          auto tx = Transaction::begin_write(c->db());
          if (!tx) return fail(tx.error());
          // Writer 2 in round 7 uses w2-7 and w2-7-s, so no two rounds share a key and a failed
          // insert cannot be a duplicate.
          const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
          SQLite::Statement result(c->db(),
                                   "INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, created_at_ms, "
        "completed_at_ms, updated_at_ms) VALUES (?, '/a', 'a', 'audio', NULL, 1, 2, 3)");
          result.bind(1, id);
          result.exec();
          SQLite::Statement segment(c->db(),
                                    "INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, "
                                    "text) VALUES (?, ?, 0, 0, 1, 'x')");
          segment.bind(1, id + "-s");
          segment.bind(2, id);
          segment.exec();
          // Both inserts and this update belong to one transaction. Any committed state therefore
          // has as many segments as results, which is what the readers check.
          c->db().exec("UPDATE usage_stats SET count = count + 1 WHERE source = 'file'");
          if (auto done = tx->commit(); !done) return fail(done.error());
        } catch (const SQLite::Exception& e) {
          return fail(e.what());
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto c = pool.acquire();
        if (!c) return fail(c.error().message);
        try {
          // Both counts need one snapshot. Without the transaction a writer could commit between
          // them, and the numbers would differ although no write was torn.
          auto tx = Transaction::begin_read(c->db());
          if (!tx) return fail(tx.error());
          const auto results = scalar(c->db(), "SELECT count(*) FROM transcription_results");
          const auto segments = scalar(c->db(), "SELECT count(*) FROM transcription_segments");
          if (results != segments) fail("a reader saw half a write");
          if (auto done = tx->commit(); !done) return fail(done.error());
        } catch (const SQLite::Exception& e) {
          return fail(e.what());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());
  auto c = pool.acquire();
  // Four writers of 25 rounds make 100. The usage counter must reach the same number, since an
  // increment lost between two writers would leave it lower.
  EXPECT_EQ(scalar(c->db(), "SELECT count(*) FROM transcription_results"), kWriters * kRounds);
  EXPECT_EQ(scalar(c->db(), "SELECT count FROM usage_stats WHERE source = 'file'"), kWriters * kRounds);
}

}  // namespace
}  // namespace pmx::db
