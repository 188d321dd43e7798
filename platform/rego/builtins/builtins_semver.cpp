// semver.compare and semver.is_valid (a leading "v" is allowed).
#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "semver/semver.h"
#include "utils/sprintf.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

tarqo::Result<semver::Version> ParseVersion(std::string_view s) {
  // Drops a single lowercase v: "v1.2.3" is parsed as "1.2.3", while "vv1.2.3" still reaches the
  // parser as "v1.2.3".
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  return semver::Parse(s);
}

Error SemverCompare(BuiltinContext&, Args a, Out out) {
  // Both kinds are checked before either text is parsed, so a non-string second operand is
  // reported ahead of a malformed first version.
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  auto x = ParseVersion(a[0].Str());
  // Quotes the operand as the caller wrote it, including any leading v.
  if (!x.ok()) return BuiltinError("operand 1: string " + tarqo::Quote(a[0].Str()) + " is not a valid SemVer");
  auto y = ParseVersion(a[1].Str());
  if (!y.ok()) return BuiltinError("operand 2: string " + tarqo::Quote(a[1].Str()) + " is not a valid SemVer");
  *out = Value::Int(semver::Compare(*x, *y));
  return {};
}

// A non-string yields false, not an error; the kind test short-circuits, so Str() is reached only
// for strings.
Error SemverIsValid(BuiltinContext&, Args a, Out out) {
  *out = Value::Bool(a[0].Is(Kind::String) && ParseVersion(a[0].Str()).ok());
  return {};
}

}  // namespace

void RegisterSemverBuiltins(BuiltinRegistry& r) {
  using namespace types;
  Add(r, "semver.compare", Fn({S(), S()}, N()), SemverCompare);
  Add(r, "semver.is_valid", Fn({Any()}, B()), SemverIsValid);
}

}  // namespace rego
