// json.filter, json.remove and json.patch over Rego values (sets included):
// paths are "a/b/c" texts (JSON pointer escapes ~0 and ~1) or arrays of
// path segments of any kind.
#include <algorithm>
#include <map>
#include <memory>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "rego/value/number.h"
#include "rego/value/stack.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

// Shared by PathOf and JSONPatch, so that a path of the wrong kind is described in the same words
// wherever it is found.
const char* kPathsWant = "one of {set, array} containing string paths or array of path segments";

// One pass from the left, so the output of an escape is not read again: "~01" gives "~1", not "/".
// A "~" without 0 or 1 behind it is kept as it stands.
std::string Unescape(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '~' && i + 1 < s.size() && (s[i + 1] == '0' || s[i + 1] == '1')) {
      r += s[i + 1] == '0' ? '~' : '/';
      i++;
    } else {
      r += s[i];
    }
  }
  return r;
}

// "a/b" -> ["a", "b"]; one leading "/" is dropped.
std::vector<Value> SplitPath(std::string_view s) {
  // Only one slash goes: "//a" gives ["", "a"].
  if (!s.empty() && s[0] == '/') s.remove_prefix(1);
  std::vector<Value> r;
  for (;;) {
    size_t p = s.find('/');
    // Splitting comes before unescaping, so "a~1b" stays one segment, "a/b". The empty text gives
    // one empty segment, never an empty path.
    r.push_back(Value::String(Unescape(s.substr(0, p))));
    if (p == std::string_view::npos) break;
    s = s.substr(p + 1);
  }
  return r;
}

// Text is split, while array segments are taken as they are and keep their kind. `pos` is the
// operand number used in the error. Array segments are appended, so `out` should come in empty.
Error PathOf(const Value& p, int pos, std::vector<Value>* out) {
  if (p.Is(Kind::String)) {
    *out = SplitPath(p.Str());
    return {};
  }
  if (p.Is(Kind::Array)) {
    for (const auto& t : p.Elems()) out->push_back(t.value);
    return {};
  }
  return OperandTypeError(pos, p, kPathsWant);
}

// An array index from a path segment: digits without leading zeros, or an
// integer number.
std::optional<int64_t> IndexOf(const Value& seg) {
  if (seg.Is(Kind::String)) {
    const std::string& s = seg.Str();
    // At most 18 digits always fit an int64, so the stoll below cannot overflow. "0" passes, "01"
    // does not.
    if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    for (char c : s)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return std::stoll(s);
  }
  // Goes by the number's text, so 1.0 and 1e2 are not indexes although their values are whole. A
  // negative number can come through here; callers check the range.
  if (seg.Is(Kind::Number) && seg.NumberText().find_first_of(".eE") == std::string::npos) return seg.AsInt64();
  return std::nullopt;
}

// --- filter and remove ----------------------------------------------------

// As deep as the longest path, which may have thousands of segments: built
// and freed without a call per level.
struct PathTree {
  // A path ends here and selects everything below. A leaf has no children.
  bool leaf = false;
  // Insert looks a key up before adding it, so no key occurs twice. The search is linear.
  std::vector<std::pair<Value, std::unique_ptr<PathTree>>> children;
  PathTree* waiting = nullptr;  // see FreeTree

  PathTree() = default;
  PathTree(const PathTree&) = delete;
  PathTree& operator=(const PathTree&) = delete;
  // Plain unique_ptr destruction would nest one call per level and could exhaust the stack on a
  // long path. FreeTree is told how to visit a node's children and which field may link the nodes.
  ~PathTree() {
    FreeTree(
        this,
        [](PathTree* n, auto f) {
          for (auto& c : n->children) f(c.second);
        },
        [](PathTree* n) -> PathTree*& { return n->waiting; });
  }

  // Keys match by value and kind, so "1" and 1 are different children. The pointer is borrowed
  // from the tree; null means that no path goes this way.
  PathTree* Child(const Value& k) const {
    for (const auto& [key, t] : children)
      if (key.Equal(k)) return t.get();
    return nullptr;
  }
  // The shorter of two overlapping paths wins, in whichever order they come: "a" and "a/b" leave a
  // single leaf at "a".
  void Insert(const std::vector<Value>& path) {
    PathTree* t = this;
    for (const Value& seg : path) {
      // A path already stored ends here and covers this one, so nothing more is added below the
      // leaf.
      if (t->leaf) return;
      PathTree* c = t->Child(seg);
      if (!c) {
        t->children.emplace_back(seg, std::make_unique<PathTree>());
        c = t->children.back().second.get();
      }
      t = c;
    }
    if (t->leaf) return;
    // A shorter path arriving later takes over: whatever longer paths had built below is dropped,
    // which keeps leaves childless.
    t->leaf = true;
    t->children.clear();
  }
};

// Checks both operands, then merges the paths into one tree, so that the document is walked once
// and not once per path.
Error BuildTree(Args a, PathTree* tree) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Object));
  if (!a[1].Is(Kind::Array) && !a[1].Is(Kind::Set)) return OperandTypeError(2, a[1], "one of {set, array}");
  for (const auto& t : a[1].Elems()) {
    std::vector<Value> path;
    REGO_BI_TRY(PathOf(t.value, 2, &path));
    // An empty array names no position and is skipped, so the root does not become a leaf. The
    // text "" is different: it arrives as one empty segment and names the key "".
    if (!path.empty()) tree->Insert(path);
  }
  return {};
}

// Array children as (index, subtree), in index order. As in the reference,
// only text segments name positions ("d/1", ["d", "1"]): a number names none.
std::vector<std::pair<int64_t, const PathTree*>> Indexes(const PathTree& tree, size_t len) {
  // The map puts the positions in ascending order, whatever order the paths were given in.
  std::map<int64_t, const PathTree*> m;
  for (const auto& [k, t] : tree.children) {
    if (!k.Is(Kind::String)) continue;
    auto i = IndexOf(k);
    // Positions outside the array are dropped silently; for filter and remove they are not an
    // error.
    if (i && *i >= 0 && static_cast<size_t>(*i) < len && !m.count(*i)) m[*i] = t.get();
  }
  return {m.begin(), m.end()};
}

// Keeps what the tree names. A container on the way stays even if nothing in it matched: {"a":
// {"b": 1}} with "a/x" gives {"a": {}}.
Value Filter(const Value& v, const PathTree& tree) {
  if (tree.leaf) return v;
  // Recursion goes as deep as the path. When the stack runs low, the same call carries on with a
  // new one.
  if (StackLow()) return OnNewStack([&] { return Filter(v, tree); });
  switch (v.kind()) {
    case Kind::Object: {
      std::vector<std::pair<Term, Term>> r;
      for (const auto& [k, x] : v.Items())
        if (const PathTree* c = tree.Child(k.value)) r.emplace_back(k, Term(Filter(x.value, *c)));
      return Value::Object(std::move(r));
    }
    case Kind::Array: {
      std::vector<Term> r;
      // The kept elements close up: positions 1 and 3 of ["a","b","c","d"] give ["b","d"].
      for (const auto& [i, c] : Indexes(tree, v.Len())) r.emplace_back(Filter(v.Elems()[static_cast<size_t>(i)].value, *c));
      return Value::Array(std::move(r));
    }
    // A set has no positions, so the segment must equal the element itself.
    case Kind::Set: {
      std::vector<Term> r;
      for (const auto& t : v.Elems())
        if (const PathTree* c = tree.Child(t.value)) r.emplace_back(Filter(t.value, *c));
      return Value::Set(std::move(r));
    }
    // A path that goes on below a scalar keeps the scalar: {"a": 1} with "a/b" stays {"a": 1}.
    default: return v;
  }
}

// Counterpart of Filter: what the tree does not name is kept, a leaf is dropped, and anything
// between is rebuilt without its named parts. The root is no leaf, because BuildTree skips empty
// paths.
Value Remove(const Value& v, const PathTree& tree) {
  if (StackLow()) return OnNewStack([&] { return Remove(v, tree); });
  switch (v.kind()) {
    case Kind::Object: {
      std::vector<std::pair<Term, Term>> r;
      for (const auto& [k, x] : v.Items()) {
        const PathTree* c = tree.Child(k.value);
        if (!c) r.emplace_back(k, x);
        else if (!c->leaf) r.emplace_back(k, Term(Remove(x.value, *c)));
      }
      return Value::Object(std::move(r));
    }
    case Kind::Array: {
      auto idx = Indexes(tree, v.Len());
      // Positions refer to the array as it was given, so removals do not shift one another: "0"
      // and "1" out of ["a","b","c"] leave ["c"].
      std::map<int64_t, const PathTree*> m(idx.begin(), idx.end());
      std::vector<Term> r;
      int64_t i = 0;
      for (const auto& t : v.Elems()) {
        auto it = m.find(i++);
        if (it == m.end()) r.push_back(t);
        else if (!it->second->leaf) r.emplace_back(Remove(t.value, *it->second));
      }
      return Value::Array(std::move(r));
    }
    case Kind::Set: {
      std::vector<Term> r;
      for (const auto& t : v.Elems()) {
        const PathTree* c = tree.Child(t.value);
        if (!c) r.push_back(t);
        else if (!c->leaf) r.emplace_back(Remove(t.value, *c));
      }
      return Value::Set(std::move(r));
    }
    // There is nothing below a scalar to remove, so a longer path leaves it unchanged.
    default: return v;
  }
}

Error JSONFilter(BuiltinContext&, Args a, Out out) {
  PathTree tree;
  REGO_BI_TRY(BuildTree(a, &tree));
  // No paths select nothing, so the answer is an empty object without walking the document.
  if (tree.children.empty() && !tree.leaf) {
    *out = Value::Object({});
    return {};
  }
  *out = Filter(a[0], tree);
  return {};
}

Error JSONRemove(BuiltinContext&, Args a, Out out) {
  PathTree tree;
  // Needs no special case for an empty tree: no child matches, and everything is kept.
  REGO_BI_TRY(BuildTree(a, &tree));
  *out = Remove(a[0], tree);
  return {};
}

// --- patch ----------------------------------------------------------------

Error Fail(std::string msg) { return BuiltinError(std::move(msg)); }

// For messages: text segments appear bare, others in their printed form, and the callers put the
// quotes around them.
std::string SegText(const Value& s) { return s.Is(Kind::String) ? s.Str() : s.String(); }

// Stricter than Indexes: a bad position is an error here. `insert` also allows the place just
// behind the last element. With len 3, inserting accepts 0 to 3, and reading or deleting 0 to 2.
Error ArrayIndex(const Value& seg, size_t len, bool insert, size_t* out) {
  if (seg.Is(Kind::String)) {
    const std::string& s = seg.Str();
    // "-" means the place behind the last element, which exists only for insertion.
    if (s == "-") {
      if (!insert) return Fail("index for array delete out of bounds");
      *out = len;
      return {};
    }
    if (s.size() > 1 && s[0] == '0' && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return Fail("leading zeros are not allowed in JSON paths");
    // A leading minus is let through so that "-1" is reported as out of bounds and not as an
    // invalid string.
    bool digits = !s.empty() && std::all_of(s.begin() + (s[0] == '-' ? 1 : 0), s.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c));
    }) && s != "-";
    // The length limit keeps stoll within the range of int64.
    if (!digits || s.size() > 18) return Fail("invalid string for indexing");
    int64_t i = std::stoll(s);
    if (i < 0 || static_cast<size_t>(i) > len || (!insert && static_cast<size_t>(i) == len))
      return Fail(insert ? "index for array insertion out of bounds" : "index for array delete out of bounds");
    *out = static_cast<size_t>(i);
    return {};
  }
  // Number segments count as positions here, unlike in filter and remove.
  auto i = IndexOf(seg);
  if (!i) return Fail("invalid string for indexing");
  if (*i < 0 || static_cast<size_t>(*i) > len || (!insert && static_cast<size_t>(*i) == len))
    return Fail(insert ? "index for array insertion out of bounds" : "index for array delete out of bounds");
  *out = static_cast<size_t>(*i);
  return {};
}

// Called once objects, arrays and sets are ruled out, so whatever is not a number, string or
// boolean is named as null.
Error NotComposite(const Value& v) {
  std::string type = v.Is(Kind::Number) ? "ast.Number" : v.Is(Kind::String) ? "ast.String"
                     : v.Is(Kind::Boolean)                  ? "ast.Boolean"
                                                            : "ast.Null";
  return Fail("expected composite type, found value: " + v.String() + " (type: " + type + ")");
}

// The value at `path`.
Error Get(const Value& doc, std::span<const Value> path, Value* out) {
  // Walks in a loop, so a long path costs no stack. An empty path gives the whole document.
  Value cur = doc;
  for (const auto& seg : path) {
    switch (cur.kind()) {
      case Kind::Object: {
        const Term* t = cur.Get(seg);
        if (!t) return Fail("path " + QuoteString(SegText(seg)) + " does not exist in object term " + cur.String());
        cur = t->value;
        break;
      }
      case Kind::Array: {
        size_t i;
        // Reads use the rules for deletion, so "-" and the position behind the end fail, with the
        // message worded for a delete.
        REGO_BI_TRY(ArrayIndex(seg, cur.Len(), false, &i));
        cur = cur.Elems()[i].value;
        break;
      }
      case Kind::Set:
        if (!cur.Contains(seg)) return Fail("path " + QuoteString(SegText(seg)) + " does not exist in set term " + cur.String());
        // In a set the segment is the element, so the walk goes on inside the segment's own value.
        cur = seg;
        break;
      default: return NotComposite(cur);
    }
  }
  *out = cur;
  return {};
}

// `doc` with `fn` applied to the parent of path's last segment.
template <class F>
Error AtParent(const Value& doc, std::span<const Value> path, F&& fn, Value* out) {
  // The path must not be empty; PatchAdd and RemoveAt deal with that case before they call. `fn`
  // gets the parent and the last segment and builds the new parent.
  if (path.size() == 1) return fn(doc, path[0], out);
  if (StackLow()) return OnNewStack([&] { return AtParent(doc, path, fn, out); });
  const Value& seg = path[0];
  switch (doc.kind()) {
    case Kind::Object: {
      const Term* t = doc.Get(seg);
      if (!t) return Fail("path " + QuoteString(SegText(seg)) + " does not exist in object term " + doc.String());
      Value child;
      // The child is rebuilt first and then put into a copy of this level. A failure further down
      // returns before `out` is written, and `doc` itself is not changed.
      REGO_BI_TRY(AtParent(t->value, path.subspan(1), fn, &child));
      std::vector<std::pair<Term, Term>> items(doc.Items().begin(), doc.Items().end());
      for (auto& [k, v] : items)
        if (k.value.Equal(seg)) v = Term(child);
      *out = Value::Object(std::move(items));
      return {};
    }
    case Kind::Array: {
      size_t i;
      REGO_BI_TRY(ArrayIndex(seg, doc.Len(), false, &i));
      Value child;
      REGO_BI_TRY(AtParent(doc.Elems()[i].value, path.subspan(1), fn, &child));
      std::vector<Term> elems(doc.Elems().begin(), doc.Elems().end());
      elems[i] = Term(child);
      *out = Value::Array(std::move(elems));
      return {};
    }
    case Kind::Set: {
      if (!doc.Contains(seg)) return Fail("path " + QuoteString(SegText(seg)) + " does not exist in set term " + doc.String());
      // An element is its own key, so changing it means taking the old one out and adding the new
      // one.
      Value child;
      REGO_BI_TRY(AtParent(seg, path.subspan(1), fn, &child));
      std::vector<Term> elems;
      for (const auto& t : doc.Elems())
        if (!t.value.Equal(seg)) elems.push_back(t);
      elems.emplace_back(child);
      *out = Value::Set(std::move(elems));
      return {};
    }
    default: return NotComposite(doc);
  }
}

// An empty path replaces the whole document. Otherwise the parent decides: a key in an object, an
// insertion in an array, a member in a set.
Error PatchAdd(const Value& doc, std::span<const Value> path, const Value& v, Value* out) {
  if (path.empty()) {
    *out = v;
    return {};
  }
  return AtParent(
      doc, path,
      [&](const Value& parent, const Value& key, Value* res) -> Error {
        switch (parent.kind()) {
          case Kind::Object: {
            std::vector<std::pair<Term, Term>> items(parent.Items().begin(), parent.Items().end());
            // The pair goes behind the existing ones, so for a key already present it is
            // Value::Object that settles which of the two counts.
            items.emplace_back(Term(key), Term(v));
            *res = Value::Object(std::move(items));
            return {};
          }
          case Kind::Array: {
            size_t i;
            REGO_BI_TRY(ArrayIndex(key, parent.Len(), true, &i));
            std::vector<Term> elems(parent.Elems().begin(), parent.Elems().end());
            // Inserts before position i and shifts the rest; i equal to the length appends.
            elems.insert(elems.begin() + static_cast<std::ptrdiff_t>(i), Term(v));
            *res = Value::Array(std::move(elems));
            return {};
          }
          case Kind::Set: {
            // A set element is addressed by its own value, so path and value have to agree.
            if (!key.Equal(v)) return Fail("set key " + key.String() + " does not match value " + v.String());
            std::vector<Term> elems(parent.Elems().begin(), parent.Elems().end());
            elems.emplace_back(v);
            *res = Value::Set(std::move(elems));
            return {};
          }
          default: return NotComposite(parent);
        }
      },
      out);
}

Error RemoveAt(const Value& doc, std::span<const Value> path, Value* out) {
  if (path.empty()) return Fail("cannot delete the root document");
  return AtParent(
      doc, path,
      [&](const Value& parent, const Value& key, Value* res) -> Error {
        switch (parent.kind()) {
          case Kind::Object: {
            // Unlike json.remove, a patch that deletes something absent fails.
            if (!parent.Get(key))
              return Fail("cannot delete child key " + QuoteString(SegText(key)) + " that does not exist");
            std::vector<std::pair<Term, Term>> items;
            for (const auto& kv : parent.Items())
              if (!kv.first.value.Equal(key)) items.push_back(kv);
            *res = Value::Object(std::move(items));
            return {};
          }
          case Kind::Array: {
            size_t i;
            REGO_BI_TRY(ArrayIndex(key, parent.Len(), false, &i));
            std::vector<Term> elems(parent.Elems().begin(), parent.Elems().end());
            // Later elements move down by one, which matters to patch operations that follow.
            elems.erase(elems.begin() + static_cast<std::ptrdiff_t>(i));
            *res = Value::Array(std::move(elems));
            return {};
          }
          case Kind::Set: {
            if (!parent.Contains(key))
              return Fail("cannot delete child key " + QuoteString(SegText(key)) + " that does not exist");
            std::vector<Term> elems;
            for (const auto& t : parent.Elems())
              if (!t.value.Equal(key)) elems.push_back(t);
            *res = Value::Set(std::move(elems));
            return {};
          }
          default: return NotComposite(parent);
        }
      },
      out);
}

// Also true for equal paths, and for an empty p against any q. Segments compare with their kind,
// so "1" is no prefix match for 1.
bool IsPrefix(const std::vector<Value>& p, const std::vector<Value>& q) {
  if (p.size() > q.size()) return false;
  for (size_t i = 0; i < p.size(); i++)
    if (!p[i].Equal(q[i])) return false;
  return true;
}

// Patch paths: "" is the whole document, a leading "/" is optional.
Error PatchPath(const Value& p, std::vector<Value>* out) {
  // Leaves `out` empty, which the patch functions read as the root. PathOf alone would turn ""
  // into one empty segment, the key "".
  if (p.Is(Kind::String) && p.Str().empty()) return {};
  return PathOf(p, 2, out);
}

// Builds the document that one operation yields and leaves `doc` as it was. Attributes are checked
// in the order op, path, then value or from, which decides the error reported when several are
// wrong.
Error ApplyOne(const Value& doc, const Value& op, Value* out) {
  if (!op.Is(Kind::Object)) return OperandTypeError(2, op, "array of objects");
  // Only an absent key is an error; a null value counts as present. The pointer handed out is
  // borrowed from `op`.
  auto attr = [&](const char* name, const Value** v) -> Error {
    const Term* t = op.Get(Value::String(name));
    if (!t) return Fail(std::string("missing required attribute '") + name + "'");
    *v = &t->value;
    return {};
  };
  const Value* opv;
  REGO_BI_TRY(attr("op", &opv));
  if (!opv->Is(Kind::String)) return Fail("attribute 'op' must be a string");
  const std::string& name = opv->Str();
  const Value* pathv;
  REGO_BI_TRY(attr("path", &pathv));
  std::vector<Value> path;
  REGO_BI_TRY(PatchPath(*pathv, &path));
  if (name == "add" || name == "replace" || name == "test") {
    const Value* v;
    REGO_BI_TRY(attr("value", &v));
    if (name == "add") return PatchAdd(doc, path, *v, out);
    if (name == "replace") {
      if (path.empty()) {
        *out = *v;
        return {};
      }
      Value tmp;
      // Removing first makes a missing target an error. Adding at the same position then works
      // even at the end of an array: replacing 2 in [a,b,c] gives [a,b] and then an insertion at
      // 2.
      REGO_BI_TRY(RemoveAt(doc, path, &tmp));
      return PatchAdd(tmp, path, *v, out);
    }
    Value cur;
    REGO_BI_TRY(Get(doc, path, &cur));
    // A test changes nothing: it either stops the whole patch or passes the document on.
    if (!cur.Equal(*v)) return Fail("value from EditTree != patch value.\n\nExpected: " + v->String() + "\n\nFound: " + cur.String());
    *out = doc;
    return {};
  }
  if (name == "remove") return RemoveAt(doc, path, out);
  if (name == "move" || name == "copy") {
    const Value* fromv;
    REGO_BI_TRY(attr("from", &fromv));
    std::vector<Value> from;
    REGO_BI_TRY(PatchPath(*fromv, &from));
    Value v;
    // Read before anything is removed, so a missing source fails for move and copy alike.
    REGO_BI_TRY(Get(doc, from, &v));
    if (name == "copy") return PatchAdd(doc, path, v, out);
    // Moving a value onto itself changes nothing. The read above has already shown that it exists.
    if (from.size() == path.size() && IsPrefix(from, path)) {
      *out = doc;
      return {};
    }
    // The target lies inside the value being moved, as from "a" to "a/b", and would vanish with
    // it. An empty `from` is a prefix of every path, so moving the root elsewhere ends here too.
    if (IsPrefix(from, path))
      return Fail("cannot unfold the already deleted composite node for key " +
                  QuoteString(from.empty() ? "" : SegText(from.back())));
    Value tmp;
    // The target path is resolved after the removal: moving "0" to "2" in [a,b,c] gives [b,c] and
    // then [b,c,a].
    REGO_BI_TRY(RemoveAt(doc, from, &tmp));
    return PatchAdd(tmp, path, v, out);
  }
  return Fail("unrecognized op: '" + name + "'");
}

// All or nothing: the operations work on a local document, and the result is stored only after the
// last one has succeeded.
Error JSONPatch(BuiltinContext&, Args a, Out out) {
  if (!a[1].Is(Kind::Array)) return OperandTypeError(2, a[1], "array");
  Value doc = a[0];
  for (const auto& t : a[1].Elems()) {
    // Path operands are checked before anything is applied.
    if (t.value.Is(Kind::Object)) {
      // Runs over the whole list, so a path of the wrong kind in the last operation is reported
      // before the first one can fail. Entries that are not objects are passed over here and
      // refused by ApplyOne.
      for (const char* k : {"path", "from"}) {
        const Term* p = t.value.Get(Value::String(k));
        if (p && !p->value.Is(Kind::String) && !p->value.Is(Kind::Array)) return OperandTypeError(2, p->value, kPathsWant);
      }
    }
  }
  // Each operation sees the result of those before it, so their order matters.
  for (const auto& t : a[1].Elems()) {
    Value next;
    REGO_BI_TRY(ApplyOne(doc, t.value, &next));
    doc = std::move(next);
  }
  *out = doc;
  return {};
}

}  // namespace

void RegisterJSONBuiltins(BuiltinRegistry& r) {
  using namespace types;
  // The declared form of kPathsWant: an array or a set whose members are texts or arrays of
  // segments of any kind.
  TypeRef paths = AnyOf({Arr(AnyOf({S(), Arr(Any())})), SetOf(AnyOf({S(), Arr(Any())}))});
  Add(r, "json.filter", Fn({Obj(Any(), Any()), paths}, Obj(Any(), Any())), JSONFilter);
  Add(r, "json.remove", Fn({Obj(Any(), Any()), paths}, Obj(Any(), Any())), JSONRemove);
  // Patch operations may hold other keys ("value", "from").
  auto op = std::make_shared<Type>(*ObjProps({{"op", S()}, {"path", Any()}}));
  // The type names only "op" and "path"; further keys of any kind are let through. "path" is
  // declared as Any too, so its kind is checked by JSONPatch when it runs.
  op->dynamicKey = Any();
  op->dynamic = Any();
  Add(r, "json.patch", Fn({Any(), Arr(op)}, Any()), JSONPatch);
}

}  // namespace rego
