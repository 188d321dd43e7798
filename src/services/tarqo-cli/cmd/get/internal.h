// Helpers shared by the get commands.
#pragma once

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
// existing directory: directories (which must not exist yet) and regular
// files (created or truncated); other kinds are skipped, and so is an entry
// naming root itself. Names that would leave root are refused, and nothing
// is written through a symbolic link found beneath root.
Error Unpack(std::string_view archive, const std::string& root);

}  // namespace tarqo::get
