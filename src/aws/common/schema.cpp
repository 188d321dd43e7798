#include "aws/common/schema.h"

#include <algorithm>
#include <thread>

#include "aws/common/db.h"
#include "log/log.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace tarqo::aws::common {

namespace {

// The byte-order collation's id, for the catalogue's collation columns.
constexpr const char* kByteOrderOid =
    "(SELECT oid FROM pg_collation WHERE collname = 'C' AND collnamespace = 'pg_catalog'::regnamespace)";

// How long a swap waits for a lock before it lets the table's users go
// first and tries again, and how often it tries.
constexpr const char* kSwapLockTimeout = "2s";
constexpr int kSwapTries = 30;
constexpr int kBuildTries = 3;

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Code(const Error& err) {
  const PgError* pg = As<PgError>(err);
  return pg ? pg->code : "";
}

// A lock wait that ended (lock_timeout) or a deadlock that the server broke:
// both pass once the table's users are done.
bool Passing(const Error& err) {
  std::string code = Code(err);
  return code == "55P03" || code == "40P01";
}

// What the catalogue says of an index of the current schema (another
// schema's index of the same name decides nothing).
struct IndexState {
  bool exists = false;
  bool valid = false;      // pg_index.indisvalid: false after a failed concurrent build
  bool byteOrder = false;  // every text column of it compares in byte order
  std::string definition;
};

void Pause(Duration d) { std::this_thread::sleep_for(d.ToChrono()); }

bool True(const Rows& rows, size_t row, int col) { return !rows.IsNull(row, col) && rows.Text(row, col) == "t"; }

// The table's id in the current schema, or "" when there is no such table.
Result<std::string> TableOid(SchemaLock& lock, const std::string& table) {
  TARQO_ASSIGN_OR_RETURN(Rows rows, lock.Exec("SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = "
                                              "c.relnamespace WHERE n.nspname = current_schema() AND c.relname = $1 "
                                              "AND c.relkind IN ('r', 'p')",
                                              {Lower(table)}));
  if (rows.Size() == 0) return std::string();
  return std::string(rows.Text(0, 0));
}

// The state of an index of the table; an index of that name on another
// table of the schema comes back as absent, with *elsewhere set.
Result<IndexState> IndexOf(SchemaLock& lock, const std::string& tableOid, const std::string& name, bool* elsewhere) {
  TARQO_ASSIGN_OR_RETURN(
      Rows rows,
      lock.Exec(Sprintf("SELECT i.indisvalid, NOT EXISTS (SELECT 1 FROM unnest(i.indcollation::oid[]) AS k(coll) "
                        "WHERE k.coll <> 0 AND k.coll <> %s), pg_get_indexdef(i.indexrelid), i.indrelid::text "
                        "FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_namespace n ON n.oid = "
                        "c.relnamespace WHERE n.nspname = current_schema() AND c.relname = $1",
                        kByteOrderOid),
                {Lower(name)}));
  IndexState s;
  if (elsewhere) *elsewhere = false;
  if (rows.Size() == 0) return s;
  if (rows.Text(0, 3) != tableOid) {
    if (elsewhere) *elsewhere = true;
    return s;
  }
  s.exists = true;
  s.valid = True(rows, 0, 0);
  s.byteOrder = True(rows, 0, 1);
  s.definition = std::string(rows.Text(0, 2));
  return s;
}

bool Current(const IndexState& s, const WantedIndex& want) {
  if (!s.exists || !s.valid || !s.byteOrder) return false;
  return std::all_of(want.marks.begin(), want.marks.end(),
                     [&](const std::string& m) { return s.definition.find(m) != std::string::npos; });
}

void DropConcurrently(const Context& ctx, SchemaLock& lock, const std::string& name) {
  auto r = lock.Exec("DROP INDEX CONCURRENTLY IF EXISTS " + name);
  if (!r.ok()) log::Warning(ctx).Err(r.error()).Msg(Sprintf("index %s could not be dropped", name));
}

// Builds the index under its new name; a failed build leaves no index.
Error Build(const Context& ctx, SchemaLock& lock, const std::string& table, const WantedIndex& want) {
  std::string fresh = NewIndexName(want.name);
  std::string text = want.Statement("CONCURRENTLY ", fresh);
  log::Infof(ctx, "rebuilding index %s of table %s", want.name, table);
  for (int attempt = 1;; attempt++) {
    auto r = lock.Exec(text);
    if (r.ok()) return {};
    // A failed concurrent build leaves an invalid index behind.
    DropConcurrently(ctx, lock, fresh);
    if (!Passing(r.error()) || attempt == kBuildTries)
      return Errorf("rebuilding index %s of table %s: %w", want.name, table, r.error());
    Pause(100 * Millisecond);
  }
}

// The text columns of the table that do not compare in byte order yet,
// with their types: "P_id" -> "character varying(2048)".
Result<std::vector<std::pair<std::string, std::string>>> ColumnsToTurn(SchemaLock& lock, const std::string& tableOid,
                                                                      const std::vector<std::string>& columns) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& column : columns) {
    TARQO_ASSIGN_OR_RETURN(
        Rows rows, lock.Exec(Sprintf("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = "
                                     "$1::oid AND attname = $2 AND NOT attisdropped AND attcollation <> 0 AND "
                                     "attcollation <> %s",
                                     kByteOrderOid),
                             {tableOid, Lower(column)}));
    if (rows.Size() > 0) out.emplace_back(column, std::string(rows.Text(0, 0)));
  }
  return out;
}

struct Swap {
  std::vector<const WantedIndex*> indexes;
  std::vector<std::pair<std::string, std::string>> columns;
};

// Turns the columns to byte order inside the swap's transaction. Indexes
// over them that are not in byte order would be rebuilt while the table is
// locked, so such an index (not one of ours) leaves the columns as they are;
// so does any other failure but a lock wait, which fails the swap.
Error TurnColumns(const Context& ctx, SchemaLock& lock, const std::string& table, const std::string& tableOid,
                  const Swap& swap) {
  if (swap.columns.empty()) return {};
  TARQO_ASSIGN_OR_RETURN(
      Rows others, lock.Exec(Sprintf("SELECT c.relname FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE "
                                     "i.indrelid = $1::oid AND EXISTS (SELECT 1 FROM unnest(i.indcollation::oid[]) "
                                     "AS k(coll) WHERE k.coll <> 0 AND k.coll <> %s)",
                                     kByteOrderOid),
                             {tableOid}));
  if (others.Size() > 0) {
    log::Warningf(ctx,
                  "the text key columns of table %s keep their collation: index %s does not compare in byte order",
                  table, others.Text(0, 0));
    return {};
  }
  std::string alter = "ALTER TABLE " + table;
  for (size_t i = 0; i < swap.columns.size(); i++)
    alter += Sprintf("%s ALTER COLUMN %s TYPE %s%s", i ? "," : "", swap.columns[i].first, swap.columns[i].second,
                     kByteOrder);
  TARQO_RETURN_IF_ERROR(lock.Exec("SAVEPOINT turn_columns").error());
  auto r = lock.Exec(alter);
  if (r.ok()) return {};
  if (Passing(r.error())) return r.error();
  TARQO_RETURN_IF_ERROR(lock.Exec("ROLLBACK TO SAVEPOINT turn_columns").error());
  log::Warning(ctx).Err(r.error()).Msg(Sprintf("the text key columns of table %s keep their collation", table));
  return {};
}

}  // namespace

Result<std::unique_ptr<SchemaLock>> SchemaLock::Take(const Context& ctx, Pool& pool, int64_t key,
                                                     const std::string& what) {
  TARQO_ASSIGN_OR_RETURN(std::unique_ptr<Session> session, pool.Hold(ctx));
  std::unique_ptr<SchemaLock> lock(new SchemaLock(std::move(session)));
  // The notices of IF EXISTS and IF NOT EXISTS say nothing worth printing.
  TARQO_RETURN_IF_ERROR(lock->Exec("SET client_min_messages = warning").error());
  Duration wait = 20 * Millisecond;
  for (bool logged = false;;) {
    // Each try is a statement of its own: between tries this connection
    // holds no snapshot that the holder's index builds would wait for.
    TARQO_ASSIGN_OR_RETURN(Rows rows, lock->Exec("SELECT pg_try_advisory_lock($1)", {key}));
    if (rows.Size() == 1 && True(rows, 0, 0)) return lock;
    if (!logged) log::Infof(ctx, "waiting for another process to finish setting up %s", what);
    logged = true;
    if (Error e = ctx.Err()) return Errorf("waiting to set up %s: %w", what, e);
    Pause(wait);
    wait = std::min(wait * 2, 500 * Millisecond);
  }
}

SchemaLock::~SchemaLock() {
  // Closing the connection releases the lock too; this makes it at once.
  (void)session_->Exec(Background(), "SELECT pg_advisory_unlock_all()");
}

Result<Rows> SchemaLock::Exec(std::string_view sql, const Args& args) {
  return session_->Exec(Background(), sql, args);
}

std::string WantedIndex::Statement(std::string_view how, const std::string& as) const {
  return Sprintf("CREATE %sINDEX %s%s ON %s", unique ? "UNIQUE " : "", how, as, on);
}

std::string NewIndexName(const std::string& name) {
  // FNV-1a: the same name gives the same new name in every process, so
  // that one process finds what another left.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : Lower(name)) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return Sprintf("tarqo_new_%016x", h);
}

Error UpgradeTable(const Context& ctx, SchemaLock& lock, const std::string& table,
                   const std::vector<WantedIndex>& indexes, const std::vector<std::string>& textColumns,
                   const std::function<Result<bool>(SchemaLock&)>& stillWanted) {
  TARQO_ASSIGN_OR_RETURN(std::string tableOid, TableOid(lock, table));
  if (tableOid.empty()) return {};
  Swap swap;
  std::vector<const WantedIndex*> toBuild;
  for (const WantedIndex& want : indexes) {
    bool elsewhere = false;
    TARQO_ASSIGN_OR_RETURN(IndexState now, IndexOf(lock, tableOid, want.name, &elsewhere));
    if (elsewhere) {
      log::Warningf(ctx, "index %s of table %s is left as it is: another table holds its name", want.name, table);
      continue;
    }
    const bool current = Current(now, want);
    TARQO_ASSIGN_OR_RETURN(IndexState fresh, IndexOf(lock, tableOid, NewIndexName(want.name), nullptr));
    if (fresh.exists) {
      // A valid one is a finished build whose swap did not happen.
      if (fresh.valid && !current) {
        swap.indexes.push_back(&want);
        continue;
      }
      DropConcurrently(ctx, lock, NewIndexName(want.name));
    }
    if (!current) {
      swap.indexes.push_back(&want);
      toBuild.push_back(&want);
    }
  }
  TARQO_ASSIGN_OR_RETURN(swap.columns, ColumnsToTurn(lock, tableOid, textColumns));
  if (swap.indexes.empty() && swap.columns.empty()) return {};

  auto dropNew = [&] {
    for (const WantedIndex* want : swap.indexes) DropConcurrently(ctx, lock, NewIndexName(want->name));
  };
  for (const WantedIndex* want : toBuild) {
    if (Error e = Build(ctx, lock, table, *want)) {
      dropNew();
      return e;
    }
  }
  for (int attempt = 1;; attempt++) {
    auto run = [&]() -> Result<bool> {
      TARQO_RETURN_IF_ERROR(lock.Exec("BEGIN").error());
      // Users of the table queue behind a waiting lock: wait briefly, and
      // let them go first when the table is busy.
      TARQO_RETURN_IF_ERROR(lock.Exec(Sprintf("SET LOCAL lock_timeout = '%s'", kSwapLockTimeout)).error());
      TARQO_ASSIGN_OR_RETURN(bool wanted, stillWanted(lock));
      if (!wanted) return false;
      for (const WantedIndex* want : swap.indexes) {
        TARQO_RETURN_IF_ERROR(lock.Exec("DROP INDEX IF EXISTS " + want->name).error());
        TARQO_RETURN_IF_ERROR(
            lock.Exec("ALTER INDEX " + NewIndexName(want->name) + " RENAME TO " + want->name).error());
      }
      TARQO_RETURN_IF_ERROR(TurnColumns(ctx, lock, table, tableOid, swap));
      TARQO_ASSIGN_OR_RETURN(Rows done, lock.Exec("COMMIT"));
      if (done.CommandTag() != "COMMIT") return Error::New("the transaction was rolled back");
      return true;
    };
    auto swapped = run();
    if (!swapped.ok() || !*swapped) (void)lock.Exec("ROLLBACK");
    if (swapped.ok() && *swapped) break;
    if (swapped.ok()) {
      log::Infof(ctx, "table %s changed while its indexes were rebuilt: left as it is", table);
      dropNew();
      return {};
    }
    if (!Passing(swapped.error()) || attempt == kSwapTries) {
      dropNew();
      return Errorf("switching table %s to its rebuilt indexes: %w", table, swapped.error());
    }
    log::Infof(ctx, "table %s is busy: its rebuilt indexes are switched to a little later", table);
    Pause(500 * Millisecond);
  }
  return {};
}

}  // namespace tarqo::aws::common
