/*
 * Reads version texts into Version values and ranks them. Parse cuts the text from its right end,
 * first the build part, then the pre-release, then the three numbers, and the first fault found
 * ends it with an error that quotes the offending text. Compare works on parsed versions alone,
 * while VersionCompare parses two texts and hands back one of them unchanged. Nothing is shared
 * between calls.
 */
#include "semver/semver.h"

#include "utils/sprintf.h"

namespace semver {

using tarqo::Error;
using tarqo::Result;

namespace {

// The empty text is not a number, so ParseNumber refuses the gap in "1..3".
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<uint64_t> ParseNumber(std::string_view s, const char* what) {
  if (!IsDigits(s)) return Error::New(tarqo::Sprintf("invalid %s number %q", what, s));
  if (s.size() > 1 && s[0] == '0') return Error::New(tarqo::Sprintf("%s number %q has a leading zero", what, s));
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since v * 10 + d would wrap silently. With v =
    // 1844674407370955161, digit 5 still fits (the limit is that same number), but for digit 6 the
    // limit drops to 1844674407370955160 and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return Error::New(tarqo::Sprintf("%s number %q is too large", what, s));
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    // Empty pieces are kept: "a..b" gives "a", "" and "b", and the empty one then fails
    // IsIdentifier. The pieces are views into s, so Parse copies those it stores.
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

// Numeric identifiers may exceed 64 bits: compare by length, then digits.
int CompareNumeric(const std::string& a, const std::string& b) {
  // Length decides only because Parse admits no leading zeros: "99" is below "100", but a
  // hand-filled "007" would rank above "10".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// Gives back exactly the text that Parse accepted, as identifiers are stored verbatim and numbers
// have one spelling.
std::string Version::String() const {
  std::string out = std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
  for (size_t i = 0; i < Pre.size(); ++i) out += (i == 0 ? "-" : ".") + Pre[i];
  for (size_t i = 0; i < Build.size(); ++i) out += (i == 0 ? "+" : ".") + Build[i];
  return out;
}

Result<Version> Parse(std::string_view text) {
  if (text.empty()) return Error::New("empty version");
  Version v;
  std::string_view rest = text;
  // The plus sign must be cut off before the dash is sought, because build identifiers may contain
  // dashes: in "1.0.0+a-b" the dash starts no pre-release.
  size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    for (std::string_view id : Split(rest.substr(plus + 1), '.')) {
      if (!IsIdentifier(id)) return Error::New(tarqo::Sprintf("invalid build identifier %q in %q", id, text));
      v.Build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates; "1.0.0-x-y" has the single identifier "x-y".
  size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    for (std::string_view id : Split(rest.substr(dash + 1), '.')) {
      if (!IsIdentifier(id)) return Error::New(tarqo::Sprintf("invalid pre-release identifier %q in %q", id, text));
      if (IsDigits(id) && id.size() > 1 && id[0] == '0') {
        return Error::New(tarqo::Sprintf("pre-release number %q has a leading zero", id));
      }
      v.Pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  // The three numbers, found in place (policies compare versions on every evaluation).
  size_t d1 = rest.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos || rest.find('.', d2 + 1) != std::string_view::npos)
    return Error::New(tarqo::Sprintf("%q is not of the form MAJOR.MINOR.PATCH", text));
  TARQO_ASSIGN_OR_RETURN(v.Major, ParseNumber(rest.substr(0, d1), "major"));
  TARQO_ASSIGN_OR_RETURN(v.Minor, ParseNumber(rest.substr(d1 + 1, d2 - d1 - 1), "minor"));
  TARQO_ASSIGN_OR_RETURN(v.Patch, ParseNumber(rest.substr(d2 + 1), "patch"));
  return v;
}

int Compare(const Version& a, const Version& b) {
  if (a.Major != b.Major) return a.Major < b.Major ? -1 : 1;
  if (a.Minor != b.Minor) return a.Minor < b.Minor ? -1 : 1;
  if (a.Patch != b.Patch) return a.Patch < b.Patch ? -1 : 1;
  // Reached with equal numbers only; the side without a pre-release is the higher one.
  if (a.Pre.empty() != b.Pre.empty()) return a.Pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.Pre.size() && i < b.Pre.size(); ++i) {
    const std::string& x = a.Pre[i];
    const std::string& y = b.Pre[i];
    bool xn = IsDigits(x), yn = IsDigits(y);
    int c;
    if (xn && yn) c = CompareNumeric(x, y);
    else if (xn != yn) c = xn ? -1 : 1;
    else c = x < y ? -1 : (x > y ? 1 : 0);
    if (c != 0) return c;
  }
  if (a.Pre.size() != b.Pre.size()) return a.Pre.size() < b.Pre.size() ? -1 : 1;
  return 0;
}

std::string VersionCompare(std::string_view a, std::string_view b) {
  auto vb = Parse(b);
  if (!vb.ok()) return std::string(a);
  auto va = Parse(a);
  if (!va.ok()) return std::string(b);
  // Decided before the numbers are looked at: "2.0.0-rc.1" against "1.0.0" gives "1.0.0", although
  // Compare ranks the former higher.
  if (va->Pre.empty() != vb->Pre.empty()) return std::string(va->Pre.empty() ? a : b);
  return Compare(*va, *vb) > 0 ? std::string(a) : std::string(b);
}

}  // namespace semver
