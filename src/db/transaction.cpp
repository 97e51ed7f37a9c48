#include "db/transaction.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

namespace pmx::db {

std::expected<Transaction, std::string> Transaction::begin(SQLite::Database& db, Behavior behavior) {
  try {
    db.exec(behavior == Behavior::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  } catch (const SQLite::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return Transaction(db);
}

std::expected<void, std::string> Transaction::commit() {
  if (!db_) return std::unexpected(std::string("transaction already finished"));
  try {
    db_->exec("COMMIT");
  } catch (const SQLite::Exception& e) {
    return std::unexpected(std::string(e.what()));  // still open: the destructor rolls back
  }
  db_ = nullptr;
  return {};
}

void Transaction::rollback() noexcept {
  if (!db_) return;
  try {
    db_->exec("ROLLBACK");
  } catch (...) {
    // SQLite may already have rolled back on its own after an error.
  }
  db_ = nullptr;
}

}  // namespace pmx::db
