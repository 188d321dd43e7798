// Rendering policy trees, the policies of a system or stack, the type
// library and data sources.
#include <gtest/gtest.h>

#include "services/systems/configurator/templates/templates_testing.h"

namespace tarqo::templates {
namespace {

using testing::LoadPackage;
using testing::MapWalker;
using testing::Status;
using testing::Tenant;

// Parameters of st for a system with this id. If they cannot be built, the test is marked as
// failed and goes on with default parameters, so later expectations may fail as a consequence.
TemplateParameters Instance(const SystemType& st, const std::string& id) {
  auto p = st.TemplateParameters(Tenant()).WithInstanceParameters(Tenant(), st.Manifest.Parameters.System, id, {});
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : TemplateParameters();
}

// Renders files through the tree walk: "key <- source" lines and texts, or the error.
struct Rendered {
  std::map<std::string, std::string> texts;  // by store key
  // Paths as the walker gave them, unrendered and without the id, in the order of the receiver's
  // calls; texts has the store keys instead.
  std::vector<std::string> sources;
  // An error does not clear the other two fields: they keep what was received before it, which the
  // budget test counts.
  Error err;
};
// Runs RenderPolicyTree over files held in memory, with a receiver that accepts everything. The
// module's package location supplies the store key, as it does in RenderPolicies.
Rendered Walk(const SystemType& st, const TemplateParameters& p, std::map<std::string, std::string> files,
              bool typelib = false, bool withContents = true, PolicyPathFilter filter = nullptr) {
  Rendered r;
  MapWalker walker(std::move(files));
  r.err = st.RenderPolicyTree(
      Tenant(), p, walker, filter, typelib,
      [&](const std::string& source, const std::string& text, const rego::Module& m) -> Error {
        r.texts[std::string(m.package.loc.File())] = text;
        r.sources.push_back(source);
        return {};
      },
      withContents);
  return r;
}

// Covers both sources of the result: folders with files, which the walk finds, and folders that
// only the manifest names, which are added afterwards.
TEST(RenderPolicies, PackagePoliciesForASystem) {
  auto st = LoadPackage("testdata/t");
  ASSERT_TRUE(st);
  auto out = st->RenderPolicies(Tenant(), Instance(*st, "s1"), nullptr, true);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_TRUE(out->has_value());
  std::map<std::string, std::string> summary;
  for (const auto& [dir, cfg] : **out) {
    std::string modules;
    for (const auto& [name, text] : cfg.Modules) modules += name + " ";
    // One line per folder: type, ro or rw, the generate setting and the module names, each
    // followed by a space. An entry that ends in a bare bar has no modules.
    summary[dir] = cfg.Type + "|" + (cfg.ReadOnly ? "ro" : "rw") + "|" + cfg.Generate + "|" + modules;
  }
  // metadata/s1/extra and notes have no modules, so they come from the loop over leftover manifest
  // entries. The id s1 is in the metadata and stacks folders but not in rules or notes.
  EXPECT_EQ(summary, (std::map<std::string, std::string>{
                         {"metadata/s1/extra", "labels|rw|once|"},
                         {"metadata/s1/labels", "|rw|once|labels.rego "},
                         {"notes", "notes/monitor|rw|once|"},
                         {"rules", "rules|ro|once|a.rego b.rego "},
                         {"stacks/s1/x", "|rw|once|y.rego "},
                     }));
  const auto& rules = (*out)->at("rules").Modules;
  EXPECT_EQ(rules.at("a.rego"), "package rules\n\nimport data.global.systemtypes[\"t:1.0\"].lib\n\nallow {\n\tlib.ok\n}\n");
  EXPECT_EQ(rules.at("b.rego"), "package rules\n\nport := 8080\n");
  // The id has to show up in the package and in the reference inside the rule alike; a move of the
  // package alone would leave the rule reading data.metadata.labels.
  EXPECT_EQ((*out)->at("metadata/s1/labels").Modules.at("labels.rego"),
            "package metadata.s1.labels\n\nlabels := {\"team\": data.metadata.s1.labels.team}\n");
  EXPECT_EQ((*out)->at("stacks/s1/x").Modules.at("y.rego"),
            "package stacks.s1.x\n\ndeny[msg] {\n\tmsg := data.stacks.s1.x.reason\n}\n");

  // A filter sees the paths before the id is put in; without contents
  // nothing is loaded and every module is empty.
  auto filtered = st->RenderPolicies(
      Tenant(), Instance(*st, "s1"), [](const fs::Path& p) { return p[0] != "metadata" && p[0] != "notes"; }, false);
  // The filter looks at the first segment only, so it gives the same answer for file paths in the
  // walk and for the manifest folders tried after it. That is why metadata/s1/extra and notes are
  // gone as well.
  ASSERT_TRUE(filtered.ok()) << filtered.error().Message();
  std::vector<std::string> dirs;
  for (const auto& [dir, cfg] : **filtered) {
    dirs.push_back(dir);
    for (const auto& [name, text] : cfg.Modules) EXPECT_EQ(text, "") << name;
  }
  EXPECT_EQ(dirs, (std::vector<std::string>{"rules", "stacks/s1/x"}));

  SystemType empty = *st;
  // With no policies folder in the tree the result has no value, even though the manifest copied
  // from st still lists policies.
  empty.Tree = fs::NewFileTree();
  EXPECT_FALSE(empty.RenderPolicies(Tenant(), Instance(empty, "s1"), nullptr, true)->has_value());
  // A manifest key that renders to nothing has no place.
  SystemType blank = *st;
  // The path renders to an empty string, so the error has to quote the raw key to be of any use.
  blank.Policies["{{ if false }}x{{ end }}"] = PolicyConfig{};
  auto failed = blank.RenderPolicies(Tenant(), Instance(blank, "s1"), nullptr, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "Invalid parameters: invalid policy path {{ if false }}x{{ end }}");
}

TEST(RenderPolicyTree, PathsAndProtectedNamespaces) {
  auto st = LoadPackage("testdata/t");
  ASSERT_TRUE(st);
  const TemplateParameters p = Instance(*st, "s1");
  // Each row renders its files with the id s1. A row with an empty error and no texts means that
  // the files are skipped silently, like README.md or a template that renders to blanks. The same
  // global/x/y.rego is refused as a policy and accepted in typelib mode, where it ends up below
  // global/systemtypes/t:1.0.
  const struct {
    std::map<std::string, std::string> files;
    std::string error;  // a prefix; "" when rendered
    // Expected text by store key, after moving and formatting, so the layout differs from the
    // input: a blank line after the package and a newline at the end.
    std::map<std::string, std::string> texts = {};
    bool typelib = false;
  } cases[] = {
      {{{"README.md", "x"}, {"rules/data.yaml", "a: 1"}}, "", {}},
      {{{"top.rego", "package top"}}, "Invalid parameters: invalid policy path top.rego"},
      {{{"util.rego", "package util"}}, "Invalid parameters: invalid policy path util.rego", {}, true},
      {{{"metadata/labels.rego", "package metadata"}}, "Invalid parameters: policy metadata/labels.rego in protected namespace"},
      {{{"global/x/y.rego", "package global.x"}}, "Invalid parameters: policy path cannot start with global prefix"},
      {{{"tarqo/y.rego", "package tarqo"}}, "Invalid parameters: policy path cannot start with tarqo prefix"},
      {{{"global/x/y.rego", "package global.x"}},
       "",
       {{"global/systemtypes/t:1.0/global/x/y.rego", "package global.systemtypes[\"t:1.0\"].global.x\n"}},
       true},
      {{{"rules/a.rego", "package other"}},
       "Invalid parameters: invalid rego policy: rules/a.rego: rego module key (data.rules) does not reflect its package "
       "(data.other)"},
      {{{"rules/a.rego", "package rules\nx := data[k]"}}, "Invalid parameters: invalid rego policy: cannot move data[k]: "},
      {{{"rules/a.rego", "package rules\nx {"}}, "Invalid parameters: invalid rego policy: "},
      {{{"rules/blank.rego.template", "{{ if false }}package rules{{ end }}\n \n"}}, "", {}},
      {{{"{{ bad }}/x.rego.template", "package x"}},
       "Invalid parameters: cannot render policy path {{ bad }}/x.rego.template: Invalid parameters: template: "},
      {{{"rules/x.rego.template", "{{ .ID | bad }}"}},
       "Invalid parameters: cannot render policy rules/x.rego.template: Invalid parameters: template: "},
      // A path that already names the id gets no insertion and no rename.
      {{{"metadata/{{ .ID }}/labels/labels.rego.template", "package metadata.s1.labels\nx := data.metadata.labels.y"}},
       "",
       {{"metadata/s1/labels/labels.rego", "package metadata.s1.labels\n\nx := data.metadata.labels.y\n"}}},
      {{{"stacks/other/x/y.rego", "package stacks.other.x\nv := data.stacks.other.z"}},
       "",
       {{"stacks/s1/other/x/y.rego", "package stacks.s1.other.x\n\nv := data.stacks.s1.other.z\n"}}},
      // Libraries of the prototype and of dependencies by their aliases.
      {{{"rules/a.rego", "package rules\nimport data.TYPELIBBASE.util\nx := data.k8s.x\ny := util.y"}},
       "",
       {{"rules/a.rego", "package rules\n\nimport data.global.systemtypes[\"mytype:1.0\"].util\n\n"
                         "x := data.global.systemtypes[\"terraform:2.0\"].x\n\ny := util.y\n"}}},
  };
  for (const auto& c : cases) {
    Rendered r = Walk(*st, p, c.files, c.typelib);
    const std::string what = c.files.begin()->first;
    if (c.error.empty()) {
      EXPECT_FALSE(r.err) << what << ": " << r.err.Message();
      EXPECT_EQ(r.texts, c.texts) << what;
    } else {
      // Only the start is compared, which leaves the wording that the parser or template engine
      // adds at the end out of the test.
      EXPECT_TRUE(r.err.Message().starts_with(c.error)) << what << ": " << r.err.Message();
      // Each of these failures is the caller's input, so the wrapped errors must keep the status
      // of an invalid parameter.
      EXPECT_EQ(Status(r.err), 400) << what;
    }
  }

  // The alias may be written with its "data." prefix.
  SystemType aliased = *st;
  // A prefix added regardless would give data.data.k8s, and the reference in the rule would stay
  // as it was.
  aliased.Dependencies[0].Alias = "data.k8s";
  EXPECT_EQ(Walk(aliased, p, {{"rules/a.rego", "package rules\nx := data.k8s.x"}}).texts.at("rules/a.rego"),
            "package rules\n\nx := data.global.systemtypes[\"terraform:2.0\"].x\n");
  // A prototype that is no template has an empty library namespace.
  SystemType plain = *st;
  // The name is not empty, so the TYPELIBBASE rename is still set up, but with the bare target
  // "data.". RefTerms reads that as the root, and data.TYPELIBBASE.v loses its middle part.
  plain.Manifest.Prototype = "kubernetes";
  EXPECT_EQ(Walk(plain, p, {{"rules/a.rego", "package rules\nx := data.TYPELIBBASE.v"}}).texts.at("rules/a.rego"),
            "package rules\n\nx := data.v\n");

  // Without contents every path reaches the receiver with an empty text.
  Rendered bare = Walk(*st, p, {{"rules/a.rego", "not rego"}, {"metadata/m/x.rego", ""}}, false, false);
  EXPECT_FALSE(bare.err) << bare.err.Message();
  EXPECT_EQ(bare.texts, (std::map<std::string, std::string>{{"metadata/s1/m/x.rego", ""}, {"rules/a.rego", ""}}));
  EXPECT_EQ(bare.sources, (std::vector<std::string>{"metadata/m/x.rego", "rules/a.rego"}));

  // Loader and receiver errors come back unchanged.
  class FailingWalker : public FileTreeWalker {
   public:
    // Offers a single file whose loader fails, to show that a load error is not wrapped as an
    // invalid policy.
    Error Walk(const FileVisitor& visit) override {
      return visit(fs::NewPath("rules/a.rego"), [](const Context&) -> Result<std::string> { return Error::New("gone"); });
    }
  } failing;
  // The receiver can be null because the load fails before it would be called.
  Error err = st->RenderPolicyTree(Tenant(), p, failing, nullptr, false, nullptr, true);
  EXPECT_EQ(err.Message(), "gone");
  MapWalker one(std::map<std::string, std::string>{{"rules/a.rego", "package rules"}});
  err = st->RenderPolicyTree(Tenant(), p, one, nullptr, false,
                             [](const std::string&, const std::string&, const rego::Module&) { return Error::New("stop"); },
                             true);
  EXPECT_EQ(err.Message(), "stop");
}

// A render of a package's policies charges one budget for all of them:
// each template here is within the bounds of one, all together are not.
TEST(RenderPolicyTree, TemplatesShareOneBudget) {
  auto st = LoadPackage("testdata/t");
  ASSERT_TRUE(st);
  // Texts made and dropped cost a step for every 16 bytes.
  const std::string dropped = "{{ $x := indent 4000000 \"x\" }}{{ $x = indent 4000000 \"x\" }}{{ $x = indent 4000000 \"x\" }}";
  std::map<std::string, std::string> files;
  // Each text is about 4000000 bytes, or 250000 steps at 16 bytes a step, so a template costs
  // about 750000. Twenty of them would need 15000000, half as much again as the budget allows.
  for (int i = 0; i < 20; i++) files["rules/p" + std::to_string(i) + ".rego.template"] = "package rules\n" + dropped;
  Rendered r = Walk(*st, Instance(*st, "s1"), files);
  EXPECT_NE(r.err.Message().find("templates together exceeded their budget of 10000000 execution steps"),
            std::string::npos)
      << r.err.Message();
  // Thirteen templates take about 9750000 steps and fit; the fourteenth would bring the sum to
  // 10500000. Those already rendered have reached the receiver by then.
  EXPECT_EQ(r.sources.size(), 13u);
}

TEST(RenderTypelib, LibraryPackages) {
  auto st = LoadPackage("testdata/t");
  ASSERT_TRUE(st);
  auto packages = st->RenderTypelibPolicies(Tenant());
  ASSERT_TRUE(packages.ok()) << packages.error().Message();
  // Both library files sit in the folder lib, and a package is made per folder, so there is one
  // package with two modules.
  ASSERT_EQ(packages->size(), 1u);
  const auto& lib = (*packages)[0];
  EXPECT_EQ(lib.Id(), "global/systemtypes/t:1.0/lib");
  EXPECT_EQ(lib.RootNamespace(), "global");
  ASSERT_EQ(lib.Modules().size(), 2u);
  // The .rego ending is cut off for library modules, while the policies above are listed as a.rego
  // and b.rego.
  EXPECT_EQ(lib.Modules()[0].RawName(), "base");
  EXPECT_TRUE(lib.Modules()[0].ReadOnly());
  EXPECT_EQ(lib.Modules()[0].Content(),
            "package global.systemtypes[\"t:1.0\"].lib\n\nbase := data.global.systemtypes[\"mytype:1.0\"].util.v\n\n"
            "k := data.global.systemtypes[\"terraform:2.0\"].x\n");
  EXPECT_EQ(lib.Modules()[1].RawName(), "util");
  EXPECT_EQ(lib.Modules()[1].Content(), "package global.systemtypes[\"t:1.0\"].lib\n\nok := true\n");

  // The package must name the folder.
  Rendered r = Walk(*st, st->TemplateParameters(Tenant()), {{"lib/util.rego", "package lib.util"}}, true);
  // Path and package both get the library prefix before they are compared, so the message shows
  // the full store names and not the lib and lib.util of the source.
  EXPECT_TRUE(r.err.Message().starts_with("Invalid parameters: invalid typelib rego policy: global/systemtypes/t:1.0/lib/util.rego: rego module "
                                         "key (data.global.systemtypes[\"t:1.0\"].lib) does not reflect its package "
                                         "(data.global.systemtypes[\"t:1.0\"].lib.util)")) << r.err.Message();

  SystemType none = *st;
  none.Tree = fs::NewFileTree();
  EXPECT_TRUE(none.RenderTypelibPolicies(Tenant())->empty());
}

TEST(RenderTypelib, PackagePrefix) {
  // The first entry is the one inserted. TYPELIB is there so that a package written with the
  // placeholder is left alone for the later rename.
  const std::vector<std::string> prefixes = {"global.systemtypes[\"t:1.0\"]", "TYPELIB"};
  const std::pair<const char*, const char*> cases[] = {
      {"package lib\nx := 1", "package global.systemtypes[\"t:1.0\"].lib\nx := 1"},
      {"# c\n\n  package   lib.a # note\n", "# c\n\n  package   global.systemtypes[\"t:1.0\"].lib.a # note\n"},
      {"package TYPELIB.lib", "package TYPELIB.lib"},
      {"package global.systemtypes[\"t:1.0\"].x", "package global.systemtypes[\"t:1.0\"].x"},
      {"x := 1", "x := 1"},
      {"", ""},
  };
  // The second row puts a comment and uneven spacing around the clause: only the prefix may be
  // added, and the rest must survive byte for byte.
  for (const auto& [in, want] : cases) EXPECT_EQ(SystemType::prependPackagePrefix(in, prefixes), want) << in;
}

TEST(RenderDatasources, NamesAndSettings) {
  auto st = LoadPackage("testdata/t");
  ASSERT_TRUE(st);
  auto ds = st->RenderDatasources(Tenant(), Instance(*st, "s1"));
  ASSERT_TRUE(ds.ok()) << ds.error().Message();
  ASSERT_TRUE(ds->has_value());
  ASSERT_EQ((*ds)->size(), 1u);
  // The id in the key shows that the name itself was rendered, not just the settings.
  const auto& feed = (*ds)->at("s1-feed");
  EXPECT_EQ(feed.Category, "http");
  EXPECT_EQ(feed.Config.MarshalJSON(), R"({"every":30,"url":"hello"})");
  // The receiving type decides whether there are any.
  SystemType bare = *st;
  bare.Datasources.clear();
  // The parameters still come from the full type, but the receiver's own list is checked first and
  // is empty.
  EXPECT_FALSE(bare.RenderDatasources(Tenant(), Instance(*st, "s1"))->has_value());
}

TEST(RenderPolicyTree, NamespaceTreeWalker) {
  auto tree = fs::NewFileTree();
  // The tree mixes kinds of node: a file with contents, a folder, a collections node and a file
  // without contents. Only the two files may be visited, and the last must load as an empty
  // string.
  fs::NewFile()->WithContents(fs::Bytes{'a'})->PutInto(*tree, "a/x.rego");
  fs::NewDirectory()->PutInto(*tree, "b");
  fs::NewCollections()->PutInto(*tree, "c");
  fs::NewFile()->PutInto(*tree, "d/e.rego");
  std::map<std::string, std::string> seen;
  nsTreeWalker w(tree);
  ASSERT_FALSE(w.Walk([&](const fs::Path& p, const ContentLoader& load) -> Error {
    TARQO_ASSIGN_OR_RETURN(seen[p.String()], load(Tenant()));
    return {};
  }));
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"a/x.rego", "a"}, {"d/e.rego", ""}}));
  // The visitor would return an error if it were called, so success proves that a null tree visits
  // nothing.
  EXPECT_FALSE(nsTreeWalker(nullptr).Walk([](auto&, auto&) { return Error::New("called"); }));
  EXPECT_EQ(nsTreeWalker(tree).Walk([](auto&, auto&) { return Error::New("first"); }).Message(), "first");
}

}  // namespace
}  // namespace tarqo::templates
