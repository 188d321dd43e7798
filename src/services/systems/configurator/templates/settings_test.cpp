// The agent and discovery settings of a type rendered for one system.
#include <gtest/gtest.h>

#include "services/systems/configurator/templates/templates_testing.h"

namespace tarqo::templates {
namespace {

using testing::Tenant;

// The instance is the system "s1" with env = prod and persist = true; the expected values below,
// such as the s1 that .ID renders to, come from here.
Result<TemplateParameters> Params(const SystemType& st) {
  return st.TemplateParameters(Tenant()).WithInstanceParameters(
      Tenant(), st.Manifest.Parameters.System, "s1",
      json::NewObject({{"env", json::String("prod")}, {"persist", json::Bool(true)}}));
}

// The text is appended right under the "settings:" key, so callers indent it by two spaces. A
// failed load is reported here and gives null, which is why each test asserts the pointer before
// using it.
std::shared_ptr<SystemType> Load(const std::string& settings) {
  auto st = loadManifest(Tenant(), R"(kind: SystemTemplate
apiVersion: 1.0.0
name: t
version: 1.0.0
parameters:
  system:
    - group: g
      parameters:
        - name: env
        - name: persist
          type: boolean
settings:
)" + settings,
                         nullptr);
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return st.ok() ? *st : nullptr;
}

TEST(RenderSettings, AgentSettings) {
  // One setting uses a parameter and the other the system's id, so both sources of template values
  // are covered.
  auto st = Load("  opa:\n    labels: \"env={{ .Params.env }}\"\n    vexaUrl: \"http://vexa/{{ .ID }}\"\n");
  ASSERT_TRUE(st);
  auto opa = st->RenderOpaConfig(Tenant(), *Params(*st));
  ASSERT_TRUE(opa.ok()) << opa.error().Message();
  EXPECT_EQ(opa->Labels, (std::map<std::string, std::string>{{"env", "prod"}}));
  EXPECT_EQ(opa->VexaUrl, "http://vexa/s1");
  // These are optionals, so the condition tests that none of them was set, whatever its value.
  EXPECT_FALSE(opa->OpaTokenName || opa->OpaTokenPath || opa->VexaTokenName || opa->VexaTokenPath);

  // The manifest checks refuse such labels; a record changed after loading is refused too.
  auto number = Load("  opa:\n    vexaUrl: x\n");
  ASSERT_TRUE(number);
  number->Manifest.Settings->OpaConfig->Labels = json::Float(5);
  EXPECT_EQ(number->RenderOpaConfig(Tenant(), *Params(*number)).error().Message(),
            "Invalid parameters: invalid settings.opa.labels type");
  // The settings exist but have no opa part, so rendering must succeed and leave the labels unset.
  auto none = Load("  defaultRule: rules/main\n");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->RenderOpaConfig(Tenant(), *Params(*none))->Labels);
}

TEST(RenderSettings, DiscoverySettings) {
  // The boolean is a template in quotes, so it reaches the renderer as text and has to come out as
  // a real true.
  auto st = Load("  discovery:\n    persistentBundles: \"{{ .Params.persist }}\"\n    bundlePolling: 10-30\n");
  ASSERT_TRUE(st);
  auto d = st->RenderDiscoveryConfig(Tenant(), *Params(*st));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->PersistentBundles, true);
  // The check is on presence: a LogStatusLocally set to false would fail it too.
  EXPECT_FALSE(d->LogDecisionsLocally || d->LogStatusLocally || d->ReportingFrequency || d->Extra);
  EXPECT_EQ(d->BundlePolling, (systemtypes::SecondsRange{10, 30}));

  auto extra = Load("  discovery:\n    extra:\n      id: \"{{ .ID }}\"\n");
  ASSERT_TRUE(extra);
  auto e = extra->RenderDiscoveryConfig(Tenant(), *Params(*extra));
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_FALSE(e->PersistentBundles || e->BundlePolling);
  ASSERT_TRUE(e->Extra);
  // Comparing the encoded text shows that the template inside the nested object was rendered and
  // that no other member was added.
  EXPECT_EQ(json::Json(*e->Extra).String(), "{\"id\":\"s1\"}");
}

}  // namespace
}  // namespace tarqo::templates
