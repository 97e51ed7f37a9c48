#pragma once
// A transaction on one borrowed connection that rolls back unless committed.
// Writers use Immediate: it takes the write lock at BEGIN, where the busy
// time-out applies. A deferred transaction that reads first and writes later
// can instead fail at once with SQLITE_BUSY when another connection writes.
#include <expected>
#include <string>

namespace SQLite {
class Database;
}

namespace pmx::db {

class Transaction {
 public:
  enum class Behavior { Deferred, Immediate };

  static std::expected<Transaction, std::string> begin(SQLite::Database& db, Behavior behavior);
  static std::expected<Transaction, std::string> begin_write(SQLite::Database& db) {
    return begin(db, Behavior::Immediate);
  }
  static std::expected<Transaction, std::string> begin_read(SQLite::Database& db) {
    return begin(db, Behavior::Deferred);
  }

  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  std::expected<void, std::string> commit();
  // Safe to call more than once; does nothing after commit.
  void rollback() noexcept;

 private:
  explicit Transaction(SQLite::Database& db) : db_(&db) {}
  SQLite::Database* db_;
};

}  // namespace pmx::db
