/*
 * Pins down how packages get their identity and module names, how default policies are merged and
 * filtered, how a system record looks as JSON, and how built-in templates are filled. Small
 * builders make packages and policies with just the parts a case needs, and Ids turns a package
 * list into short strings to compare. The JSON case goes from a sparse record to a full one and
 * then reads the full text back.
 */
#include <gtest/gtest.h>

#include "apis/systems/v1/systems.h"
#include "json/record.h"
#include "services/systems/system-types/plugin.h"
#include "services/systems/system-types/records.h"

namespace tarqo::systemtypes {
namespace {

// Gives the package one module unless told otherwise; pass an empty list to get a package that the
// filter treats as empty.
Package Pkg(std::string root, std::string id, std::string pkg, std::vector<std::string> modules = {"m"}) {
  std::vector<ModuleDefinition> defs;
  for (auto& m : modules) defs.push_back(NewModuleDefinition(m, "package " + m, false));
  return NewPackage(std::move(root), std::move(id), std::move(pkg), std::move(defs));
}

// Sets the Id alone, which is the one field that appending and filtering look at.
apis::systems::v1::PolicyConfig Policy(std::string id) {
  apis::systems::v1::PolicyConfig p;
  p.Id = std::move(id);
  return p;
}

// The module count after the # tells apart packages of equal identity: p#1 and p#2 show which
// side's package survived a merge.
std::vector<std::string> Ids(const std::vector<Package>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.Id() + "#" + std::to_string(p.Modules().size()));
  return out;
}

// An identity is root, id and package path joined, unless the path already starts with the root.
// The systems root is the exception and is prefixed even then, so systems/a under x1 becomes
// systems/x1/systems/a. With an empty root or id the path stands alone.
TEST(Package, Identity) {
  const struct {
    const char *root, *id, *pkg, *want;
  } cases[] = {
      {"systems", "x1", "systems/a", "systems/x1/systems/a"},  // systems are always qualified
      {"stacks", "s1", "stacks/s1/p", "stacks/s1/p"},
      {"stacks", "s1", "stacksX/p", "stacksX/p"},  // a text prefix, not a segment
      {"stacks", "s1", "p", "stacks/s1/p"},
      {"systems", "", "rules", "rules"},
      {"", "x", "rules", "rules"},
      {"global", "", "global/systemtypes/t:1.0/lib", "global/systemtypes/t:1.0/lib"},
  };
  for (const auto& c : cases) EXPECT_EQ(Pkg(c.root, c.id, c.pkg).Id(), c.want) << c.root << " " << c.id << " " << c.pkg;
}

// The input holds two modules named tests, one read-only, and is not in name order, so that
// sorting, duplicates and the added extension all show in the results.
TEST(Package, ModuleNamesListsAndContents) {
  Package p = NewPackage("systems", "x1", "rules",
                         {NewModuleDefinition("tests", "T", true), NewModuleDefinition("data.json", "{}", false),
                          NewModuleDefinition("x.rego", "X", false),
                          NewModuleDefinition("systems/x1/rules/main", "M", false),
                          NewModuleDefinition("tests", "T2", false)});
  std::vector<std::string> names;
  for (const auto& m : p.ModulesList()) names.push_back(m.Name + (m.ReadOnly ? "!" : ""));
  // The list keeps both tests entries, in the order given, and sorts by the finished name. The
  // .rego ending is added even to x.rego, while data.json keeps its name.
  EXPECT_EQ(names, (std::vector<std::string>{"data.json", "systems/x1/rules/main.rego", "tests.rego!", "tests.rego",
                                             "x.rego.rego"}));
  // A map has room for one text per name, so the later tests module, T2, replaces T.
  EXPECT_EQ(p.ModulesContent(false), (std::map<std::string, std::string>{{"data.json", "{}"},
                                                                         {"systems/x1/rules/main.rego", "M"},
                                                                         {"tests.rego", "T2"},
                                                                         {"x.rego.rego", "X"}}));
  // A name that already carries the identity keeps a single prefix.
  EXPECT_EQ(p.ModulesContent(true), (std::map<std::string, std::string>{{"systems/x1/rules/data.json", "{}"},
                                                                        {"systems/x1/rules/main.rego", "M"},
                                                                        {"systems/x1/rules/tests.rego", "T2"},
                                                                        {"systems/x1/rules/x.rego.rego", "X"}}));
  // The text form shows the module names as they were given, without the .rego ending.
  EXPECT_EQ(NewPackage("systems", "x1", "rules", {NewModuleDefinition("main", "", false),
                                                  NewModuleDefinition("tests", "", false)})
                .String(),
            "systems/x1/rules/([main tests])");
}

// Both sides hold p with different module counts, and b holds q twice, so the result shows whose
// package won as well as what happens to repeats.
TEST(DefaultPolicies, AppendKeepsTheReceiversIdentities) {
  DefaultPolicies a{.Policies = {Policy("p")}, .PolicyPackages = {Pkg("", "", "p", {"a"})},
                    .PolicyTransitions = std::map<std::string, std::string>{{"a", "b"}}};
  DefaultPolicies b{.Policies = {Policy("p"), Policy("q"), Policy("q")},
                    .PolicyPackages = {Pkg("", "", "p", {"b", "c"}), Pkg("", "", "q"), Pkg("", "", "q")},
                    .PolicyTransitions = std::map<std::string, std::string>{{"a", "c"}, {"d", "e"}}};
  DefaultPolicies m = a.Append(b);
  // p#1 is the receiver's package, as the other one would read p#2. Both q entries come from b.
  EXPECT_EQ(Ids(m.PolicyPackages), (std::vector<std::string>{"p#1", "q#1", "q#1"}));
  ASSERT_EQ(m.Policies.size(), 3u);
  EXPECT_EQ(m.Policies[1].Id, "q");
  EXPECT_EQ(m.PolicyTransitions, (std::map<std::string, std::string>{{"a", "b"}, {"d", "e"}}));
  // Inputs are unchanged; no transitions on either side give none, not an empty map.
  EXPECT_EQ(a.PolicyPackages.size(), 1u);
  EXPECT_FALSE(DefaultPolicies{}.Append(DefaultPolicies{.Policies = {Policy("x")}}).PolicyTransitions.has_value());
  // An empty receiver takes over both entries of the other side.
  EXPECT_EQ(DefaultPolicies{}.Append(b).PolicyTransitions->size(), 2u);
}

// Identity e has one package without modules and one with a module, and z has no package at all.
// That separates dropping a package from dropping a policy: e#1 survives as a package while the
// policy e does not, and z is untouched.
TEST(DefaultPolicies, FilterDropsPoliciesOfEmptyPackages) {
  DefaultPolicies d{.Policies = {Policy("e"), Policy("k"), Policy("z")},
                    .PolicyPackages = {Pkg("", "", "e", {}), Pkg("", "", "e"), Pkg("", "", "k")},
                    .PolicyTransitions = std::map<std::string, std::string>{{"a", "b"}}};
  DefaultPolicies f = d.FilterOutEmptyPackages();
  EXPECT_EQ(Ids(f.PolicyPackages), (std::vector<std::string>{"e#1", "k#1"}));
  // The record of "e" goes although another package of that identity has modules.
  ASSERT_EQ(f.Policies.size(), 2u);
  EXPECT_EQ(f.Policies[0].Id, "k");
  EXPECT_EQ(f.Policies[1].Id, "z");
  EXPECT_EQ(f.PolicyTransitions, d.PolicyTransitions);
}

// The embedded record's FilterStacks is set and the outer one left absent, so a leak of the
// embedded value into the text would be seen.
TEST(SystemConfig, StoredForm) {
  SystemConfig s;
  s.System.Id = "x1";
  s.System.SystemParameters.Name = "n";
  s.System.SystemParameters.FilterStacks = true;
  auto plain = json::Encode(s);
  ASSERT_TRUE(plain.ok());
  // Labels are written as null; the record's own filter_stacks hides the embedded one.
  EXPECT_NE(plain->find("\"labels\":null"), std::string::npos) << *plain;
  EXPECT_EQ(plain->find("filter_stacks"), std::string::npos) << *plain;
  EXPECT_EQ(plain->find("deleted"), std::string::npos);

  s.Deleted = true;
  // An optional that holds false counts as present and is written, whereas a plain bool that is
  // false, such as Deleted above, is left out.
  s.FilterStacks = false;
  s.Labels = std::map<std::string, std::string>{{"a", "b"}};
  s.ScheduledMigration = std::make_shared<SystemMigration>();
  s.ScheduledMigration->TypeTarget = "template.t:2.0";
  auto full = json::Encode(s);
  ASSERT_TRUE(full.ok());
  for (const char* key : {"\"deleted\":true", "\"labels\":{\"a\":\"b\"}", "\"filter_stacks\":false",
                          "\"target\":\"template.t:2.0\"", "\"progress\":{\"processing\":false"}) {
    EXPECT_NE(full->find(key), std::string::npos) << key << " in " << *full;
  }
  SystemConfig back;
  // Unmarshal returns an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(json::Unmarshal(*full, &back));
  EXPECT_TRUE(back.Deleted);
  EXPECT_EQ(back.System.Id, "x1");
  ASSERT_TRUE(back.ScheduledMigration);
  EXPECT_EQ(back.ScheduledMigration->TypeTarget, "template.t:2.0");
  EXPECT_EQ(back.FilterStacks, std::optional<bool>(false));
}

TEST(FillVars, RendersTheProgramsTexts) {
  EXPECT_EQ(FillVars({{"ID", tmpl::Value::Text("s1")}}, "package stacks[\"{{ .ID }}\"].x"), "package stacks[\"s1\"].x");
  // The death test runs the call in a child process and matches its stderr, so it checks both the
  // abort and the message printed before it.
  EXPECT_DEATH(FillVars({}, "{{ .ID "), "unclosed action");
}

}  // namespace
}  // namespace tarqo::systemtypes
