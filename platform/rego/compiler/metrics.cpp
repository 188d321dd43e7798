/*
 * Exports the collected metrics as one object value, leaving the collector unchanged.
 */
#include "rego/compiler/metrics.h"

#include <utility>
#include <vector>

namespace rego {

Value Metrics::AsValue() const {
  std::vector<std::pair<Term, Term>> items;
  // Map keys are unique, so no member repeats.
  for (const auto& [k, v] : values) items.emplace_back(Term(Value::String(k)), Term(Value::Int(v)));
  return Value::Object(std::move(items));
}

}  // namespace rego
