// A transaction guard: begun on construction, rolled back on destruction unless committed.
//
// Rollback only runs while the connection is really inside a transaction: SQLite ends some
// transactions by itself after an error (a full disk, an interrupt), and a ROLLBACK then would
// only fail. A failing ROLLBACK is ignored, since the first failure is what the caller reports.
// A failed COMMIT (a busy reader, an I/O error) leaves nothing open behind it: the guard rolls
// back before returning the commit's error.
#pragma once

#include <expected>

#include "infra/sqlite/connection.h"
#include "infra/sqlite/error.h"

namespace lorvex::sqlite {

enum class TransactionMode { Deferred, Immediate, Exclusive };

class Transaction {
 public:
  // Executes "BEGIN DEFERRED", "BEGIN IMMEDIATE" or "BEGIN EXCLUSIVE".
  static std::expected<Transaction, Error> begin(Connection& conn, TransactionMode mode);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Executes "COMMIT". On failure the transaction is rolled back (when still open) and the
  // commit's error is returned. Either way the guard is spent.
  std::expected<void, Error> commit();
  // Executes "ROLLBACK" when the connection is still inside a transaction; never fails.
  void rollback();
  bool active() const { return conn_ != nullptr; }

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

// "ROLLBACK" only when `conn` is inside a transaction; its failure is ignored.
void rollback_if_open(Connection& conn);

}  // namespace lorvex::sqlite
