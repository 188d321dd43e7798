// Reads arbitrary bytes as YAML the ways the Rego engine does (yaml.unmarshal
// and its data and input files): what reads holds only JSON's kinds of
// values, UTF-8 texts and numbers the reference reads too, and writes as
// JSON that reads back as the same value; a failure says why. Read whole,
// the stream's first document is the one read alone.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../rego_json_kinds.h"
#include "rego/value/value_json.h"
#include "rego/value/value_yaml.h"

namespace {

void CheckValue(const rego::Value& v) {
  if (!fuzzcheck::AllJSON(v)) std::abort();
  auto again = rego::ParseJSONValue(rego::ToJSON(v));
  if (!again.ok() || !again->Equal(v)) std::abort();
}

void Check(std::string_view in, rego::YAMLRules rules) {
  auto v = rego::ReadYAMLValue(in, rules);
  auto all = rego::ReadYAMLValues(in, rules);
  if (!v.ok()) {
    if (v.error().Message().empty()) std::abort();
    // What the first document refuses, the whole stream refuses.
    if (all.ok()) std::abort();
    return;
  }
  CheckValue(*v);
  if (!all.ok()) {
    if (all.error().Message().empty()) std::abort();
    return;
  }
  // Every document reads as the first one does on its own.
  if (all->empty() ? !v->Is(rego::Kind::Null) : !all->front().Equal(*v)) std::abort();
  for (const rego::Value& d : *all) CheckValue(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(in, rego::YAMLRules::Reference);
  Check(in, rego::YAMLRules::Files);
  return 0;
}
