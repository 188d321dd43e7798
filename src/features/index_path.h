// Index paths: "/"-separated parts whose shell-style references ($1, ${2},
// $NAME) expand to index arguments or to the text of other flags.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarqo::features {

// Looks a flag up by name and gives its value as text, or nothing when no
// flag has that name.
using FlagTextLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Expands the references of one part. A reference that expands to nothing
// (a position beyond the arguments, a name that is no flag) makes the whole
// part "default".
std::string ExpandIndexPart(std::string_view part, const std::vector<std::string>& args,
                            const FlagTextLookup& lookup);

// Splits the path at every "/" and expands each part.
std::vector<std::string> ExpandIndexPath(std::string_view path, const std::vector<std::string>& args,
                                         const FlagTextLookup& lookup);

}  // namespace tarqo::features
