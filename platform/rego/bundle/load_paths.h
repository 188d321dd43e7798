// Loading policy files from command-line paths, as the reference engine's
// eval and test commands read their arguments.
//
//   auto l = rego::bundle::LoadPaths({"policies", "extra.json"});
//   if (!l.problems.empty()) ...  // LoadingErrorsText(messages)
//
// ".rego" files are modules (kept as text, by the name as given, without a
// leading "./"). ".json", ".yaml" and ".yml" files are data: a file named as
// an argument merges at the root of data (it must hold an object), a file
// found under a directory argument goes to its folder's path relative to that
// argument, whatever the file's name ("d/x/data.yaml" of "d" is data.x).
// Directories are walked depth first, each one's entries in name order,
// and only files of those kinds are read there. A file of another name given
// as an argument (a ".txt", a name without extension, a /dev/fd/N pipe) is
// read all the same: a module when it parses as one in `version`, else JSON
// or YAML data (an object, else "document must be of type object"), else
// "can't recognize file type".
// YAML reads as the reference reads it (ParseYAMLValue); an empty YAML file
// is null, refused at the root, and its errors read "x.yaml: error converting
// YAML to JSON: yaml: ...".
// Objects merge member by member; any other value that two files define at
// one path is refused, even when they are equal:
//   "y.yaml: merge error: conflicting values at data.a, also defined in x.yaml"
// The documents read are permanent values (rego::PermanentScope): a tool
// loads its data once and keeps it until it exits.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "rego/value/ast.h"
#include "rego/value/value.h"
#include "utils/ferrors/error.h"

namespace rego::bundle {

// A path that could not be loaded: it does not exist ("stat nosuchdir: no
// such file or directory"), cannot be read or decoded, or its data
// conflicts with an earlier file's.
struct LoadProblem {
  std::string file;
  std::string message;
};

struct LoadedPaths {
  std::map<std::string, std::string> modules;  // file name -> text
  Value data;
  // Every path loaded, in loading order, names as reported: the files found
  // and the arguments that do not exist.
  std::vector<std::string> files;
  // In loading order; loading goes on past each, so all are reported at
  // once. The data is incomplete when there are any.
  std::vector<LoadProblem> problems;
};

LoadedPaths LoadPaths(const std::vector<std::string>& paths, RegoVersion version = RegoVersion::V1);

// The loading problems and the parse errors of the loaded modules together,
// in loading order, as the reference lists them: each entry is a problem's
// message, or (parseIndex >= 0) the index of an error in the AstErrors of
// `parseErr`. A parse failure of another kind comes last, as a message.
struct LoadingError {
  std::string message;
  int parseIndex = -1;
};
std::vector<LoadingError> LoadingErrors(const LoadedPaths& loaded, const tarqo::Error& parseErr);

// "1 error occurred during loading: m", or "N errors occurred during
// loading:" and the messages on lines of their own.
std::string LoadingErrorsText(const std::vector<std::string>& messages);

}  // namespace rego::bundle
