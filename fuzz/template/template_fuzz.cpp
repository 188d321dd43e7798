// Parses any text as a template and runs it against a fixed data map with
// small bounds: no crash, no hang, and every failure is an error value
// carrying Go's "template: " prefix.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "template/template.h"

namespace {

// Built on the first call and deliberately kept for the life of the process, so every input runs
// against the same map. It mixes scalars, a null, a time and nested containers, one of them empty.
const tmpl::Value& Data() {
  static const auto* data = [] {
    using tmpl::Value;
    tmpl::Map m;
    m["a"] = Value::Text("A");
    m["i"] = Value::Int64(7);
    m["f"] = Value::Float(2.5);
    m["n"] = Value::Null();
    m["num"] = Value::Number("12");
    m["t"] = Value::Time(tarqo::Time::DateUTC(2024, 2, 29, 13, 4, 5));
    m["l"] = Value::List({Value::Int64(1), Value::Text("x"), Value::Null()});
    m["m"] = Value::Map({{"k", Value::Text("v")}, {"z", Value::List({})}});
    return new Value(Value::Map(std::move(m)));
  }();
  return *data;
}

// The add function indexes two arguments unchecked and so relies on its two declared Int
// parameters, while echo tests for an empty list first and then returns null.
tmpl::FuncMap Funcs() {
  using tmpl::Param;
  using tmpl::Value;
  tmpl::FuncMap f;
  f["fail"] = {{}, false, [](std::span<const Value>) -> tarqo::Result<Value> { return tarqo::Error::New("boom"); }};
  f["add"] = {{Param::Int, Param::Int}, false,
              [](std::span<const Value> a) -> tarqo::Result<Value> { return Value::Int(a[0].AsInt() + a[1].AsInt()); }};
  f["echo"] = {{Param::Any}, true, [](std::span<const Value> a) -> tarqo::Result<Value> {
                 return a.empty() ? Value::Null() : a[0];
               }};
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  tmpl::Limits limits;
  limits.maxSteps = 20000;
  limits.maxOutput = 1 << 16;
  limits.maxTemplateDepth = 200;
  limits.maxNesting = 200;
  tmpl::Template t = tmpl::New("fuzz");
  // Limits and functions are set before Parse so that both parsing and execution run with them in
  // place.
  t.SetLimits(limits).Funcs(Funcs());
  if (tarqo::Error err = t.Parse(text)) {
    if (err.Message().rfind("template: ", 0) != 0) std::abort();
    return 0;
  }
  auto out = t.Execute(Data());
  // A template that calls fail raises a bare "boom", which must still come back with the prefix.
  if (!out.ok() && out.error().Message().rfind("template: ", 0) != 0) std::abort();
  // Output of exactly 65536 bytes passes; one byte more aborts.
  if (out.ok() && out->size() > limits.maxOutput) std::abort();
  return 0;
}
