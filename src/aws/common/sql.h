// The SQL access layer on libpq: a pool of Postgres connections with limits
// on open and idle connections and on a connection's life, transactions
// pinned to one connection, and statements prepared on the pool under one
// name per SQL text that each connection prepares once, on first use.
//
// Values travel as text, except bytes, which travel as binary parameters
// (BYTEA); a statement may ask for its results in binary, which spares large
// BYTEA values their text encoding. Failures the server reports carry a
// PgError with the SQLSTATE.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

struct pg_conn;
struct pg_result;

namespace tarqo::aws::common {

// Why a text cannot be stored in a text or JSON column ("a NUL character,
// which a stored text cannot hold": a text parameter ends there and JSONB
// refuses it; "bytes that are not UTF-8"), or "" when it can.
std::string TextFault(std::string_view text);

// A failure reported by the server, with its five-character SQLSTATE.
struct PgError {
  std::string code;
  std::string severity;  // "ERROR", "FATAL", ...
  std::string message;
};
// "SEVERITY: message (SQLSTATE code)", carrying the PgError.
Error NewPgError(PgError e);

// One statement argument.
struct Arg {
  enum class Kind { Null, Int, Float, Bool, Text, Bytes };
  Kind kind = Kind::Null;
  int64_t i = 0;
  double f = 0;
  bool b = false;
  std::string s;

  Arg() = default;
  Arg(std::nullptr_t) {}
  Arg(int v) : kind(Kind::Int), i(v) {}
  Arg(int64_t v) : kind(Kind::Int), i(v) {}
  Arg(double v) : kind(Kind::Float), f(v) {}
  Arg(bool v) : kind(Kind::Bool), b(v) {}
  Arg(std::string v) : kind(Kind::Text), s(std::move(v)) {}
  Arg(std::string_view v) : kind(Kind::Text), s(v) {}
  Arg(const char* v) : kind(Kind::Text), s(v) {}
  static Arg Bytes(std::string v) {
    Arg a;
    a.kind = Kind::Bytes;
    a.s = std::move(v);
    return a;
  }
};
using Args = std::vector<Arg>;

// How a statement's results come back.
enum class ResultFormat { Text, Binary };

// The rows a statement returned (all fetched), and its count of affected rows.
// In binary results Text gives a value's raw bytes (a text column's
// characters, a BYTEA column's bytes) and Int reads 2, 4 and 8-byte integers.
class Rows {
 public:
  Rows() = default;
  size_t Size() const;
  int Columns() const;
  std::string ColumnName(int col) const;
  bool IsNull(size_t row, int col) const;
  std::string_view Text(size_t row, int col) const;
  Result<int64_t> Int(size_t row, int col) const;
  // A BYTEA column decoded to its bytes; any other column's text.
  std::string Bytes(size_t row, int col) const;
  // The count of rows a command touched ("UPDATE 3" gives 3).
  int64_t RowsAffected() const;
  // The command tag the server answered ("INSERT 0 1", "ROLLBACK").
  std::string CommandTag() const;

 private:
  friend class Conn;
  std::shared_ptr<pg_result> res_;
};

class Conn;
class Pool;

// A statement of the pool: one name for one SQL text.
class Stmt {
 public:
  Stmt(std::string name, std::string sql) : name_(std::move(name)), sql_(std::move(sql)) {}
  const std::string& Name() const { return name_; }
  const std::string& SQL() const { return sql_; }

 private:
  std::string name_;
  std::string sql_;
};

class Tx;
class TxStmt;

// A statement of a pipeline as a connection sends it.
struct PipelineCall {
  std::string name;
  std::string sql;
  const Args* args;
  ResultFormat format;
};

// One statement of ExecPipelined with its arguments.
struct Call {
  std::shared_ptr<TxStmt> stmt;
  Args args;
  ResultFormat format = ResultFormat::Text;
};

// Runs statements of one transaction in order, sent together and answered
// together (one exchange with the server instead of one per statement); the
// rows of each, or the first failure. A failure leaves the later statements
// unrun.
Result<std::vector<Rows>> ExecPipelined(const Context& ctx, const std::vector<Call>& calls);

// A statement bound to a transaction.
class TxStmt {
 public:
  TxStmt(std::shared_ptr<Tx> tx, std::string name, std::string sql)
      : tx_(std::move(tx)), name_(std::move(name)), sql_(std::move(sql)) {}
  // Runs the statement; Query and Exec are one operation here.
  Result<Rows> Exec(const Context& ctx, const Args& args = {}, ResultFormat format = ResultFormat::Text) const;
  Result<Rows> Query(const Context& ctx, const Args& args = {}, ResultFormat format = ResultFormat::Text) const {
    return Exec(ctx, args, format);
  }
  const std::string& SQL() const { return sql_; }

 private:
  friend Result<std::vector<Rows>> ExecPipelined(const Context&, const std::vector<Call>&);
  std::shared_ptr<Tx> tx_;
  std::string name_;
  std::string sql_;
};

// A transaction on one connection of a pool. Ends with Commit or Rollback;
// one dropped unfinished is rolled back.
class Tx : public std::enable_shared_from_this<Tx> {
 public:
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Runs a statement that is not prepared (schema work, one-off reads).
  Result<Rows> Exec(const Context& ctx, std::string_view sql, const Args& args = {});
  // Prepares the text on this transaction's connection only; the statement
  // is released when the transaction ends.
  Result<std::shared_ptr<TxStmt>> Prepare(const Context& ctx, std::string_view sql);
  // The pool statement bound to this transaction; the connection prepares
  // it first when it has not yet.
  Result<std::shared_ptr<TxStmt>> Stmt(const Context& ctx, const common::Stmt& stmt);
  Error Commit();
  Error Rollback();

 private:
  friend class TxStmt;
  friend Result<std::vector<Rows>> ExecPipelined(const Context&, const std::vector<Call>&);
  Result<std::vector<Rows>> RunPipeline(const Context& ctx, const std::vector<PipelineCall>& calls);
  Result<Rows> Run(const Context& ctx, const std::string& name, const std::string& sql, const Args& args,
                   ResultFormat format);
  Error End(const char* command);

  std::mutex mu_;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  std::vector<std::string> local_;  // names prepared by Prepare, released at the end
};

// A connection of a pool held by one caller outside any transaction: for
// statements that cannot run inside one (CREATE INDEX CONCURRENTLY) and for
// state that lives with the connection (session advisory locks). It is
// closed when dropped and never handed to another caller, so whatever it
// holds ends with it.
class Session {
 public:
  Session(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one statement in a transaction of its own, or inside the one that a
  // "BEGIN" sent here opened.
  Result<Rows> Exec(const Context& ctx, std::string_view sql, const Args& args = {});

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// Limits and counts of a pool.
struct PoolStats {
  int maxOpen = 0;  // 0: unlimited
  int maxIdle = 0;
  Duration maxLifetime;  // 0: unlimited
  int open = 0;
  int idle = 0;
  int64_t connects = 0;  // connections made so far
  int64_t prepares = 0;  // texts prepared on the pool so far
  int64_t connPrepares = 0;  // prepares that connections sent to the server
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Checks the URL (a "postgres://" URL or a key=value list); no connection
  // is made yet. Fails on an unknown driver or a malformed URL.
  static Result<std::shared_ptr<Pool>> Open(std::string_view driver, const std::string& url);
  ~Pool();

  // <= 0: unlimited. Idle connections above the new limit are closed.
  void SetMaxOpenConns(int n);
  // <= 0: no idle connection is kept.
  void SetMaxIdleConns(int n);
  // <= 0: connections live on. Older connections are closed when next
  // returned or taken.
  void SetConnMaxLifetime(Duration d);
  PoolStats Stats() const;

  // Begins a transaction; a pooled connection that turns out to be broken is
  // dropped and another one tried.
  Result<std::shared_ptr<Tx>> Begin(const Context& ctx);
  // A statement for the text, under a name of its own in this pool.
  Result<std::shared_ptr<common::Stmt>> Prepare(const Context& ctx, std::string_view sql);
  // Runs one statement outside a transaction.
  Result<Rows> Exec(const Context& ctx, std::string_view sql, const Args& args = {});
  // A connection of its own for the caller, counted against the limit of
  // open connections while held.
  Result<std::unique_ptr<Session>> Hold(const Context& ctx);
  // Closes idle connections at once and the others when they come back; the
  // pool serves nothing afterwards.
  Error Close();

 private:
  friend class Tx;
  friend class Session;
  explicit Pool(std::string conninfo);
  Result<std::unique_ptr<Conn>> Get(const Context& ctx, bool alwaysNew);
  void Put(std::unique_ptr<Conn> c);
  // Closes a connection that must not serve anyone else.
  void Drop(std::unique_ptr<Conn> c);
  bool Expired(const Conn& c) const;
  int IdleLimit() const;
  void TrimLocked(std::vector<std::unique_ptr<Conn>>& dropped);

  const std::string conninfo_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  int numOpen_ = 0;
  int maxOpen_ = 0;
  int maxIdle_ = 2;  // until set
  Duration maxLifetime_;
  bool closed_ = false;
  std::atomic<int64_t> nextStmt_{0};
  std::atomic<int64_t> poolPrepares_{0};
  std::atomic<int64_t> connects_{0};
  std::shared_ptr<std::atomic<int64_t>> connPrepares_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace tarqo::aws::common
