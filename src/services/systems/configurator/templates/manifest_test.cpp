// Manifests: loading, identity, the checks with their completions, the
// stored form, the header and logo, and the static Rego check of imports.
#include <gtest/gtest.h>

#include "json/record.h"
#include "services/systems/configurator/templates/templates_testing.h"
#include "storage/namespace2/namespace2.h"

namespace tarqo::templates {
namespace {

using testing::LoadPackage;
using testing::Status;
using testing::Tenant;

// The smallest head that loads. It ends with a line break, so a test can append further top-level
// keys directly.
constexpr const char* kBase = R"(kind: SystemTemplate
apiVersion: 1.0.0
name: t
version: 1.0.0
)";

// Tests that need another head, for example one without a version, pass it as the second argument;
// extra is then appended to that one. The namespace reader is null, as these manifests are judged
// on their text alone.
Result<std::shared_ptr<SystemType>> Load(const std::string& extra, const std::string& head = kBase) {
  return loadManifest(Tenant(), head + extra, nullptr);
}

// The identity is the name with major and minor only: 2.1.4 and 2.1.0-rc.1+b both give
// "envoy:2.1", as patch, prerelease and build are dropped. Type name, path and namespace must all
// be built on that same identity.
TEST(Manifest, Identity) {
  const struct {
    const char *name, *version, *id;
  } cases[] = {{"envoy", "2.1.4", "envoy:2.1"}, {"envoy", "2.1.0-rc.1+b", "envoy:2.1"}, {"x.y", "10.20.30", "x.y:10.20"}};
  for (const auto& c : cases) {
    // Only Manifest.Name and the parsed Version are set, without loadManifest. This shows that the
    // identity needs nothing else from the manifest.
    SystemType st;
    st.Manifest.Name = c.name;
    st.Version = *semver::Parse(c.version);
    EXPECT_EQ(st.Id(), c.id);
    EXPECT_EQ(st.TypeName(), std::string("template.") + c.id);
    EXPECT_EQ(st.TypelibPath(), std::string("global/systemtypes/") + c.id);
    EXPECT_EQ(st.TypelibNs(), std::string("global.systemtypes[\"") + c.id + "\"]");
  }
  SystemType st;
  st.Manifest.Name = "envoy";
  st.Version = *semver::Parse("2.1.4");
  EXPECT_EQ(st.ShortVersion(), "2.1");
  // A type without the "template." prefix has no typelib and gives an empty string, but the bare
  // prefix still gives a lookup with an empty key.
  EXPECT_EQ(SystemType::TypelibForType("template."), "global.systemtypes[\"\"]");
  EXPECT_EQ(SystemType::TypelibForType("kubernetes"), "");
  // The type name ends up inside a quoted key, so a quote in it must come out escaped, or it would
  // end the key early.
  EXPECT_EQ(SystemType::TypelibForType("template.a\"b:1.0"), "global.systemtypes[\"a\\\"b:1.0\"]");
  // With a prototype set, the base path follows the prototype "mytype:1.0" and not the type's own
  // "envoy:2.1".
  st.Manifest.Prototype = "template.mytype:1.0";
  EXPECT_EQ(st.TypelibBasePath(), "global.systemtypes[\"mytype:1.0\"]");

  // Without a version the identity is name:0.0; patch versions share one.
  EXPECT_EQ((*Load("", "kind: SystemTemplate\napiVersion: 1.0.0\nname: n\n"))->Id(), "n:0.0");
  EXPECT_EQ((*Load("", "kind: SystemTemplate\napiVersion: 1.0.0\nname: n\nversion: 1.2.7\n"))->Id(), "n:1.2");
}

// In a path the last segment decides: "ingress/monitor" gives monitor, and "x/labels/mask" gives
// mask although labels alone would give meta. Unknown names, an empty type and a trailing slash
// fall back to opa.
TEST(Manifest, EnforcementTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "opa"},         {"rules", "opa"},           {"mask", "mask"},         {"mask_stack_union", "mask"},
      {"test", "test"},    {"monitor", "monitor"},     {"inspection", "inspection"}, {"labels", "meta"},
      {"features", "meta"}, {"selectors", "meta"},     {"notifications", "meta"},  {"ingress/monitor", "monitor"},
      {"a/b/monitor", "monitor"}, {"validating/x", "opa"}, {"custom", "opa"},     {"validating", "opa"},
      {"rules/", "opa"},   {"x/labels/mask", "mask"},
  };
  // The type is streamed into the message because the loop would otherwise not tell which row
  // failed.
  for (const auto& [type, want] : cases) EXPECT_EQ(PolicyConfig{.Type = type}.EnforcementType(), want) << type;
}

// The rows follow the order of the checks in loadManifest: decoding, kind, name, API version,
// package version, then rendering. Each failing text is correct up to the check it aims at, since
// an earlier failure would hide the expected message.
TEST(Manifest, LoadingFailures) {
  const struct {
    std::string text;
    // Only the start is compared where the rest is detail from the parser, the version reader or
    // the template engine.
    std::string message;  // a prefix; "" when the manifest loads
  } cases[] = {
      {std::string(kBase) + "polices: {}\n", "Invalid parameters: invalid manifest file: json: unknown field \"polices\""},
      {std::string(kBase) + "stacks: 5\n", "Invalid parameters: invalid manifest file: "},
      {std::string(kBase) + "stacks: {enabled: true, other: 1}\n",
       "Invalid parameters: invalid manifest file: json: unknown field \"other\""},
      {std::string(kBase) + "stacks: true\n", ""},
      // A byte-order mark before the manifest is no content.
      {"\xEF\xBB\xBF" + std::string(kBase) + "stacks: true\n", ""},
      {std::string(kBase) + "parameters: {system: [{group: g, parameters: [{name: p, default: 1.50}]}]}\n", ""},
      {"kind: x: y\n", "Invalid parameters: invalid manifest file: manifest.yaml: yaml: mapping values are not allowed in this context"},
      {"kind: SystemTemplate\nname: [t\n", "Invalid parameters: invalid manifest file: manifest.yaml: yaml: line 2: did not find expected ',' or ']'"},
      {"apiVersion: 1.0.0\nname: t\n", "Invalid parameters: unsupported or missing package kind "},
      {"kind: Other\napiVersion: 1.0.0\nname: t\n", "Invalid parameters: unsupported or missing package kind Other"},
      {"kind: SystemTemplate\napiVersion: 1.0.0\nname: '  '\n", "Invalid parameters: package name is missing"},
      {"kind: SystemTemplate\napiVersion: 1.0.0\nname: ..\n", "Invalid parameters: package name .. contains special characters"},
      {"kind: SystemTemplate\napiVersion: 1.0.0\nname: a/b\n", "Invalid parameters: package name a/b contains special characters"},
      {"kind: SystemTemplate\napiVersion: 1.0.0\nname: 'a:b'\n", "Invalid parameters: package name a:b contains special characters"},
      {"kind: SystemTemplate\napiVersion: 1.0.0\nname: .x\n", ""},
      {"kind: SystemTemplate\napiVersion: 1.0.0\nname: a.b\n", ""},
      {"kind: SystemTemplate\napiVersion: 1.0\nname: t\n", "Invalid parameters: invalid or missing apiVersion: "},
      {"kind: SystemTemplate\nname: t\n", "Invalid parameters: invalid or missing apiVersion: "},
      {"kind: SystemTemplate\napiVersion: 1.0.0-beta.1\nname: t\n", ""},
      {"kind: SystemTemplate\napiVersion: 1.0.1\nname: t\n", "Invalid parameters: not supported API version 1.0.1"},
      {"kind: SystemTemplate\napiVersion: 1.1.0\nname: t\n", "Invalid parameters: not supported API version 1.1.0"},
      {"kind: SystemTemplate\napiVersion: 0.9.0\nname: t\n", "Invalid parameters: not supported API version 0.9.0"},
      {"kind: SystemTemplate\napiVersion: 2.0.0\nname: t\n", "Invalid parameters: not supported API version 2.0.0"},
      {"kind: SystemTemplate\napiVersion: 1.0.0\nname: t\nversion: v1\n",
       "Invalid parameters: invalid or missing package version: "},
      {std::string(kBase) + "libraries: {a: [{namespace: '{{ .Nope.x }'}]}\n",
       "Invalid parameters: cannot render library namespace: Invalid parameters: template: "},
      {std::string(kBase) + "stacks: {enabled: true, match: '{{ bad }}'}\n",
       "Invalid parameters: cannot render stack match: Invalid parameters: template: :1: function \"bad\" not defined"},
  };
  // loadManifest is called directly, since many rows need a head other than kBase and so carry the
  // whole text.
  for (const auto& c : cases) {
    auto st = loadManifest(Tenant(), c.text, nullptr);
    if (c.message.empty()) {
      EXPECT_TRUE(st.ok()) << c.text << st.error().Message();
      continue;
    }
    // ASSERT leaves the test function, so error() is not read from a manifest that loaded by
    // mistake; the rows after it are then not run.
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_TRUE(st.error().Message().starts_with(c.message)) << c.text << "\n" << st.error().Message();
    // Every refusal in this table is the caller's fault and must carry status 400, template errors
    // included.
    EXPECT_EQ(Status(st.error()), 400) << c.text;
  }
  // The name is trimmed; unquoted scalars are read as text where text is asked.
  auto st = loadManifest(Tenant(), "kind: SystemTemplate\napiVersion: 1.0.0\nname: ' n '\nversion: 1.0.0\ntitle: 12\n"
                                   "values: {a: 1.50, b: true}\n", nullptr);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // The quoted ' n ' keeps its blanks through YAML, so the trimming seen here is done by
  // loadManifest.
  EXPECT_EQ((*st)->Manifest.Name, "n");
  EXPECT_EQ((*st)->Manifest.Title, "12");
  // 1.50 must not pass through a floating-point number, which would print as 1.5.
  EXPECT_EQ((*st)->Values, (std::map<std::string, std::string>{{"a", "1.50"}, {"b", "true"}}));
}

// Each row is appended to kBase and so reaches validate() with a sound head. Failures are checked
// for message and status, and rows with an empty message mark the accepted side of the same rule.
TEST(Manifest, ValidationMessages) {
  // Builds one group "g" under the given kind. The rows in list bring their own eight blanks,
  // which place them below the inner "parameters" key, and each ends with a line break.
  auto params = [](const std::string& kind, const std::string& list) {
    return "parameters:\n  " + kind + ":\n    - group: g\n      parameters:\n" + list;
  };
  // Ranges are written "min,max" and either end may matter: ',10' leaves the minimum open, but
  // '1,' is an invalid maximum. A blank after the comma is accepted for a float and one before the
  // minimum is not. Regexes are not anchored, so 'a' accepts the default "ba".
  const struct {
    std::string extra;
    // A default is checked against its type only together with a validation: integer with default
    // abc loads alone, but with '1,10' it cannot be cast.
    std::string message;  // "" when the manifest loads
    // Rows that leave this out expect 400; the generation policy row sets 415.
    int status = 400;
  } cases[] = {
      {"dependencies: [{type: template.a:1.0}, {alias: x}]\n", "invalid type dependency #2"},
      {"dependencies: [{type: kubernetes, alias: k}]\n", "cannot use aliases for non-template dependencies"},
      {"dependencies: [{type: template.terraform:2.0, alias: k}, {type: kubernetes}]\n", ""},
      {"parameters: {system: [{parameters: []}]}\n", "system parameter group at index 0 has no name"},
      {"parameters: {deployment: [{group: a}, {parameters: []}]}\n", "deployment parameter group at index 1 has no name"},
      {params("system", "        - name: a\n        - title: x\n"), "system parameter at index 1 has no name"},
      {"parameters: {system: [{group: a, parameters: [{name: region}]}, {group: b, parameters: [{name: region}]}]}\n",
       "multiple system parameters with the name region"},
      {"parameters: {system: [{group: a, parameters: [{name: region}]}], deployment: [{group: b, parameters: "
       "[{name: region}]}]}\n",
       ""},
      // Stack groups are not checked.
      {"parameters: {stack: [{parameters: [{type: odd}, {type: odd}]}]}\n", ""},
      {params("system", "        - {name: p, type: number}\n"), "invalid system parameter p type number"},
      {params("system", "        - {name: p, type: integer, validation: '1,2,3'}\n"),
       "invalid validation expression for parameter p"},
      {params("system", "        - {name: p, type: integer, validation: '1,'}\n"),
       "invalid validation expression for parameter p: invalid maximum value"},
      {params("system", "        - {name: p, type: integer, validation: ',10', default: 10}\n"), ""},
      {params("system", "        - {name: p, type: integer, validation: '1,10', default: 11}\n"),
       "default value for system parameter p is not valid: outside of the range"},
      {params("system", "        - {name: p, type: float, validation: ' 1,2'}\n"),
       "invalid validation expression for parameter p: invalid minimum value"},
      {params("system", "        - {name: p, type: float, validation: '1, 2', default: 1.5}\n"), ""},
      {params("system", "        - {name: p, validation: '('}\n"), "invalid validation regex for parameter p: "},
      {params("system", "        - {name: p, type: boolean, validation: x}\n"),
       "parameter type boolean of parameter p cannot have validation"},
      {params("deployment", "        - {name: p, type: date, validation: x}\n"),
       "parameter type date of parameter p cannot have validation"},
      {params("system", "        - {name: p, validation: '^a', default: b}\n"),
       "default value for system parameter p is not valid: validation regex mismatch"},
      {params("system", "        - {name: p, validation: '^a', default: ab}\n"), ""},
      {params("system", "        - {name: p, validation: 'a', default: ba}\n"), ""},
      {params("system", "        - {name: p, type: integer, validation: '1,10', default: abc}\n"),
       "system parameter p cannot be cast to type integer"},
      {params("system", "        - {name: p, type: integer, default: abc}\n"), ""},
      {"policies: {rules: {generate: sometimes}}\n", "Invalid media type: invalid generation policy sometimes", 415},
      {"datasources: {d: {constraint: all}}\n", "invalid datasource d constraint all"},
      {"tokens: {template.x: {}}\n", "invalid token name template.x"},
      {"tokens: {t: {ttl: 1d}}\n", "invalid token t duration"},
      {"tokens: {t: {ttl: 1h30m}, n: null}\n", ""},
      {"settings: {defaultRule: main}\n", "default rule must be specified as package_path/ruleName e.g. rules/main"},
      {"settings: {defaultRule: /main}\n", "default rule must be specified as package_path/ruleName e.g. rules/main"},
      {"settings: {defaultRule: rules/main}\n", ""},
      {"settings: {defaultRule: ''}\n", ""},
      {"discovery: {defaultRule: main}\n", "default rule must be specified as package_path/ruleName e.g. rules/main"},
      {"settings: {opa: {opaTokenName: '', opaTokenPath: x}}\n",
       "settings.opa.opaTokenName and settings.opa.opaTokenPath are mutually exclusive"},
      {"settings: {opa: {vexaTokenName: a, vexaTokenPath: b}}\n",
       "settings.opa.vexaTokenName and settings.opa.vexaTokenPath are mutually exclusive"},
      {"settings: {opa: {labels: 5}}\n", "invalid settings.opa.labels type"},
      {"settings: {opa: {labels: 'a=b'}}\n", ""},
      {"settings: {discovery: {reportingFrequency: true}}\n", "invalid settings.discovery.reportingFrequency type"},
      {"settings: {discovery: {bundlePolling: [1]}}\n", "invalid settings.discovery.bundlePolling type"},
      {"settings: {discovery: {logDecisionsLocally: 1}}\n", "invalid settings.discovery.logDecisionsLocally type"},
      {"settings: {discovery: {logStatusLocally: {}}}\n", "invalid settings.discovery.logStatusLocally type"},
      {"settings: {discovery: {persistentBundles: 0}}\n", "invalid settings.discovery.persistentBundles type"},
      {"settings: {discovery: {bundlePolling: '10-20', persistentBundles: '{{ .x }}'}}\n", ""},
      {"install: [{commands: [{title: a}]}]\n", "category name is missing for install instructions at index 0"},
      {"install: [{category: c}]\n", "no commands for install category c"},
      {"uninstall: [{category: c, commands: [{title: a}, {}]}]\n", "empty command for uninstall category c at index 1"},
  };
  for (const auto& c : cases) {
    auto st = Load(c.extra);
    if (c.message.empty()) {
      EXPECT_TRUE(st.ok()) << c.extra << st.error().Message();
      continue;
    }
    // As above, a manifest that loads by mistake stops the test before its error is read.
    ASSERT_FALSE(st.ok()) << c.extra;
    const std::string want = c.status == 400 ? "Invalid parameters: " + c.message : c.message;
    EXPECT_TRUE(st.error().Message().starts_with(want)) << c.extra << "\n" << st.error().Message();
    EXPECT_EQ(Status(st.error()), c.status) << c.extra;
  }
}

// Completed values must be written into the object itself, so that encoding it stores them. The
// second half takes the way back, from stored JSON through init.
TEST(Manifest, CompletionsReachTheStoredForm) {
  // The input leaves gaps on purpose: a parameter without a type, a policy without a generation
  // mode, and the older top-level discovery and deployment sections that belong under settings.
  auto st = Load(
      "parameters: {system: [{group: g, parameters: [{name: p}]}]}\n"
      "policies: {a: {}, b: {generate: always}, c: {generate: missing}}\n"
      "discovery: {defaultRule: rules/main, omitPaths: [x], extra: {n: 1}}\n"
      "deployment: {agentless: true, datasources_inactivity_timeout: 90m}\n");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto text = json::Encode(**st);
  // The text is searched in the loop below, so a failed encoding has to end the test here.
  ASSERT_TRUE(text.ok());
  for (const char* part : {R"("type":"string")", R"("a":{"generate":"once"})", R"("b":{"readonly":true,"generate":"always"})",
                           R"("c":{"generate":"missing"})",
                           R"("settings":{"defaultRule":"rules/main","omitPaths":["x"],"discovery":{"extra":{"n":1}},)"
                           R"("deployment":{"agentless":true,"datasources_inactivity_timeout":"1h30m0s"}})"}) {
    // The parts are compared as text, so key order counts. The parameter gets type string, policy
    // a gets "once", and "always" also sets readonly. 90m comes out as 1h30m0s. From discovery,
    // defaultRule and omitPaths move to the top of settings, while the remaining key "extra" lands
    // in settings.discovery.
    EXPECT_NE(text->find(part), std::string::npos) << part << " in " << *text;
  }
  // The settings must be moved and not copied: the old section with its defaultRule may not appear
  // beside the new one.
  EXPECT_EQ(text->find("\"discovery\":{\"defaultRule\""), std::string::npos) << *text;

  // Stored forms are prepared by init: versions parsed, deprecated settings moved.
  SystemType back;
  // Decoding alone skips loadManifest, so Version is not parsed yet and the old discovery section
  // is still in place. An Error is true when something failed, hence ASSERT_FALSE.
  ASSERT_FALSE(json::Unmarshal(std::string_view(R"({"name":"s","version":"2.3.4","apiVersion":"1.0.0",)"
                                                R"("discovery":{"defaultRule":"a/b"}})"),
                               &back));
  ASSERT_FALSE(back.init(nullptr));
  // 2.3.4 gives "s:2.3", which shows that init filled Version from the stored text.
  EXPECT_EQ(back.Id(), "s:2.3");
  // Settings is optional and absent from the JSON above. It exists only because init created it
  // for the moved rule, and it is checked before being dereferenced.
  ASSERT_TRUE(back.Manifest.Settings);
  EXPECT_EQ(back.Manifest.Settings->DefaultRule, "a/b");
  EXPECT_FALSE(back.Discovery);
  SystemType bad;
  bad.Manifest.Version = "x";
  // "x" is no semantic version, so init has to return an error and not leave an identity built
  // from a default.
  EXPECT_TRUE(bad.init(nullptr));
}

// Uses a package folder from the test data, so that the header, the logo and the file lookups work
// on the same set of files.
TEST(Manifest, HeaderLogoAndPackageFiles) {
  auto st = LoadPackage("testdata/t");
  // LoadPackage gives a pointer, and everything below dereferences it.
  ASSERT_TRUE(st);
  // Pre-rendered parts.
  EXPECT_EQ(st->Manifest.Libraries.at("main")[0].Namespace, "global.systemtypes[\"t:1.0\"].lib");
  EXPECT_EQ(*st->Manifest.Stacks.Match, "global/systemtypes/t:1.0/match");

  // A null URL factory is allowed: the header is complete except for Package, which stays empty.
  auto header = st->Header(Tenant(), nullptr);
  ASSERT_TRUE(header.ok()) << header.error().Message();
  EXPECT_EQ(header->Logo, "data:image/png;base64,iVBORy1ub3QtcmVhbGx5");
  EXPECT_EQ(header->TypeName, "template.t:1.0");
  EXPECT_EQ(header->Package, "");
  // The base ends with a slash and the path begins with one; the expected URL has a single slash
  // between them, and the colon of the type name stays unescaped.
  auto withUrls = st->Header(Tenant(), http::MakeTenantURLFactory("", "https://ingress.example/base/"));
  ASSERT_TRUE(withUrls.ok()) << withUrls.error().Message();
  EXPECT_EQ(withUrls->Package, "https://ingress.example/base/v1/system-types/template.t:1.0?package");
  // An empty context names no tenant. Header resolves the tenant before anything else, so this
  // fails with 401 even though no URL is asked for.
  EXPECT_EQ(Status(st->Header(Context(), nullptr).error()), 401);

  // Only the top level counts, and only image kinds of the table.
  const struct {
    // An empty logo means that none is found, without an error. The upper-case "logo.SVG" is found
    // because names are lowered before they are compared, and its media type comes from the table.
    const char *path, *text, *logo;
  } logos[] = {{"assets/logo.png", "x", ""}, {"logo.gif", "x", ""}, {"logo.SVG", "<s/>", "data:image/svg+xml;base64,PHMvPg=="}};
  for (const auto& c : logos) {
    // A copy takes the new tree, so the loaded package keeps its own files for the checks that
    // follow.
    SystemType t = *st;
    t.Tree = fs::NewFileTree();
    std::string text = c.text;
    // The tree holds this one file only, so the result cannot come from a logo of the package.
    fs::NewFile()->WithContents(fs::Bytes(text.begin(), text.end()))->PutInto(*t.Tree, c.path);
    EXPECT_EQ(*t.Logo(Tenant()), c.logo) << c.path;
  }

  // Without a cache the package folder is read from the namespace.
  auto store = fs::NewFileTree();
  // The folder is system-types/packages, then the name, then major.minor. The patch number is not
  // part of it, as in the identity.
  store->PutTree(testing::PackageTree("testdata/t"), fs::NewPath("system-types/packages/t/1.0"));
  // A neighbouring version 1.1 sits in the same store, while the type read below is 1.0.
  fs::NewFile()->WithContents(std::string("other"))->PutInto(*store, "system-types/packages/t/1.1/x.rego");
  SystemType t = *st;
  // With Tree cleared, fileTree has to go to the reader in Namespace; the copied tree would
  // otherwise answer without it.
  t.Tree = nullptr;
  t.Namespace = namespace2::NewTreeReader(store, 1, "acme");
  auto tree = t.fileTree(Tenant());
  ASSERT_TRUE(tree.ok());
  // The Result can be ok and still hold a null tree, so the pointer gets a check of its own.
  ASSERT_TRUE(*tree);
  // Paths are relative to the package folder, without the system-types/packages prefix.
  EXPECT_TRUE((*tree)->GetTree(fs::NewPath("policies/rules/a.rego")));
  // Logo goes through fileTree too, so it must give the same data URL from the namespace as from
  // the loaded package.
  EXPECT_EQ(*t.Logo(Tenant()), header->Logo);
  // With neither a tree nor a reader, fileTree gives an ok Result holding null, which Logo treats
  // as a package without a logo.
  t.Namespace = nullptr;
  t.Tree = nullptr;
  EXPECT_FALSE(*t.fileTree(Tenant()));
}

// Takes the instructions through parameters bound to one system, which is how the system's own
// values reach the rendered commands.
TEST(Manifest, InstallInstructions) {
  auto st = LoadPackage("testdata/t");
  ASSERT_TRUE(st);
  // "s1" is the system id that returns in the title as "Install s1". No parameter values are
  // passed, so the 8080 in the action comes from the package.
  auto params = st->TemplateParameters(Tenant()).WithInstanceParameters(Tenant(), st->Manifest.Parameters.System, "s1", {});
  ASSERT_TRUE(params.ok()) << params.error().Message();
  auto install = st->RenderInstall(Tenant(), *params);
  ASSERT_TRUE(install.ok()) << install.error().Message();
  // The size is asserted first, because the lines below index the first entry.
  ASSERT_EQ(install->size(), 1u);
  EXPECT_EQ((*install)[0].Category, "helm");
  EXPECT_EQ((*install)[0].Commands[0].Title, "Install s1");
  EXPECT_EQ((*install)[0].Commands[0].Action, "helm install 8080");
  // Nothing to uninstall is an ok Result with an empty list, so callers need no separate case for
  // it.
  EXPECT_TRUE(st->RenderUninstall(Tenant(), *params)->empty());
}

// Files below policies/ must sit in a policy folder, hold valid Rego and declare the package that
// matches the folder: policies/metadata/labels needs "package metadata.labels". Files elsewhere,
// such as typelib/x.rego, are accepted unparsed even with text that is not Rego.
TEST(Manifest, StaticRegoCheck) {
  const struct {
    // The stacks row has an empty text and still fails, so the path is judged before the content.
    // In a valid folder a file of blanks only is accepted, although it declares no package.
    const char *file, *text, *message;  // "" when accepted
  } cases[] = {
      {"policies/rules.rego", "package rules", "Invalid parameters: invalid policy path policies/rules.rego"},
      {"policies/metadata/x.rego", "package metadata", "Invalid parameters: invalid policy path policies/metadata/x.rego"},
      {"policies/stacks/x.rego", "", "Invalid parameters: invalid policy path policies/stacks/x.rego"},
      {"policies/metadata/labels/x.rego", "package metadata.labels", ""},
      {"policies/rules/x.rego", "package rules\nallow { true }", ""},
      {"policies/rules/x.rego", "package other", "Invalid parameters: invalid rego policy policies/rules/x.rego: "},
      {"policies/rules/x.rego", "package rules\nallow {", "Invalid parameters: invalid rego policy policies/rules/x.rego: "},
      {"policies/rules/x.rego", " \n\t", ""},
      {"typelib/x.rego", "not rego", ""},
      {"x.rego", "not rego", ""},
  };
  for (const auto& c : cases) {
    Error err = validateStaticRego(Tenant(), c.file, c.text);
    // An empty C string starts with its terminator, so this tests for a row that must be accepted.
    if (!*c.message) {
      EXPECT_FALSE(err) << c.file << ": " << err.Message();
    } else {
      // Only the start is compared, since the parser's own words follow the file name. If the
      // check wrongly accepted the file, its message would lack this prefix.
      EXPECT_TRUE(err.Message().starts_with(c.message)) << c.file << ": " << err.Message();
      EXPECT_EQ(Status(err), 400);
    }
  }
}

}  // namespace
}  // namespace tarqo::templates
