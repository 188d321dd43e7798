#include "rego/bundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rego/bundle/verify.h"
#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"

namespace rego::bundle {
namespace {

std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Entry {
  std::string name;
  std::string data;
  enum { File, Dir, Symlink, Hardlink } kind = File;
};

// A tar.gz archive with exactly the given entries (also ones our writer
// never makes).
std::string MakeArchive(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_ustar(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* o, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(o)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, 0644);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir: archive_entry_set_filetype(ae, AE_IFDIR); break;
      case Entry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.data.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.data.c_str());
        break;
    }
    archive_write_header(a, ae);
    if (e.kind == Entry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

Value J(std::string_view s) { return *ParseJSONValue(s); }

TEST(Bundle, WriteThenReadGivesTheSameBundle) {
  Bundle b;
  b.manifest.revision = "rev-7";
  b.manifest.roots = std::vector<std::string>{"policy", "global/lib"};
  b.manifest.metadata = J(R"({"owner": "team", "n": 1.50})");
  b.data = J(R"({"policy": {"limits": {"max": 10}}, "global": {"lib": {"names": ["a", "b"]}}})");
  // Module text is kept exactly, unformatted (v0 syntax, odd spacing).
  const std::string policy = "package policy\n\nallow   { input.user == \"alice\" }  # keep\n";
  const std::string lib = "package global.lib\n\nf(x) = y {\n\ty := x * 2\n}\n";
  // Longer than a plain tar header holds.
  const std::string deep = "/policy/" + std::string(120, 'd') + "/" + std::string(120, 'e') + "/p.rego";
  ReaderOptions ro;
  ro.regoVersion = RegoVersion::V0;
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"/policy/main.rego", policy}, {"/global/lib/lib.rego", lib}, {deep, "package policy\n"}}) {
    ModuleFile m;
    m.path = path;
    m.raw = text;
    b.modules.push_back(m);
  }
  std::string archive;
  ASSERT_FALSE(Write(b, &archive));
  auto r = Read(archive, ro);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->manifest, b.manifest);
  EXPECT_EQ(r->data, b.data);
  ASSERT_EQ(r->modules.size(), 3u);
  EXPECT_EQ(r->modules[2].path, deep);
  EXPECT_EQ(r->modules[0].path, "/policy/main.rego");
  EXPECT_EQ(r->modules[0].raw, policy);
  EXPECT_EQ(r->modules[0].relativePath, "policy/main.rego");
  EXPECT_EQ(r->modules[1].path, "/global/lib/lib.rego");
  EXPECT_EQ(r->modules[1].raw, lib);
  EXPECT_EQ(r->modules[1].parsed.package.String(), "package global.lib");

  // And again: a second round trip is byte-identical.
  std::string again;
  ASSERT_FALSE(Write(*r, &again));
  auto r2 = Read(again, ro);
  ASSERT_TRUE(r2.ok());
  std::string third;
  ASSERT_FALSE(Write(*r2, &third));
  EXPECT_EQ(again, third);
}

TEST(Bundle, ManifestJSONKeepsTheReferenceOrder) {
  Manifest m;
  m.revision = "r";
  m.roots = std::vector<std::string>{"a"};
  m.regoVersion = 0;
  m.metadata = J(R"({"z": 1, "a": [1]})");
  EXPECT_EQ(m.JSON(), R"({"revision":"r","roots":["a"],"rego_version":0,"metadata":{"a":[1],"z":1}})");
  EXPECT_EQ(Manifest{}.JSON(), R"({"revision":""})");
  EXPECT_TRUE(Manifest{}.Empty());
  auto p = Manifest::Parse(R"({"roots": 1})");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "json: cannot unmarshal number into Go struct field Manifest.roots of type []string");
}

// A bundle made by the reference engine's `build` (modules under their
// source paths, data merged into one data.json, rego_version 1).
TEST(Bundle, ReadsTheReferenceBuild) {
  auto r = Read(Slurp("testdata/opa_build.tar.gz"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->manifest.revision, "r1");
  EXPECT_EQ(r->manifest.Roots(), (std::vector<std::string>{"x", "z", "top"}));
  EXPECT_EQ(r->manifest.regoVersion, 1);
  EXPECT_EQ(r->data, J(R"({"top": true, "x": {"y": {"a": 1}}, "z": {"b": 2, "c": [1, "x"]}})"));
  ASSERT_EQ(r->modules.size(), 1u);
  EXPECT_EQ(r->modules[0].path, "/src/x/y/p.rego");
  EXPECT_EQ(r->modules[0].raw, "package x.y\n\np := 1\n");
}

// The form the data registry writes: names without a leading "/", a
// directory entry for each folder, "roots" null, and a ".signature" per
// root, which readers pass over.
TEST(Bundle, ReadsTheDataRegistryForm) {
  const std::string sig = R"({"signatures":[{"protected":"e30","signature":"AA"}]})";
  auto b = Read(MakeArchive({{".manifest", R"({"rego_version":0,"revision":"r1","roots":null})"},
                             {"a", "", Entry::Dir},
                             {"a/b", "", Entry::Dir},
                             {"a/b/p.rego", "package a.b\nq { data.x.y.v == 1 }\n"},
                             {"x", "", Entry::Dir},
                             {"x/y", "", Entry::Dir},
                             {"x/y/data.json", R"({"v":1})"},
                             {"x/.signature", sig},
                             {"/.signature", sig}}));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->manifest.revision, "r1");
  EXPECT_EQ(b->manifest.Roots(), std::vector<std::string>{""});
  EXPECT_EQ(b->data, J(R"({"x": {"y": {"v": 1}}})"));
  ASSERT_EQ(b->modules.size(), 1u);
  EXPECT_EQ(b->modules[0].path, "/a/b/p.rego");
  auto act = Activate({{"registry/b", &*b}});
  ASSERT_TRUE(act.ok()) << act.error().Message();
  auto pq = PreparedEvalQuery::Prepare(act->compiler, "data.a.b.q");
  ASSERT_TRUE(pq.ok());
  EvalParams p;
  p.store = act->store.get();
  auto rs = pq->Eval(p);
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  ASSERT_EQ(rs->size(), 1u);
  EXPECT_EQ((*rs)[0].expressions[0].value, Value::Bool(true));
}

TEST(Bundle, DataFilesArePlacedByDirectory) {
  auto r = Read(MakeArchive({{"data.json", R"({"top": 1})"},
                             {"a/b/data.yaml", "k: v\nn: [1, 2]\np: 017\nr: .5\n"},
                             {"a/e/data.yaml", ""},
                             {"./a/c/data.yml", "x: true\n"},
                             {"/a/data.json", R"({"z": null})"},
                             {"a/", "", Entry::Dir},
                             {"README.md", "ignored"}}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->data,
            J(R"({"top": 1, "a": {"b": {"k": "v", "n": [1, 2], "p": 15, "r": 0.5}, "c": {"x": true}, "e": null, "z": null}})"));
  EXPECT_EQ(r->manifest.Roots(), std::vector<std::string>{""});

  // Files that reach into objects read before them merge at any depth, in
  // the order read; a value that is not an object takes nothing below it.
  r = Read(MakeArchive({{"/x/data.json", R"({"y": {"z": {"w": 1}}, "v": 2})"},
                        {"/x/y/z/q/data.json", "[3]"},
                        {"/data.json", R"({"x": {"y": {"u": 4}}, "t": 0})"},
                        {"/n/data.json", "7"},
                        {"/x/y/data.yaml", "{}"}}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ToJSON(r->data), R"({"n":7,"t":0,"x":{"v":2,"y":{"u":4,"z":{"q":[3],"w":1}}}})");
  std::vector<std::string> order;
  for (const auto& [k, v] : r->data.Get(Value::String("x"))->value.Get(Value::String("y"))->value.Items())
    order.push_back(k.value.Str());
  EXPECT_EQ(order, (std::vector<std::string>{"z", "u"}));
}

TEST(Bundle, RefusedArchives) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string err;
  };
  std::vector<Case> cases = {
      {"root data not an object", {{"/data.json", "[1,2]"}}, "bundle load failed on /data.json: root value must be object"},
      {"conflicting data",
       {{"/a/data.json", R"({"x":1})"}, {"/a/data.yaml", "x: 2"}},
       "bundle load failed on /a/data.yaml: failed to insert data file from path a"},
      {"data below a leaf",
       {{"/data.json", R"({"a":{"b":1}})"}, {"/a/b/data.json", R"({"c":2})"}},
       "bundle load failed on /a/b/data.json: failed to insert data file from path a/b"},
      {"data into a leaf, deeper",
       {{"/a/data.json", R"({"b":{"c":{"d":1}}})"}, {"/data.json", R"({"a":{"b":{"c":{"d":{"e":2}}}}})"}},
       "bundle load failed on /data.json: failed to insert data file from path "},
      {"a leaf into an object",
       {{"/a/b/data.json", R"({"c":2})"}, {"/a/data.json", "3"}},
       "bundle load failed on /a/data.json: failed to insert data file from path a"},
      {"overlapping roots", {{"/.manifest", R"({"roots":["a","a/b"]})"}}, "manifest has overlapped roots: 'a' and 'a/b'"},
      {"module outside the roots",
       {{"/.manifest", R"({"roots":["a"]})"}, {"/x.rego", "package b\np := 1\n"}},
       "manifest roots [a] do not permit 'package b' in module '/x.rego'"},
      {"data outside the roots",
       {{"/.manifest", R"({"roots":["a"]})"}, {"/b/data.json", R"({"x":1})"}},
       "manifest roots [a] do not permit data at path '/b' (hint: check bundle directory structure)"},
      {"path traversal", {{"../x.rego", "package a\n"}}, "bundle entry \"../x.rego\" lies outside the bundle"},
      {"hidden path traversal",
       {{"/a/../../x.rego", "package a\n"}},
       "bundle entry \"/a/../../x.rego\" lies outside the bundle"},
      {"symbolic link",
       {{"/a/data.json", "/etc/passwd", Entry::Symlink}},
       "bundle entry \"/a/data.json\" is a link, which bundles may not hold"},
      {"hard link",
       {{"/a/x.rego", "package a\n"}, {"/a/data.json", "/a/x.rego", Entry::Hardlink}},
       "bundle entry \"/a/data.json\" is a link, which bundles may not hold"},
      {"bad manifest",
       {{"/.manifest", R"({"revision": 3})"}},
       "bundle load failed on manifest decode: json: cannot unmarshal number into Go struct field Manifest.revision "
       "of type string"},
      {"wasm missing",
       {{"/.manifest", R"({"wasm":[{"entrypoint":"a/p","module":"/policy.wasm"}]})"}},
       "manifest references wasm module '/policy.wasm' but the module file does not exist"},
  };
  for (const auto& c : cases) {
    auto r = Read(MakeArchive(c.entries));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().Message(), c.err) << c.what;
  }
  auto bad = Read(MakeArchive({{"/a.rego", "package a\np := \n"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("/a.rego:3: rego_parse_error"), std::string::npos) << bad.error().Message();
  EXPECT_FALSE(Read("not an archive").ok());

  ReaderOptions small;
  small.sizeLimitBytes = 4;
  auto big = Read(MakeArchive({{"/a/data.json", R"({"x": 12345})"}}), small);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "bundle file 'a/data.json' exceeded max size (4 bytes)");
}

// Small archives that inflate far: the bounds are set low here so that the
// cases stay quick; the benchmark reads the same shapes at the default
// gigabyte. Files of no use count as much as the others, and so does what
// documents parse into, however few bytes they take.
TEST(Bundle, HostileArchivesAreRefusedWithinTheBudget) {
  ReaderOptions ro;
  ro.sizeLimitBytes = 300 << 10;
  ro.totalLimitBytes = 1 << 20;
  const std::string zeros(256 << 10, '\0');
  std::string numbers = "[0";  // two bytes a value
  for (int i = 0; i < 20000; i++) numbers += ",0";
  numbers += "]";
  std::string yamlNumbers;
  for (int i = 0; i < 20000; i++) yamlNumbers += "- 0\n";
  std::string manyKeys = "{";
  for (int i = 0; i < 100000; i++) manyKeys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  manyKeys += "}";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string err;
  } cases[] = {
      {"zero members of no use",
       {{"z/0.bin", zeros}, {"z/1.bin", zeros}, {"z/2.bin", zeros}, {"z/3.bin", zeros}, {"z/4.bin", zeros}},
       "bundle exceeded max size (1048576 bytes)"},
      {"zero members by their headers", {{"a.bin", zeros}, {"b.bin", zeros}, {"c.bin", zeros}, {"d.bin", zeros + zeros}},
       "bundle file 'd.bin' exceeded max size (307200 bytes)"},
      {"modules and data of zeros", {{"a.rego", zeros}, {"b/data.json", zeros}, {"c.rego", zeros}, {"d.rego", zeros}},
       "bundle load failed on /b/data.json: invalid character '\\x00' looking for beginning of value"},
      {"a few bytes a value", {{"x/data.json", numbers}},
       "bundle load failed on /x/data.json: bundle exceeded max size (1048576 bytes)"},
      {"values across files", {{"x/data.json", numbers.substr(0, 20000) + "]"}, {"y/data.json", numbers.substr(0, 20000) + "]"}},
       "bundle load failed on /y/data.json: bundle exceeded max size (1048576 bytes)"},
      {"YAML values", {{"x/data.yaml", yamlNumbers}},
       "bundle load failed on /x/data.yaml: bundle exceeded max size (1048576 bytes)"},
      {"manifest values", {{".manifest", R"({"metadata": {"n": )" + numbers + "}}"}},
       "bundle load failed on /.manifest: bundle exceeded max size (1048576 bytes)"},
      {"patch values", {{"patch.json", R"({"data": [{"op": "upsert", "path": "/a", "value": )" + numbers + "}]}"}},
       "bundle load failed on /patch.json: bundle exceeded max size (1048576 bytes)"},
      {"signature values", {{".signatures.json", R"({"signatures": )" + numbers + "}"}},
       "bundle load failed on /.signatures.json: bundle exceeded max size (1048576 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = Read(MakeArchive(c.entries), ro);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().Message(), c.err) << c.what;
  }
  // Within the default budget, many keys read, activate and merge; one of
  // them met again is a conflict, across bundles as within one.
  auto wide = Read(MakeArchive({{"data.json", manyKeys}}));
  ASSERT_TRUE(wide.ok()) << wide.error().Message();
  EXPECT_EQ(wide->data.Len(), 100000u);
  auto act = Activate({{"a", &*wide}});
  ASSERT_TRUE(act.ok()) << act.error().Message();
  Value merged;
  EXPECT_TRUE(MergeData(wide->data, J(R"({"x": 1})"), &merged));
  EXPECT_EQ(merged.Len(), 100001u);
  EXPECT_FALSE(MergeData(wide->data, J(R"({"x": 1, "k99999": 2})"), &merged));
  auto conflicting = Read(MakeArchive({{"data.json", manyKeys}, {"k99999/data.json", "{}"}}));
  ASSERT_FALSE(conflicting.ok());
  EXPECT_EQ(conflicting.error().Message(),
            "bundle load failed on /k99999/data.json: failed to insert data file from path k99999");
}

TEST(Bundle, ModuleVersionsFromTheManifest) {
  const std::string v0 = "package a\np[x] { x := 1 }\n";
  const std::string v1 = "package a\nq contains x if { x := 1 }\n";
  ReaderOptions ro;
  ro.regoVersion = RegoVersion::V0;
  auto r = Read(MakeArchive({{"/.manifest", R"({"rego_version": 1, "file_rego_versions": {"/a/old/*.rego": 0}})"},
                             {"/a/old/p.rego", v0},
                             {"/a/q.rego", v1}}),
                ro);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->modules[0].parsed.version, RegoVersion::V0);
  EXPECT_EQ(r->modules[1].parsed.version, RegoVersion::V1);
}

TEST(Bundle, DeltaBundles) {
  Bundle b;
  b.manifest.revision = "r2";
  b.manifest.roots = std::vector<std::string>{"a"};
  b.patch = {{"upsert", "/a/x", J("[1, {\"y\": null}]")}, {"remove", "/a/z", Value()}};
  std::string archive;
  ASSERT_FALSE(Write(b, &archive));
  auto r = Read(archive);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->IsDelta());
  ASSERT_EQ(r->patch.size(), 2u);
  EXPECT_EQ(r->patch[0].op, "upsert");
  EXPECT_EQ(r->patch[0].path, "/a/x");
  EXPECT_EQ(r->patch[0].value, J("[1, {\"y\": null}]"));
  EXPECT_EQ(r->patch[1].op, "remove");

  b.patch[0].path = "/b/x";
  ASSERT_FALSE(Write(b, &archive));
  auto out = Read(archive);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(),
            "manifest roots [a] do not permit data at path '/b/x' (hint: check bundle directory structure)");
}

// The reference's activation gave these messages.
TEST(Bundle, RootsAcrossBundles) {
  auto with = [](std::optional<std::vector<std::string>> roots) {
    Bundle b;
    b.manifest.roots = std::move(roots);
    return b;
  };
  Bundle a = with({{"a"}}), b = with({{"a/b"}}), c = with({{"ab", "c"}}), d = with({{"/a/", "c/d"}}),
         e = with({{"a/b/c", "x"}}), f = with({{"c"}}), whole = with(std::nullopt), empty = with({{""}});
  EXPECT_FALSE(CheckRootsOverlap({{"one", &a}, {"three", &c}}));
  EXPECT_FALSE(CheckRootsOverlap({{"one", &whole}}));
  struct Case {
    std::map<std::string, const Bundle*> bundles;
    const char* want;
  } cases[] = {
      {{{"one", &a}, {"two", &b}}, "detected overlapping roots in manifests for these bundles: [one, two] (a overlaps a/b)"},
      {{{"one", &a}, {"two", &d}},
       "detected overlapping roots in manifests for these bundles: [one, two] (root a is in multiple bundles)"},
      {{{"a", &a}, {"b", &b}, {"c", &c}, {"d", &d}, {"e", &e}, {"f", &f}},
       "detected overlapping roots in manifests for these bundles: [a, b, c, d, e, f] (a overlaps a/b, a overlaps "
       "a/b/c, a/b overlaps a/b/c, c overlaps c/d, root a is in multiple bundles, root c is in multiple bundles)"},
      {{{"a", &a}, {"w", &whole}, {"c", &c}},
       "bundles [a, c, w] have overlapping roots and cannot be activated simultaneously because bundle(s) [w] specify "
       "empty root paths ('') which overlap with any other bundle root"},
      {{{"w", &whole}, {"x", &empty}},
       "bundles [w, x] have overlapping roots and cannot be activated simultaneously because bundle(s) [w, x] specify "
       "empty root paths ('') which overlap with any other bundle root"},
  };
  for (const auto& k : cases) {
    auto err = CheckRootsOverlap(k.bundles);
    ASSERT_TRUE(err) << k.want;
    EXPECT_EQ(err.Message(), k.want);
  }
  EXPECT_TRUE(RootPathsOverlap("", "x"));
  EXPECT_FALSE(RootPathsOverlap("a", "ab"));
  EXPECT_TRUE(RootPathsContain({"a/b"}, "a/b/c"));
  EXPECT_FALSE(RootPathsContain({"a/b"}, "a/bc"));
  EXPECT_EQ(ModuleKey("systems/s1", "/policy/p.rego"), "systems/s1/policy/p.rego");
  EXPECT_EQ(ModuleKey("", "/p.rego"), "p.rego");
}

TEST(Bundle, FileDigestsAsSignaturesList) {
  // JSON files are digested in their canonical form (sorted keys, numbers
  // as written, no HTML escaping); YAML as the JSON of its value.
  auto d = FileDigest("/b/data.json", R"({"b": 1, "a": {"d": 1.0, "c": "<x>&\u00e9", "e": 1e3, "f": [true, null]}})");
  ASSERT_TRUE(d.ok());
  auto want = FileDigest("/x.rego", "{\"a\":{\"c\":\"<x>&\xc3\xa9\",\"d\":1.0,\"e\":1e3,\"f\":[true,null]},\"b\":1}");
  EXPECT_EQ(*d, *want);
  EXPECT_EQ(*FileDigest("/data.yaml", "a: 1\n"), *FileDigest("/p.rego", R"({"a":1})"));
  // The reference signer's digests of the same files.
  EXPECT_EQ(*FileDigest("/x/data.yaml", "a: 017\nb: !!binary aGVsbG8=\nc: 1.50\nd: 12345678901234567890123\n"),
            "ce06218516853bc5c453a930523a1fae5c02a041ef07827d178a126112bf3672");
  EXPECT_EQ(*FileDigest("/data.json", R"({"a": 1.50})"), "23ca677c678537da56740da929aa1be568e3cdf9fa01b726fdc57ba9ca372ce0");
  EXPECT_EQ(*FileDigest("/p.rego", "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(FileDigest("/p.rego", "abc", "SHA-3").ok());
}

TEST(Bundle, ActivateSeveralBundles) {
  ReaderOptions ro;
  ro.regoVersion = RegoVersion::V0;
  auto a = Read(MakeArchive({{"/.manifest", R"({"roots": ["authz"]})"},
                             {"/authz/policy.rego", "package authz\nallow { data.authz.users[input.user] }\n"},
                             {"/authz/users/data.json", R"({"alice": true})"}}),
                ro);
  auto b = Read(MakeArchive({{"/.manifest", R"({"roots": ["lib"]})"},
                             {"/lib/lib.rego", "package lib\nok = true\n"}}),
                ro);
  ASSERT_TRUE(a.ok() && b.ok());
  auto act = Activate({{"one", &*a}, {"two", &*b}});
  ASSERT_TRUE(act.ok()) << act.error().Message();
  EXPECT_EQ(act->compiler->Modules().count("one/authz/policy.rego"), 1u);
  EXPECT_EQ(act->compiler->Modules().count("two/lib/lib.rego"), 1u);
  auto pq = PreparedEvalQuery::Prepare(act->compiler, "data.authz.allow");
  ASSERT_TRUE(pq.ok());
  EvalParams p;
  p.store = act->store.get();
  p.input = J(R"({"user": "alice"})");
  auto rs = pq->Eval(p);
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  ASSERT_EQ(rs->size(), 1u);
  EXPECT_EQ((*rs)[0].expressions[0].value, Value::Bool(true));

  // Rules where the data holds a value, or below a value that is not an
  // object, conflict with it.
  struct Conflict {
    const char* data;
    const char* policy;
    const char* error;  // empty: compiles
  };
  for (const auto& tc : std::vector<Conflict>{
           {R"({"a": {"b": 1}})", "package a\nb := 2\n", "conflicting rule for data path a/b found"},
           {R"({"c": 5})", "package c.d\ne := 2\n", "conflicting rule for data path c/d/e found"},
           {R"({"a": {"x": 1}})", "package a\nb := 2\n", ""},
       }) {
    auto one = Read(MakeArchive({{"/data.json", tc.data}, {"/p.rego", tc.policy}}));
    ASSERT_TRUE(one.ok()) << one.error().Message();
    auto got = Activate({{"b", &*one}});
    if (*tc.error) {
      ASSERT_FALSE(got.ok()) << tc.policy;
      EXPECT_NE(got.error().Message().find(tc.error), std::string::npos) << got.error().Message();
    } else {
      EXPECT_TRUE(got.ok()) << got.error().Message();
    }
  }

  auto conflict = DataPathConflict(J(R"({"a": {"b": 1}, "c": 5})"));
  EXPECT_TRUE(conflict({"a", "b"}));
  EXPECT_TRUE(conflict({"c", "d"}));
  EXPECT_FALSE(conflict({"a", "x"}));
  EXPECT_FALSE(conflict({"z"}));

  auto again = Activate({{"one", &*a}, {"three", &*a}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(),
            "detected overlapping roots in manifests for these bundles: [one, three] (root authz is in multiple bundles)");
}

}  // namespace
}  // namespace rego::bundle
