/*
 * Runs SQL on Postgres through libpq, with each wait on a socket cut into short polls so that a
 * context can end it. A pool hands a connection to a transaction, a session or a single statement;
 * arguments become libpq parameter arrays, and one private step turns each outcome into rows or an
 * error. The pool's mutex guards its idle list, limits and open count, and connecting and closing
 * happen outside it. A transaction serialises its statements with a mutex of its own and gives up
 * its connection exactly once, when it ends. Statements are prepared on a connection at first use,
 * so each connection remembers the names it has prepared.
 */
#include "aws/common/sql.h"

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tarqo::aws::common {

namespace {

// Type OIDs as PQftype reports them. Rows::Int takes an integer's width from them and Rows::Bytes
// tells a BYTEA column by its OID.
constexpr unsigned kByteaOid = 17;
constexpr unsigned kInt8Oid = 20;
constexpr unsigned kInt2Oid = 21;
constexpr unsigned kInt4Oid = 23;

// Without a newline, find gives npos and substr keeps the whole text. Trailing spaces and carriage
// returns go too, so the result can stand inside a longer message.
std::string FirstLine(std::string_view s) {
  size_t nl = s.find('\n');
  std::string out(s.substr(0, nl));
  while (!out.empty() && (out.back() == ' ' || out.back() == '\r')) out.pop_back();
  return out;
}

bool IsCodeChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// Finds "SEVERITY:  CODE: message" in a verbose libpq message (the form a
// refused login takes when the verbosity was raised before connecting).
std::optional<PgError> ParseVerbose(std::string_view text) {
  // Take "FATAL:  28P01: no entry": the rest after the marker is "28P01: no entry", its characters
  // 5 and 6 are ':' and ' ', the first five pass as a code, and the message starts at 7. A
  // severity in another language matches none of these words, and the caller falls back to the
  // plain text.
  for (const char* sev : {"FATAL", "PANIC", "ERROR"}) {
    std::string marker = std::string(sev) + ":  ";
    size_t at = text.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = text.substr(at + marker.size());
    // The size test comes first because rest[5] and rest[6] are read right after it.
    if (rest.size() < 7 || rest[5] != ':' || rest[6] != ' ') continue;
    bool code = true;
    for (int i = 0; i < 5; i++) code = code && IsCodeChar(rest[i]);
    if (!code) continue;
    return PgError{std::string(rest.substr(0, 5)), sev, FirstLine(rest.substr(7))};
  }
  return std::nullopt;
}

}  // namespace

std::string TextFault(std::string_view text) {
  // A NUL byte is well-formed UTF-8, so it needs a test of its own beside the encoding check.
  if (text.find('\0') != std::string_view::npos) return "a NUL character, which a stored text cannot hold";
  if (!utf8::Valid(text)) return "bytes that are not UTF-8";
  return "";
}

namespace {

// A text parameter ends at its first NUL byte, so the statement would see a
// shorter text than the caller gave: such arguments are refused.
Error CheckTextArgs(const Args& args) {
  for (size_t i = 0; i < args.size(); i++)
    if (args[i].kind == Arg::Kind::Text && args[i].s.find('\0') != std::string::npos)
      return Errorf("statement argument $%d: a text holds a NUL byte", i + 1);
  return {};
}

// The argument arrays in the form libpq's send functions take. values points into the strings of
// text, so this object must live until the send call returns, and a copy of it would still point
// into the original's strings.
struct Params {
  std::vector<std::string> text;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  explicit Params(const Args& args) {
    // text gets its full size before any pointer is taken; growing it later could move short
    // strings and leave values dangling.
    text.resize(args.size());
    values.resize(args.size());
    lengths.resize(args.size());
    formats.resize(args.size());
    for (size_t i = 0; i < args.size(); i++) {
      const Arg& a = args[i];
      switch (a.kind) {
        // values[i] stays a null pointer, which libpq sends as SQL NULL. An empty text still gets
        // a non-null pointer with length 0, so the two stay distinct.
        case Arg::Kind::Null: break;
        case Arg::Kind::Int: text[i] = std::to_string(a.i); break;
        case Arg::Kind::Float: {
          char buf[64];
          // to_chars writes the shortest digits that read back as the same double (0.1 gives
          // "0.1") and ignores the locale, so the decimal separator is always a point.
          auto r = std::to_chars(buf, buf + sizeof buf, a.f);
          text[i].assign(buf, r.ptr);
          break;
        }
        case Arg::Kind::Bool: text[i] = a.b ? "true" : "false"; break;
        case Arg::Kind::Text: text[i] = a.s; break;
        // Format 1 marks the parameter as binary. libpq then uses lengths[i] and does not stop at
        // a NUL byte, as it would for a text parameter.
        case Arg::Kind::Bytes: text[i] = a.s; formats[i] = 1; break;
      }
      if (a.kind != Arg::Kind::Null) {
        values[i] = text[i].data();
        lengths[i] = static_cast<int>(text[i].size());
      }
    }
  }
  int n() const { return static_cast<int>(values.size()); }
};

}  // namespace

// The text is built before e is moved into the payload; callers can read the SQLSTATE from the
// payload without parsing the message.
Error NewPgError(PgError e) {
  std::string text = e.severity + ": " + e.message + " (SQLSTATE " + e.code + ")";
  return Error::WithPayload(std::move(text), std::move(e));
}

// ---- Rows ----

size_t Rows::Size() const { return res_ ? static_cast<size_t>(PQntuples(res_.get())) : 0; }
int Rows::Columns() const { return res_ ? PQnfields(res_.get()) : 0; }
std::string Rows::ColumnName(int col) const { return res_ ? PQfname(res_.get(), col) : ""; }
bool Rows::IsNull(size_t row, int col) const { return PQgetisnull(res_.get(), static_cast<int>(row), col) != 0; }

// The view points into the libpq result, so it is valid only while this Rows or a copy sharing the
// result lives. An SQL NULL reads as an empty view; IsNull tells it from an empty value.
std::string_view Rows::Text(size_t row, int col) const {
  int r = static_cast<int>(row);
  return std::string_view(PQgetvalue(res_.get(), r, col), PQgetlength(res_.get(), r, col));
}

// Follows the format the column came in: big-endian bytes for binary, decimal digits for text. An
// SQL NULL has length 0 and ends in an error on both paths, so test IsNull first where a column
// can be null.
Result<int64_t> Rows::Int(size_t row, int col) const {
  std::string_view t = Text(row, col);
  if (PQfformat(res_.get(), col) == 1) {
    // Big-endian two's complement of the column's width.
    unsigned oid = PQftype(res_.get(), col);
    size_t width = oid == kInt8Oid ? 8 : oid == kInt4Oid ? 4 : oid == kInt2Oid ? 2 : 0;
    if (width == 0 || t.size() != width) return Error::New("column " + ColumnName(col) + ": not an integer column");
    uint64_t u = 0;
    for (unsigned char c : t) u = (u << 8) | c;
    // Extends the sign of narrower integers: the int2 bytes FF FE give u = 0xFFFE, bit 15 is set,
    // and filling the bits from 16 up gives -2. Width 8 is left out because it already fills u and
    // a shift by 64 would be undefined.
    if (width < 8 && (u >> (width * 8 - 1)) != 0) u |= ~uint64_t(0) << (width * 8);
    return static_cast<int64_t>(u);
  }
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed, so "12.5" is refused and not read as 12.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size())
    return Error::New("column " + ColumnName(col) + ": not an integer: \"" + std::string(t) + "\"");
  return v;
}

std::string Rows::Bytes(size_t row, int col) const {
  // Only a BYTEA value in text format is escaped; binary values are already the raw bytes.
  if (PQftype(res_.get(), col) != kByteaOid || PQfformat(res_.get(), col) == 1) return std::string(Text(row, col));
  size_t n = 0;
  unsigned char* raw =
      PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(res_.get(), static_cast<int>(row), col)), &n);
  if (!raw) return "";
  // The length n is passed because the decoded bytes may contain zeros: the text "\x410042" gives
  // three bytes. The buffer belongs to libpq and must go back through PQfreemem.
  std::string out(reinterpret_cast<char*>(raw), n);
  PQfreemem(raw);
  return out;
}

int64_t Rows::RowsAffected() const {
  if (!res_) return 0;
  // PQcmdTuples gives an empty string for commands that count no rows, such as BEGIN; from_chars
  // then leaves v at 0.
  const char* t = PQcmdTuples(res_.get());
  int64_t v = 0;
  std::from_chars(t, t + std::strlen(t), v);
  return v;
}

std::string Rows::CommandTag() const { return res_ ? PQcmdStatus(res_.get()) : ""; }

// ---- Conn ----

namespace {

// How often a wait on the server looks at its context.
constexpr int kPollMs = 100;
// Statements that run with no caller's context (ending a transaction,
// releasing its statements) get this long.
constexpr Duration kCleanupBound = 30 * Second;
// Asking the server to stop a statement whose caller gave up gets this long.
constexpr Duration kCancelBound = 2 * Second;

}  // namespace

// Every exchange with the server is sent without blocking and awaited under
// the caller's context. A connection whose wait ended with the context asks
// the server to stop the statement and is closed: it is out of step with the
// server and never serves again.
class Conn {
 public:
  // Takes ownership of pg, which the destructor or Abandon closes. conninfo is kept because Cancel
  // needs it to reach the same server again.
  Conn(PGconn* pg, std::string conninfo, std::shared_ptr<std::atomic<int64_t>> prepares)
      : pg_(pg),
        conninfo_(std::move(conninfo)),
        created_(std::chrono::steady_clock::now()),
        prepares_(std::move(prepares)) {}
  // After Abandon pg_ is null, which PQfinish ignores.
  ~Conn() { PQfinish(pg_); }

  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& conninfo,
                                               std::shared_ptr<std::atomic<int64_t>> prepares) {
    PGconn* pg = PQconnectStart(conninfo.c_str());
    if (!pg) return Error::New("cannot allocate a database connection");
    // Owned from here on, so each early return below also closes the half-open connection.
    auto c = std::make_unique<Conn>(pg, conninfo, std::move(prepares));
    // Before the first poll, so that a refused login names its SQLSTATE.
    PQsetErrorVerbosity(pg, PQERRORS_VERBOSE);
    // libpq's connect protocol starts as if the last poll had asked for writing, so the first wait
    // is for a writable socket.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (PQstatus(pg) != CONNECTION_BAD && st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
      // The socket is asked for anew in each round, because libpq may change it between polls, for
      // instance when it moves to the next host address.
      pollfd p{PQsocket(pg), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      int ready = poll(&p, 1, kPollMs);
      if (Error e = ctx.Err()) return e;
      if (ready == 0) continue;
      st = PQconnectPoll(pg);
    }
    if (PQstatus(pg) != CONNECTION_OK) return c->ConnectError();
    PQsetErrorVerbosity(pg, PQERRORS_DEFAULT);
    // Sending then queues what the socket cannot take yet, for Await to flush.
    if (PQsetnonblocking(pg, 1) != 0) return c->ConnectError();
    return c;
  }

  // Usable again by another caller: connected and outside any transaction.
  bool Reusable() const {
    // A connection still inside a transaction, even a failed one, or in pipeline mode would pass
    // that state on to its next user, so Pool::Put closes it instead.
    return pg_ && PQstatus(pg_) == CONNECTION_OK && PQtransactionStatus(pg_) == PQTRANS_IDLE &&
           PQpipelineStatus(pg_) == PQ_PIPELINE_OFF;
  }
  bool Broken() const { return !pg_ || PQstatus(pg_) != CONNECTION_OK; }
  std::chrono::steady_clock::time_point Created() const { return created_; }

  Result<Rows> Simple(const Context& ctx, const char* sql) {
    return Exchange(ctx, [&] { return PQsendQuery(pg_, sql); });
  }

  Result<Rows> Params(const Context& ctx, std::string_view sql, const Args& args) {
    if (Error e = CheckTextArgs(args)) return e;
    common::Params p(args);
    // The view need not end in a NUL byte, which libpq expects, hence the copy.
    std::string text(sql);
    return Exchange(ctx, [&] {
      return PQsendQueryParams(pg_, text.c_str(), p.n(), nullptr, p.values.data(), p.lengths.data(), p.formats.data(),
                               0);
    });
  }

  // The name is recorded only after the server accepted the statement, so a failed prepare is
  // tried again at the next use. Once a name is recorded its sql is no longer looked at: one name
  // must always stand for one text.
  Error EnsurePrepared(const Context& ctx, const std::string& name, const std::string& sql) {
    if (prepared_.count(name)) return {};
    auto r = Exchange(ctx, [&] { return PQsendPrepare(pg_, name.c_str(), sql.c_str(), 0, nullptr); });
    if (!r.ok()) return r.error();
    prepares_->fetch_add(1, std::memory_order_relaxed);
    prepared_.insert(name);
    return {};
  }

  Result<Rows> Prepared(const Context& ctx, const std::string& name, const std::string& sql, const Args& args,
                        ResultFormat format) {
    if (Error e = EnsurePrepared(ctx, name, sql)) return e;
    if (Error e = CheckTextArgs(args)) return e;
    common::Params p(args);
    return Exchange(ctx, [&] {
      return PQsendQueryPrepared(pg_, name.c_str(), p.n(), p.values.data(), p.lengths.data(), p.formats.data(),
                                 format == ResultFormat::Binary ? 1 : 0);
    });
  }

  // Sends the prepared statements together and then reads their results, in
  // one exchange with the server; the first failure in order ends it.
  Result<std::vector<Rows>> Pipeline(const Context& ctx, const std::vector<PipelineCall>& calls) {
    if (!pg_) return Closed();
    // Preparing is an exchange of its own that waits for its answer, so it is finished for all
    // calls before pipeline mode starts. Checking the arguments here also means that a refused one
    // leaves nothing half sent.
    for (const auto& c : calls) {
      if (Error e = EnsurePrepared(ctx, c.name, c.sql)) return e;
      if (Error e = CheckTextArgs(*c.args)) return e;
    }
    if (Error e = ctx.Err()) return e;
    if (PQenterPipelineMode(pg_) != 1) return Take(nullptr).error();
    std::vector<common::Params> params;
    params.reserve(calls.size());
    bool sent = true;
    for (const auto& c : calls) {
      const common::Params& p = params.emplace_back(*c.args);
      sent = PQsendQueryPrepared(pg_, c.name.c_str(), p.n(), p.values.data(), p.lengths.data(), p.formats.data(),
                                 c.format == ResultFormat::Binary ? 1 : 0) == 1;
      if (!sent) break;
    }
    // The sync ends the batch: it makes the server answer what is queued, and after an error the
    // server skips statements up to it.
    if (sent) sent = PQpipelineSync(pg_) == 1;
    std::vector<Rows> out;
    Error failed;
    // Keeps the first failure only. After it the server answers the remaining statements as
    // aborted, which Take also turns into errors, and these must not hide the cause.
    auto keep = [&](PGresult* r) {
      auto rows = Take(r);
      if (!failed && !rows.ok()) failed = rows.error();
      if (rows.ok()) out.push_back(std::move(*rows));
    };
    if (sent) {
      // Each statement's result, then an empty one; then the sync's own.
      for (size_t i = 0; i < calls.size(); i++) {
        PGresult* first = nullptr;
        // PQgetResult would block while an answer is incomplete, so an Await comes before each
        // call of it.
        Error e = Await(ctx);
        while (!e) {
          PGresult* r = PQgetResult(pg_);
          if (!r) break;
          if (first) PQclear(r);
          else first = r;
          e = Await(ctx);
        }
        // Await returns an error only after closing the connection, so there is no pipeline left
        // to drain; just the result in hand must be freed.
        if (e) {
          PQclear(first);
          return e;
        }
        keep(first);
      }
      if (Error e = Await(ctx)) return e;
      if (PGresult* sync = PQgetResult(pg_)) PQclear(sync);
    }
    // Leaves pipeline mode, draining whatever a broken exchange left.
    for (int i = 0; i < 3 && PQexitPipelineMode(pg_) != 1; i++) {
      while (true) {
        if (Error e = Await(ctx)) return e;
        PGresult* r = PQgetResult(pg_);
        if (!r) break;
        PQclear(r);
      }
    }
    if (!sent && !failed) failed = Take(nullptr).error();
    // One failure discards the rows of the statements that did succeed: the caller gets the rows
    // of all calls or an error.
    if (failed) return failed;
    return out;
  }

  void Deallocate(const Context& ctx, const std::string& name) {
    // Forgetting the name first means that a name this connection never prepared costs no
    // exchange, and that a later use would prepare it again.
    if (!prepared_.erase(name)) return;
    std::string sql = "DEALLOCATE " + name;
    (void)Simple(ctx, sql.c_str());
  }

 private:
  Error ConnectError() const {
    std::string text = PQerrorMessage(pg_);
    // A refused login thus carries a PgError with its SQLSTATE, while a failure without one, such
    // as an unreachable host, becomes a plain error.
    if (auto e = ParseVerbose(text)) return NewPgError(*e);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Error::New("cannot connect to the database: " + text);
  }

  // Runs one command that send puts on the wire and returns its last result,
  // as PQexec would, without waiting past the context.
  template <typename Send>
  Result<Rows> Exchange(const Context& ctx, Send send) {
    // pg_ is null once a wait was abandoned; the connection object may still be used by its
    // transaction or session, which then gets this error.
    if (!pg_) return Closed();
    if (Error e = ctx.Err()) return e;
    // Anything but 1 means that libpq did not accept the command. Take(nullptr) turns the
    // connection's own message into the error.
    if (send() != 1) return Take(nullptr);
    PGresult* last = nullptr;
    while (true) {
      if (Error e = Await(ctx)) {
        PQclear(last);
        return e;
      }
      PGresult* r = PQgetResult(pg_);
      if (!r) break;
      // Each earlier result is freed when the next arrives, so just the last one is left for Take
      // to own. PQclear accepts null, as in the first round.
      PQclear(last);
      last = r;
      ExecStatusType st = PQresultStatus(r);
      // In a COPY state PQgetResult would return the same state again and again, and on a lost
      // connection there is nothing more to wait for; the loop leaves in both cases.
      if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH || PQstatus(pg_) == CONNECTION_BAD)
        break;
    }
    return Take(last);
  }

  // Waits until what was sent is flushed and PQgetResult can answer without
  // blocking. A failed socket is left for PQgetResult to report. When the
  // context ends first, the statement is cancelled, the connection closed
  // and the context's error returned.
  Error Await(const Context& ctx) {
    while (true) {
      if (PQstatus(pg_) == CONNECTION_BAD || PQsocket(pg_) < 0) return {};
      int pending = PQflush(pg_);
      // PQflush gives 1 while output is left, 0 when all is sent and -1 on failure. An answer that
      // is already complete returns here, before the context is looked at.
      if (pending < 0 || (pending == 0 && PQisBusy(pg_) == 0)) return {};
      // Input is read while flushing too: the server may wait for us to read
      // before it takes more.
      pollfd p{PQsocket(pg_), static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0};
      // The wait is bounded so that the context is checked even when the server stays silent; its
      // end is noticed after about kPollMs.
      int ready = poll(&p, 1, kPollMs);
      if (Error e = ctx.Err()) {
        Abandon();
        return e;
      }
      if (ready > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) && PQconsumeInput(pg_) == 0) return {};
    }
  }

  // Stops the statement under way and closes the connection.
  void Abandon() {
    // Must come before PQfinish, since Cancel reads the process id and the server's address from
    // pg_.
    if (cancels_) Cancel();
    PQfinish(pg_);
    pg_ = nullptr;
  }

  // Asks the server to cancel this connection's statement, from a connection
  // of its own under a short bound: libpq's cancel request waits without end
  // on a server that never closes it. Best effort; only when the new
  // connection reached the same server, so that the process id is this one's.
  void Cancel() {
    // The caller's context has already ended, so the request runs under a bound of its own. The
    // extra connection bypasses the pool, is not counted in numOpen_, and closes when this method
    // returns.
    int pid = PQbackendPID(pg_);
    std::string where = Where(pg_);
    auto [ctx, stop] = WithTimeout(Background(), kCancelBound);
    auto c = Connect(ctx, conninfo_, prepares_);
    // A connection string may name several hosts, and a process id means something only on its own
    // server. The helper's cancels_ is cleared so that its own timeout does not open yet another
    // connection to cancel the cancel.
    if (c.ok() && Where((*c)->pg_) == where) {
      (*c)->cancels_ = false;
      (void)(*c)->Params(ctx, "SELECT pg_cancel_backend($1)", {pid});
    }
    stop();
  }

  static std::string Where(PGconn* pg) {
    auto text = [](const char* s) { return std::string(s ? s : ""); };
    return text(PQhost(pg)) + "\n" + text(PQhostaddr(pg)) + "\n" + text(PQport(pg));
  }

  static Error Closed() {
    return Error::New("database connection failed: closed after a statement outlived its context");
  }

  // Takes ownership of r, which copies of the Rows then share. A null r stands for a command that
  // was not sent or got no result, and is handled as a fatal failure.
  Result<Rows> Take(PGresult* r) {
    Rows rows;
    rows.res_ = std::shared_ptr<pg_result>(r, [](PGresult* x) { PQclear(x); });
    ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return rows;
    const char* code = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    // A PgError means that the server refused the statement and the connection still works. When
    // the connection is lost as well, the error is a plain connection failure even if the result
    // holds a SQLSTATE.
    if (code && !Broken()) {
      const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
      const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
      return NewPgError(PgError{code, sev ? sev : "ERROR", msg ? msg : ""});
    }
    std::string text = r ? PQresultErrorMessage(r) : PQerrorMessage(pg_);
    if (text.empty()) text = PQerrorMessage(pg_);
    return Error::New("database connection failed: " + FirstLine(text));
  }

  PGconn* pg_;
  const std::string conninfo_;
  std::chrono::steady_clock::time_point created_;
  // The pool's counter, shared by its connections and by those that Cancel opens.
  std::shared_ptr<std::atomic<int64_t>> prepares_;
  // Names the server knows on this connection; prepared statements belong to one connection, so
  // each keeps its own set.
  std::unordered_set<std::string> prepared_;
  bool cancels_ = true;
};

// ---- Tx ----

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}

// conn_ is empty after Commit or Rollback, and nothing is sent then. Each TxStmt shares ownership
// of the transaction, so an unfinished one rolls back only when its last statement is gone too.
Tx::~Tx() {
  if (conn_) (void)End("ROLLBACK");
}

Result<Rows> Tx::Run(const Context& ctx, const std::string& name, const std::string& sql, const Args& args,
                     ResultFormat format) {
  std::lock_guard l(mu_);
  if (!conn_) return Error::New("sql: transaction has already been committed or rolled back");
  if (Error e = ctx.Err()) return e;
  return conn_->Prepared(ctx, name, sql, args, format);
}

Result<Rows> Tx::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  std::lock_guard l(mu_);
  if (!conn_) return Error::New("sql: transaction has already been committed or rolled back");
  if (Error e = ctx.Err()) return e;
  return conn_->Params(ctx, sql, args);
}

Result<std::vector<Rows>> Tx::RunPipeline(const Context& ctx, const std::vector<PipelineCall>& calls) {
  std::lock_guard l(mu_);
  if (!conn_) return Error::New("sql: transaction has already been committed or rolled back");
  if (Error e = ctx.Err()) return e;
  return conn_->Pipeline(ctx, calls);
}

// The calls are passed on with pointers to their arguments, so calls must stay unchanged until
// this returns. No calls give an empty list without any exchange.
Result<std::vector<Rows>> ExecPipelined(const Context& ctx, const std::vector<Call>& calls) {
  if (calls.empty()) return std::vector<Rows>();
  std::vector<PipelineCall> sent;
  sent.reserve(calls.size());
  for (const auto& c : calls) {
    // The statements share one connection's pipeline, so statements of different transactions
    // cannot be mixed.
    if (c.stmt->tx_ != calls[0].stmt->tx_) return Error::New("sql: a pipeline runs in one transaction");
    sent.push_back({c.stmt->name_, c.stmt->sql_, &c.args, c.format});
  }
  return calls[0].stmt->tx_->RunPipeline(ctx, sent);
}

Result<std::shared_ptr<TxStmt>> Tx::Prepare(const Context& ctx, std::string_view sql) {
  std::lock_guard l(mu_);
  if (!conn_) return Error::New("sql: transaction has already been committed or rolled back");
  if (Error e = ctx.Err()) return e;
  // The counter is shared with Pool::Prepare, and the letters differ as well: after a pool
  // statement "s1" the next name made here is "t2".
  std::string name = "t" + std::to_string(pool_->nextStmt_.fetch_add(1) + 1);
  std::string text(sql);
  if (Error e = conn_->EnsurePrepared(ctx, name, text)) return e;
  // Prepared statements outlive their transaction in Postgres. Since the connection goes back to
  // the pool, End must release these names or they would pile up on it.
  local_.push_back(name);
  return std::make_shared<TxStmt>(shared_from_this(), std::move(name), std::move(text));
}

Result<std::shared_ptr<TxStmt>> Tx::Stmt(const Context& ctx, const common::Stmt& stmt) {
  std::lock_guard l(mu_);
  if (!conn_) return Error::New("sql: transaction has already been committed or rolled back");
  if (Error e = ctx.Err()) return e;
  // This name does not go into local_: the statement stays prepared on the connection, and later
  // transactions there use it without another prepare.
  if (Error e = conn_->EnsurePrepared(ctx, stmt.Name(), stmt.SQL())) return e;
  return std::make_shared<TxStmt>(shared_from_this(), stmt.Name(), stmt.SQL());
}

Error Tx::End(const char* command) {
  std::unique_ptr<Conn> c;
  Error err;
  {
    std::lock_guard l(mu_);
    if (!conn_) return Error::New("sql: transaction has already been committed or rolled back");
    // Taking the connection out first makes the end final whatever the command returns: a second
    // Commit or Rollback gets the error above, and the destructor does nothing.
    c = std::move(conn_);
    // No caller's context reaches here; the end of a transaction is bounded all the same.
    auto [ctx, stop] = WithTimeout(Background(), kCleanupBound);
    auto r = c->Simple(ctx, command);
    if (!r.ok()) {
      err = r.error();
    } else if (std::strcmp(command, "COMMIT") == 0 && r->CommandTag() == "ROLLBACK") {
      // The server ends a failed transaction this way without an error.
      err = Error::New("sql: the transaction was rolled back after an earlier failure");
    }
    // Only after the command, because the server refuses other statements in a failed transaction
    // until it ends.
    for (const auto& name : local_) c->Deallocate(ctx, name);
    local_.clear();
    stop();
  }
  // Put closes the connection if the command failed in a way that left it broken or still in a
  // transaction.
  pool_->Put(std::move(c));
  return err;
}

Error Tx::Commit() { return End("COMMIT"); }
Error Tx::Rollback() { return End("ROLLBACK"); }

Result<Rows> TxStmt::Exec(const Context& ctx, const Args& args, ResultFormat format) const {
  return tx_->Run(ctx, name_, sql_, args, format);
}

// ---- Session ----

Session::Session(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

// Drop and not Put: a session may leave locks or settings on its connection that the next user
// must not inherit.
Session::~Session() { pool_->Drop(std::move(conn_)); }

// There is no mutex here, unlike in Tx, so one thread at a time may use a session. The text must
// be a single command, as libpq's parameter form accepts no more.
Result<Rows> Session::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (Error e = ctx.Err()) return e;
  return conn_->Params(ctx, sql, args);
}

// ---- Pool ----

Result<std::shared_ptr<Pool>> Pool::Open(std::string_view driver, const std::string& url) {
  if (driver != "postgres") return Error::New("sql: unknown driver \"" + std::string(driver) + "\"");
  char* errmsg = nullptr;
  // Parses the string only to check it; the options are freed again, and each connection parses
  // the string anew.
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &errmsg);
  if (!opts) {
    std::string why = errmsg ? FirstLine(errmsg) : "cannot parse";
    if (errmsg) PQfreemem(errmsg);
    return Error::New("invalid database URL: " + why);
  }
  PQconninfoFree(opts);
  return std::shared_ptr<Pool>(new Pool(url));
}

Pool::Pool(std::string conninfo) : conninfo_(std::move(conninfo)) {}
Pool::~Pool() = default;

// The idle limit never exceeds the open limit: 10 idle with 4 open gives 4, while 10 idle with no
// open limit stays 10.
int Pool::IdleLimit() const {
  int n = maxIdle_ <= 0 ? 0 : maxIdle_;
  if (maxOpen_ > 0 && n > maxOpen_) n = maxOpen_;
  return n;
}

bool Pool::Expired(const Conn& c) const {
  return maxLifetime_ > Duration() && std::chrono::steady_clock::now() - c.Created() > maxLifetime_.ToChrono();
}

// The caller holds mu_. Connections are moved into dropped and not closed here, so that the caller
// closes them after releasing the lock.
void Pool::TrimLocked(std::vector<std::unique_ptr<Conn>>& dropped) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (Expired(**it)) {
      dropped.push_back(std::move(*it));
      it = idle_.erase(it);
      numOpen_--;
    } else {
      ++it;
    }
  }
  while (static_cast<int>(idle_.size()) > IdleLimit()) {
    // Put appends at the back and Get takes from the back, so the front holds the connections
    // unused for longest, and these go first.
    dropped.push_back(std::move(idle_.front()));
    idle_.pop_front();
    numOpen_--;
  }
}

void Pool::SetMaxOpenConns(int n) {
  // Declared outside the locked block, so the connections in it are closed at the end of the
  // function, when mu_ is free again.
  std::vector<std::unique_ptr<Conn>> dropped;
  {
    std::lock_guard l(mu_);
    maxOpen_ = n <= 0 ? 0 : n;
    TrimLocked(dropped);
  }
  // A raised limit or a trimmed connection can make room for several callers waiting in Get, so
  // all are woken.
  cv_.notify_all();
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> dropped;
  {
    std::lock_guard l(mu_);
    maxIdle_ = n <= 0 ? 0 : n;
    TrimLocked(dropped);
  }
  cv_.notify_all();
}

void Pool::SetConnMaxLifetime(Duration d) {
  std::vector<std::unique_ptr<Conn>> dropped;
  {
    std::lock_guard l(mu_);
    maxLifetime_ = d < Duration() ? Duration() : d;
    TrimLocked(dropped);
  }
  cv_.notify_all();
}

PoolStats Pool::Stats() const {
  std::lock_guard l(mu_);
  PoolStats s;
  s.maxOpen = maxOpen_;
  s.maxIdle = IdleLimit();
  s.maxLifetime = maxLifetime_;
  s.open = numOpen_;
  s.idle = static_cast<int>(idle_.size());
  s.connects = connects_.load();
  s.prepares = poolPrepares_.load();
  s.connPrepares = connPrepares_->load();
  return s;
}

// Gives an idle connection or opens a new one, and waits while the pool is at its limit. numOpen_
// counts idle, lent and still connecting ones, so each path that gives one up must lower it once.
// The result must go back through Put or Drop.
Result<std::unique_ptr<Conn>> Pool::Get(const Context& ctx, bool alwaysNew) {
  std::unique_lock l(mu_);
  while (true) {
    if (closed_) return Error::New("sql: database is closed");
    if (Error e = ctx.Err()) return e;
    if (!alwaysNew && !idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (!Expired(*c)) return c;
      numOpen_--;
      l.unlock();
      c.reset();
      l.lock();
      continue;
    }
    if (maxOpen_ <= 0 || numOpen_ < maxOpen_) {
      // The place is taken before the lock is released; otherwise several callers could connect at
      // once and pass the limit together. A failed connect gives it back and wakes one waiter.
      numOpen_++;
      l.unlock();
      auto c = Conn::Connect(ctx, conninfo_, connPrepares_);
      if (!c.ok()) {
        l.lock();
        numOpen_--;
        l.unlock();
        cv_.notify_one();
        return c.error();
      }
      connects_.fetch_add(1, std::memory_order_relaxed);
      return c;
    }
    // The end of a context does not signal cv_, so the wait is short and the loop checks the
    // context and closed_ again.
    cv_.wait_for(l, std::chrono::milliseconds(50));
  }
}

void Pool::Put(std::unique_ptr<Conn> c) {
  {
    std::lock_guard l(mu_);
    // numOpen_ still includes c here. With 6 open after the limit was lowered to 4, the next two
    // returned are closed and the third may be kept.
    bool keep = !closed_ && c->Reusable() && !Expired(*c) && !(maxOpen_ > 0 && numOpen_ > maxOpen_) &&
                static_cast<int>(idle_.size()) < IdleLimit();
    if (keep) {
      idle_.push_back(std::move(c));
    } else {
      numOpen_--;
    }
  }
  cv_.notify_one();
  // Null if the connection was kept; otherwise it is closed here, outside the lock and after a
  // waiter has been told of the free place.
  c.reset();
}

void Pool::Drop(std::unique_ptr<Conn> c) {
  {
    std::lock_guard l(mu_);
    numOpen_--;
  }
  cv_.notify_one();
  c.reset();
}

Result<std::unique_ptr<Session>> Pool::Hold(const Context& ctx) {
  // A new connection: a pooled one may have died meanwhile.
  TARQO_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, Get(ctx, true));
  return std::make_unique<Session>(shared_from_this(), std::move(c));
}

Result<std::shared_ptr<Tx>> Pool::Begin(const Context& ctx) {
  // A pooled connection may have died meanwhile (server restart, terminated
  // backend): drop it and try another, the last time on a new connection.
  for (int attempt = 0; attempt < 3; attempt++) {
    // The first two tries may meet dead idle connections; the third opens a new one, so its
    // failure is reported as it is.
    bool alwaysNew = attempt == 2;
    auto c = Get(ctx, alwaysNew);
    if (!c.ok()) return c.error();
    auto r = (*c)->Simple(ctx, "BEGIN");
    if (r.ok()) return std::make_shared<Tx>(shared_from_this(), std::move(*c));
    // Read before Put, which takes the connection away. Put also lowers numOpen_ for a broken one,
    // so the next try has a place.
    bool broken = (*c)->Broken();
    Put(std::move(*c));
    // Another try is made only for a lost connection; an error the server reports on a working one
    // would come back the same.
    if (!broken || alwaysNew || ctx.Err()) return r.error();
  }
  return Error::New("sql: no usable connection");
}

Result<std::shared_ptr<Stmt>> Pool::Prepare(const Context& ctx, std::string_view sql) {
  if (Error e = ctx.Err()) return e;
  {
    std::lock_guard l(mu_);
    if (closed_) return Error::New("sql: database is closed");
  }
  poolPrepares_.fetch_add(1, std::memory_order_relaxed);
  // Nothing is sent to the server here, so a mistake in the SQL shows only when a transaction
  // first binds the statement to its connection.
  return std::make_shared<Stmt>("s" + std::to_string(nextStmt_.fetch_add(1) + 1), std::string(sql));
}

Result<Rows> Pool::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  for (int attempt = 0; attempt < 3; attempt++) {
    auto c = Get(ctx, attempt == 2);
    if (!c.ok()) return c.error();
    auto r = (*c)->Params(ctx, sql, args);
    bool broken = (*c)->Broken();
    Put(std::move(*c));
    // A server error on a working connection is returned at once; only a lost connection leads to
    // another round, and not once the context has ended.
    if (r.ok() || !broken || attempt == 2 || ctx.Err()) return r;
  }
  return Error::New("sql: no usable connection");
}

Error Pool::Close() {
  std::deque<std::unique_ptr<Conn>> dropped;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    // Only idle connections leave the count now. Those lent out are still counted, and Put closes
    // them when they return because closed_ is set.
    numOpen_ -= static_cast<int>(idle_.size());
    dropped.swap(idle_);
  }
  // Wakes the callers waiting in Get, which then see closed_ and fail. The idle connections are
  // closed after this, when dropped goes out of scope.
  cv_.notify_all();
  return {};
}

}  // namespace tarqo::aws::common
