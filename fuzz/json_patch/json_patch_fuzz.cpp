// Splits the input into a document and a patch at the first newline, applies
// the patch and checks that the document is unchanged and that a patch built
// by Diff turns the document into the result.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/compare.h"
#include "json/decode.h"
#include "json/diff.h"
#include "json/patch.h"
#include "utils/testing/on_stack.h"

namespace {

using tarqo::json::Kind;

std::string Display(const tarqo::json::Json& v) {
  if (v.kind() == Kind::Bool) return v.BoolValue() ? "true" : "false";
  return std::string(v.Text());
}

// Equal, except that scalars of different kinds with one display text count
// as the same, as Diff sees them.
bool LooseEqual(const tarqo::json::Json& a, const tarqo::json::Json& b) {
  auto scalar = [](const tarqo::json::Json& v) {
    return v.kind() == Kind::Bool || v.kind() == Kind::Float || v.kind() == Kind::String;
  };
  if (scalar(a) && scalar(b) && a.kind() != b.kind()) return Display(a) == Display(b);
  if (a.kind() != b.kind()) return false;
  if (a.IsArray()) {
    auto x = a.AsArray(), y = b.AsArray();
    if (x.Len() != y.Len()) return false;
    for (int64_t i = 0; i < x.Len(); i++) {
      if (!LooseEqual(x.Value(i), y.Value(i))) return false;
    }
    return true;
  }
  if (a.IsObject()) {
    auto x = a.AsObject(), y = b.AsObject();
    if (x.Names() != y.Names()) return false;
    for (const auto& n : x.Names()) {
      if (!LooseEqual(x.Value(n), y.Value(n))) return false;
    }
    return true;
  }
  return tarqo::json::Equal(a, b);
}

void Run(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return;
  auto doc = tarqo::json::DecodeText(in.substr(0, nl));
  if (!doc.ok()) return;
  tarqo::json::Patch p;
  if (p.UnmarshalJSON(in.substr(nl + 1))) return;
  std::string before = doc->MarshalJSON();
  bool changed = false;
  auto out = p.ApplyTo(*doc, &changed);
  if (doc->MarshalJSON() != before) std::abort();
  if (!out.ok()) return;
  if (!changed && !tarqo::json::Equal(*out, *doc)) std::abort();
  (void)p.String();
  auto d = tarqo::json::Diff(*doc, *out);
  if (!d.ok()) std::abort();
  auto again = d->ApplyTo(*doc);
  if (!again.ok() || !LooseEqual(*again, *out)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Diff and the comparison here recurse: documents nest 10000 deep.
  tarqo::testing::OnStack(size_t(512) << 20, [&] { Run(data, size); });
  return 0;
}
