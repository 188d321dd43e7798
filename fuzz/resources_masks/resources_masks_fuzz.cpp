// Masks of the Kubernetes resources data source: the first line is a mask
// (a reference path or the legacy dotted form), the rest a JSON object that
// the mask is cut from, without and then with pruning.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/decode.h"
#include "json/deep.h"
#include "plugin/kubernetes/resources/filters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string_view mask = text.substr(0, nl);
  auto ref = tarqo::resources::parseMask(std::string(mask));
  (void)tarqo::resources::oldParseMasks(mask);
  if (!ref.ok() || nl == std::string_view::npos) return 0;
  auto doc = tarqo::json::DecodeText(text.substr(nl + 1));
  if (!doc.ok() || !doc->AsObject()) return 0;
  for (bool prune : {false, true}) {
    tarqo::json::Object o = tarqo::json::DeepCopyMap(doc->AsObject());
    (void)tarqo::resources::deleteInMap(ref->Path, ref->Err, o, prune);
    (void)o.MarshalJSON();
  }
  return 0;
}
