// Loading policy files from command-line paths, as the reference engine's
// eval and test commands read their arguments.
//
//   auto l = rego::bundle::LoadPaths({"policies", "extra.json"});
//
// ".rego" files are modules (kept as text, by the name as given, without a
// leading "./"). ".json", ".yaml" and ".yml" files are data: a file named as
// an argument merges at the root of data (it must hold an object), a file
// found under a directory argument goes to its folder's path relative to that
// argument, whatever the file's name ("d/x/data.yaml" of "d" is data.x).
// Directories are walked depth first, each one's entries in name order.
// Objects merge member by member; any other value that two files define at
// one path is refused, even when they are equal:
//   "y.yaml: merge error: conflicting values at data.a, also defined in x.yaml"
// The documents read are permanent values (rego::PermanentScope): a tool
// loads its data once and keeps it until it exits.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rego/value/value.h"
#include "utils/ferrors/result.h"

namespace rego::bundle {

struct LoadedPaths {
  std::map<std::string, std::string> modules;  // file name -> text
  Value data;
};

tarqo::Result<LoadedPaths> LoadPaths(const std::vector<std::string>& paths);

}  // namespace rego::bundle
