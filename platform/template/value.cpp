/*
 * Builds, reads, names and prints the values that templates work on. Small kinds sit in the union,
 * while the rest hang on a shared immutable object behind an untyped pointer, so kind_ decides
 * which cast is valid and is checked before the pointer is read. Data may nest to any depth, so
 * freeing lists and maps and converting them for printing use explicit chains and stacks in place
 * of recursion.
 */
#include <cassert>

#include "template/template.h"
#include "utils/sprintf.h"

namespace tmpl {

namespace {
const std::string kEmpty;
// AsList, AsMap and AsTime return references, so a value of another kind needs an object that
// outlives the call.
const List kEmptyList;
const Map kEmptyMap;
const tarqo::Time kZeroTime;

// Lists and maps nest as deep as the data. A list or map freed while
// another is being freed on the same thread waits in a chain until that one
// is done, so that no free goes down more than one level (and none
// allocates).
struct Box {
  Box* next = nullptr;
  // Virtual because Free deletes through a Box pointer without knowing what is stored.
  virtual ~Box() = default;
};
template <class T>
struct BoxOf : Box {
  explicit BoxOf(T v) : value(std::move(v)) {}
  T value;
};
// Per thread, so the chain needs no lock.
thread_local constinit Box* tlsWaiting = nullptr;
thread_local constinit bool tlsFreeing = false;

void Free(Box* b) {
  // Reached from inside a delete further up this thread's stack: destroying a list released the
  // last reference to an inner one. The inner box is linked through its own next field and left
  // for the outer call.
  if (tlsFreeing) {
    b->next = tlsWaiting;
    tlsWaiting = b;
    return;
  }
  tlsFreeing = true;
  delete b;
  // The box is unlinked before it is deleted, because deleting it may put its own inner boxes on
  // the chain. For lists nested three deep, each delete queues the next one and the loop runs
  // twice.
  while (Box* w = tlsWaiting) {
    tlsWaiting = w->next;
    delete w;
  }
  tlsFreeing = false;
}

template <class T>
std::shared_ptr<const void> Boxed(T v) {
  auto* box = new BoxOf<T>(std::move(v));
  // If the owner's control block cannot be allocated, shared_ptr calls Free on the box, so it does
  // not leak.
  std::shared_ptr<Box> owner(box, Free);
  // Shares the owner's count but points at the stored value, so the accessors can cast ptr_
  // straight to the list or map. The last release still runs Free.
  return std::shared_ptr<const void>(owner, &box->value);
}
}  // namespace

Value Value::Null() {
  Value v;
  v.kind_ = Kind::Null;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  return v;
}

Value Value::Int64(int64_t i) {
  Value v = Int(i);
  // The flag changes just the Go type; the number is held in i_ either way.
  v.int64_ = true;
  return v;
}

Value Value::Uint8(uint8_t u) {
  Value v;
  v.kind_ = Kind::Uint8;
  // Stored in the full-width i_, which is what AsInt reads.
  v.i_ = u;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::Float;
  v.f_ = f;
  return v;
}

Value Value::Text(std::string s) {
  Value v;
  v.kind_ = Kind::Text;
  v.ptr_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

Value Value::Number(std::string text) {
  Value v = Text(std::move(text));
  v.kind_ = Kind::Number;
  return v;
}

Value Value::Time(const tarqo::Time& t) {
  Value v;
  v.kind_ = Kind::Time;
  v.ptr_ = std::make_shared<const tarqo::Time>(t);
  return v;
}

Value Value::List(tmpl::List items) {
  Value v;
  v.kind_ = Kind::List;
  v.ptr_ = Boxed(std::move(items));
  return v;
}

Value Value::Map(tmpl::Map members) {
  Value v;
  v.kind_ = Kind::Map;
  v.ptr_ = Boxed(std::move(members));
  return v;
}

Value Value::Function(Func f) {
  Value v;
  v.kind_ = Kind::Func;
  v.ptr_ = std::make_shared<const Func>(std::move(f));
  return v;
}

// The view points into the shared string and is valid while some Value still holds it.
std::string_view Value::AsText() const {
  if (kind_ != Kind::Text && kind_ != Kind::Number) return {};
  return *static_cast<const std::string*>(ptr_.get());
}

const tarqo::Time& Value::AsTime() const {
  return kind_ == Kind::Time ? *static_cast<const tarqo::Time*>(ptr_.get()) : kZeroTime;
}

const List& Value::AsList() const {
  return kind_ == Kind::List ? *static_cast<const tmpl::List*>(ptr_.get()) : kEmptyList;
}

const Map& Value::AsMap() const { return kind_ == Kind::Map ? *static_cast<const tmpl::Map*>(ptr_.get()) : kEmptyMap; }

// The kind must be Func: unlike the other accessors, this one has no empty object to fall back on.
const Func& Value::AsFunc() const {
  assert(kind_ == Kind::Func);
  return *static_cast<const Func*>(ptr_.get());
}

// Returns nullptr both for an absent key and for a value that is no map; a key holding Null gives
// a non-null pointer. The pointer lasts as long as the map does.
const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  const auto& m = AsMap();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string_view Value::TypeName() const {
  switch (kind_) {
    case Kind::Missing: case Kind::Null: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return int64_ ? "int64" : "int";
    case Kind::Uint8: return "uint8";
    case Kind::Float: return "float64";
    case Kind::Text: return "string";
    case Kind::Number: return "json.Number";
    case Kind::Time: return "time.Time";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
    case Kind::Func: return "func(...interface {}) (interface {}, error)";
  }
  return "<nil>";
}

namespace {
// A value that is not a list or map.
tarqo::FmtArg ScalarFmtArg(const Value& v) {
  using tarqo::FmtArg;
  switch (v.kind()) {
    case Value::Kind::Missing: case Value::Kind::Null: return FmtArg::Nil();
    case Value::Kind::Bool: return FmtArg::Bool(v.AsBool());
    case Value::Kind::Int: return FmtArg::Int(v.AsInt(), v.TypeName());
    case Value::Kind::Uint8: return FmtArg::Uint(static_cast<uint64_t>(v.AsInt()), "uint8");
    case Value::Kind::Float: return FmtArg::Float(v.AsFloat());
    case Value::Kind::Text: return FmtArg::StringRef(v.AsText());
    case Value::Kind::Number: {
      // json.Number is a string with a String method.
      FmtArg a = FmtArg::StringRef(v.AsText(), "json.Number");
      a.SetStringer(std::string(v.AsText()));
      return a;
    }
    case Value::Kind::Time: return tarqo::ToFmtArg(v.AsTime());
    case Value::Kind::Func: {
      // Go prints a function's address; there is none to show.
      FmtArg a = FmtArg::Uint(0, v.TypeName());
      a.SetStringer("func");
      return a;
    }
    case Value::Kind::List: case Value::Kind::Map: break;
  }
  return FmtArg::Nil();
}
}  // namespace

// Lists and maps are converted from a stack of the open ones, not by a call
// per level.
tarqo::FmtArg ToFmtArg(const Value& v) {
  using tarqo::FmtArg;
  auto nested = [](const Value& x) { return x.kind() == Value::Kind::List || x.kind() == Value::Kind::Map; };
  if (!nested(v)) return ScalarFmtArg(v);
  // A container whose members are still being converted. Lists advance by next, maps by member;
  // finished arguments gather in items or entries.
  struct Open {
    const Value* v = nullptr;
    size_t next = 0;  // of a list
    Map::const_iterator member;  // of a map
    std::vector<FmtArg> items;
    std::vector<std::pair<FmtArg, FmtArg>> entries;
  };
  std::vector<Open> open;
  auto start = [&](const Value& x) {
    Open o;
    o.v = &x;
    if (x.kind() == Value::Kind::List) {
      o.items.reserve(x.AsList().size());
    } else {
      o.entries.reserve(x.AsMap().size());
      o.member = x.AsMap().begin();
    }
    open.push_back(std::move(o));
  };
  // Adds a member's argument to the innermost open container.
  auto add = [&](FmtArg a) {
    Open& o = open.back();
    if (o.v->kind() == Value::Kind::List) {
      o.items.push_back(std::move(a));
    } else {
      o.entries.emplace_back(FmtArg::StringRef(o.member->first), std::move(a));
      // The iterator moves on only here, since the key is still needed when a nested member is
      // finished. A list can advance as soon as it picks a member.
      ++o.member;
    }
  };
  start(v);
  for (;;) {
    // Fetched anew each round: start may reallocate the stack, which would leave an older
    // reference dangling.
    Open& o = open.back();
    const Value* member = nullptr;
    if (o.v->kind() == Value::Kind::List) {
      if (o.next < o.v->AsList().size()) member = &o.v->AsList()[o.next++];
    } else if (o.member != o.v->AsMap().end()) {
      member = &o.member->second;
    }
    if (!member) {
      // A finished container becomes one argument. It is added to its parent after the pop, or
      // returned if it was the outermost.
      FmtArg done = o.v->kind() == Value::Kind::List ? FmtArg::List(std::move(o.items)) : FmtArg::Map(std::move(o.entries));
      open.pop_back();
      if (open.empty()) return done;
      add(std::move(done));
    } else if (nested(*member)) {
      start(*member);
    } else {
      add(ScalarFmtArg(*member));
    }
  }
}

std::string Value::String() const {
  switch (kind_) {
    case Kind::Missing: case Kind::Null: return "<nil>";
    case Kind::Bool: return b_ ? "true" : "false";
    // A byte prints as its number: the one for "a" gives "97".
    case Kind::Int: case Kind::Uint8: return std::to_string(i_);
    case Kind::Text: case Kind::Number: return std::string(AsText());
    case Kind::Time: return AsTime().String();
    // Floats, lists, maps and functions go through the formatter, which calls ToFmtArg.
    default: return tarqo::Sprintf("%v", *this);
  }
}

}  // namespace tmpl
