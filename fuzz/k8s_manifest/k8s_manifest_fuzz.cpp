// Manifest bytes through the decoder of the process scheme (with the kinds
// registered at start-up): an error or an object of a registered kind, never
// a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "k8s/api/v1/kinds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  static const bool registered = !tarqo::k8sapi::RegisterKinds(kube::ProcessScheme());
  if (!registered) std::abort();
  auto got = tarqo::k8sapi::DecodeManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (got.ok() && !kube::ProcessScheme().Recognizes(got->gvk)) std::abort();
  return 0;
}
