// Text templates with Go's text/template syntax and semantics, since the
// templates of type packages are written for Go's engine: actions between
// "{{" and "}}", pipelines, variables, if/range/with, define/template/block,
// Go's built-in functions, and a function map that callers extend.
//
// Templates come from packages that users upload, so parsing and execution are
// bounded (Limits): passing a bound is an error, never a crash or a hang.
// Errors carry Go's position prefix: "template: NAME:LINE: ..." for parsing,
// "template: NAME:LINE:COL: executing \"NAME\" at <NODE>: ..." for execution.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo {
class FmtArg;
}

namespace tmpl {

class Value;
struct Func;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// A value seen by templates: the Go values that data maps hold. Lists, maps,
// texts and times are shared and immutable, so copies are cheap.
class Value {
 public:
  enum class Kind : uint8_t {
    Missing,  // an absent map key: prints "<no value>", reaches functions as Null
    Null,     // a nil held in a map or list
    Bool,
    Int,      // Go's int (literals, len) or int64 (IsInt64), by sub-type
    Uint8,    // a byte, from indexing a text
    Float,    // float64
    Text,     // string
    Number,   // json.Number: a number kept as its decimal text
    Time,     // time.Time
    List,     // []interface {}
    Map,      // map[string]interface {}
    Func,     // a function value, for the "call" built-in
  };

  Value() = default;
  static Value Null();
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Int64(int64_t i);
  static Value Uint8(uint8_t u);
  static Value Float(double f);
  static Value Text(std::string s);
  static Value Number(std::string text);
  static Value Time(const tarqo::Time& t);
  static Value List(tmpl::List items);
  static Value Map(tmpl::Map members);
  static Value Function(Func f);

  Kind kind() const { return kind_; }
  bool IsMissing() const { return kind_ == Kind::Missing; }
  // Null or Missing.
  bool IsNil() const { return kind_ == Kind::Missing || kind_ == Kind::Null; }
  bool IsInt64() const { return kind_ == Kind::Int && int64_; }

  bool AsBool() const { return b_; }
  int64_t AsInt() const { return i_; }  // Int and Uint8
  double AsFloat() const { return f_; }
  // The text of a Text or Number; empty for other kinds.
  std::string_view AsText() const;
  const tarqo::Time& AsTime() const;
  const tmpl::List& AsList() const;
  const tmpl::Map& AsMap() const;
  const Func& AsFunc() const;
  // The member `key` of a map, or nullptr.
  const Value* Find(std::string_view key) const;

  // Go's fmt.Sprint of the value ("<nil>" for Null and Missing, lists as
  // "[a b]", maps as "map[a:1 b:2]", floats in the shortest form, "1e+06").
  std::string String() const;
  // The Go type name ("int64", "json.Number", "map[string]interface {}", ...).
  std::string_view TypeName() const;

 private:
  Kind kind_ = Kind::Missing;
  bool int64_ = false;
  union {
    bool b_;
    int64_t i_;
    double f_ = 0;
  };
  std::shared_ptr<const void> ptr_;  // std::string, List, Map, Time or Func
};

// Lets tarqo::Sprintf print values as Go's fmt does (%v, %d, %q, %T, ...).
tarqo::FmtArg ToFmtArg(const Value& v);

// What a function parameter accepts. Arguments of other kinds fail the call
// before it is made, with Go's argument errors.
enum class Param : uint8_t {
  Any,    // any value; a missing key arrives as Null
  Text,   // string
  Int,    // Go's int (literals, len, functions returning Int)
  Int64,  // int64
  Float,  // float64
  Bool,
};

// A function that templates may call. An error ends the execution with
// "error calling NAME: ERROR". A thrown exception is caught and reported the
// same way. Calls are charged as the built-ins are: a step for every 16
// bytes of the texts given and of the text returned, which may not exceed
// the output bound. A function that makes far more than it is given asks
// CheckTextSize first.
struct Func {
  std::vector<Param> params;
  bool variadic = false;  // the last parameter takes any number of arguments
  std::function<tarqo::Result<Value>(std::span<const Value> args)> fn;
};

// Functions by name. Caller functions override Go's built-ins of the same name.
using FuncMap = std::map<std::string, Func, std::less<>>;

// Bounds on what one template may cost. The defaults are far beyond what a
// real template needs.
struct Limits {
  int maxTemplateDepth = 100000;   // nested {{template}} calls (Go's own limit)
  int maxNesting = 100;            // nested blocks and parentheses when parsing
  int64_t maxSteps = 10'000'000;   // actions, iterations and calls in one execution
  size_t maxOutput = 64 << 20;     // bytes of output (and of any one printed text)
  size_t maxStack = 64 << 20;      // bytes of the frames and variables live at once
};

// A budget of steps and output bytes that several executions share, so that
// a set of templates is bounded as a whole (those of one package, say), not
// only each on its own: every execution given it charges the steps it takes
// and the bytes it writes, beside its own limits, and fails with an error
// naming the budget once either is spent. An execution started while another
// runs on the same thread (a function rendering a partial) counts in that
// one's budget instead. Safe to share between threads.
class Budget {
 public:
  explicit Budget(int64_t maxSteps = Limits().maxSteps, uint64_t maxOutput = Limits().maxOutput)
      : maxSteps_(maxSteps), maxOutput_(maxOutput) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Charges n steps, or n bytes of output; an error once the budget is spent.
  tarqo::Error ChargeSteps(int64_t n);
  tarqo::Error ChargeOutput(uint64_t n);
  // Whether a text of n bytes may still be made and written: its steps (one
  // for every 16 bytes) and its bytes fit in what is left.
  tarqo::Error Room(uint64_t n) const;

 private:
  const int64_t maxSteps_;
  const uint64_t maxOutput_;
  std::atomic<int64_t> steps_{0};
  std::atomic<uint64_t> output_{0};
};

// For a function called by a template: an error naming the bound when a
// text of `bytes` may not be made in the execution that calls it (beyond its
// output bound, or more than its step budget or shared Budget has left to
// charge). An execution that a function starts counts its steps in the
// calling one's budget too. Outside an execution the default output bound
// applies.
tarqo::Error CheckTextSize(uint64_t bytes);

class Common;

// A named template and the set of templates associated with it, like Go's
// *template.Template. Copies share the set.
//
// Parse, Funcs, Delims and SetLimits change the set and must not run while
// another call uses it; Execute and ExecuteTemplate may run concurrently.
class Template {
 public:
  // A template of the same set, with the same functions, delimiters and limits.
  Template New(std::string name) const;

  const std::string& Name() const { return name_; }

  // Adds functions to the set; call before Parse, which rejects unknown names.
  Template& Funcs(const FuncMap& funcs);
  // Action delimiters for later Parse calls; empty means "{{" or "}}".
  Template& Delims(std::string left, std::string right);
  Template& SetLimits(const Limits& limits);

  // Parses text as the body of this template; {{define}} and {{block}} add
  // templates to the set. A template already defined is replaced, except that
  // an empty body does not replace a non-empty one. On error nothing changes.
  tarqo::Error Parse(std::string_view text);

  // The template of the set with this name.
  std::optional<Template> Lookup(std::string_view name) const;
  // The names of the set's templates, sorted.
  std::vector<std::string> Templates() const;

  // Runs the template with data as dot and returns its output; a budget,
  // when given, is charged too.
  tarqo::Result<std::string> Execute(const Value& data, Budget* budget = nullptr) const;
  // Runs the set's template of that name.
  tarqo::Result<std::string> ExecuteTemplate(std::string_view name, const Value& data,
                                             Budget* budget = nullptr) const;

 private:
  friend Template New(std::string name);
  Template(std::shared_ptr<Common> common, std::string name) : common_(std::move(common)), name_(std::move(name)) {}
  std::shared_ptr<Common> common_;
  std::string name_;
};

// A new set holding one (still empty) template.
Template New(std::string name);

}  // namespace tmpl
