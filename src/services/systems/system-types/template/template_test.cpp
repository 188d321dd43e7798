// The template type provider, its plugin factory and the plugin, over types
// imported into an in-memory store; prototypes are stubs.
#include <gtest/gtest.h>

#include <thread>

#include "http/url_factory.h"
#include "services/systems/configurator/templates/store_testing.h"
#include "services/systems/configurator/tokens/memory_provider.h"
#include "services/systems/system-types/template/system_template.h"

namespace tarqo::systemtemplate {
namespace {

namespace api = apis::systems::v1;
using templates::testing::Files;
using templates::testing::Manifest;
using templates::testing::Status;
using templates::testing::TypeStore;

// A prototype's plugin whose answers the test sets.
class stubBase final : public systemtypes::SystemTypePlugin {
 public:
  // The changed description is the mark by which a test sees that the call reached the base.
  void AdjustConfig(systemtypes::SystemConfig* c) override { c->System.SystemParameters.Description = "adjusted"; }
  Result<AssetResult> Asset(const Context&, const std::string& name, const systemtypes::SystemAssetParams&) override {
    // One known asset is enough to show the fallback; any other name gives a 404, after which the
    // plugin returns the type's own error.
    if (name == "base.txt") return AssetResult{json::String("from base"), "text/plain", "base.txt"};
    return http::NotFoundErrorf("no %s", name);
  }
  v1::Capabilities Capabilities() override { return caps; }
  systemtypes::DatasourceChecks CheckDatasources(const Context&, const systemtypes::SystemAssetParams&,
                                                 const std::shared_ptr<ns::Namespace>&, Time) override {
    return {};
  }
  Result<std::shared_ptr<systemtypes::Compliance>> ComplianceValidation(const Context&, const api::ComplianceParameters&,
                                                                        const systemtypes::SystemConfig&) override {
    return Error::New("unused");
  }
  Result<systemtypes::DefaultDatasources> DefaultDatasources(const Context&) override { return datasources; }
  Result<systemtypes::DefaultPolicies> DefaultPolicies(const Context&, bool) override {
    // Counts the calls so that a test can tell a cached answer from a new computation.
    policyCalls++;
    return policies;
  }
  std::map<std::string, std::vector<std::string>> DefaultSignificantFields() override { return {{"base", {"f"}}}; }
  Result<systemtypes::DefaultTokens> DefaultTokens() override { return tokens; }
  Result<std::shared_ptr<systemtypes::DeploymentInstructions>> DeploymentInstructions(
      const Context&, const systemtypes::SystemConfig&, const systemtypes::TokenFactory&,
      const std::shared_ptr<http::URLFactory>&) override {
    // Null unless the test sets it.
    return instructions;
  }
  Result<systemtypes::DiscoverySettings> DiscoverySettings(const Context&, const systemtypes::SystemConfig&) override {
    return discovery;
  }
  Result<v1::MigrationInstructions> MigrationInstructions(const Context&, const std::string&) override {
    return Error::New("unused");
  }
  Result<systemtypes::OpaSettings> OpaSettings(const Context&, const systemtypes::SystemAssetParams&) override {
    return opa;
  }
  Result<api::SuggestedRules> RuleSuggestions(const Context&, const std::shared_ptr<ns::Namespace>&,
                                              const std::shared_ptr<systemtypes::PolicyManager>&,
                                              const std::shared_ptr<systemtypes::StatusManager>&, bool, bool) override {
    return api::SuggestedRules{};
  }
  systemtypes::SystemTypeSettings TypeSettings() override { return settings; }

  v1::Capabilities caps;
  systemtypes::DefaultDatasources datasources;
  systemtypes::DefaultPolicies policies;
  systemtypes::DefaultTokens tokens;
  std::shared_ptr<systemtypes::DeploymentInstructions> instructions;
  systemtypes::DiscoverySettings discovery;
  systemtypes::OpaSettings opa;
  systemtypes::SystemTypeSettings settings;
  int policyCalls = 0;
};

// The category in each answer tells a test which list it got and that it came from the base.
class stubInstructions final : public systemtypes::DeploymentInstructions {
 public:
  Result<std::vector<api::DeploymentInstruction>> Install(const Context&) override { return list("base install"); }
  Result<std::vector<api::DeploymentInstruction>> Uninstall(const Context&) override { return list("base uninstall"); }
  static std::vector<api::DeploymentInstruction> list(const std::string& title) {
    api::DeploymentInstruction i;
    i.Category = title;
    return {i};
  }
};

// Hands out one stub for every prototype; fails for names it is told to.
class stubFactory final : public systemtypes::SystemTypeFactory {
 public:
  Result<std::shared_ptr<systemtypes::SystemTypePlugin>> Create(const Context& ctx, const std::string& typeName,
                                                                const std::string&, const json::Object&,
                                                                bool base) override {
    // Recorded before the failure below, so refused names show up too. The suffix keeps the base
    // flag visible in the list.
    asked.push_back(typeName + (base ? " base" : ""));
    if (typeName == "template.missing:1.0") return http::NotFoundErrorf("unknown system type %s", typeName);
    return std::shared_ptr<systemtypes::SystemTypePlugin>(plugin);
  }
  // Made together with the factory, so a test can set the answers before it creates a plugin.
  // Every plugin with a prototype shares this one stub and its call counter.
  std::shared_ptr<stubBase> plugin = std::make_shared<stubBase>();
  std::vector<std::string> asked;
};

// Knows every type.
class anyType final : public templates::SystemTypeInfoProvider {
 public:
  // Answers any name, so a package whose prototype is not in the store can still be imported, as
  // "orphan" is below.
  Result<v1::SystemTypeInfo> GetSystemType(const Context&, const std::string& name) override {
    v1::SystemTypeInfo info;
    info.TypeName = name;
    return info;
  }
};

// Imports the packages in the order given and points a provider at the store. Plugins are made
// through one factory, while their prototypes come from the stub factory.
struct Fixture {
  explicit Fixture(const std::vector<Files>& packages) {
    for (const auto& p : packages) {
      auto r = store.Import(p, false, std::make_shared<anyType>());
      // EXPECT is used because gtest's ASSERT macros cannot be used in a constructor.
      EXPECT_TRUE(r.ok()) << r.error().Message();
    }
    provider.ns2Provider = store.provider;
    provider.ingressURL = http::MakeTenantURLFactory("", "https://svc.example");
    provider.tokenProvider = tokens;
    provider.serviceUser = "svc";
  }
  Result<std::shared_ptr<systemtypes::SystemTypePlugin>> Create(const std::string& type, bool base = false,
                                                                json::Object params = json::NewObject()) {
    // Made on first use, after the imports, because a factory reads the store's head as it was
    // when the factory was made. Later calls reuse it and its cache of types. Nothing locks this
    // step, so tasks must not share Create.
    if (!factory) factory = *provider.Factory(store.ctx);
    // The system id is fixed, which is why "s1" appears in the expected paths and rendered texts
    // of the tests.
    return factory->Create(store.ctx, type, "s1", params, base, types);
  }
  // The fixture holds the plugin in made so that the returned reference stays valid. A second call
  // replaces made, so a test that needs two plugins at once gets the others through Create.
  plugin& Plugin(const std::string& type) {
    auto p = Create(type);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    made = *p;
    // The cast gives tests the concrete class, whose members such as systemType are not part of
    // the interface.
    return static_cast<plugin&>(*made);
  }

  TypeStore store;
  std::shared_ptr<tokens::testing::MemoryTokenProvider> tokens = std::make_shared<tokens::testing::MemoryTokenProvider>();
  templatePluginProvider provider;
  std::shared_ptr<systemtypes::SystemTypePluginFactory> factory;
  std::shared_ptr<stubFactory> types = std::make_shared<stubFactory>();
  std::shared_ptr<systemtypes::SystemTypePlugin> made;
};

// Added to a manifest to switch stack support on; it starts at the left margin, so it can follow
// any complete top-level section.
const std::string kStacks = "stacks:\n  enabled: true\n";

TEST(Factory, NamesAbstractTypesAndPrototypes) {
  Fixture f({{{"manifest.yaml", Manifest("envoy", "2.1.3")}},
             {{"manifest.yaml", Manifest("abs", "1.0.0", "abstract: true\n")}},
             {{"manifest.yaml", Manifest("child", "1.0.0", "prototype: template.abs:1.0\n")}},
             {{"manifest.yaml", Manifest("orphan", "1.0.0", "prototype: template.missing:1.0\n")}}});
  // A name needs exactly a major and a minor number: these have too few parts, too many, none, a
  // second colon, and a leading zero. Create calls such a name an invalid parameter, while Get
  // reports it as not found.
  for (const char* bad : {"envoy:1", "envoy:1.0.0", "envoy", "a:b:1.0", "envoy:01.0"}) {
    SCOPED_TRACE(bad);
    auto r = f.Create(bad);
    EXPECT_EQ(r.error().Message(), std::string("Invalid parameters: invalid type name template.") + bad);
    EXPECT_EQ(f.provider.Get(f.store.ctx, bad).error().Message(),
              std::string("Resource not found: system type template.") + bad + " is not found");
  }
  auto missing = f.Create("nothing:1.0");
  // A well-formed name without a package is also a 400 from Create, as the name is a parameter
  // there; the store's not-found error survives only inside the message.
  EXPECT_EQ(Status(missing.error()), 400);
  EXPECT_EQ(missing.error().Message(),
            "Invalid parameters: template type name template.nothing:1.0 is not found (original error: Resource not "
            "found: package for type template.nothing:1.0 is not found)");

  // The name gives only major and minor; the stored 2.1.3 answers for 2.1.
  EXPECT_TRUE(f.Create("envoy:2.1").ok());
  // An abstract type can be made only as a base, which is what the true argument in the next call
  // says.
  EXPECT_EQ(f.Create("abs:1.0").error().Message(), "Invalid parameters: cannot create abstract system type template.abs:1.0");
  EXPECT_TRUE(f.Create("abs:1.0", true).ok());
  EXPECT_TRUE(f.Create("child:1.0").ok());
  // The prototype's error comes through unchanged, unlike the wrapped error for the type itself.
  EXPECT_EQ(f.Create("orphan:1.0").error().Message(), "Resource not found: unknown system type template.missing:1.0");
  // Only the two types with a prototype reached the stub, each asking with the base flag, without
  // which an abstract prototype would be refused. The envoy and abs calls left no entry.
  EXPECT_EQ(f.types->asked, (std::vector<std::string>{"template.abs:1.0 base", "template.missing:1.0 base"}));

  // A missing required parameter is the parameter processing's error.
  Fixture g({{{"manifest.yaml",
               Manifest("p", "1.0.0", "parameters:\n  system:\n    - group: g\n      parameters:\n        - name: port\n"
                                      "          type: integer\n")}}});
  // The port parameter has no default in the manifest and Create passes an empty object, so
  // nothing supplies a value.
  EXPECT_FALSE(g.Create("p:1.0").ok());

  // One factory shared by several tasks.
  Fixture h({{{"manifest.yaml", Manifest("envoy", "2.1.3")}}});
  // Made before the threads start and used directly, because the fixture's Create fills its
  // factory without a lock. The envoy type has no prototype, so the threads never touch the stub's
  // unguarded list.
  auto factory = *h.provider.Factory(h.store.ctx);
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes only its own element and no lock is needed.
  std::vector<std::string> seen(8);
  for (size_t i = 0; i < seen.size(); i++) {
    threads.emplace_back([&, i] {
      auto p = factory->Create(h.store.ctx, "envoy:2.1", "s" + std::to_string(i), json::NewObject(), false, h.types);
      // On failure the slot holds the error's text, so the comparison below shows what went wrong.
      seen[i] = p.ok() ? static_cast<plugin&>(**p).systemType.Manifest.Version : p.error().Message();
    });
  }
  // All threads must have ended before seen is read or the captured variables go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen, std::vector<std::string>(8, "2.1.3"));
}

TEST(Provider, ListGetAssetsAndExport) {
  // The three types differ in just what the filters look at: stack support, the set of type
  // assets, and being abstract.
  Fixture f({{{"manifest.yaml", Manifest("envoy", "2.1.0", kStacks)}, {"typeassets/a.txt", "a"},
              {"typeassets/b.txt", "for {{ .Name }}"}},
             {{"manifest.yaml", Manifest("envoy", "1.0.0")}, {"typeassets/a.txt", "a"}},
             {{"manifest.yaml", Manifest("plain", "1.0.0", "abstract: true\n")}}});
  auto names = [&](const systemtypes::ListFilter& filter) {
    std::vector<std::string> out;
    auto listed = f.provider.List(f.store.ctx, filter);
    EXPECT_TRUE(listed.ok()) << listed.error().Message();
    for (const auto& t : *listed) out.push_back(t.TypeName);
    return out;
  };
  // The default filter hides the abstract type; of the two envoy versions the newer comes first.
  EXPECT_EQ(names({}), (std::vector<std::string>{"template.envoy:2.1", "template.envoy:1.0"}));
  // With 1 in the first field the abstract type is listed as well.
  EXPECT_EQ(names({1}), (std::vector<std::string>{"template.envoy:2.1", "template.envoy:1.0", "template.plain:1.0"}));
  // Every named asset must be there: envoy 1.0 has a.txt but no b.txt and drops out.
  EXPECT_EQ(names({0, {"a.txt", "b.txt"}}), std::vector<std::string>{"template.envoy:2.1"});
  // The last field asks for stack support. The abstract type would be allowed by the 1, but its
  // manifest does not enable stacks.
  EXPECT_EQ(names({1, {}, true}), std::vector<std::string>{"template.envoy:2.1"});

  EXPECT_EQ(f.provider.Get(f.store.ctx, "envoy:2.1")->TypeName, "template.envoy:2.1");
  auto asset = f.provider.Asset(f.store.ctx, "envoy:2.1", "b.txt");
  ASSERT_TRUE(asset.ok()) << asset.error().Message();
  // Type assets are rendered as templates; .Name is the bare "envoy", without prefix or version.
  EXPECT_EQ(asset->Content.AsJson().Text(), "for envoy");
  auto exported = f.provider.Export(f.store.ctx, "envoy:2.1");
  ASSERT_TRUE(exported.ok());
  EXPECT_EQ(exported->ContentType, "application/gzip");
  // The message shows how the version is completed: 2.2 is looked up as 2.2.0.
  EXPECT_EQ(f.provider.Export(f.store.ctx, "envoy:2.2").error().Message(),
            "Resource not found: package envoy:2.2.0 is not found");

  // The type-asset token is made once, then found.
  auto tokens = f.provider.typeTokenFactory(f.store.ctx);
  auto first = tokens("template.envoy:2.1");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*tokens("template.envoy:2.1"), *first);
  // The equality above would also hold for a provider that always gives the same text, so the
  // count shows that the second call made nothing new.
  EXPECT_EQ(f.tokens->made.size(), 1u);
  // The missing token provider is reported when the token is asked for, not when the factory is
  // made.
  templatePluginProvider bare;
  EXPECT_EQ(bare.typeTokenFactory(f.store.ctx)("x").error().Message(), "no token provider");
  // This provider has tokens, but a default context is refused with 401.
  EXPECT_EQ(Status(f.provider.typeTokenFactory(Context())("x").error()), 401);
}

// Covers a plain policy, one of a validating type, one whose path is itself a template, and one
// below stacks, which must not become a policy of the system.
const std::string kPolicies = R"(policies:
  main:
    type: rules
  rules:
    type: validating/rules
  "metadata/{{ .ID }}/labels":
    type: labels
  "stacks/x":
    type: rules
)";

// The package's file paths repeat the policy keys, including the unrendered {{ .ID }}. Since extra
// is appended to the manifest as it stands, it has to be a complete top-level section such as
// kStacks.
Files PolicyPackage(const std::string& extra) {
  return {{"manifest.yaml", Manifest("envoy", "2.1.0", kPolicies + extra)},
          {"policies/main/main.rego.template", "package main\n\nallow := true\n"},
          {"policies/rules/rules.rego.template", "package rules\n\nallow := true\n"},
          {"policies/metadata/{{ .ID }}/labels/labels.rego.template", "package metadata.{{ .ID }}.labels\n\nlabels := {}\n"},
          {"policies/stacks/x/x.rego.template", "package stacks.x\n\nallow := true\n"}};
}

// The map sorts by id, so tests need not depend on the order of the policies. If an id came twice,
// the later record would win.
std::map<std::string, api::PolicyConfig> ById(const systemtypes::DefaultPolicies& d) {
  std::map<std::string, api::PolicyConfig> out;
  for (const auto& p : d.Policies) out[p.Id] = p;
  return out;
}

TEST(Plugin, DefaultPolicies) {
  Fixture f({PolicyPackage(kStacks)});
  plugin& p = f.Plugin("envoy:2.1");
  auto d = p.DefaultPolicies(f.store.ctx, true);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto byId = ById(*d);
  std::vector<std::string> ids;
  for (const auto& [id, rec] : byId) ids.push_back(id);
  // "stacks/x" gives no policy. The features and notifications policies are not in the manifest
  // but are generated. The main and rules keys move below systems/s1, while the labels key only
  // has its id filled in.
  EXPECT_EQ(ids, (std::vector<std::string>{"metadata/s1/features", "metadata/s1/labels", "metadata/s1/notifications",
                                          "systems/s1/main", "systems/s1/rules"}));
  EXPECT_TRUE(byId["systems/s1/main"].Enforcement.Enforced);
  // Of the two rule policies only main is enforced; the one with the validating type is not.
  EXPECT_FALSE(byId["systems/s1/rules"].Enforcement.Enforced);
  EXPECT_EQ(byId["systems/s1/rules"].Enforcement.Type, "opa");
  EXPECT_EQ(byId["metadata/s1/labels"].Enforcement.Type, "meta");
  EXPECT_EQ(byId["metadata/s1/labels"].Type, "labels");
  EXPECT_EQ(byId["metadata/s1/notifications"].Created, "once");
  ASSERT_TRUE(d->PolicyTransitions);
  for (const auto& pkg : d->PolicyPackages) {
    if (pkg.Id() == "metadata/s1/labels") {
      // Position 0 means the module text itself begins with the rendered package line, so the id
      // was filled in inside the text and not just in the path.
      EXPECT_EQ(pkg.Modules()[0].Content().find("package metadata.s1.labels"), 0u);
    }
  }

  // Without stack support: only the notifications policy is generated.
  Fixture g({PolicyPackage("")});
  // Module texts are not asked for, as only the ids are checked.
  auto e = g.Plugin("envoy:2.1").DefaultPolicies(g.store.ctx, false);
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(ById(*e).contains("metadata/s1/features"));
  EXPECT_TRUE(ById(*e).contains("metadata/s1/notifications"));
}

TEST(Plugin, DefaultPoliciesMergeAndCache) {
  // Only main has a module file here, although the manifest names more policies. The prototype
  // need not be stored, as the stub stands in for it.
  Fixture f({{{"manifest.yaml", Manifest("child", "1.0.0", "prototype: template.base:1.0\n" + kPolicies)},
              {"policies/main/main.rego.template", "package main\n\nallow := true\n"}}});
  auto& base = *f.types->plugin;
  // This package has the same id as the child's own main policy, while the next exists only in the
  // base; together they test replacing and adding.
  systemtypes::Package inherited("systems", "s1", "main", {systemtypes::NewModuleDefinition("m", "package main\n", true)});
  systemtypes::Package extra("systems", "s1", "extra", {systemtypes::NewModuleDefinition("x", "package extra\n", true)});
  api::PolicyConfig rec;
  rec.Id = "systems/s1/main";
  // A type no manifest here uses, so a record left over from the base would be noticed below.
  rec.Type = "inherited";
  api::PolicyConfig extraRec;
  extraRec.Id = "systems/s1/extra";
  base.policies = {{rec, extraRec}, {inherited, extra}, std::map<std::string, std::string>{{"a", "b"}}};

  plugin& p = f.Plugin("child:1.0");
  auto d = p.DefaultPolicies(f.store.ctx, false);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // For the same id the child's record wins, hence "rules" and not "inherited".
  EXPECT_EQ(ById(*d)["systems/s1/main"].Type, "rules");
  EXPECT_TRUE(ById(*d).contains("systems/s1/extra"));
  // The child package gives no transitions, so the base's pass through.
  EXPECT_EQ(d->PolicyTransitions->at("a"), "b");

  // Without module texts first, with them next: computed twice; the reverse once.
  EXPECT_EQ(base.policyCalls, 1);
  // The cached result has no module texts and cannot serve this call, so the base is asked again.
  ASSERT_TRUE(p.DefaultPolicies(f.store.ctx, true).ok());
  EXPECT_EQ(base.policyCalls, 2);
  // The result made with module texts serves both kinds of call, which is why the count stays at 2
  // to the end.
  ASSERT_TRUE(p.DefaultPolicies(f.store.ctx, false).ok());
  ASSERT_TRUE(p.DefaultPolicies(f.store.ctx, true).ok());
  EXPECT_EQ(base.policyCalls, 2);
}

TEST(Plugin, DatasourcesTokensAndFields) {
  // Tests three cases: an empty category, a datasource that needs stacks in a type without them,
  // and a tokens section that is present but empty.
  const std::string manifest = R"(datasources:
  feed:
    category: ""
    config:
      url: "u-{{ .ID }}"
  stackfeed:
    category: http
    constraint: stacks
tokens: {}
)";
  // The types differ in their tokens: an empty section, two names of their own, and no section at
  // all.
  Fixture f({{{"manifest.yaml", Manifest("child", "1.0.0", "prototype: template.base:1.0\n" + manifest)}},
             {{"manifest.yaml", Manifest("own", "1.0.0", "prototype: template.base:1.0\ntokens:\n  zeta: {}\n  alpha: {}\n")}},
             {{"manifest.yaml", Manifest("none", "1.0.0", "prototype: template.base:1.0\n")}}});
  auto& base = *f.types->plugin;
  api::DatasourceConfig first, same;
  first.Id = "systems/s1/first";
  same.Id = "systems/s1/feed";
  same.Category = "old";
  // The entry that shares its id with the child's feed stands first, so a wrong merge would show
  // up as a third entry or as the old category.
  base.datasources.Datasources = {same, first};
  base.datasources.DatasourcesConfDefaults["systems/s1/feed"] = json::NewObject({{"url", json::String("old")}});
  apis::tokens::v1::Token baseToken;
  baseToken.Id = "systems/s1/basetoken";
  // zeta also appears in the type "own", so the merge has to deal with a duplicate name.
  base.tokens = {{{"basetoken", baseToken}, {"zeta", baseToken}}, {"basetoken", "zeta"}};

  plugin& p = f.Plugin("child:1.0");
  auto ds = p.DefaultDatasources(f.store.ctx);
  ASSERT_TRUE(ds.ok()) << ds.error().Message();
  // Feed counts once though both sides have it, the base's first is kept, and stackfeed is left
  // out because the manifest does not enable stacks.
  ASSERT_EQ(ds->Datasources.size(), 2u);
  EXPECT_EQ(ds->Datasources[0].Id, "systems/s1/feed");
  // The type's empty category turns into "rest"; it does not let the base's "old" through.
  EXPECT_EQ(ds->Datasources[0].Category, "rest");
  // The type's url replaces the base's and is rendered with the system's id.
  EXPECT_EQ(json::Json(ds->DatasourcesConfDefaults["systems/s1/feed"]).String(), "{\"url\":\"u-s1\"}");

  // An empty tokens section gives the same names as no section, as the third check shows: the
  // base's alone.
  EXPECT_EQ(p.DefaultTokens()->TokenNames, (std::vector<std::string>{"basetoken", "zeta"}));
  // The type's own names come first, sorted although the manifest has zeta before alpha. The
  // base's follow without zeta, which is already there. The temporary result keeps the plugin
  // alive until the whole expression has ended.
  EXPECT_EQ(static_cast<plugin&>(**f.Create("own:1.0")).DefaultTokens()->TokenNames,
            (std::vector<std::string>{"alpha", "zeta", "basetoken"}));
  EXPECT_EQ(static_cast<plugin&>(**f.Create("none:1.0")).DefaultTokens()->TokenNames,
            (std::vector<std::string>{"basetoken", "zeta"}));
  EXPECT_EQ(p.DefaultSignificantFields().count("base"), 1u);
}

TEST(Plugin, AgentAndDiscoverySettings) {
  // Each entry is paired with a base value set below: an empty label against a filled one, paths
  // against token names, and a null in extra against a number.
  const std::string manifest = R"(prototype: template.base:1.0
settings:
  opa:
    labels:
      team: a
      env: ""
    opaTokenPath: /var/run/token
    vexaTokenPath: "/vexa/{{ .ID }}"
  discovery:
    logDecisionsLocally: true
    bundlePolling: 10-30
    extra:
      c: 2
      a: null
)";
  // The asset is nothing but a call to the template function, so its text is exactly what the
  // function returns.
  Fixture f({{{"manifest.yaml", Manifest("child", "1.0.0", manifest)}, {"assets/opa.yaml", "{{ opaConfig }}"}}});
  auto& base = *f.types->plugin;
  // env is to be removed by the type's empty value; zone is known only to the base and is to stay.
  base.opa.Labels = {{"env", "prod"}, {"zone", "x"}};
  base.opa.OpaTokenName = "basetoken";
  base.opa.VexaTokenName = "vexa";
  // Set only in the base, to show that a field the type leaves out is inherited.
  base.discovery.LogStatusLocally = true;
  base.discovery.Extra = json::NewObject({{"a", json::Float(1)}, {"b", json::Null()}});

  plugin& p = f.Plugin("child:1.0");
  systemtypes::SystemConfig rec;
  rec.System.Id = "s1";
  rec.System.SystemParameters.Type = "template.child:1.0";
  systemtypes::SystemAssetParams ap;
  // The parameters point to rec and do not hold it, so rec must outlive every call that gets ap.
  ap.SystemConfig = &rec;
  ap.IngressURL = f.provider.ingressURL;
  // Answers for any name, so the rendering never fails for want of a token.
  ap.TokenFactory = [](const std::string& n) -> Result<std::string> { return "secret-" + n; };

  auto opa = p.OpaSettings(f.store.ctx, ap);
  ASSERT_TRUE(opa.ok()) << opa.error().Message();
  EXPECT_EQ(opa->Labels, (std::map<std::string, std::string>{{"team", "a"}, {"zone", "x"}}));
  // The type's path clears the base's token name; both being set would leave the source of the
  // token open.
  EXPECT_EQ(opa->OpaTokenName, "");
  EXPECT_EQ(opa->OpaTokenPath, "/var/run/token");
  EXPECT_EQ(opa->VexaTokenName, "");
  // The path is rendered: {{ .ID }} has become s1.
  EXPECT_EQ(opa->VexaTokenPath, "/vexa/s1");

  auto d = p.DiscoverySettings(f.store.ctx, rec);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_TRUE(d->LogDecisionsLocally);
  EXPECT_TRUE(d->LogStatusLocally);
  // The manifest's text "10-30" is read as a range with both ends in seconds.
  EXPECT_EQ(d->BundlePolling, (systemtypes::SecondsRange{10, 30}));
  // The type's null removes the base's a, the base's own null b is dropped as well, and only c is
  // left.
  EXPECT_EQ(json::Json(d->Extra).String(), "{\"c\":2}");

  // The asset renders the agent configuration, its trailing line feed removed.
  auto asset = p.Asset(f.store.ctx, "opa.yaml", ap);
  ASSERT_TRUE(asset.ok()) << asset.error().Message();
  const std::string text(asset->Content.AsJson().Text());
  // Shows that the rendered text uses the merged settings, since the base alone has a token name
  // and no path.
  EXPECT_NE(text.find("token_path: /var/run/token"), std::string::npos) << text;
  EXPECT_NE(text.find("  team: a\n"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  // A missing asset comes from the base; failing there too, the type's error stands.
  EXPECT_EQ(p.Asset(f.store.ctx, "base.txt", ap)->Content.AsJson().Text(), "from base");
  // The stub's own message would be "no none.txt", so this text proves that the type's error is
  // the one returned.
  EXPECT_EQ(p.Asset(f.store.ctx, "none.txt", ap).error().Message(), "Resource not found: invalid asset none.txt");
}

TEST(Plugin, SettingsCapabilitiesInstructionsAndMigrations) {
  // The empty rule and the blank match are present on purpose, so the defaults can be told from
  // inherited values. Install is given and uninstall is not.
  const std::string settings = R"(settings:
  defaultRule: ""
  omitPaths: [x/y]
  deployment:
    agentless: true
  compliance:
    disableExtendedCompliance: true
stacks:
  match: "   "
install:
  - category: own
    commands:
      - title: "Install {{ .ID }}"
        action: run
)";
  Fixture f({{{"manifest.yaml", Manifest("k8s", "2.1.0", "prototype: template.base:1.0\n" + settings)}},
             {{"manifest.yaml", Manifest("bare", "1.0.0")}}});
  auto& base = *f.types->plugin;
  // With every flag on in the base, a flag that is off in the result cannot have been inherited.
  base.caps = {true, true, true, true, true, true, true};
  base.instructions = std::make_shared<stubInstructions>();
  plugin& p = f.Plugin("k8s:2.1");

  auto ts = p.TypeSettings();
  EXPECT_EQ(ts.MainRuleName, "main");
  // The omitted path gets the system's own prefix, so it applies to s1 alone.
  EXPECT_EQ(ts.OmitDataPathsFromBundle, std::vector<std::string>{"systems/s1/x/y"});
  EXPECT_TRUE(ts.Agentless);
  // The deployment section sets agentless but no timeout, so the 300 seconds come from the code.
  EXPECT_EQ(ts.DatasourcesInactivityTimeout, 300 * Second);
  EXPECT_EQ(ts.StacksMatch, "library.v1.stacks.utils.v1.applicable_stacks");
  EXPECT_TRUE(ts.ParametrizedDeploymentInstructions);
  // This type has neither settings nor a prototype, so the timeout is a default Duration and not
  // 300 seconds. The temporary plugin lives long enough because TypeSettings returns by value.
  auto bareSettings = static_cast<plugin&>(**f.Create("bare:1.0")).TypeSettings();
  EXPECT_EQ(bareSettings.DatasourcesInactivityTimeout, Duration());

  auto caps = p.Capabilities();
  // The manifest says nothing about capabilities: these four are taken from the base, the three in
  // the next check are not, even though the base has them.
  EXPECT_TRUE(caps.Compliance && caps.Dashboard && caps.Decisions && caps.Deployments);
  EXPECT_FALSE(caps.AccessControl || caps.Diagnostics || caps.Settings);

  systemtypes::SystemConfig rec;
  rec.System.Id = "s1";
  // Null factories will do, because the install template uses only the id.
  auto di = p.DeploymentInstructions(f.store.ctx, rec, nullptr, nullptr);
  ASSERT_TRUE(di.ok()) << di.error().Message();
  // Install comes from the type and is rendered, while uninstall, which the manifest lacks, comes
  // from the base.
  EXPECT_EQ((*(*di)->Install(f.store.ctx))[0].Commands[0].Title, "Install s1");
  EXPECT_EQ((*(*di)->Uninstall(f.store.ctx))[0].Category, "base uninstall");

  // The stub would answer "unused", so this message shows that the base was not asked.
  EXPECT_EQ(p.MigrationInstructions(f.store.ctx, "kubernetes").error().Message(),
            "no migration available to migrate from kubernetes to template.k8s:2.1");
  api::ComplianceParameters extended{"", true};
  EXPECT_EQ(p.ComplianceValidation(f.store.ctx, extended, rec).error().Message(),
            "Invalid parameters: extended compliance is not supported for this system type");
  // The manifest's switch refuses only the extended kind; the same plugin still gives the ordinary
  // validation.
  EXPECT_TRUE(p.ComplianceValidation(f.store.ctx, api::ComplianceParameters{}, rec).ok());

  // Mappings of the type fill a record without any; otherwise the base adjusts it.
  p.AdjustConfig(&rec);
  // The type has no decision mappings, so the call went on to the stub, which sets this text.
  EXPECT_EQ(rec.System.SystemParameters.Description, "adjusted");
}

TEST(Plugin, FilterExtraStacks) {
  auto leaveOut = FilterExtraStacks({"a"});
  // The flag is true where the path is to be left out. A listed stack stays, a path of two
  // segments is too short to match, another root is ignored, and any depth below an unlisted stack
  // goes.
  const std::pair<const char*, bool> cases[] = {{"stacks/a/p", false}, {"stacks/b", false}, {"systems/b/p", false},
                                                {"stacks/b/p", true},  {"stacks/b/p/q", true}};
  for (const auto& [path, out] : cases) EXPECT_EQ(leaveOut(fs::NewPath(path)), out) << path;
  // No ids means that no stack matches, not that there is no filter.
  EXPECT_TRUE(FilterExtraStacks({})(fs::NewPath("stacks/a/p")));
}

}  // namespace
}  // namespace tarqo::systemtemplate
