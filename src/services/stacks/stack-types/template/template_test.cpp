/*
 * Tests the template stack factory and the plugins it makes. Most tests go through Fixture, which
 * joins a real factory to an in-memory type getter, so a test stores a changed copy of the type k
 * and then asks for a plugin by name and stack. Prototype lookups loop back into the same factory.
 * A second group builds the plugin directly on a fake base, to tell what comes from the type and
 * what from the base. The last test leaves the fakes and reads types through the real stored type
 * reader.
 */
#include "services/stacks/stack-types/template/template.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/errors.h"
#include "services/systems/configurator/templates/store_testing.h"
#include "services/systems/configurator/templates/templates_testing.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace2/namespace2.h"

namespace tarqo::stacktemplate {
namespace {

using templates::testing::Status;
using templates::testing::Tenant;

// Stored types by "name:MAJOR.MINOR"; an entry may be an error.
class fakeGetter : public templates::SystemTypeGetter {
 public:
  // The key is built from major and minor alone, so the patch number plays no part: 1.0.0 and
  // 1.0.3 both look up "k:1.0". An unknown key gives a not found error, which the factory reports
  // differently from an error stored as the entry.
  Result<templates::SystemType> Get(const Context&, const std::string& name, const semver::Version& v) override {
    auto it = types.find(Sprintf("%s:%d.%d", name, v.Major, v.Minor));
    if (it == types.end()) return http::NotFoundErrorf("system type %s not found", name);
    return it->second;
  }
  std::map<std::string, Result<templates::SystemType>> types;
};

// Only Getter works here. The other methods return errors, so a factory that came to depend on
// them would fail these tests.
class fakeReader : public templates::SystemTypesReader {
 public:
  explicit fakeReader(std::shared_ptr<fakeGetter> g, std::atomic<int>* getters) : g_(std::move(g)), getters_(getters) {}
  Result<std::string> Export(const Context&, const std::string&, const semver::Version&) override {
    return Error::New("unused");
  }
  Result<templates::SystemType> Get(const Context&, const std::string&, const semver::Version&) override {
    return Error::New("unused");
  }
  // Counts the calls and hands out the same getter each time. Because the map is shared, types a
  // test adds later are visible even to a factory that already holds its getter.
  Result<std::shared_ptr<templates::SystemTypeGetter>> Getter(const Context&) override {
    (*getters_)++;
    return std::shared_ptr<templates::SystemTypeGetter>(g_);
  }
  Result<std::vector<templates::SystemType>> List(const Context&, bool) override { return Error::New("unused"); }

 private:
  std::shared_ptr<fakeGetter> g_;
  std::atomic<int>* getters_;
};

// The service's stack factory as prototypes see it: this factory by type
// name without "template.", or a fixed error.
class prototypes : public stacktypes::StackTypeFactory {
 public:
  Result<std::shared_ptr<stacktypes::StackTypePlugin>> Create(const Context& ctx, const std::string& typeName,
                                                              const std::string& stackId, const json::Object& params,
                                                              bool base) override {
    // Recorded before the failure check, so names whose creation fails are kept as well.
    asked.push_back(typeName);
    // An Error left at its default converts to false, so calls go through until a test sets fail.
    if (fail) return fail;
    // Cuts the nine characters of "template.", so "template.k:1.0" becomes "k:1.0"; the prefix
    // itself is not checked. The call re-enters the same factory on the same thread while the
    // outer Create is still running. Create must therefore not hold its mutex, which is not
    // recursive, while it asks for the prototype.
    return f->Create(ctx, typeName.substr(std::string("template.").size()), stackId, params, base, nullptr);
  }
  std::shared_ptr<factory> f;
  Error fail;
  std::vector<std::string> asked;
};

// The path is relative, so the tests must run from the folder that holds testdata.
templates::SystemType Loaded() { return *templates::testing::LoadPackage("testdata/k"); }

struct Fixture {
  Fixture() {
    getter->types.emplace("k:1.0", Loaded());
    // The reader maker ignores the namespace it is given and captures this, so the fixture must
    // stay where it was built as long as the factory is used. The atomic member already rules out
    // copying and moving it.
    f = NewFactory(namespace2::NewNamespaceProvider(commitlog::mocks::NewMockRegistry()),
                   [this](std::shared_ptr<fs::NamespaceReader>) {
                     return std::make_shared<fakeReader>(getter, &getters);
                   });
    // Set after the factory exists, since each needs the other. The factory gets protos as an
    // argument of each Create and has no field for it, so the two do not own each other in a
    // circle.
    protos->f = f;
  }
  Result<std::shared_ptr<stacktypes::StackTypePlugin>> Create(const std::string& name, const std::string& stack = "s1",
                                                              bool base = false, json::Object params = json::NewObject()) {
    return f->Create(ctx, name, stack, params, base, protos);
  }
  // The type k with changes, stored as name:1.0.
  void Add(const std::string& name, const std::function<void(templates::SystemType&)>& change) {
    templates::SystemType t = Loaded();
    // Set before change runs, so a test can still override the name.
    t.Manifest.Name = name;
    change(t);
    // The key is fixed at 1.0, which agrees with the 1.0.0 in k's manifest. emplace keeps an entry
    // that is already there, so each name can be added once per fixture.
    getter->types.emplace(name + ":1.0", t);
  }

  Context ctx = Tenant();
  std::shared_ptr<fakeGetter> getter = std::make_shared<fakeGetter>();
  std::atomic<int> getters{0};
  std::shared_ptr<factory> f;
  std::shared_ptr<prototypes> protos = std::make_shared<prototypes>();
};

TEST(Factory, CreateErrors) {
  Fixture fx;
  fx.Add("flat", [](auto& t) { t.Manifest.Stacks.Enabled = false; });
  fx.Add("abstract", [](auto& t) { t.Manifest.Abstract = true; });
  // Breaks both rules at once to pin the order of the checks: the expected message is the one
  // about stack support, so that check comes before the abstract one.
  fx.Add("both", [](auto& t) {
    t.Manifest.Abstract = true;
    t.Manifest.Stacks.Enabled = false;
  });
  // A failure other than not found. It must reach the caller unchanged instead of being turned
  // into an invalid parameters error.
  fx.getter->types.emplace("broken:1.0", Error::New("store down"));
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"k8s", "Invalid parameters: invalid type name template.k8s"},
      {"k8s:1:2", "Invalid parameters: invalid type name template.k8s:1:2"},
      {"k8s:x", "Invalid parameters: invalid type name template.k8s:x"},
      {"k8s:1", "Invalid parameters: invalid type name template.k8s:1"},
      {"none:1.0",
       "Invalid parameters: template type name template.none:1.0 is not found (original error: Resource not found: "
       "system type none not found)"},
      {"broken:1.0", "store down"},
      {"flat:1.0", "Invalid parameters: template type template.flat:1.0 cannot be used with stack"},
      {"abstract:1.0", "Invalid parameters: cannot create abstract stack type template.abstract:1.0"},
      {"both:1.0", "Invalid parameters: template type template.both:1.0 cannot be used with stack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = fx.Create(c.name);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), c.message);
    // The stored error passes through as it is, so the 400 of bad input is not expected for it.
    if (std::string(c.name) != "broken:1.0") {
      EXPECT_EQ(Status(p.error()), 400);
    }
  }
  // As another type's base, types without stack support and abstract ones serve.
  for (const char* name : {"flat:1.0", "abstract:1.0", "both:1.0"}) {
    // These keys already failed above for the same stack "s1". Success here also shows that a
    // refused creation leaves nothing in the cache.
    EXPECT_TRUE(fx.Create(name, "s1", true).ok()) << name;
  }
}

TEST(Factory, CachesOnePluginPerStackAndType) {
  Fixture fx;
  auto a = fx.Create("k:1.0");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // Other parameters and another base flag: the cached plugin.
  auto again = fx.Create("k:1.0", "s1", true, json::NewObject({{"level", json::Float(7)}}));
  ASSERT_TRUE(again.ok());
  // Neither the parameters nor the base flag is part of the cache key, so the level of 7 is
  // dropped and the first plugin comes back.
  EXPECT_EQ(a->get(), again->get());
  EXPECT_EQ(fx.f->cache.count("s1/k:1.0"), 1u);
  auto other = fx.Create("k:1.0", "s2");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(a->get(), other->get());
  // One getter serves every lookup of the factory.
  EXPECT_EQ(fx.getters.load(), 1);

  // Many callers at once all get a working plugin for the key.
  std::vector<std::thread> threads;
  // Assertions are left to the main thread; the workers only count, which is why the counter is
  // atomic.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      // The getter's type map has no lock, so it must not be changed while these threads run. They
      // check that each caller gets a usable plugin, not that all get the same one.
      auto p = fx.Create("k:1.0", "s3");
      if (p.ok() && *p) ok++;
    });
  }
  // Joining comes before the count is read and before the fixture the threads refer to goes away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(fx.getters.load(), 1);
}

TEST(Factory, Prototypes) {
  Fixture fx;
  fx.Add("child", [](auto& t) { t.Manifest.Prototype = "template.k:1.0"; });

  // The prototype's plugin is the base: its policies join the child's.
  auto child = fx.Create("child:1.0");
  ASSERT_TRUE(child.ok()) << child.error().Message();
  EXPECT_EQ(fx.protos->asked, std::vector<std::string>{"template.k:1.0"});
  auto merged = (*child)->DefaultPolicies(fx.ctx, std::nullopt, false);
  ASSERT_TRUE(merged.ok()) << merged.error().Message();
  // The child is a copy of k, so it and its base bring the same policy ids. They merge into four
  // (monitor, selectors, notifications and system/log) instead of appearing twice.
  EXPECT_EQ(merged->Policies.size(), 4u);

  // A prototype that is not found leaves no base; other failures fail.
  fx.protos->fail = http::InternalServerError("prototype store down");
  // Each further creation uses a new stack id. With "s1" the cached child would answer and the
  // prototype would not be asked again.
  auto failed = fx.Create("child:1.0", "s2");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Status(failed.error()), 500);
  fx.protos->fail = http::NotFoundError("gone");
  auto orphan = fx.Create("child:1.0", "s3");
  ASSERT_TRUE(orphan.ok()) << orphan.error().Message();
  // The count is four with or without a base, so it cannot tell the two apart; the checks on base
  // below do.
  EXPECT_EQ((*orphan)->DefaultPolicies(fx.ctx, std::nullopt, false)->Policies.size(), 4u);
  EXPECT_EQ(dynamic_cast<plugin&>(**orphan).base, nullptr);
  EXPECT_NE(dynamic_cast<plugin&>(**child).base, nullptr);
}

// Flattens each policy to "type|enforcement|created|modules", for example
// "mask|mask|missing|log.rego ". Each module name is followed by a space, or by "(ro) " when
// read-only, hence the trailing space in the expected texts. The result is keyed by id, so the
// order of policies is lost and a repeated id keeps only its last entry.
std::map<std::string, std::string> ModuleNames(const stacktypes::DefaultPolicies& p) {
  std::map<std::string, std::string> out;
  for (const auto& pol : p.Policies) {
    std::string names;
    for (const auto& m : pol.Modules) names += m.Name + (m.ReadOnly ? "(ro) " : " ");
    out[pol.Id] = pol.Type + "|" + pol.Enforcement.Type + "|" + pol.Created + "|" + names;
  }
  return out;
}

// Returns the first package with the id, or null. The pointer leads into p and is valid only while
// p lives and its packages are unchanged.
const systemtypes::Package* Find(const stacktypes::DefaultPolicies& p, const std::string& id) {
  for (const auto& pkg : p.PolicyPackages)
    if (pkg.Id() == id) return &pkg;
  return nullptr;
}

TEST(Plugin, BuiltinPoliciesWithoutTemplates) {
  Fixture fx;
  // Without this folder the type renders no policies of its own, so whatever comes out is built
  // in.
  fx.Add("bare", [](auto& t) { t.Tree->RemoveChild("policies"); });
  auto p = fx.Create("bare:1.0", "s1");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto d = (*p)->DefaultPolicies(fx.ctx, std::nullopt, true);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(ModuleNames(*d), (std::map<std::string, std::string>{
                                 {"stacks/s1/notifications", "notifications|meta|missing|notifications.rego "},
                                 {"stacks/s1/selectors", "selectors|meta|missing|selector.rego "},
                                 {"stacks/s1/system/log", "mask|mask|missing|log.rego "},
                             }));
  for (const auto& pol : d->Policies) EXPECT_FALSE(pol.Enforcement.Enforced) << pol.Id;
  ASSERT_EQ(d->PolicyPackages.size(), 3u);
  // The path becomes the Rego package name, "stacks/s1/selectors" giving stacks.s1.selectors. The
  // built-in include and exclude are both empty.
  EXPECT_EQ(Find(*d, "stacks/s1/selectors")->Modules()[0].Content(),
            "package stacks.s1.selectors\n\nimport data.library.v1.utils.labels.match.v1 as match\n\n"
            "systems[system_id] {\n  include := {}\n\n  exclude := {}\n\n  metadata := data.metadata[system_id]\n"
            "  match.all(metadata.labels.labels, include, exclude)\n}\n");
  EXPECT_EQ(Find(*d, "stacks/s1/notifications")->Modules()[0].Content(), "package stacks.s1.notifications\n");
  const std::string log = Find(*d, "stacks/s1/system/log")->Modules()[0].Content();
  EXPECT_TRUE(log.starts_with("package stacks.s1.system.log\n\n# The policy below instructs OPA to remove all data "
                              "from secrets before uploading the decision\n# https://"))
      << log;
  // Three of the four line breaks lie in the prefix checked above, which leaves one for the rest
  // of the text.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
}

TEST(Plugin, RenderedStackPoliciesReplaceBuiltins) {
  Fixture fx;
  auto p = fx.Create("k:1.0", "s1", false, json::NewObject({{"level", json::Float(3)}}));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::vector<stacktypes::SystemHeader> systems{{.ID = "a"}, {.ID = "b"}};
  auto d = (*p)->DefaultPolicies(fx.ctx, systems, true);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // The type's own selectors; "rules" is no stack policy.
  EXPECT_EQ(ModuleNames(*d), (std::map<std::string, std::string>{
                                 {"stacks/s1/monitor", "validating/monitor|monitor|once|monitor.rego(ro) "},
                                 {"stacks/s1/notifications", "notifications|meta|missing|notifications.rego "},
                                 {"stacks/s1/selectors", "selectors|meta|once|selector.rego "},
                                 {"stacks/s1/system/log", "mask|mask|missing|log.rego "},
                             }));
  const auto* monitor = Find(*d, "stacks/s1/monitor");
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->Modules()[0].RawName(), "monitor");
  // The parameter is the float 3 and must be rendered as "3", without a fraction.
  EXPECT_NE(monitor->Modules()[0].Content().find("level := 3"), std::string::npos) << monitor->Modules()[0].Content();
  EXPECT_NE(monitor->Modules()[0].Content().find(R"(systems := ["a", "b"])"), std::string::npos)
      << monitor->Modules()[0].Content();
  // The word stands only in the type's own selectors, so it shows that the text, and not just the
  // record, is the type's.
  EXPECT_NE(Find(*d, "stacks/s1/selectors")->Modules()[0].Content().find("\"chosen\""), std::string::npos);
}

TEST(Plugin, DefaultPolicyCache) {
  auto contents = [](const Result<stacktypes::DefaultPolicies>& d) {
    const auto* pkg = Find(*d, "stacks/s1/monitor");
    return pkg ? pkg->Modules()[0].Content() : std::string("<none>");
  };
  // With Rego texts first: the cached texts answer the request without them.
  {
    Fixture fx;
    auto p = *fx.Create("k:1.0");
    ASSERT_NE(contents(p->DefaultPolicies(fx.ctx, std::nullopt, true)), "");
    EXPECT_NE(contents(p->DefaultPolicies(fx.ctx, std::nullopt, false)), "");
  }
  // Without them first: asking with them renders again, and that is kept.
  {
    // A new fixture, because the factory would otherwise return the plugin whose policy cache the
    // block above has filled.
    Fixture fx;
    auto p = *fx.Create("k:1.0");
    EXPECT_EQ(contents(p->DefaultPolicies(fx.ctx, std::nullopt, false)), "");
    EXPECT_NE(contents(p->DefaultPolicies(fx.ctx, std::nullopt, true)), "");
    EXPECT_NE(contents(p->DefaultPolicies(fx.ctx, std::nullopt, false)), "");
    // Given systems (even none) always render afresh, without the cache.
    EXPECT_EQ(contents(p->DefaultPolicies(fx.ctx, std::vector<stacktypes::SystemHeader>{}, false)), "");
  }
}

// A base with fixed data sources.
class datasourceBase : public stacktypes::StackTypePlugin {
 public:
  // Sets each flag to an explicit false, so a value taken from the base can be told from one that
  // was left unset.
  apis::systemtypes::v1::Capabilities Capabilities() override {
    apis::systemtypes::v1::Capabilities c;
    c.AccessControl = c.Compliance = c.Dashboard = c.Decisions = c.Deployments = c.Diagnostics = c.Settings = false;
    return c;
  }
  Result<std::shared_ptr<systemtypes::Compliance>> ComplianceValidation(
      const Context&, const apis::systems::v1::ComplianceParameters&, const stacktypes::StackConfig&,
      const std::shared_ptr<systemtypes::SystemsConfigurator>&) override {
    return Error::New("unused");
  }
  Result<stacktypes::DefaultDatasources> DefaultDatasources(const Context&) override {
    stacktypes::DefaultDatasources d;
    // The logs id is also one of k's own, while base exists only here. The pair covers both
    // replacing a record and keeping one.
    d.Datasources = {{.Id = "stacks/s1/logs", .Category = "kafka"}, {.Id = "stacks/s1/base", .Category = "git"}};
    d.DatasourcesConfDefaults["stacks/s1/base"] = json::NewObject({{"x", json::Float(1)}});
    return d;
  }
  Result<stacktypes::DefaultPolicies> DefaultPolicies(const Context&,
                                                      const std::optional<std::vector<stacktypes::SystemHeader>>&,
                                                      bool) override {
    return stacktypes::DefaultPolicies{};
  }
  Result<apis::systemtypes::v1::MigrationInstructions> MigrationInstructions(const Context&,
                                                                             const std::string&) override {
    return Error::New("unused");
  }
  // The opposite of what the settings test gives the type, so the result shows whose flag counts.
  stacktypes::StackTypeSettings Settings() override { return {true}; }
};

// Builds the plugin without the factory, so a fake base can be put in and no cache is involved.
// The plugin derives from enable_shared_from_this and is therefore held by a shared_ptr from the
// start.
std::shared_ptr<plugin> WithBase(Fixture& fx, const std::function<void(templates::SystemType&)>& change = nullptr) {
  templates::SystemType t = Loaded();
  if (change) change(t);
  // With an empty object the stack parameters keep their defaults. The stack id given here must
  // match the one passed to the plugin below.
  auto params = t.TemplateParameters(fx.ctx).WithInstanceParameters(fx.ctx, t.Manifest.Parameters.Stack, "s1",
                                                                      json::NewObject());
  // ASSERT_TRUE returns without a value, so it cannot be used in a function that returns one.
  EXPECT_TRUE(params.ok());
  return std::make_shared<plugin>(t, *params, std::make_shared<datasourceBase>(), "s1");
}

TEST(Plugin, DefaultDatasources) {
  Fixture fx;
  auto d = WithBase(fx)->DefaultDatasources(fx.ctx);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  std::vector<std::string> records;
  for (const auto& r : d->Datasources) records.push_back(r.Id + "|" + r.Category);
  // The base's logs replaced in place; systems-only data sources skipped.
  EXPECT_EQ(records, (std::vector<std::string>{"stacks/s1/logs|rest", "stacks/s1/base|git", "stacks/s1/feed|http"}));
  ASSERT_EQ(d->DatasourcesConfDefaults.size(), 2u);
  // No level was given, so this is the default, written as the string "1" and not as a number.
  EXPECT_EQ(d->DatasourcesConfDefaults.at("stacks/s1/logs").MarshalJSON(), R"({"level":"1"})");
}

TEST(Plugin, SettingsCapabilitiesAndMigrations) {
  Fixture fx;
  auto p = WithBase(fx, [](templates::SystemType& t) {
    t.Manifest.AllowUserContent = false;
    t.Manifest.Capabilities = apis::systemtypes::v1::Capabilities{};
    t.Manifest.Capabilities->Dashboard = true;
    // Migrations are keyed by the full type name, with "template." and the version.
    t.MigrationsFrom["template.old:1.0"] = apis::systemtypes::v1::MigrationInstructions{};
  });
  // The type's own flag, not the base's.
  EXPECT_FALSE(p->Settings().AllowUserContent);
  auto caps = p->Capabilities();
  EXPECT_EQ(caps.Dashboard, std::optional<bool>(true));
  EXPECT_EQ(caps.Compliance, std::optional<bool>(false));
  // The base says false here, yet the result is unset, so the base's flags are not simply copied
  // into the gaps.
  EXPECT_EQ(caps.AccessControl, std::nullopt);
  EXPECT_TRUE(p->MigrationInstructions(fx.ctx, "template.old:1.0").ok());
  auto missing = p->MigrationInstructions(fx.ctx, "template.x:2.0");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "no migration available to migrate from template.x:2.0 to template.k:1.0");
  // A plain error: the status is 0, unlike the 400 of the parameter errors.
  EXPECT_EQ(Status(missing.error()), 0);
}

// The service's system store: its List applies the selector to the records.
class fakeSystems : public systemtypes::SystemsConfigurator {
 public:
  Result<systemtypes::SystemConfig> Create(const Context&, const std::string&,
                                           const apis::systems::v1::SystemParameters&, systemtypes::SystemDetails) override {
    return Error::New("unused");
  }
  Result<std::shared_ptr<systemtypes::SystemConfig>> Delete(const Context&, const std::string&, bool) override {
    return Error::New("unused");
  }
  Result<systemtypes::SystemConfig> Get(const Context&, const std::string&, systemtypes::SystemDetails) override {
    return Error::New("unused");
  }
  Result<std::vector<apis::systems::v1::AgentConfig>> GetAgents(const Context&, const std::string&) override {
    return Error::New("unused");
  }
  Result<std::shared_ptr<apis::systems::v1::DeploymentInstructions>> GetInstructions(const Context&,
                                                                                    const std::string&) override {
    return Error::New("unused");
  }
  // Runs the caller's selector over the records, so listed shows what the plugin's own selection
  // let through. The list grows over calls and is not cleared. With fail set, details is still
  // noted but nothing is selected.
  Result<std::vector<systemtypes::SystemConfig>> List(const Context&, selector::Selector<systemtypes::SystemConfig>& sel,
                                                      systemtypes::SystemDetails details) override {
    // The parameter hides the field of the same name, so this-> is needed.
    this->details = details;
    if (fail) return fail;
    auto out = sel.Select(records);
    if (out.ok())
      for (const auto& s : *out) listed.push_back(s.System.Id);
    return out;
  }
  Result<systemtypes::SystemConfig> Migrate(const Context&, const std::string&, const std::string&) override {
    return Error::New("unused");
  }
  Result<UpdateResult> Update(const Context&, const std::string&, const Updater&, bool) override {
    return Error::New("unused");
  }
  Result<systemtypes::SystemConfig> Upsert(const Context&, const std::string&,
                                           const apis::systems::v1::SystemParameters&, systemtypes::SystemDetails) override {
    return Error::New("unused");
  }

  std::vector<systemtypes::SystemConfig> records;
  std::vector<std::string> listed;
  systemtypes::SystemDetails details = 0;
  Error fail;
};

systemtypes::SystemConfig System(const std::string& id, bool deleted) {
  systemtypes::SystemConfig s;
  s.System.Id = id;
  s.Deleted = deleted;
  s.System.Policies = {{.Id = "systems/" + id + "/rules", .Type = "validating/rules"}};
  return s;
}

TEST(Plugin, ComplianceValidation) {
  Fixture fx;
  auto p = *fx.Create("k:1.0");
  auto systems = std::make_shared<fakeSystems>();
  // Each record but "a" breaks one condition: "b" matches the stack but is deleted, and "c" is not
  // deleted but does not match.
  systems->records = {System("a", false), System("b", true), System("c", false)};
  stacktypes::StackConfig stack;
  stack.Stack.Id = "s1";
  stack.Stack.MatchingSystems = {"a", "b"};

  // Without extended: the stack runner over the type's monitor policies.
  auto plain = p->ComplianceValidation(fx.ctx, {.PolicyType = "validating"}, stack, systems);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(*(*plain)->Monitors(fx.ctx), std::vector<std::string>{"stacks/s1/monitor"});
  // Stays empty because a plain run selects no systems, although "a" would qualify.
  EXPECT_TRUE(systems->listed.empty());

  // Extended: matching systems that are not deleted.
  auto extended = p->ComplianceValidation(fx.ctx, {.Extended = true}, stack, systems);
  ASSERT_TRUE(extended.ok()) << extended.error().Message();
  EXPECT_EQ(systems->listed, std::vector<std::string>{"a"});
  // The field starts at 0, so the 1 was passed by the plugin.
  EXPECT_EQ(systems->details, 1u);
  // The monitors are still those of the stack; the systems' own rules policies do not join the
  // list.
  EXPECT_EQ(*(*extended)->Monitors(fx.ctx), std::vector<std::string>{"stacks/s1/monitor"});

  // List now fails before selecting, and its error must come back unchanged.
  systems->fail = Error::New("store down");
  EXPECT_EQ(p->ComplianceValidation(fx.ctx, {.Extended = true}, stack, systems).error().Message(), "store down");

  auto disabled = WithBase(fx, [](templates::SystemType& t) {
    t.Manifest.Settings = apis::systemtypes::v1::Settings{};
    t.Manifest.Settings->Compliance = apis::systemtypes::v1::ComplianceConfig{true};
  });
  // The store is still set to fail, yet the refusal is what comes back. The type's setting is thus
  // checked before any systems are listed.
  auto refused = disabled->ComplianceValidation(fx.ctx, {.Extended = true}, stack, systems);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "Invalid parameters: extended compliance is not supported for this stack type");
  EXPECT_EQ(Status(refused.error()), 400);
}

// The package files of a testdata folder.
templates::testing::Files PackageFiles(const std::string& dir) {
  templates::testing::Files files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      // Keys are paths relative to dir, such as "manifest.yaml", as if the folder were the root of
      // the package. Directories get no entry of their own.
      files[std::filesystem::relative(e.path(), dir).string()] = templates::testing::ReadFile(e.path());
    }
  }
  return files;
}

// Types imported into a store and read back through the stored type reader.
TEST(Factory, StoredTypes) {
  templates::testing::TypeStore store;
  auto files = PackageFiles("testdata/k");
  ASSERT_TRUE(store.Import(files).ok());
  // No reader maker is given, so the default one reads from the store.
  auto f = NewFactory(store.provider);
  auto p = f->Create(store.ctx, "k:1.0", "s1", json::NewObject({{"level", json::Float(2)}}), false, nullptr);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto d = (*p)->DefaultPolicies(store.ctx, std::nullopt, true);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  const auto* monitor = Find(*d, "stacks/s1/monitor");
  ASSERT_NE(monitor, nullptr);
  EXPECT_NE(monitor->Modules()[0].Content().find("level := 2"), std::string::npos) << monitor->Modules()[0].Content();

  // The factory keeps reading the manifests of its first lookup.
  files["manifest.yaml"].replace(files["manifest.yaml"].find("version: 1.0.0"), 14, "version: 1.1.0");
  ASSERT_TRUE(store.Import(files).ok());
  auto later = f->Create(store.ctx, "k:1.1", "s1", json::NewObject(), false, nullptr);
  // The first lookup above fixed the set of manifests at 1.0 alone, so 1.1 is unknown to this
  // factory although the import succeeded.
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(later.error().Message().starts_with("Invalid parameters: template type name template.k:1.1 is not found"))
      << later.error().Message();
  // A new factory on the same store finds 1.1, which shows that the failure above comes from the
  // old factory's kept manifests and not from the import.
  EXPECT_TRUE(NewFactory(store.provider)->Create(store.ctx, "k:1.1", "s1", json::NewObject(), false, nullptr).ok());
}

}  // namespace
}  // namespace tarqo::stacktemplate
