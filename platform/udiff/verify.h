// Checks a unified diff against the two texts it was made from, for tests and
// the fuzz target: applied to `from` it must give `to`, its hunk headers must
// count their lines and name where they start (an empty side as "L,0" after
// line L, as patch tools read it), each change has at most three lines of context on either
// side, hunks lie more than six unchanged lines apart, and, with shortest,
// for small texts the number of changed lines is the least possible. Returns
// "" when all hold, else what failed.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "udiff/udiff.h"

namespace udiff {

namespace verify_detail {

inline bool TakeLine(std::string_view& s, std::string_view& line) {
  if (s.empty()) return false;
  size_t nl = s.find('\n');
  size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
  line = s.substr(0, end);
  s.remove_prefix(end);
  return true;
}

// "L" or "L,N"; *hasCount tells which.
inline bool ParseRange(std::string_view& s, long* first, long* count, bool* hasCount) {
  auto number = [&](long* out) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') n++;
    if (n == 0 || n > 9) return false;
    *out = std::strtol(std::string(s.substr(0, n)).c_str(), nullptr, 10);
    s.remove_prefix(n);
    return true;
  };
  if (!number(first)) return false;
  *hasCount = !s.empty() && s[0] == ',';
  if (*hasCount) {
    s.remove_prefix(1);
    return number(count);
  }
  return true;
}

inline size_t LCS(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t i = 1; i <= a.size(); i++) {
    for (size_t j = 1; j <= b.size(); j++) {
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace verify_detail

inline std::string Verify(std::string_view from, std::string_view to, std::string_view diff, bool shortest = true) {
  using namespace verify_detail;
  if (from == to) return diff.empty() ? "" : "equal texts gave a diff";
  std::string_view s = diff, line;
  if (!TakeLine(s, line) || line.substr(0, 4) != "--- ") return "no --- line";
  if (!TakeLine(s, line) || line.substr(0, 4) != "+++ ") return "no +++ line";
  std::vector<std::string_view> a = SplitLines(from);
  std::string out;
  size_t cursor = 0;           // lines of a copied or consumed so far
  long outLines = 0;           // lines of the result so far
  long lastChangeEnd = -1;     // a-index after the last change of the previous hunk
  size_t changed = 0;
  int hunks = 0;
  while (!s.empty()) {
    TakeLine(s, line);
    std::string_view h = line;
    if (h.substr(0, 4) != "@@ -") return "bad hunk header: " + std::string(line);
    h.remove_prefix(4);
    long fa = 0, ca = 1, fb = 0, cb = 1;
    bool hasA = false, hasB = false;
    if (!ParseRange(h, &fa, &ca, &hasA) || h.substr(0, 2) != " +") return "bad from range: " + std::string(line);
    h.remove_prefix(2);
    if (!ParseRange(h, &fb, &cb, &hasB) || h != " @@\n") return "bad to range: " + std::string(line);
    // A count of 1 is left out; 0 is written, so that an empty side reads "L,0".
    if ((hasA && ca == 1) || (hasB && cb == 1)) return "count of 1 written: " + std::string(line);
    // The body.
    struct BodyLine {
      char kind;
      std::string text;
    };
    std::vector<BodyLine> body;
    while (!s.empty() && s.substr(0, 2) != "@@") {
      TakeLine(s, line);
      if (line == "\\ No newline at end of file\n") {
        if (body.empty() || body.back().text.empty() || body.back().text.back() != '\n') return "stray marker";
        body.back().text.pop_back();
        continue;
      }
      if (line.empty() || (line[0] != ' ' && line[0] != '-' && line[0] != '+') || line.back() != '\n') {
        return "bad body line: " + std::string(line);
      }
      body.push_back({line[0], std::string(line.substr(1))});
    }
    long na = 0, nb = 0;
    for (const auto& l : body) {
      if (l.kind != '+') na++;
      if (l.kind != '-') nb++;
    }
    if ((hasA && na != ca) || (!hasA && na != 1) || (hasB && nb != cb) || (!hasB && nb != 1)) {
      return "counts do not match the body: " + std::string(line);
    }
    size_t start = static_cast<size_t>(na > 0 ? fa - 1 : fa);
    if ((na > 0 && fa < 1) || start < cursor || start > a.size()) return "hunk out of order or range";
    // Context: at most three lines before the first and after the last change.
    size_t lead = 0, trail = 0;
    while (lead < body.size() && body[lead].kind == ' ') lead++;
    while (trail < body.size() && body[body.size() - 1 - trail].kind == ' ') trail++;
    if (lead == body.size()) return "hunk without changes";
    if (lead > 3 || trail > 3) return "context over 3";
    if (lead < 3 && start != 0) return "context cut short at the start";
    if (hunks > 0 && static_cast<long>(start + lead) - lastChangeEnd <= 6) return "hunks 6 or fewer lines apart";
    for (; cursor < start; cursor++, outLines++) out += a[cursor];
    // The to side starts where the result stands; an empty one names the line before it.
    if (fb != (nb > 0 ? outLines + 1 : outLines)) return "to range at the wrong line: " + std::string(line);
    for (const auto& l : body) {
      if (l.kind == '+') {
        out += l.text;
        outLines++;
        changed++;
        continue;
      }
      if (cursor >= a.size() || a[cursor] != l.text) return "line does not match the from text: " + l.text;
      if (l.kind == ' ') {
        out += l.text;
        outLines++;
      } else {
        changed++;
      }
      cursor++;
    }
    if (trail < 3 && cursor != a.size()) return "context cut short at the end";
    lastChangeEnd = static_cast<long>(cursor - trail);
    hunks++;
  }
  for (; cursor < a.size(); cursor++) out += a[cursor];
  if (out != to) return "applied diff does not give the to text";
  std::vector<std::string_view> b = SplitLines(to);
  if (shortest && a.size() <= 400 && b.size() <= 400 && changed != a.size() + b.size() - 2 * LCS(a, b)) {
    return "not a shortest edit script";
  }
  return "";
}

}  // namespace udiff
