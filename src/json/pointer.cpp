/*
 * Converts between slash-separated texts and lists of segments. For pointers, preparePointer
 * splits at "/" before unescaping each piece, so a "~1" never starts a new segment, and NewPointer
 * reverses this by escaping each segment before joining. PathSegments does no unescaping, so it
 * gives back what BuildPath was given only when no segment holds "~" or "/".
 */
#include "json/pointer.h"

namespace tarqo::json {

std::string UnescapePointerSeg(std::string_view seg) {
  if (seg.find('~') == std::string_view::npos) return std::string(seg);
  // Two passes, as the replacements are defined: "~1" first, then "~0".
  std::string a;
  a.reserve(seg.size());
  for (size_t i = 0; i < seg.size(); i++) {
    if (seg[i] == '~' && i + 1 < seg.size() && seg[i + 1] == '1') {
      a += '/';
      i++;
    } else {
      a += seg[i];
    }
  }
  std::string b;
  b.reserve(a.size());
  // A "~" not followed by "0", or at the very end, is kept as it is: "~2" stays "~2".
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] == '~' && i + 1 < a.size() && a[i + 1] == '0') {
      b += '~';
      i++;
    } else {
      b += a[i];
    }
  }
  return b;
}

std::string EscapePointerSeg(std::string_view seg) {
  std::string out;
  out.reserve(seg.size());
  // Each input character is escaped once, so the "~" of a new "~1" is not escaped again.
  for (char c : seg) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::vector<std::string>> preparePointer(std::string_view pointer) {
  std::vector<std::string> segs;
  if (pointer.empty()) return segs;
  if (pointer[0] != '/') return Error::New("Invalid pointer");
  size_t start = 1;
  while (true) {
    size_t slash = pointer.find('/', start);
    std::string_view piece = pointer.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    segs.push_back(UnescapePointerSeg(piece));
    // The last piece is added before leaving, even when empty: "/a/" gives "a" and "".
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segs;
}

std::string NewPointer(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += EscapePointerSeg(s);
  }
  return out;
}

std::string BuildPath(const std::vector<std::string>& segments) { return NewPointer(segments); }

std::vector<std::string> PathSegments(std::string_view path) {
  std::vector<std::string> segs;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  // Here "/" gives no segments, unlike in preparePointer, where it gives one empty segment.
  if (path.empty()) return segs;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segs.emplace_back(path.substr(start));
      break;
    }
    segs.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segs;
}

}  // namespace tarqo::json
