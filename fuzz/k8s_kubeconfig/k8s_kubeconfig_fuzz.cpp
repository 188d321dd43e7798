// Kube configuration text: a configuration or an error, and from a
// configuration the client configuration of its current context or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "k8s/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto kc = kube::ParseKubeConfig(text, "/base");
  if (!kc.ok()) return 0;
  (void)kube::ClientConfigFor(*kc);
  for (const auto& [name, cluster] : kc->clusters) (void)kube::ClientConfigFor(*kc, {"", name});
  return 0;
}
