/*
 * Keeps one current connection pool behind a handle and swaps it for a new one when the server
 * refuses the login. NewDB and every reopen go through InitFromFeatureFlagsAndURL, which installs
 * the pool, forgets the old pool's statements and sees that the limits are applied. reopenLock_
 * lets one begin or reopen run at a time, while mu_ covers the statement map and the pool swap;
 * where both are needed, reopenLock_ is taken first. Statements are prepared on the pool and then
 * bound to the caller's transaction.
 */
#include "aws/common/db.h"

#include <thread>

#include "awssdk/awserr.h"
#include "aws/errors/errors.h"
#include "features/table.h"
#include "log/log.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::aws::common {

using errors::WrapAsInternal;

std::atomic<bool> statementCachingEnabled{true};

namespace {

std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) out += (i ? sep : "") + items[i];
  return out;
}

class PostgresDialectImpl final : public Dialect {
 public:
  std::string ColumnType(ColumnKind kind) const override {
    switch (kind) {
      case ColumnKind::String: return "VARCHAR";
      case ColumnKind::Number: return "BIGINT";
      case ColumnKind::Bytes: return "BYTEA";
      case ColumnKind::Json: return "JSONB";
    }
    return "";
  }
  std::string CreateSequence(const std::string& name) const override {
    return Sprintf("CREATE SEQUENCE IF NOT EXISTS %s START 1", name);
  }
  bool HasRowLocks() const override { return true; }
  std::string IndexAttribute(const std::string& name, ColumnKind kind) const override {
    switch (kind) {
      // Each attribute is stored as a small JSON object tagged with its type: {"S":"abc"} gives
      // the text abc. Numbers are cast to bigint so that 9 sorts before 10, which as text it would
      // not.
      case ColumnKind::String: return Sprintf("((((ATTRIBUTES ->> '%s')::jsonb ->> 'S')::text)%s)", name, kByteOrder);
      case ColumnKind::Number: return Sprintf("(((ATTRIBUTES ->> '%s')::jsonb ->> 'N')::bigint)", name);
      // The stored base64 text decoded: indexes hold and order the bytes.
      case ColumnKind::Bytes: return Sprintf("(decode((ATTRIBUTES ->> '%s')::jsonb ->> 'B', 'base64'))", name);
      // JSON attributes have no index expression; the caller gets an empty text.
      case ColumnKind::Json: break;
    }
    return "";
  }
  std::pair<std::string, std::string> InsertDoNothingConflict(const std::vector<std::string>& columns) const override {
    // Postgres puts the whole clause at the end, so the part after "INSERT " is empty. Columns a
    // and b give " ON CONFLICT (a, b) DO NOTHING".
    return {"", Sprintf(" ON CONFLICT (%s) DO NOTHING", Join(columns, ", "))};
  }
  bool MaxConnectionsControl() const override { return true; }
  Result<std::shared_ptr<Pool>> Open(const std::string& url) const override { return Pool::Open("postgres", url); }
  // The switch is not a member of the dialect, so this const method changes it for every handle in
  // the process.
  void SetStatementCaching(bool on) const override { statementCachingEnabled.store(on); }
  bool StatementCaching() const override { return statementCachingEnabled.load(); }
};

Error NoURL(const Context& ctx) {
  log::Error(ctx).Msg("unable to obtain new database URL");
  return awssdk::NewError("InternalError", "unable to obtain new database URL");
}

}  // namespace

std::shared_ptr<const Dialect> PostgresDialect() {
  // Never freed, so the dialect stays usable while other static objects are destroyed at exit.
  static auto* d = new std::shared_ptr<const Dialect>(std::make_shared<PostgresDialectImpl>());
  return *d;
}

void DB::ApplyMaxOpen(const Context& ctx, Pool& pool) const {
  if (!dialect_->MaxConnectionsControl()) return;
  int64_t n = features::DATABASE_MAX_OPEN_CONNECTIONS().V(ctx);
  log::Debugf(ctx, "maximum open connections: %d", n);
  pool.SetMaxOpenConns(static_cast<int>(n));
}

void DB::ApplyMaxIdle(const Context& ctx, Pool& pool) const {
  int64_t n = features::DATABASE_MAX_IDLE_CONNECTIONS().V(ctx);
  log::Debugf(ctx, "maximum idle connections: %d", n);
  pool.SetMaxIdleConns(static_cast<int>(n));
}

void DB::ApplyLifetime(const Context& ctx, Pool& pool) const {
  Duration d = features::DATABASE_CONNECTION_MAX_LIFETIME().V(ctx);
  log::Debugf(ctx, "connection lifetime: %s", d.String());
  pool.SetConnMaxLifetime(d);
}

Result<std::shared_ptr<DB>> DB::NewDB(const Context& ctx, std::shared_ptr<const Dialect> dialect,
                                      const std::string& url, std::shared_ptr<URLChannel> urls) {
  if (!urls) urls = ProcessDatabaseURLs();
  // The constructor is private, out of make_shared's reach. The handle must be owned by a
  // shared_ptr before the init below, which calls weak_from_this.
  std::shared_ptr<DB> db(new DB(std::move(dialect), std::move(urls)));
  db->pause_ = [](Duration d) { std::this_thread::sleep_for(d.ToChrono()); };
  if (Error e = db->InitFromFeatureFlagsAndURL(ctx, url)) return e;
  return db;
}

Error DB::InitFromFeatureFlagsAndURL(const Context& ctx, const std::string& url) {
  auto pool = dialect_->Open(url);
  // Opened before anything is replaced: if this fails, the current pool and its statements stay in
  // place.
  if (!pool.ok()) return WrapAsInternal(pool.error());
  bool first = false;
  {
    // Swapping the pool and clearing the map under one lock keeps PrepareText from storing a
    // statement of the old pool after the clear.
    std::lock_guard l(mu_);
    sqlDb_.store(*pool);
    statements_.clear();
    // Serves only to tell the first call from later ones. The first leaves the limits to the
    // watches set up below; a reopen changes no flag, so no watch would fire, and the new pool
    // gets its limits here.
    std::call_once(featureFlagWatcherOnce_, [&] { first = true; });
    if (!first) {
      ApplyMaxOpen(ctx, **pool);
      ApplyMaxIdle(ctx, **pool);
      ApplyLifetime(ctx, **pool);
    }
  }
  if (first) {
    // Each watch applies its limit at once and again on every change, to
    // whichever pool is current then.
    std::weak_ptr<DB> self = weak_from_this();
    auto watch = [&](const features::FeatureFlag& flag, void (DB::*apply)(const Context&, Pool&) const) {
      // The callback outlives this call, so it captures by value, and it holds the handle weakly
      // so that a watch does not keep it alive.
      flag.Watch(ctx, [self, apply, ctx] {
        if (auto db = self.lock()) {
          if (auto p = db->SqlDb()) ((*db).*apply)(ctx, *p);
        }
      });
    };
    watch(features::DATABASE_CONNECTION_MAX_LIFETIME(), &DB::ApplyLifetime);
    watch(features::DATABASE_MAX_IDLE_CONNECTIONS(), &DB::ApplyMaxIdle);
    watch(features::DATABASE_MAX_OPEN_CONNECTIONS(), &DB::ApplyMaxOpen);
  }
  return {};
}

Result<std::shared_ptr<Tx>> DB::BeginAndReopenOnError(const Context& ctx) {
  // Held through a reopen as well, so other begins wait and then start on the new pool.
  std::lock_guard l(reopenLock_);
  auto tx = SqlDb()->Begin(ctx);
  if (tx.ok()) return tx;
  const PgError* pg = As<PgError>(tx.error());
  // Only a refused login leads to a reopen. Other failures, including those that are not Postgres
  // errors, go back to the caller and the pool stays.
  if (!pg || pg->code != "28000") return WrapAsInternal(tx.error());
  log::Debug(ctx).Msg("Refreshing database connections");
  auto reopened = CloseAndReopenLocked(ctx);
  if (!reopened.ok()) {
    log::Error(ctx).Err(reopened.error()).Msg("failure reopening database");
    return WrapAsInternal(reopened.error());
  }
  return reopened;
}

Result<std::shared_ptr<Tx>> DB::CloseAndReopen(const Context& ctx) {
  // Read before waiting for the lock. If two callers both see pool P and the first replaces it
  // with Q, the second finds Q instead of P and does not close the fresh pool.
  std::shared_ptr<Pool> seen = SqlDb();
  std::lock_guard l(reopenLock_);
  if (SqlDb() != seen) {
    // Reopened by another caller meanwhile: use its pool.
    auto tx = SqlDb()->Begin(ctx);
    if (!tx.ok()) return WrapAsInternal(tx.error());
    return tx;
  }
  return CloseAndReopenLocked(ctx);
}

// The caller must hold reopenLock_. On success the result is a transaction already begun on the
// new pool.
Result<std::shared_ptr<Tx>> DB::CloseAndReopenLocked(const Context& ctx) {
  // The producer made the waiting URL before it blocked, so it may be stale:
  // drop it, and use the one made after it.
  if (!urls_->Receive()) return NoURL(ctx);
  if (Error e = SqlDb()->Close()) {
    log::Error(ctx).Err(e).Msg("unable to close postgres database");
    return Errorf("unable to close postgres database %w", e);
  }
  std::optional<std::string> url = urls_->Receive();
  if (!url) return NoURL(ctx);
  if (Error e = InitFromFeatureFlagsAndURL(ctx, *url)) {
    log::Error(ctx).Err(e).Msg("failure re-init from feature flags and URL");
    return WrapAsInternal(e);
  }
  Error last;
  // Pauses after each failed begin, so three failures cost 3 x 250 = 750 ms on top of the begins,
  // and the last error is the one returned.
  for (int attempt = 0; attempt < 3; attempt++) {
    auto tx = SqlDb()->Begin(ctx);
    if (tx.ok()) return tx;
    last = tx.error();
    pause_(250 * Millisecond);
  }
  log::Error(ctx).Err(last).Msg("begin call failed after reopening");
  return WrapAsInternal(last);
}

Result<std::shared_ptr<TxStmt>> DB::PrepareText(const Context& ctx, const std::shared_ptr<Tx>& tx, std::string text) {
  log::Tracef(ctx, "Preparing SQL: %s", text);
  if (observer_) observer_(text);
  // With caching off, the statement is prepared on the transaction itself and nothing is kept.
  if (!dialect_->StatementCaching()) return tx->Prepare(ctx, text);
  std::shared_ptr<Stmt> cached;
  {
    std::lock_guard l(mu_);
    auto it = statements_.find(text);
    // Copying the shared pointer keeps the statement alive if a reopen clears the map once the
    // lock is released.
    if (it != statements_.end()) cached = it->second;
  }
  if (cached) return tx->Stmt(ctx, *cached);
  // Held from prepare to store, so the pool cannot be swapped in between and the map receives only
  // statements of the current pool.
  std::lock_guard l(mu_);
  auto stmt = SqlDb()->Prepare(ctx, text);
  if (!stmt.ok()) return stmt.error();
  auto bound = tx->Stmt(ctx, **stmt);
  if (!bound.ok()) return bound.error();
  // Stored only once binding has worked; a text that failed is prepared anew next time.
  statements_.emplace(std::move(text), std::move(*stmt));
  return bound;
}

Result<Rows> DB::Exec(const Context& ctx, const std::shared_ptr<Tx>& tx, const std::string& text) {
  if (observer_) observer_(text);
  if (tx) return tx->Exec(ctx, text);
  return SqlDb()->Exec(ctx, text);
}

}  // namespace tarqo::aws::common
