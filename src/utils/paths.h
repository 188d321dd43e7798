// Slash-separated path and text joining.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ferrors/result.h"

namespace tarqo {

// Go's path.Clean: the shortest equivalent slash-separated path, resolving
// "." and ".." lexically; "" gives ".".
std::string CleanPath(std::string_view path);

// base joined with the parts and cleaned, when the result stays inside the
// cleaned base (the base itself, or below it: "/x/out2" is not inside
// "/x/out"). Otherwise "the destination file path %q is not within the base
// directory %q". Touches no file.
Result<std::string> SafeJoin(std::string_view base, std::initializer_list<std::string_view> parts);
Result<std::string> SafeJoin(std::string_view base, const std::vector<std::string>& parts);

// The parts without their leading and trailing "/", the empty ones left out,
// joined by "/": JoinPath({"/a/", "", "b//"}) is "a/b".
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string JoinPath(const std::vector<std::string>& parts);

// The non-empty texts joined with sep.
std::string JoinNonEmpty(std::string_view sep, std::initializer_list<std::string_view> parts);
std::string JoinNonEmpty(std::string_view sep, const std::vector<std::string>& parts);

}  // namespace tarqo
