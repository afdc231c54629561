// Transaction guards over a Connection.
#include "infra/sqlite/transaction.h"

#include <utility>

namespace lorvex::sqlite {

// A guard holds a pointer to its connection while active, and commit, rollback and a move each
// clear it, so one guard ends the transaction at most once. The connection must outlive an active
// guard.
void rollback_if_open(Connection& conn) {
  if (conn.is_open() && !conn.is_autocommit()) {
    (void)conn.exec("ROLLBACK");
  }
}

std::expected<Transaction, Error> Transaction::begin(Connection& conn, TransactionMode mode) {
  const char* sql = "BEGIN DEFERRED";
  if (mode == TransactionMode::Immediate) sql = "BEGIN IMMEDIATE";
  if (mode == TransactionMode::Exclusive) sql = "BEGIN EXCLUSIVE";
  // A failed BEGIN creates no guard, so nothing is rolled back later.
  if (auto r = conn.exec(sql); !r) return std::unexpected(std::move(r.error()));
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

std::expected<void, Error> Transaction::commit() {
  if (conn_ == nullptr) return std::unexpected(Error::invalid_query("transaction is not active"));
  // Cleared before COMMIT runs, so the destructor finds the guard inactive whatever the outcome.
  Connection* conn = std::exchange(conn_, nullptr);
  auto r = conn->exec("COMMIT");
  if (!r) rollback_if_open(*conn);
  return r;
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  rollback_if_open(*std::exchange(conn_, nullptr));
}

}  // namespace lorvex::sqlite
