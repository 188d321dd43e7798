#include "rego/bundle/load_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "rego/value/value_json.h"

namespace rego::bundle {
namespace {

namespace fs = std::filesystem;

// Files of the cases below, in a temporary folder that is the working
// directory while they load, so that names read as given.
const std::map<std::string, std::string> kFiles = {
    {"d/x.yaml", "a: 1\n"},
    {"d/y.yaml", "a: 2\n"},
    {"d3/x.yaml", "a: 1\n"},
    {"d3/y.yaml", "a: 2\n"},
    {"d3/z.yaml", "a: 3\n"},
    {"eq1.yaml", "a: 1\n"},
    {"eq2.json", R"({"a": 1})"},
    {"o1.yaml", "o: {k: 1, m: 1}\n"},
    {"o2.yaml", "o: {k: 2}\n"},
    {"s1.yaml", "o: 3\n"},
    {"s2.yaml", "o:\n  k: 1\n"},
    {"e/x/data.yaml", "y:\n  a: 1\n"},
    {"e/x/y/foo.yaml", "a: 2\n"},
    {"f/x/data.yaml", "y:\n  a: 1\n"},
    {"f/x/y/foo.yaml", "b: 2\n"},
    {"f/z/data.json", "[1, 2]"},
    {"f/p.rego", "package p\n"},
    {"f/notes.txt", "not data"},
    {"h/a-b.json", R"({"a": {"v": 1}})"},
    {"h/a/x.json", R"({"v": 2})"},
    {"arr.json", "[1]"},
    // YAML read as the reference reads it.
    {"yn/nums.yaml", "a: 017\nb: .5\nc: 100.\nd: 0x1F\ne: 1e3\nf: 0o17\ng: 0b101\nh: 1_000\ni: yes\nj: 2001-12-14\n"
                     "k: 12345678901234567890123\nl: 1.50\n"},
    {"yn/tags.yml", "m: &c {x: 1}\nn:\n  <<: *c\n  y: 2\nb: !!binary aGVsbG8=\ni: !!int \"5\"\nr: 1\nr: 2\nt: !custom 5\n"
                    "ts: !!timestamp 2001-12-14\n"},
    {"twodocs.yaml", "a: 1\n---\n{"},
    {"ye/e.yaml", ""},
    {"yf/s/e.yaml", ""},
    {"y017.txt", "a: 017\n"},
    // Files of other names, named as arguments.
    {"tt.txt", "package t\ntest_fail if { 1 == 2 }\n"},
    {"noext", "package n\nx := 1\n"},
    {"v0only.txt", "package p\nx = 1 { true }\n"},
    {"d.txt", R"({"a": 1.0, "b": 1e5})"},
    {"y.txt", "a: 2\n"},
    {"bom.txt", "\xef\xbb\xbf{\"a\": 1}"},
    {"arr.txt", "[1, 2]"},
    {"junk.txt", "hello world\n"},
    {"empty.txt", ""},
    {"badrego.txt", "package x\nbad bad"},
    {"badjson.txt", R"({"a": [1,)"},
    {"big.txt", R"({"a": 1e1000000000})"},
    {"c.txt", "# a comment\n\n  # another\npackage c\nx := 1\n"},
    {"b.txt", "\xef\xbb\xbfpackage b\nx := 2\n"},
    {"pk.txt", "packages: 1\n"},
    {"g/pol.txt", "package g\n"},
    {"g/d.txt", R"({"a": 1})"},
};

class LoadPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("load_paths_test_" + std::to_string(::getpid()));
    for (const auto& [name, text] : kFiles) {
      fs::create_directories((dir_ / name).parent_path());
      std::ofstream(dir_ / name) << text;
    }
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path old_, dir_;
};

// The reference engine's answers (`opa eval -d ARG... data`) on the same files:
// the data, or every loading error in order.
TEST_F(LoadPathsTest, PlacesAndMergesDataAsTheReference) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;  // the data as JSON, or the errors
  } cases[] = {
      {{"d"}, {"d/y.yaml: merge error: conflicting values at data.a, also defined in d/x.yaml"}},
      {{"eq1.yaml", "eq2.json"}, {"eq2.json: merge error: conflicting values at data.a, also defined in eq1.yaml"}},
      {{"o1.yaml", "o2.yaml"}, {"o2.yaml: merge error: conflicting values at data.o.k, also defined in o1.yaml"}},
      {{"s1.yaml", "s2.yaml"}, {"s2.yaml: merge error: conflicting values at data.o, also defined in s1.yaml"}},
      {{"s2.yaml", "s1.yaml"}, {"s1.yaml: merge error: conflicting values at data.o, also defined in s2.yaml"}},
      {{"e"}, {"e/x/y/foo.yaml: merge error: conflicting values at data.x.y.a, also defined in e/x/data.yaml"}},
      // Each directory's entries in name order, depth first.
      {{"h"}, {"h/a-b.json: merge error: conflicting values at data.a.v, also defined in h/a/x.json"}},
      {{"f"}, {R"({"x":{"y":{"a":1,"b":2}},"z":[1,2]})"}},
      {{"./f/x/data.yaml"}, {R"({"y":{"a":1}})"}},
      {{"d/x.yaml", "f"}, {R"({"a":1,"x":{"y":{"a":1,"b":2}},"z":[1,2]})"}},
      {{"arr.json"}, {"arr.json: document must be of type object"}},
      // Loading goes on past a problem: every file that conflicts, paths
      // that do not exist in their place among the others.
      {{"d3"},
       {"d3/y.yaml: merge error: conflicting values at data.a, also defined in d3/x.yaml",
        "d3/z.yaml: merge error: conflicting values at data.a, also defined in d3/x.yaml"}},
      {{"nosuch", "d", "nosuch2"},
       {"stat nosuch: no such file or directory",
        "d/y.yaml: merge error: conflicting values at data.a, also defined in d/x.yaml",
        "stat nosuch2: no such file or directory"}},
      {{"arr.json", "eq1.yaml", "eq2.json"},
       {"arr.json: document must be of type object",
        "eq2.json: merge error: conflicting values at data.a, also defined in eq1.yaml"}},
      // YAML numbers, tags and merge keys; the reference rounds the integer
      // beyond 64 bits to 1.2345678901234568e+22, which stays exact here.
      {{"yn/nums.yaml"},
       {R"({"a":15,"b":0.5,"c":100,"d":31,"e":1000,"f":15,"g":5,"h":1000,"i":"yes","j":"2001-12-14",)"
        R"("k":12345678901234567890123,"l":1.5})"}},
      {{"yn/tags.yml"}, {R"({"b":"hello","i":5,"m":{"x":1},"n":{"x":1,"y":2},"r":2,"t":"5","ts":"2001-12-14T00:00:00Z"})"}},
      {{"y017.txt"}, {R"({"a":15})"}},
      // Every document must parse; an empty one is null.
      {{"twodocs.yaml"},
       {"twodocs.yaml: error converting YAML to JSON: yaml: line 3: did not find expected node content"}},
      {{"ye"}, {"ye/e.yaml: document must be of type object"}},
      {{"yf"}, {R"({"s":null})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto got = LoadPaths(c.args);
    std::vector<std::string> msgs;
    for (const auto& p : got.problems) msgs.push_back(p.message);
    if (c.want[0][0] == '{') {
      EXPECT_TRUE(msgs.empty()) << msgs[0];
      EXPECT_EQ(ToJSON(got.data), c.want[0]);
    } else {
      EXPECT_EQ(msgs, c.want);
    }
  }
}

// A file named as an argument loads whatever its name, as the reference
// loads it (`opa eval [--v0-compatible] -d FILE data`, `opa test FILE`): a
// module when it parses as one, else JSON, else YAML data; a folder's files
// are still chosen by their names.
TEST_F(LoadPathsTest, NamedFilesOfAnyName) {
  struct Case {
    std::vector<std::string> args;
    RegoVersion version;
    std::vector<std::string> modules;
    std::vector<std::string> want;  // the data as JSON, or the errors
  } cases[] = {
      {{"tt.txt"}, RegoVersion::V1, {"tt.txt"}, {"{}"}},
      {{"noext"}, RegoVersion::V1, {"noext"}, {"{}"}},
      {{"c.txt"}, RegoVersion::V1, {"c.txt"}, {"{}"}},
      {{"b.txt"}, RegoVersion::V1, {"b.txt"}, {"{}"}},
      {{"pk.txt"}, RegoVersion::V1, {}, {R"({"packages":1})"}},
      {{"v0only.txt"}, RegoVersion::V0, {"v0only.txt"}, {"{}"}},
      {{"v0only.txt"}, RegoVersion::V1, {}, {"v0only.txt: document must be of type object"}},
      // JSON first: numbers keep their text.
      {{"d.txt"}, RegoVersion::V1, {}, {R"({"a":1.0,"b":1e5})"}},
      {{"y.txt"}, RegoVersion::V1, {}, {R"({"a":2})"}},
      {{"bom.txt"}, RegoVersion::V1, {}, {R"({"a":1})"}},
      {{"arr.txt"}, RegoVersion::V1, {}, {"arr.txt: document must be of type object"}},
      {{"junk.txt"}, RegoVersion::V1, {}, {"junk.txt: document must be of type object"}},
      {{"empty.txt"}, RegoVersion::V1, {}, {"empty.txt: document must be of type object"}},
      {{"badrego.txt"}, RegoVersion::V1, {}, {"badrego.txt: document must be of type object"}},
      {{"badjson.txt"}, RegoVersion::V1, {}, {"badjson.txt: can't recognize file type"}},
      // The reference loads this one and fails only where the number is read.
      {{"big.txt"}, RegoVersion::V1, {}, {"big.txt: invalid number: number too big"}},
      {{"g"}, RegoVersion::V1, {}, {"{}"}},
      {{"d.txt", "tt.txt", "g/d.txt"},
       RegoVersion::V1,
       {"tt.txt"},
       {"g/d.txt: merge error: conflicting values at data.a, also defined in d.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto got = LoadPaths(c.args, c.version);
    std::vector<std::string> msgs, modules;
    for (const auto& p : got.problems) msgs.push_back(p.message);
    for (const auto& [name, text] : got.modules) modules.push_back(name);
    EXPECT_EQ(modules, c.modules);
    if (c.want[0][0] == '{') {
      EXPECT_TRUE(msgs.empty()) << msgs[0];
      EXPECT_EQ(ToJSON(got.data), c.want[0]);
    } else {
      EXPECT_EQ(msgs, c.want);
    }
  }
}

// The reference's test command prints them so (`opa test d3`, `opa test nosuch`).
TEST(LoadingErrorsText, OneOrMany) {
  EXPECT_EQ(LoadingErrorsText({"stat nosuch: no such file or directory"}),
            "1 error occurred during loading: stat nosuch: no such file or directory");
  EXPECT_EQ(LoadingErrorsText({"a", "b"}), "2 errors occurred during loading:\na\nb");
}

TEST_F(LoadPathsTest, ModulesKeepTheirNames) {
  auto got = LoadPaths({"./f", "d/x.yaml"});
  EXPECT_TRUE(got.problems.empty());
  ASSERT_EQ(got.modules.size(), 1u);
  EXPECT_EQ(got.modules.begin()->first, "f/p.rego");
  EXPECT_EQ(got.modules.begin()->second, "package p\n");
  EXPECT_EQ(got.files, (std::vector<std::string>{"f/p.rego", "f/x/data.yaml", "f/x/y/foo.yaml", "f/z/data.json",
                                                 "d/x.yaml"}));
  auto missing = LoadPaths({"missing.json"});
  ASSERT_EQ(missing.problems.size(), 1u);
  EXPECT_EQ(missing.problems[0].file, "missing.json");
}

}  // namespace
}  // namespace rego::bundle
