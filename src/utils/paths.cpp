/*
 * Joins, cleans and measures slash-separated paths as plain text, without looking at the file
 * system, so symbolic links are not resolved. SafeJoin builds on CleanPath: it cleans the base,
 * appends the parts, cleans the whole and compares the two results. The public overloads of each
 * join differ only in their list type and share one template in the unnamed namespace.
 */
#include "utils/paths.h"

#include "utils/sprintf.h"

namespace tarqo {

Error CheckPathLength(std::string_view base, std::string_view rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    // The last component sets start to rel.size() + 1, which ends the loop. npos has to be
    // replaced first, since npos + 1 would wrap to 0 and start over.
    if (end == std::string_view::npos) end = rel.size();
    if (end - start > kMaxNameBytes) {
      return Errorf("a path component of %d bytes exceeds the file name limit (%d bytes)", end - start,
                    kMaxNameBytes);
    }
    start = end + 1;
  }
  size_t total = base.empty() ? rel.size() : base.size() + 1 + rel.size();
  // The extra byte is the terminating NUL: a total of 4095 passes and 4096 fails.
  if (total + 1 > kMaxPathBytes) {
    return Errorf("a path of %d bytes exceeds the path limit (%d bytes)", total, kMaxPathBytes);
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> segs;
  size_t dotdots = 0;  // leading ".." segments of a relative path, which cannot be resolved
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only an ordinary segment can be cancelled, not a ".." kept at the front. "a/../../b" drops
      // "a", then keeps one ".." and gives "../b"; in a rooted path the surplus ".." vanishes, so
      // "/../a" gives "/a".
      if (segs.size() > dotdots) {
        segs.pop_back();
      } else if (!rooted) {
        segs.push_back(seg);
        dotdots++;
      }
      continue;
    }
    segs.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < segs.size(); k++) {
    if (k) out += '/';
    out += segs[k];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

template <class Parts>
Result<std::string> SafeJoinImpl(std::string_view base, const Parts& parts) {
  std::string cleanBase = CleanPath(base);
  std::string joined = cleanBase;
  for (const auto& p : parts) {
    // A leading slash in a part does not restart the path: base "/x" with "/etc" gives "/x//etc",
    // cleaned to "/x/etc".
    joined += '/';
    joined += p;
  }
  std::string result = CleanPath(joined);
  bool inside;
  // The root needs its own case: it already ends in a slash, so the test below for a slash right
  // after the base would reject "/a".
  if (cleanBase == "/") {
    inside = !result.empty() && result[0] == '/';
  } else if (cleanBase == ".") {
    // A relative base: anything that does not climb out of it.
    inside = result != ".." && result.rfind("../", 0) != 0 && result[0] != '/';
  } else {
    inside = result == cleanBase ||
             (result.size() > cleanBase.size() && result.compare(0, cleanBase.size(), cleanBase) == 0 &&
              result[cleanBase.size()] == '/');
  }
  if (!inside) {
    return Errorf("the destination file path %q is not within the base directory %q", result, cleanBase);
  }
  return result;
}

template <class Parts>
std::string JoinNonEmptyImpl(std::string_view sep, const Parts& parts) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (std::string_view(p).empty()) continue;
    if (!first) out += sep;
    out += p;
    first = false;
  }
  return out;
}

template <class Parts>
std::string JoinPathImpl(const Parts& parts) {
  std::vector<std::string_view> trimmed;
  for (const auto& p : parts) {
    std::string_view s = p;
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    // A part made only of slashes is empty by now, and the join drops it.
    trimmed.push_back(s);
  }
  return JoinNonEmptyImpl("/", trimmed);
}

}  // namespace

Result<std::string> SafeJoin(std::string_view base, std::initializer_list<std::string_view> parts) {
  return SafeJoinImpl(base, parts);
}
Result<std::string> SafeJoin(std::string_view base, const std::vector<std::string>& parts) {
  return SafeJoinImpl(base, parts);
}

std::string JoinPath(std::initializer_list<std::string_view> parts) { return JoinPathImpl(parts); }
std::string JoinPath(const std::vector<std::string>& parts) { return JoinPathImpl(parts); }

std::string JoinNonEmpty(std::string_view sep, std::initializer_list<std::string_view> parts) {
  return JoinNonEmptyImpl(sep, parts);
}
std::string JoinNonEmpty(std::string_view sep, const std::vector<std::string>& parts) {
  return JoinNonEmptyImpl(sep, parts);
}

}  // namespace tarqo
