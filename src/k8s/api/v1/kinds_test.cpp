/*
 * Runs a table of manifests through DecodeManifest and compares either the decoded group, version
 * and kind or the exact error text. The rows mix YAML with JSON and built-in with registered
 * kinds.
 */
#include "k8s/api/v1/kinds.h"

#include <gtest/gtest.h>

namespace tarqo::k8sapi {
namespace {

// Nothing registers the package's kinds beforehand: the decoder's first use does.
TEST(Kinds, TheDecoderReadsBuiltInAndRegisteredKindsOnly) {
  // The CustomResourceDefinitionList row expects a list kind to decode although RegisterKinds
  // names just the item kind, CustomResourceDefinition.
  struct Case {
    const char* manifest;
    const char* gvk;    // "" when it fails
    const char* error;
  } cases[] = {
      {"apiVersion: helm.toolkit.fluxcd.io/v2beta1\nkind: HelmRelease\nmetadata: {name: orrim}\n",
       "helm.toolkit.fluxcd.io/v2beta1, Kind=HelmRelease", ""},
      {R"({"apiVersion":"apiextensions.k8s.io/v1beta1","kind":"CustomResourceDefinitionList","items":[]})",
       "apiextensions.k8s.io/v1beta1, Kind=CustomResourceDefinitionList", ""},
      {"apiVersion: v1\nkind: ConfigMap\n", "/v1, Kind=ConfigMap", ""},
      {"apiVersion: networking.k8s.io/v1\nkind: Ingress\n", "networking.k8s.io/v1, Kind=Ingress", ""},
      // Registered in another version only.
      {"apiVersion: helm.toolkit.fluxcd.io/v2\nkind: HelmRelease\n", "",
       "no kind \"HelmRelease\" is registered for version \"helm.toolkit.fluxcd.io/v2\""},
      {"apiVersion: v1\nmetadata: {}\n", "", "the manifest names no kind"},
      {"- a\n", "", "a manifest must be an object"},
  };
  for (const auto& c : cases) {
    auto got = DecodeManifest(c.manifest);
    // An empty gvk marks a row that must fail, and then the error text is compared instead.
    if (*c.gvk) {
      ASSERT_TRUE(got.ok()) << c.manifest << got.error().Message();
      // The core group has an empty name, which is why ConfigMap reads "/v1, Kind=ConfigMap" with
      // a leading slash.
      EXPECT_EQ(got->gvk.String(), c.gvk);
    } else {
      ASSERT_FALSE(got.ok()) << c.manifest;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarqo::k8sapi
