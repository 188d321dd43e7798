// The SQL database handle of the emulated cloud services: a connection pool
// opened through a SQL dialect, one prepared statement per SQL text, pool
// limits that follow their feature flags, and transaction begins that reopen
// the pool from a fresh database URL when the server refuses the login
// (SQLSTATE 28000, which token logins meet once their token has expired).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aws/common/sql.h"
#include "aws/common/urls.h"
#include "utils/sprintf.h"

namespace tarqo::aws::common {

// The clause that makes a text compare by its bytes whatever the database's
// collation: key columns, text index keys and the comparisons and orderings
// of queries over them carry it, so that each index serves its queries.
inline constexpr std::string_view kByteOrder = " COLLATE \"C\"";

// Kinds of stored columns and of indexed key attributes.
enum class ColumnKind : int { String = 0, Number = 1, Bytes = 2, Json = 3 };

class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual std::string ColumnType(ColumnKind kind) const = 0;
  virtual std::string CreateSequence(const std::string& name) const = 0;
  virtual bool HasRowLocks() const = 0;
  // The SQL expression of a key attribute inside the ATTRIBUTES column.
  virtual std::string IndexAttribute(const std::string& name, ColumnKind kind) const = 0;
  // What goes right after "INSERT " and at the end of an insert that skips conflicting rows.
  virtual std::pair<std::string, std::string> InsertDoNothingConflict(const std::vector<std::string>& columns) const = 0;
  virtual bool MaxConnectionsControl() const = 0;
  // A pool for the URL; no connection is made yet.
  virtual Result<std::shared_ptr<Pool>> Open(const std::string& url) const = 0;
  virtual void SetStatementCaching(bool on) const = 0;
  virtual bool StatementCaching() const = 0;
};

// The Postgres dialect (`postgresDialect`).
std::shared_ptr<const Dialect> PostgresDialect();

// Whether statements are cached, one switch for the whole process; on at start.
extern std::atomic<bool> statementCachingEnabled;

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Opens the handle. The pool-limit flag watchers live until ctx ends. A
  // reopen takes its URLs from `urls`, by default the process's channel.
  static Result<std::shared_ptr<DB>> NewDB(const Context& ctx, std::shared_ptr<const Dialect> dialect,
                                           const std::string& url, std::shared_ptr<URLChannel> urls = nullptr);

  // The current pool, for work outside transactions (schema set-up).
  std::shared_ptr<Pool> SqlDb() const { return sqlDb_.load(); }
  const Dialect& SqlDialect() const { return *dialect_; }

  // Begins a transaction; when the server refuses the login, reopens the
  // pool from a fresh URL and begins there. Begins are one at a time. The
  // begin (connecting, BEGIN) ends with ctx; the transaction outlives it.
  Result<std::shared_ptr<Tx>> BeginAndReopenOnError(const Context& ctx);
  // Reopens the pool from a fresh URL and begins a transaction on it. When
  // another caller replaced the pool while this one waited for its turn, the
  // transaction is begun on that new pool instead.
  Result<std::shared_ptr<Tx>> CloseAndReopen(const Context& ctx);

  // A statement of the text format(args...) bound to tx; each text is
  // prepared once per pool while caching is on.
  template <class... A>
  Result<std::shared_ptr<TxStmt>> Prepare(const Context& ctx, const std::shared_ptr<Tx>& tx, std::string_view format,
                                          const A&... args) {
    return PrepareText(ctx, tx, Sprintf(format, args...));
  }
  Result<std::shared_ptr<TxStmt>> PrepareText(const Context& ctx, const std::shared_ptr<Tx>& tx, std::string text);

  // Runs a statement that is not prepared (schema work, savepoints) on tx,
  // or on the current pool when tx is null.
  Result<Rows> Exec(const Context& ctx, const std::shared_ptr<Tx>& tx, const std::string& text);

  // Sees the text of every statement the handle prepares or runs (tests);
  // set before the handle is shared.
  void SetStatementObserver(std::function<void(const std::string&)> observer) { observer_ = std::move(observer); }

  // Replaces the pause between begin attempts after a reopen (tests).
  void SetPause(std::function<void(Duration)> pause) { pause_ = std::move(pause); }

 private:
  DB(std::shared_ptr<const Dialect> dialect, std::shared_ptr<URLChannel> urls)
      : dialect_(std::move(dialect)), urls_(std::move(urls)) {}
  Error InitFromFeatureFlagsAndURL(const Context& ctx, const std::string& url);
  Result<std::shared_ptr<Tx>> CloseAndReopenLocked(const Context& ctx);
  void ApplyMaxOpen(const Context& ctx, Pool& pool) const;
  void ApplyMaxIdle(const Context& ctx, Pool& pool) const;
  void ApplyLifetime(const Context& ctx, Pool& pool) const;

  std::atomic<std::shared_ptr<Pool>> sqlDb_;
  std::mutex mu_;
  std::mutex reopenLock_;
  std::unordered_map<std::string, std::shared_ptr<Stmt>> statements_;
  std::shared_ptr<const Dialect> dialect_;
  std::shared_ptr<URLChannel> urls_;
  std::once_flag featureFlagWatcherOnce_;
  std::function<void(Duration)> pause_;
  std::function<void(const std::string&)> observer_;
};

}  // namespace tarqo::aws::common
