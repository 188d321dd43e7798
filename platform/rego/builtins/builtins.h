// Built-in functions: the process-wide registry and the calling convention.
//
// Adding a built-in is one function and one declaration:
//
//   // count(collection) = n
//   tarqo::Error Count(BuiltinContext& bctx, std::span<const Value> args, std::optional<Value>* out) {
//     const Value& c = args[0];
//     switch (c.kind()) {
//       case Kind::Array: case Kind::Set: case Kind::Object: *out = Value::Int(c.Len()); return {};
//       default: return OperandTypeError(1, c, "one of {array, object, set, string}");
//     }
//   }
//
//   void RegisterMyBuiltins(BuiltinRegistry& r) {
//     using namespace types;
//     r.Register({.name = "count", .decl = Fn({Named(Any(), "collection")}, N()), .fn = Count});
//   }
//
// and one line calling RegisterMyBuiltins in RegisterDefaultBuiltins
// (builtins_default.cpp). The process may replace entries or add new ones at
// start-up (before policies are compiled): Register with the same name
// replaces the entry.
//
// Calling convention:
// - `args` holds the operands, already evaluated to ground values, in order
//   (never the output operand); their count matches the declaration.
// - Set `*out` to the result; leave it empty for "undefined".
// - Return an error to fail: a plain tarqo::Error becomes an
//   `eval_builtin_error` whose message is "<name>: <error text>"; one made
//   with OperandTypeError/TypeError becomes an `eval_type_error`. Unless the
//   query asks for strict built-in errors, the evaluator records the error and
//   treats the call as undefined.
// - Relations (`.iter` instead of `.fn`) may produce several results: call
//   `yield` for each; stop and return its error when it returns one.
// - Functions run on the evaluating thread; they must not keep `args` or
//   `bctx` beyond the call. Nondeterministic ones (time, randomness, I/O) are
//   declared so: their results are recorded in the NDB cache when it is on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rego/value/location.h"
#include "rego/value/types.h"
#include "rego/value/value.h"
#include "utils/context.h"
#include "utils/ferrors/error.h"
#include "utils/ferrors/ferrors.h"
#include "utils/ferrors/result.h"

namespace rego {

// Results of nondeterministic built-ins by name and operands, kept for the
// decision log (and replayed from it).
class NDBCache {
 public:
  // The recorded result of `name` for `args`, if any.
  std::optional<Value> Get(std::string_view name, const Value& args) const;
  void Put(std::string_view name, const Value& args, const Value& result);
  // The cache as a value: {name: {args: result}} with args as arrays.
  Value AsValue() const;
  bool Empty() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::pair<Value, Value>>, std::less<>> entries_;
};

// What a print() call writes to: by default nothing.
class PrintHook {
 public:
  virtual ~PrintHook() = default;
  virtual tarqo::Error Print(const Location& loc, const std::string& message) = 0;
};

// Where trace() notes go: the evaluation's tracer. Null when nobody traces.
class NoteHook {
 public:
  virtual ~NoteHook() = default;
  virtual void Note(const Location& loc, const std::string& message) = 0;
};

// Per-call information for a built-in.
struct BuiltinContext {
  const tarqo::Context* ctx = nullptr;
  // Where the call is in the policy.
  const Location* location = nullptr;
  const Location& Loc() const {
    static const Location none;
    return location ? *location : none;
  }
  // Recording of nondeterministic results; null when off.
  NDBCache* ndb = nullptr;
  PrintHook* print = nullptr;
  NoteHook* note = nullptr;
  // The evaluation's start time in nanoseconds since the epoch (time.now_ns).
  int64_t timeNs = 0;
  // A per-evaluation cache built-ins may use (e.g. compiled patterns, HTTP
  // responses), keyed by the built-in's choosing.
  std::unordered_map<std::string, std::shared_ptr<void>>* cache = nullptr;
  // Extra values the embedding process passes to its own built-ins.
  const std::unordered_map<std::string, std::shared_ptr<void>>* extra = nullptr;
  // What opa.runtime() returns (an empty object when null).
  const Value* runtime = nullptr;
  bool strictErrors = false;
};

using BuiltinFunc =
    std::function<tarqo::Error(BuiltinContext& bctx, std::span<const Value> args, std::optional<Value>* out)>;
using BuiltinYield = std::function<tarqo::Error(const Value&)>;
using BuiltinIter =
    std::function<tarqo::Error(BuiltinContext& bctx, std::span<const Value> args, const BuiltinYield& yield)>;

struct Builtin {
  std::string name;
  // The signature (types::Fn / FnVariadic); its argument count is the arity.
  TypeRef decl;
  BuiltinFunc fn;
  BuiltinIter iter;
  // Results depend on more than the operands (time, randomness, I/O).
  bool nondeterministic = false;
  // The operator's infix form ("+", "==", ...), for operators.
  std::string infix;
  std::string description;
  std::vector<std::string> categories;
  // Relations return a boolean when called with all operands given.
  bool relation = false;
  // Operands are passed even when a declared output is given (print).
  bool deprecated = false;

  size_t Arity() const { return decl ? decl->args.size() : 0; }
  bool Variadic() const { return decl && decl->variadic != nullptr; }
};

class BuiltinRegistry {
 public:
  // The process-wide registry, filled with the default built-ins on first use.
  static BuiltinRegistry& Global();
  // An empty registry (for tests and custom engines).
  BuiltinRegistry() = default;

  // Adds a built-in or replaces the one with the same name.
  void Register(Builtin b);
  // Removes a built-in (capabilities that leave one out).
  void Unregister(std::string_view name);
  std::shared_ptr<const Builtin> Lookup(std::string_view name) const;
  // Every built-in, sorted by name.
  std::vector<std::shared_ptr<const Builtin>> All() const;
  // Bumped on every change; compiled policies remember the version they saw.
  uint64_t Version() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Builtin>> byName_;
  uint64_t version_ = 0;
};

// Payload of errors raised while evaluating: a code ("eval_type_error",
// "eval_builtin_error", "eval_conflict_error", ...), the message and where.
struct EvalError {
  std::string code;
  std::string message;
  Location loc;
  // "file:row: code: message" (or "code: message" without a location).
  std::string String() const;
};

inline constexpr const char* kEvalTypeErr = "eval_type_error";
inline constexpr const char* kEvalBuiltinErr = "eval_builtin_error";
inline constexpr const char* kEvalConflictErr = "eval_conflict_error";
inline constexpr const char* kEvalCancelErr = "eval_cancel_error";
inline constexpr const char* kEvalInternalErr = "eval_internal_error";

tarqo::Error NewEvalError(std::string code, std::string message, const Location& loc = {});

// Errors for built-ins to return.
// "operand N must be <want> but got <type of got>" as an eval_type_error.
tarqo::Error OperandTypeError(int pos, const Value& got, std::string_view want);
// Any message as an eval_type_error.
tarqo::Error TypeError(std::string message);
// A plain built-in error (eval_builtin_error).
tarqo::Error BuiltinError(std::string message);
// The reference's name for a value's type in operand errors ("number",
// "string", "object", "set", ...).
std::string_view TypeNameOf(const Value& v);
// True for errors made by TypeError/OperandTypeError.
bool IsBuiltinTypeError(const tarqo::Error& e);

// Operand helpers: the operand when it has the kind, else an operand error.
tarqo::Error WantKind(std::span<const Value> args, int pos, Kind k);
tarqo::Error WantNumber(std::span<const Value> args, int pos);
tarqo::Error WantString(std::span<const Value> args, int pos);
tarqo::Error WantInteger(std::span<const Value> args, int pos, int64_t* out);

// Reads one YAML (or JSON) document as yaml.unmarshal does: numbers keep
// their text, an empty document is null, alias expansion is bounded.
tarqo::Result<Value> UnmarshalYAML(std::string_view text);

// Fills a registry with every built-in this engine ships.
void RegisterDefaultBuiltins(BuiltinRegistry& r);
// Parses that name no built-ins of their own refuse top-level calls named
// after the process-wide ones (done when the program starts; programs that
// only parse call it themselves).
void ParseWithGlobalBuiltins();
// The groups (each in its own file).
void RegisterCoreBuiltins(BuiltinRegistry& r);
void RegisterCryptoBuiltins(BuiltinRegistry& r);
void RegisterJWTBuiltins(BuiltinRegistry& r);
void RegisterAWSBuiltins(BuiltinRegistry& r);
void RegisterHTTPBuiltins(BuiltinRegistry& r);
void RegisterGraphQLBuiltins(BuiltinRegistry& r);
void RegisterStringBuiltins(BuiltinRegistry& r);
void RegisterUnitsBuiltins(BuiltinRegistry& r);
void RegisterBitsBuiltins(BuiltinRegistry& r);
void RegisterEncodingBuiltins(BuiltinRegistry& r);
void RegisterYAMLBuiltins(BuiltinRegistry& r);
void RegisterSemverBuiltins(BuiltinRegistry& r);
void RegisterUUIDBuiltins(BuiltinRegistry& r);
void RegisterGraphBuiltins(BuiltinRegistry& r);
void RegisterRegexBuiltins(BuiltinRegistry& r);
void RegisterGlobBuiltins(BuiltinRegistry& r);
void RegisterNetBuiltins(BuiltinRegistry& r);
void RegisterTimeBuiltins(BuiltinRegistry& r);
void RegisterJSONBuiltins(BuiltinRegistry& r);
void RegisterJSONSchemaBuiltins(BuiltinRegistry& r);
void RegisterRegoBuiltins(BuiltinRegistry& r);
void RegisterDeprecatedBuiltins(BuiltinRegistry& r);

}  // namespace rego
