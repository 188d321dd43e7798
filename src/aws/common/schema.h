// Changing the schema of a store that other processes may use at the same
// time. One process at a time changes it, under a session advisory lock that
// the others wait for without holding a snapshot (a concurrent index build
// waits for every older snapshot of the database, so a waiter that held one
// would wait for the builder forever). Indexes are rebuilt without blocking
// the table's users: built anew under a name of their own with CREATE INDEX
// CONCURRENTLY, then swapped in by one short transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aws/common/sql.h"

namespace tarqo::aws::common {

// A session advisory lock of the database held on a connection of its own
// until the object ends; the statements of the change run there.
class SchemaLock {
 public:
  // Waits for the lock `key`, polling, until ctx ends; what names the store
  // in the line logged while waiting.
  static Result<std::unique_ptr<SchemaLock>> Take(const Context& ctx, Pool& pool, int64_t key,
                                                  const std::string& what);
  // Releases the lock and closes the connection, which releases it too.
  ~SchemaLock();
  SchemaLock(const SchemaLock&) = delete;
  SchemaLock& operator=(const SchemaLock&) = delete;

  Result<Rows> Exec(std::string_view sql, const Args& args = {});

 private:
  explicit SchemaLock(std::unique_ptr<Session> session) : session_(std::move(session)) {}
  std::unique_ptr<Session> session_;
};

// An index as it should be.
struct WantedIndex {
  std::string name;  // as statements write it; the catalogue holds it in lower case
  bool unique = false;
  std::string on;  // what follows ON: "T_x(P_id COLLATE "C", S_seq)"
  // Texts that the stored definition of a current index holds.
  std::vector<std::string> marks;

  // "CREATE [UNIQUE] INDEX <how><name> ON <on>", how being e.g.
  // "IF NOT EXISTS " or "CONCURRENTLY ".
  std::string Statement(std::string_view how, const std::string& as) const;

  bool operator==(const WantedIndex&) const = default;
};

// The name an index is built under before it takes its own.
std::string NewIndexName(const std::string& name);

// Brings one table of the current schema up to date under the lock: every
// wanted index that is missing, invalid, not in byte order or without one
// of its marks is built anew under its new name (a valid one left by an
// interrupted run is taken as it is, an invalid one dropped); then one
// transaction drops the old indexes, gives the new ones their names and
// turns the text columns to byte order, which then rebuilds nothing. That
// transaction first asks stillWanted, which may lock what the table's own
// operations lock; false leaves the table as it is. A table that does not
// exist is left alone.
Error UpgradeTable(const Context& ctx, SchemaLock& lock, const std::string& table,
                   const std::vector<WantedIndex>& indexes, const std::vector<std::string>& textColumns,
                   const std::function<Result<bool>(SchemaLock&)>& stillWanted);

}  // namespace tarqo::aws::common
