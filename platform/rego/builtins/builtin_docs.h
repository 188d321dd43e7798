// The documentation of the standard built-ins: what each does, its
// categories, and what each argument and the result is. Error reports of
// invalid arguments and capability documents carry it.
#pragma once

#include <string_view>
#include <vector>

namespace rego {
class BuiltinRegistry;
}

namespace rego::bi {

struct ArgDoc {
  const char* name;
  const char* description;
};

struct BuiltinDoc {
  const char* name;
  const char* description;
  const char* categories;  // comma-separated
  const ArgDoc* args;
  int nargs;
  ArgDoc result;
};

const std::vector<BuiltinDoc>& BuiltinDocs();

// Gives the registry's built-ins that have documentation their descriptions
// and categories, and their arguments and results names and descriptions
// (where the argument counts agree).
void DocumentBuiltins(BuiltinRegistry& r);

}  // namespace rego::bi
