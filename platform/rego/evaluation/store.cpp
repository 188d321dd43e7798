/*
 * Holds one document tree and hands each transaction its own root value to work from. A write
 * rebuilds the nodes along its path and replaces the transaction's root, so the store's root
 * changes only when Commit publishes the result. A mutex guards the shared root, the id counter
 * and the writer flag. NewTransaction sets that flag for a writer, waiting while another holds it,
 * and Commit or Abort clears it, so a write transaction has to end in one of the two. Reads and
 * writes inside a transaction work on its own root and take no lock.
 */
#include "rego/evaluation/store.h"

#include "rego/builtins/builtins.h"

namespace rego {

tarqo::Error NewStorageError(std::string code, std::string message) {
  // The text has to be built before the next statement moves code and message into the payload.
  std::string text = code + ": " + message;
  return tarqo::Error::WithPayload(std::move(text), StorageError{std::move(code), std::move(message)});
}

bool IsNotFound(const tarqo::Error& err) {
  const auto* e = tarqo::As<StorageError>(err);
  // The null test covers errors that carry some other payload or none.
  return e && e->code == kStorageNotFoundErr;
}

// Splits on '/' without any unescaping. "/a/b" takes "a" from offset 1, then "b" from offset 3,
// and start becomes 5, past the size of 4, which ends the loop.
tarqo::Result<StoragePath> ParseStoragePath(std::string_view s) {
  StoragePath p;
  if (s.empty() || s == "/") return p;
  if (s[0] != '/') return NewStorageError(kStorageInvalidPathErr, "path must begin with '/'");
  size_t start = 1;
  // With <= a trailing slash still yields a key: "/a/" gives "a" and then an empty string.
  while (start <= s.size()) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    p.emplace_back(s.substr(start, slash - start));
    start = slash + 1;
  }
  return p;
}

std::string StoragePathString(const StoragePath& p) {
  std::string s;
  for (const auto& k : p) s += "/" + k;
  return s.empty() ? "/" : s;
}

// root_ starts as the store's root at creation and then collects this transaction's writes. done_
// is set by the first Commit or Abort and blocks later writes.
class InMemoryStore::Txn : public Transaction {
 public:
  Txn(uint64_t id, bool write, Value root) : id_(id), write_(write), root_(std::move(root)) {}
  bool Write() const override { return write_; }
  uint64_t ID() const override { return id_; }
  uint64_t id_;
  bool write_;
  Value root_;
  bool done_ = false;
};

// Anything but an object is replaced by an empty object. Write refuses a non-object root too, so
// root_ stays an object.
InMemoryStore::InMemoryStore(Value data) : root_(data.Is(Kind::Object) ? std::move(data) : Value::Object({})) {}

Value InMemoryStore::Root() const {
  std::lock_guard<std::mutex> l(mu_);
  return root_;
}

tarqo::Result<std::unique_ptr<Transaction>> InMemoryStore::NewTransaction(const tarqo::Context& ctx, bool write) {
  std::unique_lock<std::mutex> l(mu_);
  if (write) {
    // The wait is cut into 10 ms slices because cancelling the context does not signal
    // writerFree_. The loop also handles a wakeup where another waiter has already taken the slot.
    // The context is consulted only while waiting.
    while (writerActive_) {
      if (auto e = ctx.Err()) return e;
      writerFree_.wait_for(l, std::chrono::milliseconds(10));
    }
    writerActive_ = true;
  }
  // The root is copied after the wait, so a writer starts from what the previous writer committed
  // and cannot overwrite it with stale data.
  return std::unique_ptr<Transaction>(new Txn(nextID_++, write, root_));
}

namespace {
bool Lookup(const Value& root, const StoragePath& path, Value* out) {
  Value cur = root;
  for (const auto& k : path) {
    if (cur.Is(Kind::Object)) {
      // Path keys are looked up as strings, so an object key that is the number 1 is not found by
      // "1".
      const Term* t = cur.Get(Value::String(k));
      if (!t) return false;
      cur = t->value;
    } else if (cur.Is(Kind::Array)) {
      int64_t i = -1;
      // Eighteen digits fit in an int64_t, so std::stoll below cannot throw for range, and the
      // digit check rules out signs and blanks.
      if (k.empty() || k.size() > 18) return false;
      for (char c : k) {
        if (c < '0' || c > '9') return false;
      }
      i = std::stoll(k);
      if (i < 0 || i >= static_cast<int64_t>(cur.Len())) return false;
      cur = cur.Elems()[static_cast<size_t>(i)].value;
    } else {
      return false;
    }
  }
  *out = cur;
  return true;
}

tarqo::Error NotFound(const StoragePath& p) {
  return NewStorageError(kStorageNotFoundErr, StoragePathString(p) + ": document does not exist");
}

// Applies op at path[i..] below node; returns the new node.
tarqo::Result<Value> Patch(const Value& node, const StoragePath& path, size_t i, PatchOp op, const Value& v) {
  // Needs i < path.size(); Write deals with the empty path before calling. Nodes are rebuilt, not
  // changed in place, because other transactions may still hold them. Adding 1 at /a/b to {"a":
  // {}} recurses into {} with i = 1, gets {"b": 1} back and rebuilds the parent as {"a": {"b":
  // 1}}.
  const std::string& k = path[i];
  bool last = i + 1 == path.size();
  if (node.Is(Kind::Object)) {
    Value key = Value::String(k);
    const Term* cur = node.Get(key);
    std::vector<std::pair<Term, Term>> items;
    items.reserve(node.Len() + 1);
    if (last) {
      if (op == PatchOp::Remove) {
        if (!cur) return NotFound(path);
        for (const auto& kv : node.Items())
          if (!kv.first.value.Equal(key)) items.push_back(kv);
        return Value::Object(std::move(items));
      }
      // Replace needs an existing key, while Add overwrites one or appends a new pair.
      if (op == PatchOp::Replace && !cur) return NotFound(path);
      bool placed = false;
      for (const auto& kv : node.Items()) {
        if (kv.first.value.Equal(key)) {
          items.emplace_back(kv.first, Term(v));
          placed = true;
        } else {
          items.push_back(kv);
        }
      }
      if (!placed) items.emplace_back(Term(key), Term(v));
      return Value::Object(std::move(items));
    }
    // Missing parents are not created: adding at /x/y fails when x is absent.
    if (!cur) return NotFound(path);
    auto child = Patch(cur->value, path, i + 1, op, v);
    if (!child.ok()) return child.error();
    for (const auto& kv : node.Items()) {
      if (kv.first.value.Equal(key)) items.emplace_back(kv.first, Term(*child));
      else items.push_back(kv);
    }
    return Value::Object(std::move(items));
  }
  if (node.Is(Kind::Array)) {
    std::vector<Term> es(node.Elems().begin(), node.Elems().end());
    int64_t idx = -1;
    // "-" means one past the end, for an Add at the last step. Elsewhere it fails the digit test
    // below and is reported as an invalid index.
    if (k == "-" && last && op == PatchOp::Add) {
      idx = static_cast<int64_t>(es.size());
    } else {
      bool digits = !k.empty() && k.size() < 18;
      for (char c : k)
        if (c < '0' || c > '9') digits = false;
      if (!digits) return NewStorageError(kStorageNotFoundErr, StoragePathString(path) + ": invalid array index");
      idx = std::stoll(k);
    }
    if (last) {
      if (op == PatchOp::Add) {
        // Add accepts an index equal to the size, which appends. For [10, 20], adding 15 at 1
        // gives [10, 15, 20], index 2 appends and index 3 is not found.
        if (idx > static_cast<int64_t>(es.size())) return NotFound(path);
        es.insert(es.begin() + idx, Term(v));
      } else {
        if (idx >= static_cast<int64_t>(es.size())) return NotFound(path);
        if (op == PatchOp::Remove) es.erase(es.begin() + idx);
        else es[static_cast<size_t>(idx)] = Term(v);
      }
      return Value::Array(std::move(es));
    }
    if (idx >= static_cast<int64_t>(es.size())) return NotFound(path);
    auto child = Patch(es[static_cast<size_t>(idx)].value, path, i + 1, op, v);
    if (!child.ok()) return child.error();
    es[static_cast<size_t>(idx)] = Term(*child);
    return Value::Array(std::move(es));
  }
  return NotFound(path);
}
}  // namespace

tarqo::Result<Value> InMemoryStore::Read(const tarqo::Context&, Transaction* txn, const StoragePath& path) {
  // A transaction sees its own uncommitted writes; with a null one the latest committed root is
  // read.
  Value root = txn ? static_cast<Txn*>(txn)->root_ : Root();
  Value out;
  if (!Lookup(root, path, &out)) return NotFound(path);
  return out;
}

tarqo::Error InMemoryStore::Write(const tarqo::Context&, Transaction* txn, PatchOp op, const StoragePath& path,
                                  const Value& value) {
  if (!txn) return NewStorageError(kStorageInternalErr, "a write needs a transaction");
  auto& t = static_cast<Txn&>(*txn);
  if (!t.write_) return NewStorageError(kStorageInternalErr, "transaction is read-only");
  if (t.done_) return NewStorageError(kStorageInternalErr, "transaction is closed");
  if (path.empty()) {
    if (op == PatchOp::Remove) return NewStorageError(kStorageInternalErr, "cannot remove the root document");
    if (!value.Is(Kind::Object)) return NewStorageError(kStorageInvalidPathErr, "root must be object");
    t.root_ = value;
    return {};
  }
  // A failed patch returns before t.root_ is assigned, so earlier writes of the transaction are
  // kept and it can go on.
  auto r = Patch(t.root_, path, 0, op, value);
  if (!r.ok()) return r.error();
  t.root_ = *r;
  return {};
}

tarqo::Error InMemoryStore::Commit(const tarqo::Context&, Transaction* txn) {
  if (!txn) return {};
  auto& t = static_cast<Txn&>(*txn);
  if (t.done_) return NewStorageError(kStorageInternalErr, "transaction is closed");
  t.done_ = true;
  // A read transaction has to leave here: it does not own the writer flag, and clearing it would
  // let a second writer in beside the active one.
  if (!t.write_) return {};
  std::lock_guard<std::mutex> l(mu_);
  // The root is published under the same lock that frees the slot, so the next writer cannot start
  // from the old tree.
  root_ = t.root_;
  writerActive_ = false;
  writerFree_.notify_all();
  return {};
}

void InMemoryStore::Abort(const tarqo::Context&, Transaction* txn) {
  if (!txn) return;
  auto& t = static_cast<Txn&>(*txn);
  // Doing nothing on a finished transaction lets callers abort unconditionally during cleanup,
  // even after a commit.
  if (t.done_) return;
  t.done_ = true;
  if (!t.write_) return;
  std::lock_guard<std::mutex> l(mu_);
  writerActive_ = false;
  writerFree_.notify_all();
}

tarqo::Result<Value> ReadRoot(const tarqo::Context& ctx, Store& store, Transaction* txn) {
  return store.Read(ctx, txn, {});
}

}  // namespace rego
