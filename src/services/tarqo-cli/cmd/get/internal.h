// Helpers shared by the get commands.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ferrors/result.h"
#include "utils/osfile.h"

namespace tarqo::get {

using ::tarqo::ErrnoText;
std::string LowerASCII(std::string s);
// Without white space at either end.
std::string TrimSpace(std::string_view s);

// An RFC 3339 time (fraction optional) in the local zone as "Jan _2
// 15:04:05.000"; text that is no such time is shown as it is.
std::string LogTime(const std::string& rfc3339);

// The distinct decision mapping keys of the columns of all decisions of a
// decision search answer, sorted; the answer must decode as such.
Result<std::vector<std::string>> DecisionColumnKeys(std::string_view body);

// Reads the whole archive without writing anything: an error unless it is a
// complete gzip-compressed tar archive.
Error CheckArchive(std::string_view archive);

// Writes the entries of a gzip-compressed tar archive beneath root, an
// existing directory, all of them or nothing: directories (existing ones are
// kept) and regular files (replacing the files of those names), with the
// parent directories of every entry; other kinds are skipped, and so is an
// entry naming root itself. Every entry is checked before the first one is
// written: a name that would leave root or that the file system could not
// take (a name over kMaxNameBytes, a path with root over kMaxPathBytes),
// more folders than tar::MaxFolders, a symbolic link or anything else but a
// directory or a regular file in the way, a folder on another file system
// than root's, a cut archive, or a name that the archive holds both as a
// file and as a directory fails the whole unpacking. Files in root that the
// archive does not name are left alone. A signal that ends the run leaves
// root as it was, or, once every file is in place, with all of them; a run
// killed outright leaves some in place, each file whole, and a working
// folder that the next unpacking into root removes.
Error Unpack(std::string_view archive, const std::string& root);

// For tests: called as Unpack goes, after each file it has written in its
// working folder and after each it has put in place (with how many so far),
// and once all of them stay, before the working folder goes.
struct UnpackSeam {
  std::function<void(size_t)> staged;
  std::function<void(size_t)> placed;
  std::function<void()> kept;
};
UnpackSeam& UnpackTestSeam();

}  // namespace tarqo::get
