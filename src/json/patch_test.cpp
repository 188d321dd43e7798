/*
 * Runs patches through reading, application and writing, and checks results mostly as compact JSON
 * text. J and P turn literals into documents and patches. P's patch then goes to ApplyTo, whose
 * result is compared with the wanted text or error message. Because application is persistent,
 * several tests also look at the input afterwards, either by its text or by SameAs, to see that it
 * was left alone or shared.
 */
#include "json/patch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json/compare.h"
#include "json/decode.h"
#include "utils/ferrors/ferrors.h"
#include "utils/testing/on_stack.h"
#include "utils/testing/shared_dir.h"

namespace tarqo::json {
namespace {

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a reading error the test goes on with a default Json.
Json J(std::string_view text) {
  auto v = DecodeText(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Json();
}

// After an error the patch is still returned, with whatever operations were read before it, so the
// caller's later checks may fail too.
Patch P(std::string_view text) {
  Patch p;
  Error e = p.UnmarshalJSON(text);
  EXPECT_FALSE(e) << text << ": " << e.Message();
  return p;
}

// A file that cannot be opened gives an empty text, which is why the caller checks for that first.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The shared conformance cases; the "~ Escape Ordering" case expects a
// number to test equal to a string, which RFC 6902 refuses, so it must fail.
TEST(Patch, SharedCases) {
  const std::string dir = std::string(TARQO_SHARED_DIR) + "/json-patch-tests";
  TARQO_REQUIRE_SHARED_DIR(dir);
  for (const char* file : {"tests.json", "spec_tests.json"}) {
    std::string text = ReadFile(dir + "/" + file);
    ASSERT_FALSE(text.empty()) << file;
    Array cases = J(text).AsArray();
    int run = 0;
    for (int64_t i = 0; i < cases.Len(); i++) {
      Object c = cases.Value(i).AsObject();
      // A case without "disabled" has to read as false here, or it would be skipped.
      if (c.Value("disabled").BoolValue()) continue;
      std::string name = c.Value("comment") ? std::string(c.Value("comment").Text()) : "case " + std::to_string(i);
      // Only the presence of "error" counts; its text is not compared with the message given here.
      bool wantError = c.Value("error") || name == "~ Escape Ordering";
      Json doc = c.Value("doc");
      // The text is taken before applying, so a change made inside a container shared with the
      // input would show in the comparison below.
      std::string before = doc.MarshalJSON();
      Patch p;
      Error err = p.UnmarshalJSON(c.Value("patch").MarshalJSON());
      // The same patch is read from text and from objects. Both ways must agree on accepting or
      // refusing it, but only the one read from text is applied.
      auto viaMaps = NewPatch(c.Value("patch").AsArray());
      EXPECT_EQ(bool(err), !viaMaps.ok()) << file << ": " << name;
      // A reading error stands in for the result, so a case that wants an error passes whether
      // reading or applying fails.
      Result<Json> got = err ? Result<Json>(err) : p.ApplyTo(doc);
      run++;
      if (wantError) {
        EXPECT_FALSE(got.ok()) << file << ": " << name << " gave " << (got.ok() ? got->MarshalJSON() : "");
      } else {
        ASSERT_TRUE(got.ok()) << file << ": " << name << ": " << got.error().Message();
        // Without "expected", a case only has to succeed.
        if (Json want = c.Value("expected")) {
          EXPECT_TRUE(Equal(*got, want)) << file << ": " << name << " gave " << got->MarshalJSON();
        }
      }
      EXPECT_EQ(doc.MarshalJSON(), before) << file << ": input changed by " << name;
    }
    // Guards against a file whose cases are missing or nearly all disabled, where the loop would
    // pass without testing much. At least 11 cases must run in each file.
    EXPECT_GT(run, 10);
  }
}

// The rows separate a missing member from one that is null: "add" with "value":null parses, "add"
// with no value does not. Members an operation does not need, such as "comment" or a value on
// "remove", are accepted.
TEST(Patch, Parsing) {
  struct Case {
    const char* in;
    const char* err;  // empty: parses
  } cases[] = {
      {R"([{"path":"/a"}])", "json patch: op is missing"},
      {R"([{"op":"remove","path":"/a","value":1}])", ""},
      {R"([{"op":"add","path":"/a","value":null}])", ""},
      {R"([{"op":"add","path":"/a","value":1,"comment":"x"}])", ""},
      {R"([{"op":"move","path":"/a"}])", "json patch: from is missing"},
      {R"([{"op":"merge","path":"/a"}])", "json patch: invalid op \"merge\""},
      {R"([{"op":"add","value":1}])", "json patch: path is missing"},
      {R"([{"op":"add","path":"/a"}])", "json patch: value is missing"},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    Patch p;
    Error e = p.UnmarshalJSON(c.in);
    // Looks at the first character of the wanted text, so "" means that the patch must parse.
    if (*c.err) {
      ASSERT_TRUE(e) << c.in;
      EXPECT_EQ(e.Message(), c.err) << c.in;
    } else {
      EXPECT_FALSE(e) << c.in << ": " << e.Message();
    }
  }
  Patch p = P(R"([{"op":"add","path":"/a","value":null}])");
  // The null must be kept as a value, since an absent Value means that none was given.
  EXPECT_TRUE(p.Ops[0].Value.IsNull());
  // "op" as something else than a string or null is the reader's error.
  Patch bad;
  EXPECT_TRUE(bad.UnmarshalJSON(R"([{"op":1,"path":"/a"}])"));
  // Operations read before an error stay.
  Patch partial;
  EXPECT_TRUE(partial.UnmarshalJSON(R"([{"op":"remove","path":"/a"},{"op":"nope","path":""}])"));
  EXPECT_EQ(partial.Ops.size(), 1u);

  // From maps: op and path must be plain texts.
  Object m = NewObject({{"op", Float(1)}, {"path", String("/a")}});
  EXPECT_EQ(newOpFromMap(m).error().Message(), "json patch: op is not a string");
  Object n = NewObject({{"op", String("copy")}, {"path", String("/a")}, {"from", Bool(true)}});
  // A "from" of the wrong type has its own message, distinct from the "from is missing" seen when
  // reading text.
  EXPECT_EQ(newOpFromMap(n).error().Message(), "json patch: from is not a string");
}

TEST(Patch, ChangedFlagAndSharing) {
  Json empty = J("{}");
  Patch add = P(R"([{"op":"add","path":"/a","value":1}])");
  bool changed = false;
  Json once = *add.ApplyTo(empty, &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(once.MarshalJSON(), R"({"a":1})");
  Json twice = *add.ApplyTo(once, &changed);
  // The flag was true from the call before, so this also shows that ApplyTo sets it to false
  // itself when nothing changes.
  EXPECT_FALSE(changed);
  EXPECT_TRUE(twice.SameAs(once));

  // Only the containers on the path are copied.
  Json doc = J(R"({"a":{"b":[1,2]},"c":{"d":1}})");
  Json out = *P(R"([{"op":"replace","path":"/a/b/0","value":9}])").ApplyTo(doc, &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(out.MarshalJSON(), R"({"a":{"b":[9,2]},"c":{"d":1}})");
  EXPECT_EQ(doc.MarshalJSON(), R"({"a":{"b":[1,2]},"c":{"d":1}})");
  // For /a/b/0 the copies are the root, "a" and "b"; "c" is off the path and stays shared with the
  // input.
  EXPECT_TRUE(out.AsObject().Value("c").SameAs(doc.AsObject().Value("c")));
  EXPECT_FALSE(out.AsObject().Value("a").SameAs(doc.AsObject().Value("a")));

  // A replace by an equal value changes nothing; after a change, it copies.
  Json same = *P(R"([{"op":"replace","path":"/c/d","value":1.0}])").ApplyTo(doc, &changed);
  // The new 1.0 equals the stored 1, so the input itself comes back.
  EXPECT_FALSE(changed);
  EXPECT_TRUE(same.SameAs(doc));
  // A number that a double cannot tell from the old one is a change.
  Json big = J(R"({"n":18446744073709551615})");
  // Both numbers, 2^64-1 and 2^64-2, round to 2^64 as doubles, so comparing them as doubles would
  // lose this change.
  Json bigger = *P(R"([{"op":"replace","path":"/n","value":18446744073709551614}])").ApplyTo(big, &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(bigger.MarshalJSON(), R"({"n":18446744073709551614})");
  // The "add" changes the document and the "replace" does not. The flag must stay true, so an
  // operation without effect may not reset it.
  ASSERT_TRUE(P(R"([{"op":"add","path":"/x","value":1},{"op":"replace","path":"/c/d","value":1}])").ApplyTo(doc, &changed).ok());
  EXPECT_TRUE(changed);

  // A failed patch leaves nothing behind.
  auto failed = P(R"([{"op":"add","path":"/a/new","value":1},{"op":"remove","path":"/missing"}])").ApplyTo(doc);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "json patch: key missing is not found");
  EXPECT_EQ(doc.MarshalJSON(), R"({"a":{"b":[1,2]},"c":{"d":1}})");
}

// In an array of three, "add" takes index 3 or "-" to append, while "replace" stops at 2. "-" is
// refused for "remove" and in the middle of a path. "+1" reads as 1, so removing it from [1,2,3]
// gives [1,3], but "01" is refused.
TEST(Patch, Errors) {
  Json arr3 = J(R"({"a":[1,2,3]})");
  struct Case {
    const char* doc;
    const char* patch;
    const char* want;  // result or error text
    bool error;
  } cases[] = {
      {"[1,2,3]", R"([{"op":"add","path":"/3","value":4}])", "[1,2,3,4]", false},
      {"[1,2,3]", R"([{"op":"add","path":"/-","value":4}])", "[1,2,3,4]", false},
      {"[1,2,3]", R"([{"op":"add","path":"/4","value":4}])", "json: invalid array index 4", true},
      {"[1,2,3]", R"([{"op":"replace","path":"/3","value":4}])", "json: invalid array index 3", true},
      {"[1,2,3]", R"([{"op":"remove","path":"/01"}])", "json patch: leading zeroes are not allowed in array index 01", true},
      {"[1,2,3]", R"([{"op":"remove","path":"/x"}])", "json patch: invalid array index 'x'", true},
      {"[1,2,3]", R"([{"op":"remove","path":"/+1"}])", "[1,3]", false},
      {"[1,2,3]", R"([{"op":"remove","path":"/-"}])", "json: invalid array index -", true},
      {"[1,2,3]", R"([{"op":"add","path":"/-/x","value":4}])", "json: invalid array index -", true},
      {R"({"a":[1,2,3]})", R"([{"op":"add","path":"/a/3/b","value":4}])", "json: invalid array index 3", true},
      {"{}", R"([{"op":"create","path":"/a/b/c","value":4}])", R"({"a":{"b":{"c":4}}})", false},
      {"{}", R"([{"op":"add","path":"/a/b/c","value":4}])", "json patch: key a is not found", true},
      {R"({"a":{"b":1}})", R"([{"op":"test","path":"/a/b","value":2}])", "JSON patch test failed for path /a/b", true},
      {R"({"a":{"b":1}})", R"([{"op":"test","path":"/a/c","value":2}])", "json patch: object member 'c' not found", true},
      // A number tests equal to the same value however written, and only to
      // that: not to another that reads as the same double.
      {R"({"a":1e-400})", R"([{"op":"test","path":"/a","value":0.1e-399}])", R"({"a":1e-400})", false},
      {R"({"a":1e-400})", R"([{"op":"test","path":"/a","value":0}])", "JSON patch test failed for path /a", true},
      {"[4.9e-324]", R"([{"op":"test","path":"/0","value":5e-324}])", "JSON patch test failed for path /0", true},
      {"[4.9e-324]", R"([{"op":"test","path":"/0","value":0}])", "JSON patch test failed for path /0", true},
      {"[12345678901234567890]", R"([{"op":"test","path":"/0","value":12345678901234567891}])",
       "JSON patch test failed for path /0", true},
      {"[1]", R"([{"op":"test","path":"/0","value":1.0}])", "[1]", false},
      {R"({"a":1})", R"([{"op":"remove","path":""}])", "json patch: binary result", true},
      {R"({"a":["x","y"]})", R"([{"op":"move","from":"/a/1","path":"/a/0"}])", R"({"a":["y","x"]})", false},
      {R"({"a":["x","y"]})", R"([{"op":"move","from":"/a/0","path":"/a/0"}])", R"({"a":["x","y"]})", false},
      {R"({"a":1})", R"([{"op":"move","from":"/b","path":"/c"}])", "json: path not found", true},
      {R"({"a":1})", R"([{"op":"move","from":"/a","path":"/b"}])", R"({"b":1})", false},
      {R"({"a":{}})", R"([{"op":"copy","from":"/a","path":"/b"},{"op":"add","path":"/b/x","value":1}])",
       R"({"a":{},"b":{"x":1}})", false},
      {R"({"a":"s"})", R"([{"op":"add","path":"/a/b","value":1}])", "json patch: unsupported type 'json.String'", true},
      {R"({"a":1})", R"([{"op":"replace","path":"a","value":1}])", "Invalid pointer", true},
      {R"({"a":1})", R"([{"op":"replace","path":"/b","value":1}])", "json patch: object member 'b' not found", true},
      {R"({"a":1})", R"([{"op":"replace","path":"","value":[1]}])", "[1]", false},
  };
  // A "move" takes the item out before putting it in: moving /a/1 to /a/0 in ["x","y"] leaves
  // ["x"], then inserts "y" in front. Removing the root leaves no JSON value, hence "binary
  // result".
  for (const auto& c : cases) {
    Json doc = J(c.doc);
    // P reports reading errors as failures, so a wanted error must come from applying. The path
    // "a" shows this: it is read without complaint and refused only here.
    auto r = P(c.patch).ApplyTo(doc);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.patch;
      EXPECT_EQ(r.error().Message(), c.want) << c.patch;
    } else {
      ASSERT_TRUE(r.ok()) << c.patch << ": " << r.error().Message();
      EXPECT_EQ(r->MarshalJSON(), c.want) << c.patch;
    }
  }
  // The failed test can also be found by type in the returned error, so callers need not parse its
  // message.
  auto r = P(R"([{"op":"test","path":"/a/b","value":2}])").ApplyTo(J(R"({"a":{"b":1}})"));
  const auto* failed = ferrors::As<JsonPatchTestFailed>(r.error());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->path, "/a/b");
}

// Paths deeper than any readable document are refused before the walk.
TEST(Patch, DeepPaths) {
  std::string path;
  // Gives exactly kMaxDepth segments, the longest path allowed; the extra "/a" below goes one
  // over.
  for (int i = 0; i < kMaxDepth; i++) path += "/a";
  Json doc = J("{}");
  for (const char* op : {"create", "add", "remove", "replace", "test", "copy", "move"}) {
    // On {} an "add" or "remove" would otherwise stop at the missing key "a", so getting the
    // length error shows that the limit is checked first.
    Op o{op, path + "/a", Float(1), "", File()};
    auto r = o.ApplyTo(doc);
    ASSERT_FALSE(r.ok()) << op;
    EXPECT_EQ(r.error().Message(), "json patch: path of more than 10000 segments") << op;
  }
  // The deepest path is walked without recursion: it fits a small thread stack.
  std::optional<Result<Json>> created, replaced;
  ::tarqo::testing::OnStack(::tarqo::testing::kSmallStack, [&] {
    created = Op{"create", path, Float(1), "", File()}.ApplyTo(doc);
    if (created->ok()) replaced = Op{"replace", path, Float(2), "", File()}.ApplyTo(**created);
  });
  std::string want;
  for (int i = 0; i < kMaxDepth; i++) want += "{\"a\":";
  want += "1" + std::string(kMaxDepth, '}');
  ASSERT_TRUE(created->ok()) << created->error().Message();
  EXPECT_EQ((*created)->MarshalJSON(), want);
  ASSERT_TRUE(replaced && replaced->ok());
  // Each level writes five characters, {"a":, so the innermost value stands at 5 * kMaxDepth; with
  // two levels it would be at 10.
  want[5 * kMaxDepth] = '2';
  EXPECT_EQ((*replaced)->MarshalJSON(), want);
}

TEST(Patch, Blobs) {
  Object doc = NewObject({{"j", Float(1)}});
  Op op;
  op.Op = "add";
  op.Path = "/b";
  // Value is left absent, as the blob takes its place.
  op.valueBinary = NewBlob("raw");
  File out;
  bool changed = false;
  ASSERT_FALSE(op.applyTo(doc, false, &out, &changed));
  EXPECT_TRUE(changed);
  EXPECT_TRUE(out.AsObject().valueImpl("b").IsBlob());
  // A blob as the whole result is refused.
  Op root = op;
  // An empty path makes the blob the whole document, which applyTo could return as a File but
  // ApplyTo cannot as a Json.
  root.Path = "";
  EXPECT_EQ(root.ApplyTo(doc).error().Message(), "json patch: binary result");
  Op copy;
  copy.Op = "copy";
  copy.From = "/a";
  copy.Path = "/b";
  // The document is itself a blob, so there is nothing inside it for "/a" to copy from.
  EXPECT_EQ(copy.applyTo(NewBlob("x"), false, &out, &changed).Message(), "json patch: binary copy");
}

TEST(Patch, Writing) {
  Patch p = P(R"([{"op":"move","from":"/a","path":"/b"},{"op":"remove","path":"/c"},)"
              R"({"op":"add","path":"/<x>","value":"a&b\u2028"},{"op":"copy","from":"","path":"/d"}])");
  EXPECT_EQ(p.Ops[0].MarshalJSON(), R"({"from":"/a","op":"move","path":"/b"})");
  EXPECT_EQ(p.Ops[1].MarshalJSON(), R"({"op":"remove","path":"/c"})");
  // The empty "from" of the "copy" is still written, since the kind of operation decides that and
  // not the text.
  EXPECT_EQ(p.String(),
            R"([{"from":"/a","op":"move","path":"/b"},{"op":"remove","path":"/c"},)"
            R"({"op":"add","path":"/\u003cx\u003e","value":"a\u0026b\u2028"},{"from":"","op":"copy","path":"/d"}])");
  EXPECT_EQ(Patch().String(), "[]");
}

}  // namespace
}  // namespace tarqo::json
