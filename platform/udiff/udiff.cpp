#include "udiff/udiff.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

namespace udiff {
namespace {

constexpr int kContext = 3;

// Myers' linear-space search over lines interned as integers. Marks the
// lines of a that are deleted and those of b that are inserted.
class Myers {
 public:
  Myers(const std::vector<int32_t>& a, const std::vector<int32_t>& b, std::vector<bool>& delA,
        std::vector<bool>& insB)
      : a_(a), b_(b), delA_(delA), insB_(insB) {
    size_t max = a.size() + b.size() + 2;
    fwd_.resize(2 * max + 1);
    bwd_.resize(2 * max + 1);
    off_ = static_cast<int64_t>(max);
  }

  void Compare(int64_t aLo, int64_t aHi, int64_t bLo, int64_t bHi) {
    for (;;) {
      while (aLo < aHi && bLo < bHi && a_[aLo] == b_[bLo]) aLo++, bLo++;
      while (aLo < aHi && bLo < bHi && a_[aHi - 1] == b_[bHi - 1]) aHi--, bHi--;
      if (aLo == aHi) {
        for (int64_t j = bLo; j < bHi; j++) insB_[j] = true;
        return;
      }
      if (bLo == bHi) {
        for (int64_t i = aLo; i < aHi; i++) delA_[i] = true;
        return;
      }
      Snake s = MiddleSnake(aLo, aHi, bLo, bHi);
      // Recurse on the smaller part and loop on the other, keeping the stack shallow.
      if ((s.x0 - aLo) + (s.y0 - bLo) < (aHi - s.x1) + (bHi - s.y1)) {
        Compare(aLo, s.x0, bLo, s.y0);
        aLo = s.x1, bLo = s.y1;
      } else {
        Compare(s.x1, aHi, s.y1, bHi);
        aHi = s.x0, bHi = s.y0;
      }
    }
  }

 private:
  // A diagonal run of equal lines, [x0, x1) of a against [y0, y1) of b, on a
  // shortest path; both sides of it need fewer edits than the whole.
  struct Snake {
    int64_t x0, y0, x1, y1;
  };

  // Both texts are non-empty and differ in their first and last lines.
  Snake MiddleSnake(int64_t aLo, int64_t aHi, int64_t bLo, int64_t bHi) {
    const int64_t n = aHi - aLo, m = bHi - bLo, delta = n - m;
    const bool odd = (delta & 1) != 0;
    int64_t* vf = fwd_.data() + off_;
    int64_t* vb = bwd_.data() + off_;
    vf[1] = 0;
    vb[1] = 0;
    for (int64_t d = 0;; d++) {
      // Forward: the furthest x on each diagonal k = x - y after d edits.
      for (int64_t k = -d; k <= d; k += 2) {
        int64_t x = (k == -d || (k != d && vf[k - 1] < vf[k + 1])) ? vf[k + 1] : vf[k - 1] + 1;
        int64_t y = x - k;
        const int64_t x0 = x, y0 = y;
        while (x < n && y < m && a_[aLo + x] == b_[bLo + y]) x++, y++;
        vf[k] = x;
        const int64_t c = delta - k;
        if (odd && c >= -(d - 1) && c <= d - 1 && vf[k] + vb[c] >= n) {
          return {aLo + x0, bLo + y0, aLo + x, bLo + y};
        }
      }
      // Backward, over the reversed texts: the furthest u = n - x on each
      // diagonal c = u - v, where c = delta - k.
      for (int64_t c = -d; c <= d; c += 2) {
        int64_t u = (c == -d || (c != d && vb[c - 1] < vb[c + 1])) ? vb[c + 1] : vb[c - 1] + 1;
        int64_t v = u - c;
        const int64_t u0 = u, v0 = v;
        while (u < n && v < m && a_[aHi - 1 - u] == b_[bHi - 1 - v]) u++, v++;
        vb[c] = u;
        const int64_t k = delta - c;
        if (!odd && k >= -d && k <= d && vf[k] + vb[c] >= n) {
          return {aHi - u, bHi - v, aHi - u0, bHi - v0};
        }
      }
    }
  }

  const std::vector<int32_t>& a_;
  const std::vector<int32_t>& b_;
  std::vector<bool>& delA_;
  std::vector<bool>& insB_;
  std::vector<int64_t> fwd_, bwd_;
  int64_t off_ = 0;
};

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  out.append(buf, static_cast<size_t>(n));
}

// "L,N", or "L" alone for one line. An empty side is "L,0" with L the line
// before it (0 at the start), the form patch tools require.
void AppendRange(std::string& out, char sign, int64_t first, int64_t count) {
  out += ' ';
  out += sign;
  AppendInt(out, count > 0 ? first + 1 : first);
  if (count != 1) {
    out += ',';
    AppendInt(out, count);
  }
}

void AppendLine(std::string& out, char prefix, std::string_view line) {
  out += prefix;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::vector<Op> Lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // Equal lines get equal numbers, so that the search compares integers.
  std::unordered_map<std::string_view, int32_t> ids;
  ids.reserve(a.size() + b.size());
  auto intern = [&](const std::vector<std::string_view>& lines) {
    std::vector<int32_t> out;
    out.reserve(lines.size());
    for (auto l : lines) out.push_back(ids.emplace(l, static_cast<int32_t>(ids.size())).first->second);
    return out;
  };
  std::vector<int32_t> ia = intern(a), ib = intern(b);
  std::vector<bool> delA(a.size()), insB(b.size());
  Myers(ia, ib, delA, insB).Compare(0, static_cast<int64_t>(a.size()), 0, static_cast<int64_t>(b.size()));

  std::vector<Op> ops;
  ops.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && !delA[i] && !insB[j]) {
      ops.push_back(Op::Equal);
      i++, j++;
      continue;
    }
    while (i < a.size() && delA[i]) ops.push_back(Op::Delete), i++;
    while (j < b.size() && insB[j]) ops.push_back(Op::Insert), j++;
  }
  return ops;
}

std::string QuoteName(std::string_view name) {
  auto needsQuote = [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '"' || c == '\\'; };
  if (std::none_of(name.begin(), name.end(), needsQuote)) return std::string(name);
  std::string out = "\"";
  for (unsigned char c : name) {
    if (!needsQuote(c)) {
      out += static_cast<char>(c);
      continue;
    }
    out += '\\';
    switch (c) {
      case '\a': out += 'a'; break;
      case '\b': out += 'b'; break;
      case '\t': out += 't'; break;
      case '\n': out += 'n'; break;
      case '\v': out += 'v'; break;
      case '\f': out += 'f'; break;
      case '\r': out += 'r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default: {
        char oct[4];
        std::snprintf(oct, sizeof oct, "%03o", c);
        out += oct;
      }
    }
  }
  out += '"';
  return out;
}

std::string Unified(std::string_view fromName, std::string_view toName, std::string_view from, std::string_view to) {
  std::vector<std::string_view> a = SplitLines(from), b = SplitLines(to);
  std::vector<Op> ops = Lines(a, b);

  // The changes as runs [start, end) of the op list.
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t k = 0; k < ops.size();) {
    if (ops[k] == Op::Equal) {
      k++;
      continue;
    }
    size_t start = k;
    while (k < ops.size() && ops[k] != Op::Equal) k++;
    runs.emplace_back(start, k);
  }
  if (runs.empty()) return "";

  std::string out;
  out += "--- ";
  out += QuoteName(fromName);
  out += "\n+++ ";
  out += QuoteName(toName);
  out += "\n";
  // Lines of a and b before op index pos, advanced as the hunks go forward.
  size_t pos = 0;
  int64_t ai = 0, bi = 0;
  for (size_t r = 0; r < runs.size();) {
    size_t last = r;
    while (last + 1 < runs.size() && runs[last + 1].first - runs[last].second <= 2 * kContext) last++;
    size_t begin = runs[r].first >= kContext ? runs[r].first - kContext : 0;
    size_t end = std::min(ops.size(), runs[last].second + kContext);
    for (; pos < begin; pos++) ai++, bi++;  // only equal lines lie between hunks
    int64_t fromCount = 0, toCount = 0;
    for (size_t k = begin; k < end; k++) {
      if (ops[k] != Op::Insert) fromCount++;
      if (ops[k] != Op::Delete) toCount++;
    }
    out += "@@";
    AppendRange(out, '-', ai, fromCount);
    AppendRange(out, '+', bi, toCount);
    out += " @@\n";
    for (; pos < end; pos++) {
      switch (ops[pos]) {
        case Op::Equal:
          AppendLine(out, ' ', a[ai]);
          ai++, bi++;
          break;
        case Op::Delete:
          AppendLine(out, '-', a[ai++]);
          break;
        case Op::Insert:
          AppendLine(out, '+', b[bi++]);
          break;
      }
    }
    r = last + 1;
  }
  return out;
}

}  // namespace udiff
