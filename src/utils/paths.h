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

// What the file systems the tool writes to accept: a name of at most 255
// bytes, and a path of at most 4,096 bytes with its terminating NUL.
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxPathBytes = 4096;

// An error when a slash-separated component of rel is longer than
// kMaxNameBytes ("a path component of %d bytes exceeds the file name limit
// (%d bytes)"), or when base, "/" and rel together do not fit kMaxPathBytes
// ("a path of %d bytes exceeds the path limit (%d bytes)"). An empty base
// counts rel alone. Names nothing of the path: callers say which one it is.
Error CheckPathLength(std::string_view base, std::string_view rel);

// The non-empty texts joined with sep.
std::string JoinNonEmpty(std::string_view sep, std::initializer_list<std::string_view> parts);
std::string JoinNonEmpty(std::string_view sep, const std::vector<std::string>& parts);

}  // namespace tarqo
