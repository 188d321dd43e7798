/*
 * Splits group-version and group-kind text at the first separator; text without one gets an empty
 * group.
 */
#include "k8s/schema.h"

namespace kube {

GroupVersion ParseGroupVersion(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return {"", std::string(text)};
  return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

GroupKind ParseGroupKind(std::string_view text) {
  // Cutting at the first dot keeps a dotted group whole: "Ingress.networking.k8s.io" gives kind
  // Ingress and group networking.k8s.io.
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return {"", std::string(text)};
  return {std::string(text.substr(dot + 1)), std::string(text.substr(0, dot))};
}

}  // namespace kube
