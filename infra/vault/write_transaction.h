// How library operations write: statements that must stand or fall together run in one
// "BEGIN IMMEDIATE" transaction (exclusive mode is never used).
//
// When a statement or the COMMIT fails, ROLLBACK runs only while SQLite still reports an open
// transaction (it may have rolled back by itself), a failing ROLLBACK is ignored, and the error
// returned is the first failure. The connection mutex is released after COMMIT or ROLLBACK on
// every path, including a failed BEGIN. Nothing is invalidated here: the caller invalidates its
// caches after a successful commit, once the mutex is released.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "infra/sqlite/transaction.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::vault {

// Runs `body(conn)` inside "BEGIN IMMEDIATE" ... "COMMIT" on a connection the caller has locked.
// `body` returns std::expected<T, VaultError>; its failure rolls the transaction back and is
// returned unchanged.
template <class Body>
auto immediate_transaction(sqlite::Connection& conn, Body&& body)
    -> std::invoke_result_t<Body&, sqlite::Connection&> {
  using Result = std::invoke_result_t<Body&, sqlite::Connection&>;
  auto tx = sqlite::Transaction::begin(conn, sqlite::TransactionMode::Immediate);
  if (!tx) return Result(std::unexpect, VaultError::database(std::move(tx.error())));
  Result result = body(conn);
  if (!result) {
    tx->rollback();
    return result;
  }
  if (auto c = tx->commit(); !c) {
    return Result(std::unexpect, VaultError::database(std::move(c.error())));
  }
  return result;
}

// Locks the vault's connection, then runs immediate_transaction; the mutex is released when it
// returns.
template <class Body>
auto write_transaction(Vault& vault, Body&& body)
    -> std::invoke_result_t<Body&, sqlite::Connection&> {
  auto db = vault.lock_db();
  return immediate_transaction(db.conn(), std::forward<Body>(body));
}

}  // namespace lorvex::vault
