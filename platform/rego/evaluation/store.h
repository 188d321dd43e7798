// Storage of base documents behind an interface, with read and write
// transactions, and the in-memory implementation.
//
// The in-memory store keeps one immutable document tree: a read transaction
// holds the root as it was when the transaction began (reads never block and
// never copy), a write transaction builds a new root by copying the path it
// changes, and commit publishes it. One write transaction runs at a time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rego/value/value.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace rego {

inline constexpr const char* kStorageNotFoundErr = "storage_not_found_error";
inline constexpr const char* kStorageWriteConflictErr = "storage_write_conflict_error";
inline constexpr const char* kStorageInvalidPathErr = "storage_invalid_path_error";
inline constexpr const char* kStorageInternalErr = "storage_internal_error";

// Payload of storage errors: a code and a message ("storage_not_found_error: ...").
struct StorageError {
  std::string code;
  std::string message;
};
tarqo::Error NewStorageError(std::string code, std::string message);
// True when err is a storage error with code storage_not_found_error.
bool IsNotFound(const tarqo::Error& err);

// A path into the document: keys below the root ("/a/b" -> {"a","b"}).
using StoragePath = std::vector<std::string>;
// Parses "/a/b" (empty or "/" is the root).
tarqo::Result<StoragePath> ParseStoragePath(std::string_view s);
std::string StoragePathString(const StoragePath& p);

enum class PatchOp { Add, Remove, Replace };

class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual bool Write() const = 0;
  virtual uint64_t ID() const = 0;
};

// The interface every store implements (the in-memory one, the system's own
// document store...).
class Store {
 public:
  virtual ~Store() = default;
  // A store without transactions may return a null transaction; the other
  // calls then receive null.
  virtual tarqo::Result<std::unique_ptr<Transaction>> NewTransaction(const tarqo::Context& ctx, bool write) = 0;
  // The document at path (storage_not_found_error when absent).
  virtual tarqo::Result<Value> Read(const tarqo::Context& ctx, Transaction* txn, const StoragePath& path) = 0;
  virtual tarqo::Error Write(const tarqo::Context& ctx, Transaction* txn, PatchOp op, const StoragePath& path,
                             const Value& value) = 0;
  virtual tarqo::Error Commit(const tarqo::Context& ctx, Transaction* txn) = 0;
  virtual void Abort(const tarqo::Context& ctx, Transaction* txn) = 0;
};

class InMemoryStore : public Store {
 public:
  // A store holding `data` (an object) at the root.
  explicit InMemoryStore(Value data = Value::Object({}));

  tarqo::Result<std::unique_ptr<Transaction>> NewTransaction(const tarqo::Context& ctx, bool write) override;
  tarqo::Result<Value> Read(const tarqo::Context& ctx, Transaction* txn, const StoragePath& path) override;
  tarqo::Error Write(const tarqo::Context& ctx, Transaction* txn, PatchOp op, const StoragePath& path,
                     const Value& value) override;
  tarqo::Error Commit(const tarqo::Context& ctx, Transaction* txn) override;
  void Abort(const tarqo::Context& ctx, Transaction* txn) override;

  // The committed root (for quick reads outside transactions).
  Value Root() const;

 private:
  class Txn;
  mutable std::mutex mu_;
  std::condition_variable writerFree_;
  bool writerActive_ = false;
  Value root_;
  uint64_t nextID_ = 1;
};

// Reads the whole document of a store in a transaction (the evaluator's base
// document).
tarqo::Result<Value> ReadRoot(const tarqo::Context& ctx, Store& store, Transaction* txn);

}  // namespace rego
