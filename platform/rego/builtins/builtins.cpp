/*
 * Holds the recorded results of nondeterministic built-ins, the registry that maps names to
 * built-ins, and the errors built-ins return. The process-wide registry is built on first use: the
 * defaults go in, then the installer set by the process, if any. At program start the parser is
 * given a name check that looks names up in that registry. Errors differ by payload: a type error
 * carries a private marker, an evaluation error carries its code and location, and a plain
 * built-in error is only text.
 */
#include "rego/builtins/builtins.h"

#include <atomic>

#include <algorithm>
#include <mutex>

#include "rego/builtins/global_installer.h"
#include "rego/syntax/parser.h"
#include "rego/value/number.h"

namespace rego {

// ---------------------------------------------------------------------------
// NDB cache.

std::optional<Value> NDBCache::Get(std::string_view name, const Value& args) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  // Operands are compared one by one under the lock, so a lookup slows with the number of distinct
  // operand lists recorded for the name.
  for (const auto& [a, r] : it->second)
    if (a.Equal(args)) return r;
  return std::nullopt;
}

void NDBCache::Put(std::string_view name, const Value& args, const Value& result) {
  std::lock_guard<std::mutex> l(mu_);
  auto& v = entries_[std::string(name)];
  // Equal operands overwrite the earlier result, so a name holds at most one result per operand
  // list and AsValue builds its inner objects without duplicate keys.
  for (auto& [a, r] : v)
    if (a.Equal(args)) {
      r = result;
      return;
    }
  v.emplace_back(args, result);
}

Value NDBCache::AsValue() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::pair<Term, Term>> outer;
  for (const auto& [name, v] : entries_) {
    std::vector<std::pair<Term, Term>> inner;
    for (const auto& [a, r] : v) inner.emplace_back(Term(a), Term(r));
    outer.emplace_back(Term(Value::String(name)), Term(Value::Object(std::move(inner))));
  }
  return Value::Object(std::move(outer));
}

bool NDBCache::Empty() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_.empty();
}

// ---------------------------------------------------------------------------
// Registry.

namespace {
std::atomic<void (*)(BuiltinRegistry&)> globalInstaller{nullptr};
std::atomic<bool> globalBuilt{false};

// Asks the registry anew at each call, so built-ins added or removed later count. The first call
// may be what builds the registry.
bool IsGlobalBuiltin(std::string_view name) { return BuiltinRegistry::Global().Lookup(name) != nullptr; }
// Every program that has the built-ins parses with them.
[[maybe_unused]] const bool parsesKnowBuiltins = (ParseWithGlobalBuiltins(), true);
}  // namespace

void ParseWithGlobalBuiltins() { SetBuiltinNameCheck(IsGlobalBuiltin); }

// Before the registry exists the function is only kept, and Global runs it later. Afterwards it
// runs at once on the live table.
void SetGlobalBuiltinsInstaller(void (*install)(BuiltinRegistry&)) {
  globalInstaller.store(install);
  // Too late to wait for the first use: change the table now.
  if (globalBuilt.load()) install(BuiltinRegistry::Global());
}

BuiltinRegistry& BuiltinRegistry::Global() {
  // Never freed, so it can still be used while statics are destroyed.
  static BuiltinRegistry* r = [] {
    auto* reg = new BuiltinRegistry();
    RegisterDefaultBuiltins(*reg);
    // Runs after the defaults, so an entry of the same name replaces the default. This is still
    // inside the initialisation of the static: the installer must use the registry it is given, as
    // calling Global() here would re-enter it.
    if (auto* install = globalInstaller.load()) install(*reg);
    globalBuilt.store(true);
    return reg;
  }();
  return *r;
}

void BuiltinRegistry::Register(Builtin b) {
  std::unique_lock l(mu_);
  // Copied first, because b is moved into the new entry. Whoever holds the old entry's pointer
  // keeps the old definition; the version, raised under the same lock, tells them of the change.
  std::string name = b.name;
  byName_[name] = std::make_shared<const Builtin>(std::move(b));
  version_++;
}

void BuiltinRegistry::Unregister(std::string_view name) {
  std::unique_lock l(mu_);
  byName_.erase(std::string(name));
  // Raised even when the name was not registered.
  version_++;
}

std::shared_ptr<const Builtin> BuiltinRegistry::Lookup(std::string_view name) const {
  std::shared_lock l(mu_);
  auto it = byName_.find(std::string(name));
  return it == byName_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Builtin>> BuiltinRegistry::All() const {
  std::shared_lock l(mu_);
  std::vector<std::shared_ptr<const Builtin>> out;
  out.reserve(byName_.size());
  for (const auto& [_, b] : byName_) out.push_back(b);
  // The map has no order of its own, so the sort is what makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  return out;
}

uint64_t BuiltinRegistry::Version() const {
  std::shared_lock l(mu_);
  return version_;
}

// ---------------------------------------------------------------------------
// Errors.

std::string EvalError::String() const {
  std::string s;
  if (loc.Valid()) s = loc.String() + ": ";
  return s + code + ": " + message;
}

tarqo::Error NewEvalError(std::string code, std::string message, const Location& loc) {
  EvalError e{std::move(code), std::move(message), loc};
  // The text has to be made before e is moved into the payload.
  std::string text = e.String();
  return tarqo::Error::WithPayload(std::move(text), std::move(e));
}

namespace {
// Marks errors that built-ins raise as type errors.
struct BuiltinTypeError {
  std::string message;
};
}  // namespace

std::string_view TypeNameOf(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::Set: return "set";
    default: return KindName(v.kind());
  }
}

tarqo::Error TypeError(std::string message) {
  // Both the error text and the marker need the message, so one of them gets a copy.
  std::string m = message;
  return tarqo::Error::WithPayload(std::move(m), BuiltinTypeError{std::move(message)});
}

// With pos 1, a string and want "number" this reads "operand 1 must be number but got string".
tarqo::Error OperandTypeError(int pos, const Value& got, std::string_view want) {
  std::string m = "operand " + std::to_string(pos) + " must be " + std::string(want) + " but got " +
                  std::string(TypeNameOf(got));
  return TypeError(std::move(m));
}

tarqo::Error BuiltinError(std::string message) { return tarqo::Error::New(std::move(message)); }

bool IsBuiltinTypeError(const tarqo::Error& e) { return tarqo::As<BuiltinTypeError>(e) != nullptr; }

// pos counts from 1 and is not checked against the number of operands.
tarqo::Error WantKind(std::span<const Value> args, int pos, Kind k) {
  const Value& v = args[static_cast<size_t>(pos - 1)];
  if (v.Is(k)) return {};
  return OperandTypeError(pos, v, KindName(k));
}
tarqo::Error WantNumber(std::span<const Value> args, int pos) { return WantKind(args, pos, Kind::Number); }
tarqo::Error WantString(std::span<const Value> args, int pos) { return WantKind(args, pos, Kind::String); }

tarqo::Error WantInteger(std::span<const Value> args, int pos, int64_t* out) {
  if (auto e = WantNumber(args, pos)) return e;
  const Value& v = args[static_cast<size_t>(pos - 1)];
  auto i = v.AsInt64();
  if (!i) {
    // A failed conversion has two causes. 1.5 is no integer and gives a type error;
    // 9223372036854775808, which is 2^63, is an integer that does not fit and gives a plain
    // built-in error. In both cases out is left untouched.
    if (!num::IsInteger(v)) return TypeError("operand " + std::to_string(pos) + " must be integer number but got floating-point number");
    return BuiltinError("operand " + std::to_string(pos) + " is too large");
  }
  *out = *i;
  return {};
}

}  // namespace rego
