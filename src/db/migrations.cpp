/*
 * Brings a SQLite database up to date from a list of SQL scripts and keeps a ledger table of what
 * ran. run_migrations() creates the ledger, refuses a database with an unfinished or unknown
 * entry, then walks the list: a version in the ledger has its digest compared, an absent one goes
 * to apply(). That runs the script and inserts its ledger row in one transaction, so neither stays
 * without the other. The first error ends the run and comes back as a string.
 */
#include "db/migrations.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "db/migration_sql.hpp"
#include "db/transaction.hpp"

namespace pmx::db {
namespace {

// Versions need not be contiguous: 4 is followed by 6, and a database whose ledger holds a 5 is
// refused as unknown.
constexpr Migration kMigrations[] = {
    {1, "initial", sql::kInitial},
    {2, "ai results", sql::kAiResults},
    {3, "speaker names", sql::kSpeakerNames},
    {4, "usage stats", sql::kUsageStats},
    {6, "ai scenes", sql::kAiScenes},
    {7, "history previews", sql::kHistoryPreviews},
};

constexpr std::string_view kCreateLedger = R"(CREATE TABLE IF NOT EXISTS _schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))";

struct LedgerRow {
  std::int64_t version;
  std::vector<unsigned char> checksum;
};

std::vector<LedgerRow> ledger_rows(SQLite::Database& db) {
  std::vector<LedgerRow> rows;
  SQLite::Statement query(db, "SELECT version, checksum FROM _schema_migrations ORDER BY version");
  while (query.executeStep()) {
    const auto column = query.getColumn(1);
    const auto* bytes = static_cast<const unsigned char*>(column.getBlob());
    // Copies the blob, because the pointer from getBlob() is valid only until the statement steps
    // again.
    rows.push_back({query.getColumn(0).getInt64(),
                    std::vector<unsigned char>(bytes, bytes + column.getBytes())});
  }
  return rows;
}

std::optional<std::int64_t> first_unfinished(SQLite::Database& db) {
  SQLite::Statement query(db, "SELECT version FROM _schema_migrations WHERE NOT success ORDER BY version LIMIT 1");
  if (query.executeStep()) return query.getColumn(0).getInt64();
  return std::nullopt;
}

std::expected<void, std::string> apply(SQLite::Database& db, const Migration& migration) {
  const auto started = std::chrono::steady_clock::now();
  auto failed = [&](std::string_view why) {
    return std::unexpected(fmt::format("while executing migration {}: {}", migration.version, why));
  };
  // Declared outside the try block so that it is still open for the commit below; an early return
  // destroys it and so rolls back script and ledger row together.
  auto transaction = Transaction::begin(db, Transaction::Behavior::Immediate);
  if (!transaction) return failed(transaction.error());
  try {
    db.exec(std::string(migration.sql));
    const auto digest = sha384(migration.sql);
    SQLite::Statement insert(db,
                             "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
                             "VALUES (?, ?, TRUE, ?, -1)");
    insert.bind(1, static_cast<int64_t>(migration.version));
    insert.bind(2, std::string(migration.description));
    insert.bind(3, digest.data(), static_cast<int>(digest.size()));
    insert.exec();
  } catch (const SQLite::Exception& e) {
    return failed(e.what());  // the transaction rolls back as it goes out of scope
  }
  if (auto committed = transaction->commit(); !committed) return failed(committed.error());

  // The clock started before BEGIN, so the figure includes the wait for the write lock and the
  // commit. It is stored outside the transaction; if the update fails, the row keeps its -1 and
  // the migration stays applied.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  try {
    SQLite::Statement update(db, "UPDATE _schema_migrations SET execution_time = ? WHERE version = ?");
    update.bind(1, static_cast<int64_t>(elapsed.count()));
    update.bind(2, static_cast<int64_t>(migration.version));
    update.exec();
  } catch (const SQLite::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace

Digest384 sha384(std::string_view text) {
  Digest384 digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha384(), nullptr);
  return digest;
}

std::span<const Migration> migrations() { return kMigrations; }

std::expected<void, std::string> run_migrations(SQLite::Database& db, std::span<const Migration> list) {
  std::map<std::int64_t, std::vector<unsigned char>> applied;
  try {
    db.exec(std::string(kCreateLedger));
    if (const auto version = first_unfinished(db)) {
      return std::unexpected(fmt::format(
          "migration {} is partially applied; repair the database and remove its row from _schema_migrations by hand",
          *version));
    }
    for (auto& row : ledger_rows(db)) applied.emplace(row.version, std::move(row.checksum));
  } catch (const SQLite::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }

  for (const auto& [version, checksum] : applied) {
    const bool known = std::any_of(list.begin(), list.end(), [&](const Migration& m) { return m.version == version; });
    if (!known)
      return std::unexpected(
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", version));
  }

  for (const auto& migration : list) {
    // Looks up each version instead of comparing with the highest one applied: a version 5 added
    // to the list later would still run on a database already at 7.
    if (const auto found = applied.find(migration.version); found != applied.end()) {
      const auto digest = sha384(migration.sql);
      // Passing both ends makes a length difference count too: a stored checksum that is not 48
      // bytes long is reported as modified.
      if (!std::equal(found->second.begin(), found->second.end(), digest.begin(), digest.end()))
        return std::unexpected(
            fmt::format("migration {} was previously applied but has been modified", migration.version));
      continue;
    }
    if (auto applied_now = apply(db, migration); !applied_now) return applied_now;
  }
  return {};
}

}  // namespace pmx::db
