#include "udiff/udiff.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

namespace udiff {
namespace {

constexpr int kContext = 3;
// The search bound for a stretch of changed lines: the square root of their
// number, but at least 1024, so that up to 2048 lines always get a shortest
// script; and for very long stretches (over about 500,000 lines) lower, so
// that the search takes about kSearchSteps steps at most (a step costs a few
// nanoseconds), but never below 16.
constexpr int64_t kMinCost = 1024;
constexpr int64_t kLeastCost = 16;
constexpr int64_t kSearchSteps = int64_t{500} * 1000 * 1000;

int64_t CostBound(const Effort& effort, int64_t lines) {
  if (effort.maxCost > 0) return effort.maxCost;
  const int64_t root = std::max(kMinCost, static_cast<int64_t>(std::sqrt(static_cast<double>(lines))));
  return std::min(root, std::max(kLeastCost, kSearchSteps / std::max<int64_t>(lines, 1)));
}

// Myers' linear-space search over lines interned as integers, bounded by
// maxCost edits from each end of a stretch. Marks the lines of a that are
// deleted and those of b that are inserted.
class Myers {
 public:
  Myers(const std::vector<int32_t>& a, const std::vector<int32_t>& b, std::vector<bool>& delA,
        std::vector<bool>& insB, int64_t maxCost)
      : a_(a), b_(b), delA_(delA), insB_(insB), maxCost_(maxCost) {
    // Diagonals -d..d are visited, d never beyond the bound nor past half
    // of what the texts hold (where the two searches must have met).
    const int64_t reach = std::min<int64_t>(maxCost, static_cast<int64_t>(a.size() + b.size()) / 2 + 1) + 2;
    fwd_.resize(static_cast<size_t>(2 * reach + 1));
    bwd_.resize(static_cast<size_t>(2 * reach + 1));
    off_ = reach;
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
  // shortest path; both sides of it need fewer edits than the whole. Past
  // the bound, an empty run where the stretch is split.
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
      if (d > maxCost_) return Split(aLo, bLo, n, m, d - 1);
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

  // The bound is spent after d edits from each end without the searches
  // meeting: split at the point, of those reached, that lies furthest from
  // its own end (x + y forward, u + v backward). Its side then takes about
  // d edits at most, found cheaply; the other side is searched anew. Any
  // inner point gives a correct script; the corners are never taken, so
  // that each side is smaller than the whole.
  Snake Split(int64_t aLo, int64_t bLo, int64_t n, int64_t m, int64_t d) {
    const int64_t* vf = fwd_.data() + off_;
    const int64_t* vb = bwd_.data() + off_;
    // The point of diagonal k nearest to x that lies in the n x m grid, as
    // its x, or -1 when the diagonal misses the grid.
    auto onGrid = [&](int64_t k, int64_t x) -> int64_t {
      const int64_t lo = std::max<int64_t>(0, k), hi = std::min(n, m + k);
      return lo > hi ? -1 : std::clamp(x, lo, hi);
    };
    int64_t best = 0, bestX = (n + 1) / 2, bestY = m / 2;  // the middle, if nothing better
    for (int64_t k = -d; k <= d; k += 2) {
      const int64_t x = onGrid(k, vf[k]);
      const int64_t gone = 2 * x - k;  // x + y
      if (x >= 0 && gone > best && gone < n + m) best = gone, bestX = x, bestY = x - k;
    }
    for (int64_t c = -d; c <= d; c += 2) {
      const int64_t u = onGrid(c, vb[c]);
      const int64_t gone = 2 * u - c;  // u + v
      if (u >= 0 && gone > best && gone < n + m) best = gone, bestX = n - u, bestY = m - (u - c);
    }
    return {aLo + bestX, bLo + bestY, aLo + bestX, bLo + bestY};
  }

  const std::vector<int32_t>& a_;
  const std::vector<int32_t>& b_;
  std::vector<bool>& delA_;
  std::vector<bool>& insB_;
  const int64_t maxCost_;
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

std::vector<Op> Lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                      const Effort& effort) {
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

  // The changed stretch between the common head and tail.
  size_t head = 0, tail = 0;
  while (head < ia.size() && head < ib.size() && ia[head] == ib[head]) head++;
  while (tail < ia.size() - head && tail < ib.size() - head && ia[ia.size() - 1 - tail] == ib[ib.size() - 1 - tail]) {
    tail++;
  }
  const size_t aEnd = ia.size() - tail, bEnd = ib.size() - tail;

  // A long stretch sets aside the lines that the other side lacks: they are
  // edits in every script, and a side of few lines against one of many new
  // lines leaves little to search. A short one is searched as it is.
  const auto stretch = static_cast<int64_t>(aEnd - head + bEnd - head);
  const bool setAside = stretch > 2 * CostBound(effort, stretch);
  std::vector<int32_t> inA, inB;  // how often each line is found on each side
  if (setAside) {
    inA.resize(ids.size());
    inB.resize(ids.size());
    for (size_t i = head; i < aEnd; i++) inA[ia[i]]++;
    for (size_t j = head; j < bEnd; j++) inB[ib[j]]++;
  }
  // The lines searched, moved to the front of ia and ib; those set aside
  // are marked as edits already.
  auto keep = [&](std::vector<int32_t>& lines, size_t end, const std::vector<int32_t>& other,
                  std::vector<bool>& marks) {
    size_t kept = 0;
    for (size_t i = head; i < end; i++) {
      if (setAside && other[lines[i]] == 0) {
        marks[i] = true;
      } else {
        lines[kept++] = lines[i];
      }
    }
    lines.resize(kept);
  };
  keep(ia, aEnd, inB, delA);
  keep(ib, bEnd, inA, insB);
  const auto n = static_cast<int64_t>(ia.size()), m = static_cast<int64_t>(ib.size());
  std::vector<bool> delS(ia.size()), insS(ib.size());
  Myers(ia, ib, delS, insS, CostBound(effort, n + m)).Compare(0, n, 0, m);
  // Back to the lines' own places: the searched ones are those not marked.
  auto place = [&](const std::vector<bool>& found, size_t end, std::vector<bool>& marks) {
    size_t k = 0;
    for (size_t i = head; i < end; i++) {
      if (!marks[i]) marks[i] = found[k++];
    }
  };
  place(delS, aEnd, delA);
  place(insS, bEnd, insB);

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

std::string Unified(std::string_view fromName, std::string_view toName, std::string_view from, std::string_view to,
                    const Effort& effort) {
  std::vector<std::string_view> a = SplitLines(from), b = SplitLines(to);
  std::vector<Op> ops = Lines(a, b, effort);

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
