#include "db/db.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>

#include "common/log.hpp"
#include "db/migrations.hpp"

namespace pmx::db {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::db";

// A file with no page yet: created by this open, or left empty; nothing in it
// to keep. A file SQLite cannot read counts as not empty, and the migrations
// report it.
bool empty_file(SQLite::Database& db) {
  try {
    return db.execAndGet("PRAGMA page_count").getInt64() == 0;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

}  // namespace

std::expected<DatabasePool, std::string> init_pool(const std::filesystem::path& app_data_dir,
                                                   const PoolConfig& config) {
  std::error_code err;
  std::filesystem::create_directories(app_data_dir, err);
  if (err) return std::unexpected(fmt::format("failed to create db dir: {}", err.message()));

  const auto path = app_data_dir / kDatabaseFileName;
  DatabasePool pool(path, config);
  {
    // The first borrow opens (and on the first start creates) the file; once
    // migrated, the connection waits in the pool as its first idle one.
    auto connection = pool.acquire();
    if (!connection) return std::unexpected(fmt::format("failed to open sqlite: {}", connection.error().message));
    auto& db = connection->db();
    // A new file goes to the write-ahead log before its schema is written, and
    // its migrations commit without waiting for the disk: each is one
    // transaction with its ledger row, so one lost to a power cut is applied
    // again at the next start, and the first durable commit of user data
    // syncs them too. Every other file keeps its journal until the ledger has
    // shown it to be this program's own database, so a file that fails the
    // check is left as it was.
    const bool fresh = empty_file(db);
    try {
      if (fresh && pool.use_write_ahead_log(db)) db.exec("PRAGMA synchronous = NORMAL");
      auto migrated = run_migrations(db, migrations());
      // Back to a durable commit before the connection serves anyone else.
      db.exec("PRAGMA synchronous = FULL");
      if (!migrated) return std::unexpected(fmt::format("failed to run migrations: {}", migrated.error()));
    } catch (const SQLite::Exception& e) {
      return std::unexpected(fmt::format("failed to open sqlite: {}", e.what()));
    }
    if (!fresh) pool.use_write_ahead_log(db);
  }
  log::info(kTarget, "[db][core] initialized file={}", kDatabaseFileName);
  log::debug(kTarget, "[db][core] database_path path={}", path.native());
  return pool;
}

}  // namespace pmx::db
