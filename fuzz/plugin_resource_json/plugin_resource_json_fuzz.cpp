// Arbitrary bytes as a resource tree in JSON: an error, or a tree that diffs
// against a fixed tree both ways and whose written form reads back to a tree
// that goes through JSON unchanged (the first writing replaces bytes that are
// no UTF-8, as the JSON writer does everywhere).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json/decode.h"
#include "plugin/resource.h"

namespace {

const tarqo::plugin::Resource& Fixed() {
  using namespace tarqo;
  static const plugin::Resource* tree = [] {
    auto* r = new plugin::Resource();
    const Time t = Time::Unix(1700000000).UTC();
    r->SetTimestamp("", t);
    (void)r->SetContent("a/b", t, *json::DecodeText(R"({"k": [1, "x", null]})"));
    (void)r->SetContent("a/c", t, json::NewBlob("bytes"));
    (void)r->SetContent("d", t, *json::DecodeText("1.50"));
    return r;
  }();
  return *tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarqo;
  plugin::Resource r;
  if (plugin::UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data), size), r)) return 0;
  (void)r.Diff(&Fixed());
  (void)Fixed().Diff(&r);
  (void)r.Diff(nullptr);
  auto text = plugin::MarshalJSON(r);
  if (!text.ok()) return 0;
  plugin::Resource back;
  if (tarqo::Error err = plugin::UnmarshalJSON(*text, back)) {
    std::fprintf(stderr, "written tree does not read back: %s\n%s\n", err.Message().c_str(), text->c_str());
    std::abort();
  }
  auto again = plugin::MarshalJSON(back);
  plugin::Resource twice;
  if (!again.ok() || plugin::UnmarshalJSON(*again, twice) || !twice.Equal(back)) {
    std::fprintf(stderr, "tree changed on its way through JSON:\n%s\n", text->c_str());
    std::abort();
  }
  return 0;
}
