/*
 * Checks capability sets in two directions. Going forward, a release name or a JSON document
 * becomes a set, and that set limits what CompileModules accepts, either as a registry or as the
 * set itself. Going back, compiled policies yield the set they need, which is turned into the
 * oldest release that can run them. The remaining checks cover the printed form of types and the
 * version table, first built from an in-memory directory and then taken from the published one.
 * Results of loading and compiling are asserted before they are dereferenced, and list comparisons
 * depend on order.
 */
#include "rego/compiler/capabilities.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"

namespace rego {
namespace {

// Reads in binary mode so that the bytes arrive unchanged. A file that cannot be opened gives an
// empty string and no error, so the caller has to notice. Relative paths resolve against the
// directory the test runs in.
std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Capabilities, ThisVersionRoundTrips) {
  Capabilities c = CapabilitiesForThisVersion();
  EXPECT_EQ(c.builtins.size(), BuiltinRegistry::Global().All().size());
  EXPECT_EQ(c.futureKeywords, (std::vector<std::string>{"and", "not", "or"}));
  EXPECT_TRUE(c.HasFeature("rego_v1"));
  EXPECT_TRUE(c.HasFeature("keywords_in_refs"));
  // The set the engine builds for itself lists no WebAssembly ABI versions, although the published
  // file of the same release does carry that key.
  EXPECT_TRUE(c.wasmABIVersions.empty());
  auto back = LoadCapabilitiesJSON(CapabilitiesJSON(c));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Has to stop the test on a mismatch, because the loop below indexes both lists with the same i.
  // It also means the round trip must keep the order of the built-ins.
  ASSERT_EQ(back->builtins.size(), c.builtins.size());
  for (size_t i = 0; i < c.builtins.size(); i++) {
    const auto& a = c.builtins[i];
    const auto& b = back->builtins[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.description, b.description) << a.name;
    EXPECT_EQ(a.infix, b.infix) << a.name;
    // Both declarations are dereferenced next, so a missing one ends the test here. They are then
    // compared by their printed form, which covers the whole signature.
    ASSERT_TRUE(a.decl && b.decl) << a.name;
    EXPECT_EQ(a.decl->String(), b.decl->String()) << a.name;
  }
  EXPECT_EQ(back->features, c.features);
}

// The document of the reference's own release, as its `capabilities
// --version v1.22.2` prints it: this engine offers the same built-ins.
TEST(Capabilities, SameBuiltinsAsTheReferenceRelease) {
  auto ref = LoadCapabilitiesJSON(Slurp("testdata/capabilities/v1.22.2.json"));
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  auto ours = LoadCapabilitiesVersion("v1.22.2");
  ASSERT_TRUE(ours.ok());
  std::map<std::string, const BuiltinCapability*> have;
  // Indexed by name so that the comparison does not depend on the two lists having the same order.
  // The pointers refer into ours->builtins, which must not change while the map is in use.
  for (const auto& b : ours->builtins) have[b.name] = &b;
  for (const auto& b : ref->builtins) {
    auto it = have.find(b.name);
    if (it == have.end()) continue;
    EXPECT_EQ(it->second->decl->String(), b.decl->String()) << b.name;
    EXPECT_EQ(it->second->infix, b.infix) << b.name;
  }
  EXPECT_EQ(ours->futureKeywords, ref->futureKeywords);
  EXPECT_EQ(ours->features, ref->features);
  ASSERT_EQ(ours->wasmABIVersions.size(), ref->wasmABIVersions.size());
}

TEST(Capabilities, Releases) {
  auto vs = LoadCapabilitiesVersions();
  // Adding a release changes this count, the file count in the next test and the bound in the last
  // one; they have to move together.
  ASSERT_EQ(vs.size(), 152u);
  EXPECT_EQ(vs.front(), "v0.17.0");
  // Ties the newest published release to kEngineVersion, so raising one without the other fails
  // here.
  EXPECT_EQ(vs.back(), "v" + std::string(kEngineVersion));

  auto old = LoadCapabilitiesVersion("v0.17.0");
  ASSERT_TRUE(old.ok());
  EXPECT_TRUE(old->HasBuiltin("abs"));
  EXPECT_FALSE(old->HasBuiltin("strings.split_n"));
  EXPECT_TRUE(old->futureKeywords.empty());
  EXPECT_TRUE(old->wasmABIVersions.empty());
  // The leading "v" is optional in a request, though the listed names carry it.
  auto k = LoadCapabilitiesVersion("0.42.0");
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->futureKeywords, (std::vector<std::string>{"contains", "every", "if", "in"}));
  auto v1 = LoadCapabilitiesVersion("v1.6.0");
  ASSERT_TRUE(v1.ok());
  EXPECT_TRUE(v1->futureKeywords.empty());
  EXPECT_EQ(v1->features, (std::vector<std::string>{"keywords_in_refs", "rego_v1"}));
  // A pre-release is not a published release, so its name is refused and not rounded to a
  // neighbour.
  EXPECT_FALSE(LoadCapabilitiesVersion("v0.19.0-rc1").ok());
  // The message repeats the version as it was asked for, "v" included.
  EXPECT_EQ(LoadCapabilitiesVersion("v9.9.9").error().Message(), "no capabilities version found v9.9.9");
}

TEST(Capabilities, FilesOfReleasesThatChangedNothingAreIdentical) {
  auto names = CapabilityFileNames();
  ASSERT_EQ(names.size(), 152u);
  EXPECT_EQ(names[0], "v0.17.0.json");
  auto a = ReadCapabilityFile("v0.17.0.json");
  // 0.17.1 changed nothing, so its file repeats 0.17.0 byte for byte. The version table relies on
  // such equality to drop repeats, as the last test shows with this same release.
  auto b = ReadCapabilityFile("v0.17.1.json");
  auto c = ReadCapabilityFile("v1.22.2.json");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  // Published files carry no documentation.
  EXPECT_EQ(c->find("\"description\""), std::string::npos);
  EXPECT_NE(c->find("\"wasm_abi_versions\""), std::string::npos);
  EXPECT_FALSE(ReadCapabilityFile("v1.4.json").ok());
}

TEST(Capabilities, RestrictCompilation) {
  auto old = LoadCapabilitiesVersion("v0.17.0");
  ASSERT_TRUE(old.ok());
  auto reg = BuiltinsOf(*old);
  CompilerOptions opts;
  // The option holds a plain pointer, so reg has to outlive the compilation. It stays in scope
  // until the end of the test, past the evaluation as well.
  opts.builtins = reg.get();
  auto c = CompileModules({{"p.rego", "package p\nx := strings.split_n(\"a.b\", \".\", 1)\n"}}, RegoVersion::V1, opts);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Message().find("undefined function strings.split_n"), std::string::npos) << c.error().Message();
  // The same restricted registry still compiles what 0.17.0 offered, and evaluating the query
  // shows that the call runs: abs(-1) gives 1.
  auto ok = CompileModules({{"p.rego", "package p\nx := abs(-1)\n"}}, RegoVersion::V1, opts);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  auto pq = PreparedEvalQuery::Prepare(*ok, "data.p.x");
  ASSERT_TRUE(pq.ok());
  auto rs = pq->Eval({});
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ((*rs)[0].expressions[0].value, Value::Int(1));
}

// A release's set refuses what came later: keywords, imports, syntax and
// rule head refs, with the reference's messages.
TEST(Capabilities, CompileWithAReleasesSet) {
  // One policy compiled under one release's set. The syntax is chosen apart from the release, so a
  // v1 release can be tried with v0 syntax. The error is matched as a part of the message and must
  // not be null, since its first character is read to tell whether a failure is expected.
  struct Case {
    const char* version;
    RegoVersion syntax;
    const char* src;
    const char* error;  // empty: compiles
  };
  // Most rows sit on either side of a change. `in` is refused by 0.30.0 and accepted by 0.34.0,
  // and `import rego.v1` is refused by 0.58.0 and accepted by 0.59.0. For rule heads, 0.45.0 takes
  // p[x] but not p.q[x], while 0.58.0 takes p.q[x] but not p[x].q, which 0.59.0 accepts. The last
  // row shows that a missing built-in is refused through the capability set alone, with no
  // registry given.
  const Case cases[] = {
      {"v0.30.0", RegoVersion::V0, "package p\nimport future.keywords.in\nx { 1 in [1] }\n",
       "p.rego:2: rego_parse_error: unexpected keyword, must be one of []"},
      {"v0.34.0", RegoVersion::V0, "package p\nimport future.keywords.in\nx { 1 in [1] }\n", ""},
      {"v1.5.0", RegoVersion::V0, "package p\nimport future.keywords.in\nx { 1 in [1] }\n", ""},
      {"v0.58.0", RegoVersion::V0, "package p\nimport rego.v1\nx if true\n",
       "p.rego:2: rego_parse_error: invalid import, `rego.v1` is not supported by current capabilities"},
      {"v0.59.0", RegoVersion::V0, "package p\nimport rego.v1\nx if true\n", ""},
      {"v0.58.0", RegoVersion::V1, "package p\nx := 1\n",
       "rego_parse_error: illegal capabilities: rego_v1 feature required for parsing v1 Rego"},
      {"v1.0.0", RegoVersion::V1, "package p\nx := 1\n", ""},
      {"v0.45.0", RegoVersion::V0, "package p\na.b = 1\np[x] = 1 { x := \"k\" }\n", ""},
      {"v0.45.0", RegoVersion::V0, "package p\np.q[x] = 1 { x := \"k\" }\n",
       "p.rego:2: rego_compile_error: rule heads with refs are not supported: p.q[x]"},
      {"v0.58.0", RegoVersion::V0, "package p\np.q[x] = 1 { x := \"k\" }\n", ""},
      {"v0.58.0", RegoVersion::V0, "package p\np[x].q = 1 { x := \"k\" }\n",
       "p.rego:2: rego_type_error: rule heads with general refs (containing variables) are not supported: p[x].q"},
      {"v0.59.0", RegoVersion::V0, "package p\np[x].q = 1 { x := \"k\" }\n", ""},
      {"v0.17.0", RegoVersion::V0, "package p\nx := strings.split_n(\"a.b\", \".\", 1)\n",
       "undefined function strings.split_n"},
  };
  for (const auto& tc : cases) {
    auto caps = LoadCapabilitiesVersion(tc.version);
    ASSERT_TRUE(caps.ok()) << tc.version;
    CompilerOptions opts;
    opts.capabilities = std::make_shared<Capabilities>(*caps);
    auto c = CompileModules({{"p.rego", tc.src}}, tc.syntax, opts);
    if (*tc.error) {
      ASSERT_FALSE(c.ok()) << tc.version << " " << tc.src;
      EXPECT_NE(c.error().Message().find(tc.error), std::string::npos) << tc.version << ": " << c.error().Message();
    } else {
      // The streamed text is evaluated just when the check fails, so c.error() is not called on a
      // successful result.
      EXPECT_TRUE(c.ok()) << tc.version << " " << tc.src << ": " << c.error().Message();
    }
  }
}

TEST(Capabilities, MinimumCompatibleVersion) {
  // Requirements pile up in this one set, so the order of the steps matters: the expected answer
  // stays at 0.17.0 for abs, rises to 1.19.0 with strings.split_n and to 1.22.0 with the last
  // feature. The built-ins are given a name and no declaration.
  Capabilities need;
  EXPECT_EQ(MinimumCompatibleVersion(need), "0.17.0");
  BuiltinCapability abs;
  abs.name = "abs";
  need.builtins.push_back(abs);
  EXPECT_EQ(MinimumCompatibleVersion(need), "0.17.0");
  BuiltinCapability split;
  split.name = "strings.split_n";
  need.builtins.push_back(split);
  EXPECT_EQ(MinimumCompatibleVersion(need), "1.19.0");
  need.features.push_back("rego_v2");
  EXPECT_EQ(MinimumCompatibleVersion(need), "1.22.0");
}

// What compiled policies need, and the oldest release that runs them.
TEST(Capabilities, RequiredByPolicies) {
  // A policy with what it should need. The built-ins are a subset check, because operators count
  // as calls too: `>` requires "gt". Keywords and features are compared whole and in order, so an
  // extra entry fails.
  struct Case {
    const char* src;
    RegoVersion version;
    std::vector<std::string> builtins;  // must be among the required ones
    std::vector<std::string> keywords;
    std::vector<std::string> features;
    const char* minimum;
  };
  // The newest need decides the minimum: a v1 module calling strings.split_n needs rego_v1, enough
  // for 1.0.0 by itself, but the built-in raises it to 1.19.0. Importing all of future.keywords
  // requires the four keywords even though the rule uses just `if` and `in`, hence 0.42.0 and not
  // 0.34.0. `import rego.v1` counts as a feature and adds no keywords.
  const Case cases[] = {
      {"package p\nx = abs(-1)\n", RegoVersion::V0, {"abs"}, {}, {}, "0.17.0"},
      {"package p\nx := [y | y := strings.split_n(\"a.b\", \".\", 1)]\n",
       RegoVersion::V1,
       {"strings.split_n"},
       {},
       {"rego_v1"},
       "1.19.0"},
      {"package p\nimport future.keywords.in\nx { 1 in [1] }\n", RegoVersion::V0, {}, {"in"}, {}, "0.34.0"},
      {"package p\nimport future.keywords\nx if { 1 in [1] }\n",
       RegoVersion::V0,
       {},
       {"contains", "every", "if", "in"},
       {},
       "0.42.0"},
      {"package p\nimport rego.v1\nx if true\n", RegoVersion::V0, {}, {}, {"rego_v1_import"}, "0.59.0"},
      {"package p\na.b.c = 1\n", RegoVersion::V0, {}, {}, {"rule_head_ref_string_prefixes"}, "0.46.0"},
      {"package p\na[x].b = 1 { x := \"k\" }\n", RegoVersion::V0, {}, {}, {"rule_head_refs"}, "0.59.0"},
      // Calls inside every, not and function bodies count too.
      {"package p\nimport future.keywords.every\nf(xs) { every x in xs { not startswith(x, \"a\") } }\n"
       "g(x) { count(strings.split_n(x, \".\", 1)) > 0 }\n",
       RegoVersion::V0,
       {"startswith", "strings.split_n", "count", "gt"},
       {"every"},
       {},
       "1.19.0"},
      // A function of the policies named like a built-in is not one.
      {"package p\nsplit_n(x) := x\ny := split_n(1)\n", RegoVersion::V1, {}, {}, {"rego_v1"}, "1.0.0"},
      {"package p\nx := $\"{abs(-1)}\"\n", RegoVersion::V1, {"abs"}, {}, {"rego_v1", "template_strings"}, "1.12.0"},
      // A keyword after a dot needs the feature; in brackets it does not.
      {"package p\nx if input.in == 1\n", RegoVersion::V1, {}, {}, {"keywords_in_refs", "rego_v1"}, "1.6.0"},
      {"package p\nx if input[\"in\"] == 1\n", RegoVersion::V1, {}, {}, {"rego_v1"}, "1.0.0"},
      {"package p\na.if := 1\n", RegoVersion::V1, {}, {}, {"keywords_in_refs", "rego_v1"}, "1.6.0"},
  };
  for (const auto& tc : cases) {
    auto c = CompileModules({{"p.rego", tc.src}}, tc.version);
    ASSERT_TRUE(c.ok()) << tc.src << ": " << c.error().Message();
    // The first star unwraps the result, the second reaches the compiler it holds.
    Capabilities req = RequiredCapabilities(**c);
    for (const auto& b : tc.builtins) EXPECT_TRUE(req.HasBuiltin(b)) << tc.src << " " << b;
    // Guards the row that defines its own split_n: the call must resolve to that function. The
    // real built-in is required under its full name, strings.split_n, so it does not trip this
    // check.
    EXPECT_FALSE(req.HasBuiltin("split_n")) << tc.src;
    EXPECT_EQ(req.futureKeywords, tc.keywords) << tc.src;
    EXPECT_EQ(req.features, tc.features) << tc.src;
    EXPECT_EQ(MinimumCompatibleVersion(req), tc.minimum) << tc.src;
  }
}

TEST(Capabilities, TypesAsDocumentsWriteThem) {
  auto t = LoadCapabilitiesJSON(R"({"builtins": [{"name": "f", "decl": {"type": "function",
      "args": [{"type": "object", "static": [{"key": "b", "value": {"type": "string"}}],
                "dynamic": {"key": {"type": "string"}, "value": {"type": "any"}}},
               {"type": "set", "of": {"type": "number"}},
               {"type": "any", "of": [{"type": "null"}, {"type": "array", "dynamic": {"type": "boolean"}}]}],
      "result": {"type": "boolean", "name": "ok", "description": "whether"}}}]})");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // Refers into t, which has to stay alive for the checks below.
  const Type& f = *t->builtins[0].decl;
  EXPECT_EQ(f.String(),
            "(object<b: string>[string: any], set[number], any<null, array[boolean]>) => boolean");
  // Name and description belong to the documentation, so they are written with docs on and dropped
  // with it off. Keys come out in alphabetical order.
  EXPECT_EQ(ToJSON(TypeToJSONValue(*f.result, true)), R"({"description":"whether","name":"ok","type":"boolean"})");
  EXPECT_EQ(ToJSON(TypeToJSONValue(*f.result, false)), R"({"type":"boolean"})");
}

// The table of releases: byte-identical files are entered once, under the
// lower version, and requests choose the greatest version not above them.
TEST(Capabilities, TableByVersion) {
  // Makes the bytes of a capability file, without documentation as in the published ones. Equal
  // arguments must give equal bytes, since the table recognises repeats that way.
  auto doc = [](std::vector<std::string> builtins, std::vector<std::string> kws) {
    Capabilities c;
    for (auto& b : builtins) {
      BuiltinCapability bc;
      bc.name = b;
      c.builtins.push_back(bc);
    }
    c.futureKeywords = std::move(kws);
    return CapabilitiesJSON(c, false);
  };
  // The built-ins x and y appear just in files that must be skipped, so either one in a result
  // would show that such a file was read.
  std::map<std::string, std::string> files = {
      {"v1.0.0.json", doc({"a"}, {"in"})},
      {"v1.1.0.json", doc({"a"}, {"in"})},  // same bytes as 1.0.0
      {"v1.2.0.json", doc({"a", "b"}, {"in", "if"})},
      {"v1.4.json", doc({"x"}, {})},        // not canonical
      {"v1.3.0-rc1.json", doc({"y"}, {})},  // pre-release
      {"v1.3.0.json", "not json"},          // does not read
      {"README.md", "x"},
  };
  Capabilities own;
  own.futureKeywords = {"every"};
  // The engine's own version, 1.5.0, is above the greatest usable file, 1.2.0, so its set joins
  // the table as the last entry.
  CapabilityTable t = BuildCapabilityTable(files, "1.5.0", own);
  EXPECT_EQ(t.versions, (std::vector<std::string>{"1.0.0", "1.2.0", "1.5.0"}));
  // `in` keeps 1.0.0 although 1.2.0 offers it again. `every`, found just in the engine's own set,
  // gets no entry even though 1.5.0 is in the table.
  EXPECT_EQ(t.keywordSince, (std::map<std::string, std::string>{{"if", "1.2.0"}, {"in", "1.0.0"}}));
  auto names = [](const std::optional<Capabilities>& c) {
    std::string s;
    // Spelled as a std::string because both returns of the lambda must deduce the same type.
    if (!c) return std::string("own");
    for (const auto& b : c->builtins) s += b.name;
    return s;
  };
  EXPECT_EQ(names(CapabilitiesForVersion(t, "0.9.0")), "a");    // below all: the lowest
  EXPECT_EQ(names(CapabilitiesForVersion(t, "1.0.0")), "a");
  EXPECT_EQ(names(CapabilitiesForVersion(t, "1.1.0")), "a");    // its file was a copy of 1.0.0
  // The file for 1.3.0 does not read, so the request falls back to 1.2.0, whose built-ins a and b
  // print as "ab".
  EXPECT_EQ(names(CapabilitiesForVersion(t, "1.3.0")), "ab");
  EXPECT_EQ(names(CapabilitiesForVersion(t, "1.5.0")), "own");  // at or above the greatest
  EXPECT_EQ(names(CapabilitiesForVersion(t, "v3.0.0")), "own");
  // A request that does not parse as a version gives no set, the same answer as one at or above
  // the greatest version.
  EXPECT_FALSE(CapabilitiesForVersion(t, "not a version"));

  // The engine's own table: its release is the greatest file, so not added again.
  const CapabilityTable& pub = PublishedCapabilities();
  EXPECT_EQ(pub.versions.front(), "0.17.0");
  EXPECT_EQ(pub.versions.back(), std::string(kEngineVersion));
  // Fewer entries than the 152 files, because releases that repeat an earlier file's bytes are
  // left out.
  EXPECT_LT(pub.versions.size(), 152u);
  EXPECT_EQ(pub.keywordSince.at("in"), "0.34.0");
  // 0.17.1 has a file but no entry, being a copy of 0.17.0, so this request is answered with the
  // set of 0.17.0.
  auto c = CapabilitiesForVersion(pub, "0.17.1");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->HasBuiltin("strings.split_n"));
}

}  // namespace
}  // namespace rego
