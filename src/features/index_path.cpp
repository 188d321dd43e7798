/*
 * Expands shell-style references in index paths. ExpandIndexPath cuts the path at slashes and
 * hands each piece to ExpandIndexPart, which copies literal text and asks ShellName for the
 * reference after a "$"; a number from 0 to 255 then stands for an argument, another name goes to
 * the lookup. One unresolved reference turns its own part into "default" and leaves the other
 * parts alone.
 */
#include "features/index_path.h"

namespace tarqo::features {
namespace {

bool IsShellSpecial(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool IsAlnum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name of the reference that follows a "$" and how many bytes it takes;
// an empty name with a width eats bad syntax, with width 0 leaves the "$".
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // "${" without its brace
  }
  // Without braces a digit stands alone: "$10" is argument 1 followed by a literal 0, while
  // "${10}" is argument 10.
  if (IsShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsAlnum(s[i])) ++i;
  return {s.substr(0, i), i};
}

// An argument position: a decimal number not above 255.
std::optional<int> Position(std::string_view name) {
  if (name.empty()) return std::nullopt;
  int n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    // Checked after each digit, so a long run of digits cannot overflow `n`; 256 counts as a flag
    // name.
    if (n > 255) return std::nullopt;
  }
  return n;
}

}  // namespace

std::string ExpandIndexPart(std::string_view part, const std::vector<std::string>& args,
                            const FlagTextLookup& lookup) {
  std::string out;
  bool missing = false;
  size_t i = 0;
  for (size_t j = 0; j < part.size(); ++j) {
    // A "$" at the very end stays literal, so ShellName can rely on a non-empty text.
    if (part[j] != '$' || j + 1 >= part.size()) continue;
    out.append(part.substr(i, j - i));
    auto [name, width] = ShellName(part.substr(j + 1));
    if (name.empty() && width > 0) {
      // Bad syntax: dropped with its "$".
    } else if (name.empty()) {
      out += '$';
    } else if (std::optional<int> pos = Position(name)) {
      if (*pos >= 1 && static_cast<size_t>(*pos) <= args.size()) {
        out += args[*pos - 1];
      } else {
        missing = true;
      }
    } else if (std::optional<std::string> text = lookup ? lookup(std::string(name)) : std::nullopt) {
      out += *text;
    } else {
      missing = true;
    }
    // With "x-$1", j is 2 and width 1: j moves to 3 and `i` to 4, just past the reference.
    j += width;
    i = j + 1;
  }
  if (missing) return "default";
  if (i == 0) return std::string(part);
  if (i < part.size()) out.append(part.substr(i));
  return out;
}

std::vector<std::string> ExpandIndexPath(std::string_view path, const std::vector<std::string>& args,
                                         const FlagTextLookup& lookup) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // For the last piece `slash` is npos; npos - start still exceeds the rest, and substr stops at
    // the end.
    parts.push_back(ExpandIndexPart(path.substr(start, slash - start), args, lookup));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace tarqo::features
