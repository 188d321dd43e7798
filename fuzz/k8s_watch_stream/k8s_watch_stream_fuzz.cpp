// Watch streams cut into chunks (the first byte picks the chunk size): the
// events decoded must not depend on the chunks, and every "ERROR" object and
// every body taken as an error answer must give a status error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "k8s/status.h"
#include "k8s/watch.h"

namespace {

// The types of the events up to the first malformed one; "!" marks the failure.
std::vector<std::string> Decode(std::string_view data, size_t chunk) {
  kube::EventDecoder d;
  std::vector<std::string> types;
  for (size_t i = 0; i < data.size(); i += chunk) {
    d.Feed(data.substr(i, chunk));
    for (;;) {
      auto e = d.Next();
      if (!e.ok()) {
        types.push_back("!");
        return types;
      }
      if (!*e) break;
      types.push_back((*e)->type);
      if ((*e)->type == "ERROR" && !kube::AsStatusError(kube::ErrorFromObject((*e)->object))) std::abort();
    }
  }
  return types;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 16;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (Decode(text, chunk) != Decode(text, text.size() + 1)) std::abort();
  tarqo::Error e = kube::ErrorFromResponse(400 + data[0] % 200, text);
  if (!kube::AsStatusError(e)) std::abort();
  return 0;
}
