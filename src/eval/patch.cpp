// Data patches: JSON Patch documents applied to the list of store updates
// before it is written. An operation changes the document of the update that
// holds its path, or replaces, removes or adds whole updates. Paths are
// pointers below the evaluation's local data root.
#include "eval/internal.h"
#include "json/pointer.h"
#include "utils/sprintf.h"

namespace tarqo::eval {

namespace {

// The segments of a pointer: its "/"-separated parts after the first
// character, not unescaped.
std::vector<std::string> PointerSegments(std::string_view pointer) {
  // An empty pointer has no segments, while "/" has one empty segment; "/a//b" gives a, an empty
  // segment and b.
  std::vector<std::string> out;
  if (pointer.empty()) return out;
  std::string_view rest = pointer.substr(1);
  size_t start = 0;
  while (true) {
    size_t n = rest.find('/', start);
    out.emplace_back(rest.substr(start, n == std::string_view::npos ? std::string_view::npos : n - start));
    if (n == std::string_view::npos) return out;
    start = n + 1;
  }
}

// Applies single operations to the update list. It keeps references to the context and evaluator
// and a pointer to the input, so all must outlive it.
class patcher {
 public:
  patcher(const Context& ctx, const RegoInput* input, const Evaluator& ev) : ctx_(ctx), input_(input), ev_(ev) {}

  fs::Path Global(std::string_view pointer) const {
    // The empty pointer skips the sandbox and stays the empty path, by which apply recognises a
    // replacement of everything.
    if (pointer.empty()) return fs::Path();
    return ev_.Sandbox()->Global(fs::Path(PointerSegments(pointer)));
  }

  // The value at a from pointer (or a test's own path).
  Result<json::Json> valueAt(const std::vector<storeUpdate>& updates, std::string_view pointer) const {
    // The updates are searched first, so a value written by an earlier operation is seen. For an
    // update at systems/abc/data, the pointer /data/limit leaves /limit to extract from its
    // document.
    if (!pointer.empty()) {
      fs::Path f = Global(pointer);
      for (const storeUpdate& u : updates) {
        if (!f.Contains(u.path)) continue;
        std::string inner;
        for (std::string_view s : f.Slice(u.path.size())) inner += "/" + json::EscapePointerSeg(s);
        return u.data.Extract(inner);
      }
    }
    // No update holds the path, so it is evaluated as a query and may also name a rule's value.
    // The patches are cleared from the copy first, because evaluating with them would lead back
    // here.
    std::string local = pointer.empty() ? std::string() : std::string(pointer.substr(1));
    Evaluator plain = ev_;
    plain.dataPatches_.clear();
    auto v = Get(ctx_, plain.WithQuery(NewPathQuery(local, false)), input_);
    if (!v.ok()) return Errorf("error getting %s: %w", local, v.error());
    if (!*v) return Error::New("returned data is not a JSON");
    return **v;
  }

  Error apply(std::vector<storeUpdate>& updates, const json::Op& op) const {
    const std::string& kind = op.Op;
    bool setsValue = kind == "add" || kind == "create" || kind == "replace";
    if (setsValue && !op.Value) return Errorf("patch operation %q at %q has no value", kind, op.Path);
    bool takesFrom = kind == "copy" || kind == "move";
    fs::Path q = Global(op.Path);
    // An update at q or above it settles the operation and returns. Updates below q may be
    // several, so those are dropped one by one. The index moves only past a kept update, since an
    // erase shifts the next one into its place.
    for (size_t i = 0; i < updates.size();) {
      storeUpdate& u = updates[i];
      if (u.path == q) {
        if (setsValue) {
          u.data = op.Value;
        } else if (kind == "remove") {
          updates.erase(updates.begin() + i);
        } else if (takesFrom) {
          TARQO_ASSIGN_OR_RETURN(json::Json v, valueAt(updates, op.From));
          updates[i].data = v;
        } else if (kind == "test") {
          // The test path is empty because the update's whole document is the value at q.
          json::Op test{"test", "", op.Value, "", {}};
          return test.ApplyTo(u.data).error();
        }
        return nullptr;
      }
      if (q.size() > u.path.size() && q.Contains(u.path)) {
        json::Op inner = op;
        if (takesFrom) {
          TARQO_ASSIGN_OR_RETURN(json::Json v, valueAt(updates, op.From));
          // The source may lie in another update or be a computed value, while ApplyTo sees one
          // document. The value is therefore fetched first and written as an add.
          inner = json::Op{"add", "", v, "", {}};
        } else if (!setsValue && kind != "remove" && kind != "test") {
          return nullptr;
        }
        inner.Path.clear();
        // Rebases the path onto the update's document: systems/abc/data/limit in the update at
        // systems/abc/data becomes /limit.
        for (std::string_view s : q.Slice(u.path.size())) inner.Path += "/" + json::EscapePointerSeg(s);
        TARQO_ASSIGN_OR_RETURN(json::Json result, inner.ApplyTo(updates[i].data));
        if (kind != "test") updates[i].data = result;
        return nullptr;
      }
      if (u.path.size() > q.size() && u.path.Contains(q) &&
          (kind == "add" || kind == "create" || kind == "remove" || takesFrom)) {
        updates.erase(updates.begin() + i);
        continue;
      }
      i++;
    }
    if (kind == "add" || kind == "create") {
      updates.push_back(storeUpdate{op.Value, q});
    } else if (takesFrom) {
      TARQO_ASSIGN_OR_RETURN(json::Json v, valueAt(updates, op.From));
      updates.push_back(storeUpdate{v, q});
    } else if (kind == "replace") {
      // With no update at or above q, only the root can be replaced, and its value then becomes
      // the sole update.
      if (!q.empty()) return Error::New("cannot replace outside of data imports scope");
      updates.clear();
      updates.push_back(storeUpdate{op.Value, q});
    } else if (kind == "test") {
      // Reached when no update holds the path; an undefined value makes valueAt fail, and the test
      // with it.
      TARQO_ASSIGN_OR_RETURN(json::Json v, valueAt(updates, op.Path));
      json::Op test{"test", "", op.Value, "", {}};
      return test.ApplyTo(v).error();
    }
    return nullptr;
  }

 private:
  const Context& ctx_;
  const RegoInput* input_;
  const Evaluator& ev_;
};

}  // namespace

Result<std::vector<storeUpdate>> applyStorageUpdatesPatch(const Context& ctx, std::vector<storeUpdate> updates,
                                                          const RegoInput* input, const Evaluator& ev) {
  patcher p(ctx, input, ev);
  for (const auto& doc : ev.dataPatches_) {
    // Operations edit the list in place, so this copy is what makes a document apply as a whole or
    // not at all.
    std::vector<storeUpdate> saved = updates;
    bool onlyTests = true;
    for (const json::Op& op : *doc) onlyTests = onlyTests && op.Op == "test";
    for (const json::Op& op : *doc) {
      // A move onto itself must stop here, or the remove that follows would delete the value.
      if ((op.Op == "copy" || op.Op == "move") && op.From == op.Path) continue;
      Error err = p.apply(updates, op);
      if (!err && op.Op == "move") err = p.apply(updates, json::Op{"remove", op.From, {}, "", {}});
      if (!err) continue;
      updates = std::move(saved);
      // If limit is 3, a document that tests for 4 and then sets 5 is undone without an error and
      // the next document is tried. A failed test in a document of tests alone is returned, as is
      // any other failed operation.
      if (op.Op == "test" && !onlyTests) break;  // the document applies only when its tests pass
      return err;
    }
  }
  return updates;
}

}  // namespace tarqo::eval
