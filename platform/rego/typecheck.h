// Type checks of built-in calls in compiled bodies: operands whose types are
// known (constants, composites of them, variables bound to them or to
// built-in results) must fit the built-in's declaration.
#pragma once

#include <string>
#include <vector>

#include "rego/plan.h"

namespace rego {

struct TypeIssue {
  Location loc;
  // "<name>: invalid argument(s)\n\thave: (...)\n\twant: (...)"
  std::string message;
};

void CheckBodyTypes(const PBody& body, int nslots, std::vector<TypeIssue>* out);

}  // namespace rego
