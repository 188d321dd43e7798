/*
 * Checks how a bundle is built, finalized and written as a gzip-compressed tar. A test fills a
 * Bundle through SetContent, SetPolicy and its public fields, writes it into a string, lists the
 * archive again and compares member names, order, bytes and the policy digest. Successful writes
 * go through the Write helper, which also checks the error and the byte count; writes expected to
 * fail call WriteWithPolicyDigestTo themselves. A finalized write first works out the manifest's
 * roots, so the same content gives a different manifest without it. Expected digests are computed
 * here from the members' names and bytes.
 */
#include "bundle/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "cli/archive.h"
#include "crypto/signature.h"
#include "json/decode.h"
#include "json/snapshot.h"
#include "rego/bundle/bundle.h"
#include "rego/value/value_json.h"
#include "utils/multi_reader.h"
#include "utils/sprintf.h"

namespace tarqo::bundle {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class StringWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    out.append(data);
    return Error();
  }
  std::string out;
};

// Takes whole writes until one would pass the limit, then refuses everything.
class FailingWriter : public Writer {
 public:
  // With a limit of 5, "abc" is taken and "def" refused, since 3 + 3 passes 5. A later single byte
  // is refused too, although it would fit, because failed_ stays set.
  explicit FailingWriter(size_t limit) : limit_(limit) {}
  Error Write(std::string_view data) override {
    if (failed_ || taken + data.size() > limit_) {
      failed_ = true;
      return Error::New("disk full");
    }
    taken += data.size();
    return Error();
  }
  // Counts accepted bytes only, so a test can compare it with the count the bundle writer reports
  // after a failure.
  size_t taken = 0;

 private:
  size_t limit_;
  bool failed_ = false;
};

using Member = clitest::TarEntry;

std::vector<Member> Members(const std::string& archiveBytes) { return clitest::ListTarGz(archiveBytes); }

std::vector<std::string> Names(const std::vector<Member>& ms) {
  std::vector<std::string> names;
  for (const auto& m : ms) names.push_back(m.name);
  return names;
}

// The pointer leads into ms, so the vector must outlive it; a temporary vector serves only within
// the same expression. Gives nullptr when no member has the name, and the first one when several
// do.
const Member* Find(const std::vector<Member>& ms, const std::string& name) {
  for (const auto& m : ms) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The decoded result is dereferenced without a check, so the text must be valid JSON.
json::Json J(std::string_view text) { return *json::DecodeText(text); }

struct Written {
  std::string bytes;
  WriteResult result;
};

// Takes the bundle by reference because finalizing changes its manifest. The checks are EXPECT and
// not ASSERT, since ASSERT returns without a value and cannot stand in a function that returns
// one.
Written Write(Bundle& b, bool finalize = true, Kind k = Kind::Plain) {
  StringWriter w;
  WriteResult r = b.WriteWithPolicyDigestTo(w, finalize, k);
  EXPECT_FALSE(r.err) << r.err.Message();
  // The count is of compressed bytes handed to the destination, not of the members' sizes.
  EXPECT_EQ(r.written, static_cast<int64_t>(w.out.size()));
  return {w.out, r};
}

TEST(BundleWriter, EmptyTreeHasOnlyTheManifest) {
  Bundle finalized;
  auto ms = Members(Write(finalized).bytes);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].name, ".manifest");
  EXPECT_EQ(ms[0].data, R"({"roots":[]})");

  // Without finalizing, the roots stay unset and are written as null, where a finalized empty tree
  // has an empty list.
  Bundle raw;
  ms = Members(Write(raw, false).bytes);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].data, R"({"roots":null})");
}

TEST(BundleWriter, Roots) {
  struct Case {
    std::string what;
    std::function<void(Bundle&)> build;
    std::vector<std::string> roots;
  } cases[] = {
      {"policies share their folder's root",
       [](Bundle& b) {
         // The folders are "a/b" and "a/b/c". The second lies under the first, so only "a/b"
         // remains as a root.
         ASSERT_FALSE(b.SetPolicy("a/b/p.rego", "package a.b"));
         ASSERT_FALSE(b.SetPolicy("a/b/c/q.rego", "package a.b.c"));
       },
       {"a/b"}},
      {"a root is not a prefix of a sibling",
       [](Bundle& b) {
         // "a/b" is a prefix of "a/bc" as text but not as a path, so neither covers the other and
         // both stay.
         ASSERT_FALSE(b.SetContent("a/b", J("1")));
         ASSERT_FALSE(b.SetContent("a/bc", J("2")));
       },
       {"a/b", "a/bc"}},
      {"data files count at their folder, other values at their node",
       [](Bundle& b) {
         // The data file counts at "x", its last segment dropped, while the raw bytes count at
         // their full path "y/raw".
         ASSERT_FALSE(b.SetContent("x/data.json", DataFile{std::nullopt, J("{}")}));
         ASSERT_FALSE(b.SetContent("y/raw", std::string("bytes")));
       },
       {"x", "y/raw"}},
      {"declared roots win, a data file's at its folder",
       [](Bundle& b) {
         // Nothing marks x/y as a root, so it is missing from the result once other nodes are
         // declared. The node "q" is listed although it holds no content; asking NamespaceAt for
         // it is enough to have it.
         ASSERT_FALSE(b.SetContent("x/y", J("1")));
         ASSERT_FALSE(b.SetContent("z/data.json", DataFile{std::nullopt, J("{}")}));
         (*b.NamespaceAt("z/data.json"))->root = true;
         (*b.NamespaceAt("q"))->root = true;
       },
       {"q", "z"}},
      {"a single-segment policy lies in the folder \".\"",
       [](Bundle& b) { ASSERT_FALSE(b.SetPolicy("p.rego", "package p")); },
       {"."}},
  };
  // An ASSERT that fails inside build leaves only that lambda, so the roots are still compared
  // afterwards.
  for (auto& c : cases) {
    Bundle b;
    c.build(b);
    b.Finalize();
    EXPECT_EQ(b.manifest.roots, c.roots) << c.what;
  }
}

TEST(BundleWriter, ANodeIsEitherAFileOrADirectory) {
  Bundle b;
  ASSERT_FALSE(b.SetContent("a/b/c", J("1")));
  ASSERT_FALSE(b.SetContent("a/b", J("2")));  // drops a/b/c
  ASSERT_FALSE(b.SetContent("a/d", J("3")));
  EXPECT_THAT(Names(Members(Write(b).bytes)),
              ElementsAre(".manifest", "a", "a/b", "a/b/data.json", "a/d", "a/d/data.json"));

  // Adding a child drops the value 2 that a/b held, the reverse of the step above. The bundle was
  // already written once, so this also shows that it can be changed and written again.
  ASSERT_FALSE(b.SetContent("a/b/e", J("4")));  // a/b becomes a directory again
  auto ms = Members(Write(b).bytes);
  EXPECT_EQ(Find(ms, "a/b/data.json"), nullptr);
  ASSERT_NE(Find(ms, "a/b/e/data.json"), nullptr);
}

TEST(BundleWriter, PathsThatLeaveTheTreeAreRefused) {
  Bundle b;
  // Covers parent and current-folder segments and empty ones. "//" fails because only one leading
  // slash is dropped, which leaves "/"; "a/" fails for the empty segment at its end.
  for (std::string_view p : {"a/../b", "..", "a//b", "./a", "a/.", "//", "a/"}) {
    Error err = b.SetContent(p, J("1"));
    EXPECT_EQ(err.Message(), "invalid bundle path \"" + std::string(p) + "\"") << p;
  }
  // No tar header holds a NUL byte: the whole bundle would be refused.
  const std::string nul("a/nul\0x.rego", 12);
  // The string was made with an explicit length of 12, as a plain literal would end at the NUL.
  // The message shows that byte as \x00, for policies and content alike.
  EXPECT_EQ(b.SetPolicy(nul, "package a").Message(), "invalid bundle path \"a/nul\\x00x.rego\"");
  EXPECT_EQ(b.SetContent(nul, J("1")).Message(), "invalid bundle path \"a/nul\\x00x.rego\"");
  // One leading slash is dropped; the empty path is the root.
  ASSERT_FALSE(b.SetContent("/a", J("1")));
  EXPECT_EQ((*b.NamespaceAt("a"))->name, "a");
  EXPECT_EQ((*b.NamespaceAt(""))->name, "");
}

// A file at the tree's root would be a member without a name, which readers
// skip: the write fails instead. A document there is the member "data.json".
TEST(BundleWriter, FilesNeedAName) {
  // Each of these is written under its node's own path, which is empty at the root. The data file
  // carries text here.
  const Content files[] = {std::string("raw"), json::NewBlob("blob"), DataFile{std::string("{}"), J("{}")}};
  for (const Content& c : files) {
    Bundle b;
    ASSERT_FALSE(b.SetContent("", c));
    StringWriter w;
    WriteResult r = b.WriteWithPolicyDigestTo(w, false, Kind::Plain);
    EXPECT_EQ(r.err.Message(), "bundle: invalid member name \"\"");
    // A failed write reports no digest, so a caller cannot take a partial one for the bundle's.
    EXPECT_EQ(r.digest, "");
  }
  Bundle policy;
  ASSERT_FALSE(policy.SetPolicy("", "package a"));
  StringWriter w;
  EXPECT_EQ(policy.WriteWithPolicyDigestTo(w, false, Kind::Plain).err.Message(), "bundle: invalid member name \"\"");

  // A JSON document is written as "data.json" below its node, so even the root node gives a member
  // with a name.
  Bundle doc;
  ASSERT_FALSE(doc.SetContent("", J(R"({"a": 1})")));
  EXPECT_THAT(Names(Members(Write(doc, false).bytes)), ElementsAre(".manifest", "data.json"));
}

TEST(BundleWriter, DirectoryMembersOnceWithFixedHeaders) {
  Bundle b;
  ASSERT_FALSE(b.SetContent("x/y", J(R"({"k": "<v>"})")));
  ASSERT_FALSE(b.SetContent("x/z", std::string("raw")));
  // The length is given because the module starts with a NUL byte, which would otherwise end the
  // string at once.
  b.wasm = std::string("\0asm", 4);
  auto ms = Members(Write(b).bytes);
  // A directory comes before what it holds and appears once, though "x" has two children. The
  // module comes last, under a name with a leading slash.
  EXPECT_THAT(Names(ms), ElementsAre(".manifest", "x", "x/y", "x/y/data.json", "x/z", "/policy.wasm"));
  for (const Member& m : ms) {
    // A zero time keeps the clock out of the archive.
    EXPECT_EQ(m.mtime, 0) << m.name;
    EXPECT_EQ(m.mode, m.type == clitest::Dir ? 0755 : 0644) << m.name;
    EXPECT_EQ(m.type == clitest::Dir, m.name == "x" || m.name == "x/y") << m.name;
  }
  // A document writes its own text.
  EXPECT_EQ(Find(ms, "x/y/data.json")->data, R"({"k":"<v>"})");
  EXPECT_EQ(Find(ms, "x/z")->data, "raw");
}

TEST(BundleWriter, ContentForms) {
  // Each value at the node "n" of a bundle: the member it makes and its bytes
  // in the plain kind.
  struct Case {
    Content content;
    std::string member;
    std::string plain;
  } cases[] = {
      {std::string("\x01\x02"), "n", "\x01\x02"},
      {json::NewBlob("blob"), "n", "blob"},
      {J(R"({"b": 1, "a": "x&y"})"), "n/data.json", R"({"a":"x&y","b":1})"},
      {DataFile{std::string(" {\"a\": 1} "), J(R"({"a": 1})")}, "n", " {\"a\": 1} "},
      {DataFile{std::string(), json::Json()}, "n", ""},
      {DataFile{std::nullopt, J(R"({"a": 1.50})")}, "data.json", R"({"a":1.50})"},
      {PlainValue{J(R"({"b": "<&>", "a": 1})")}, "n/data.json", R"({"a":1,"b":"\u003c\u0026\u003e"})"},
  };
  // Raw bytes and blobs keep the node's name, while documents and plain values go to "data.json"
  // below it. A data file with text is written byte for byte, even when empty; one without text
  // has its value encoded in the node's parent folder, hence "data.json" and not "n/data.json".
  // Encoding sorts the keys and keeps 1.50 as written, and only a plain value gets "<", "&" and
  // ">" escaped.
  for (const Case& c : cases) {
    Bundle b;
    ASSERT_FALSE(b.SetContent("n", c.content));
    const Member* m = nullptr;
    // Kept in a variable because m points into it.
    auto ms = Members(Write(b, false).bytes);
    m = Find(ms, c.member);
    ASSERT_NE(m, nullptr) << c.member;
    EXPECT_EQ(m->data, c.plain) << c.member;
  }
}

// Opens the binary form and turns it back into a JSON value, so that tests compare content and not
// the binary layout.
json::Json FromSnapshot(const std::string& bytes) {
  auto v = json::OpenSnapshot(MultiReader::FromBytesReader(NewBytesReader(bytes)));
  EXPECT_TRUE(v.ok()) << v.error().Message();
  return v->AsJson().JSON();
}

TEST(BundleWriter, BinaryDataMembers) {
  Bundle b;
  ASSERT_FALSE(b.SetContent("doc", J(R"({"a": [1, "x"]})")));
  // The value is left empty on purpose: {"c":true} can only come from decoding the text.
  ASSERT_FALSE(b.SetContent("file/data.json", DataFile{std::string(R"({"c": true})"), json::Json()}));
  ASSERT_FALSE(b.SetContent("value/data.json", DataFile{std::nullopt, J(R"({"d": null})")}));
  ASSERT_FALSE(b.SetContent("plain", PlainValue{J(R"({"e": "<"})")}));
  // Raw bytes are no JSON value, so the binary kind leaves them as they are.
  ASSERT_FALSE(b.SetContent("bytes", std::string("as is")));
  auto ms = Members(Write(b, true, Kind::BJson).bytes);
  EXPECT_EQ(FromSnapshot(Find(ms, "doc/data.json")->data).MarshalJSON(), R"({"a":[1,"x"]})");
  EXPECT_EQ(FromSnapshot(Find(ms, "file/data.json")->data).MarshalJSON(), R"({"c":true})");
  EXPECT_EQ(FromSnapshot(Find(ms, "value/data.json")->data).MarshalJSON(), R"({"d":null})");
  EXPECT_EQ(FromSnapshot(Find(ms, "plain/data.json")->data).MarshalJSON(), R"({"e":"<"})");
  EXPECT_EQ(Find(ms, "bytes")->data, "as is");

  // A data file whose text does not decode fails the write.
  Bundle bad;
  // An opening brace alone is incomplete JSON. The plain kind would copy such text, but the binary
  // kind has to decode it.
  ASSERT_FALSE(bad.SetContent("f/data.json", DataFile{std::string("{"), json::Json()}));
  StringWriter w;
  WriteResult r = bad.WriteWithPolicyDigestTo(w, true, Kind::BJson);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.digest, "");
}

// Two digits for each byte, padded with zero: a byte of 10 gives "0a". The 32 bytes of the hash
// become 64 characters.
std::string Sha256Hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string out;
  for (unsigned char c : md) out += Sprintf("%02x", int(c));
  return out;
}

TEST(BundleWriter, PolicyDigest) {
  auto build = [](Bundle& b) {
    ASSERT_FALSE(b.SetContent("x/y", J(R"({"k": 1})")));
    ASSERT_FALSE(b.SetPolicy("x/p.rego", "package x"));
  };
  Bundle base;
  build(base);
  // The directory members "x" and "x/y" are in the archive but add nothing to the digest.
  const std::string digest = Write(base).result.digest;
  // Names and bytes of the digested members, back to back, in member order.
  EXPECT_EQ(digest, Sha256Hex(R"(.manifest{"roots":["x"]}x/p.regopackage xx/y/data.json{"k":1})"));

  Bundle other;
  build(other);
  // Revision, language version, metadata, module and signatures all differ from the base bundle,
  // yet the digest must stay equal: of the manifest only the roots are digested, and the module
  // and the signatures are left out.
  other.manifest.revision = "r2";
  other.manifest.rego_version = 1;
  other.manifest.metadata = J(R"({"owner": "me"})").AsObject();
  other.wasm = "module";
  other.signatures = {"sig"};
  auto w = Write(other);
  EXPECT_EQ(w.result.digest, digest);
  EXPECT_EQ(Find(Members(w.bytes), ".signatures.json")->data, R"({"signatures":["sig"]})");
  EXPECT_EQ(Find(Members(w.bytes), ".manifest")->data,
            R"({"rego_version":1,"revision":"r2","roots":["x"],"metadata":{"owner":"me"}})");

  // The counterpart: one changed number inside a document must give another digest.
  Bundle changed;
  build(changed);
  ASSERT_FALSE(changed.SetContent("x/y", J(R"({"k": 2})")));
  EXPECT_NE(Write(changed).result.digest, digest);
}

TEST(BundleWriter, LargeDocumentWrittenAndDigestedAsSmallOnes) {
  // Over a megabyte in thousands of members: its text is made on several
  // threads and digested beside the compression, to the same bytes.
  std::vector<std::pair<std::string, json::File>> members;
  // The values alone make 6000 * 200 = 1,200,000 bytes, above the 1,048,576 checked below.
  for (int i = 0; i < 6000; i++) {
    members.emplace_back("m" + std::to_string(i), json::String(std::string(200, static_cast<char>('a' + i % 26))));
  }
  json::Json doc = json::NewObject(std::move(members));
  // The expected text is taken from the document itself, so the test does not rest on any order of
  // its keys.
  const std::string text = doc.MarshalJSON();
  ASSERT_GT(text.size(), size_t(1) << 20);
  Bundle b;
  ASSERT_FALSE(b.SetContent("x/y", doc));
  auto w = Write(b);
  auto ms = Members(w.bytes);
  const Member* m = Find(ms, "x/y/data.json");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data, text);
  EXPECT_EQ(w.result.digest, Sha256Hex(R"(.manifest{"roots":["x/y"]}x/y/data.json)" + text));
}

TEST(BundleWriter, SignaturesOfRoots) {
  Bundle b;
  // With "a" and "c" declared as roots below, a/b does not appear in the manifest's roots.
  ASSERT_FALSE(b.SetContent("a/b", J("1")));
  Namespace* a = *b.NamespaceAt("a");
  a->root = true;
  auto sig = std::make_shared<crypto::Signature>();
  sig->JWS.push_back({{"protected", "p"}, {"signature", "s"}});
  a->signature = sig;
  // An empty signature, or one on a node that is no root, writes nothing.
  Namespace* top = *b.NamespaceAt("");
  // The same signature object as on "a", but the root node is not yet marked as a root, so it must
  // not be written.
  top->signature = sig;
  (*b.NamespaceAt("c"))->root = true;
  (*b.NamespaceAt("c"))->signature = std::make_shared<crypto::Signature>();
  auto w = Write(b);
  auto ms = Members(w.bytes);
  // "c" shows up neither as a directory nor as a signature, although the manifest still names it
  // as a root.
  EXPECT_THAT(Names(ms), ElementsAre(".manifest", "a", "a/.signature", "a/b", "a/b/data.json"));
  EXPECT_EQ(Find(ms, "a/.signature")->data, R"({"signatures":[{"protected":"p","signature":"s"}]})");
  // The signature of a root is part of the digest, by name and bytes, in its place between the
  // manifest and a/b/data.json. The final 1 is that document's whole text.
  EXPECT_EQ(w.result.digest,
            Sha256Hex(std::string(R"(.manifest{"roots":["a","c"]})") + "a/.signature" + Find(ms, "a/.signature")->data +
                      "a/b/data.json1"));

  // Once marked, the root node's signature is written. Its path is empty, so the member name
  // begins with the slash.
  top->root = true;
  EXPECT_NE(Find(Members(Write(b).bytes), "/.signature"), nullptr);
}

TEST(BundleWriter, DeltaBundle) {
  Bundle b;
  // Content, module and signatures are all set to show that a patch replaces them: the archive
  // holds just the manifest and patch.json.
  ASSERT_FALSE(b.SetContent("ignored", J("1")));
  b.wasm = "ignored";
  b.signatures = {"ignored"};
  // Set by hand, and kept even though the write below asks for finalizing; otherwise the content
  // would have made "ignored" a root.
  b.manifest.roots = std::vector<std::string>{"/sources"};
  b.SetPatch({{"upsert", "/sources/a", J(R"({"x": "<"})")}, {"remove", "/sources/b", json::Json()}});
  EXPECT_EQ(b.Type(), "delta");
  auto w = Write(b, true);
  auto ms = Members(w.bytes);
  EXPECT_THAT(Names(ms), ElementsAre(".manifest", "patch.json"));
  const std::string patch =
      R"({"data":[{"op":"upsert","path":"/sources/a","value":{"x":"\u003c"}},{"op":"remove","path":"/sources/b","value":null}]})";
  // The "<" is escaped as in a plain value, and a removal still carries a value, written as null.
  EXPECT_EQ(ms[1].data, patch);
  EXPECT_EQ(ms[0].data, R"({"roots":["/sources"]})");  // never finalized
  EXPECT_EQ(w.result.digest, Sha256Hex(R"(.manifest{"roots":["/sources"]}patch.json)" + patch));
}

TEST(BundleWriter, ReadBackByTheBundleReader) {
  Bundle b;
  b.manifest.revision = "rev";
  ASSERT_FALSE(b.SetContent("sources/k8s", J(R"({"pods": [{"name": "p"}]})")));
  ASSERT_FALSE(b.SetPolicy("sources/rules/p.rego", "package sources.rules\n\nallow := true\n"));
  // A member name too long for the plain header form.
  const std::string deep = "sources/" + std::string(120, 'd');
  // The last segment alone has 120 characters, more than the 100 bytes of a tar header's name
  // field, so splitting the path at a slash does not make the directory's name fit.
  ASSERT_FALSE(b.SetContent(deep, J(R"("far")")));
  auto w = Write(b);
  auto read = rego::bundle::Read(w.bytes);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->manifest.revision, "rev");
  EXPECT_EQ(read->manifest.roots,
            (std::vector<std::string>{deep, "sources/k8s", "sources/rules"}));
  // The long name comes first because "d" sorts before "k". The policy is no part of the data and
  // is checked as a module.
  EXPECT_EQ(rego::ToJSON(read->data),
            R"({"sources":{")" + std::string(120, 'd') + R"(":"far","k8s":{"pods":[{"name":"p"}]}}})");
  ASSERT_EQ(read->modules.size(), 1u);
  EXPECT_EQ(read->modules[0].raw, "package sources.rules\n\nallow := true\n");
}

TEST(BundleWriter, AFailingDestination) {
  Bundle b;
  std::string big;
  // The unsigned product wraps at 32 bits and scatters the digits: 0 gives 00000000 and 1 gives
  // 9e3779b1. Such text compresses poorly, so the archive stays large enough to fail partway.
  for (int i = 0; i < 20000; i++) big += Sprintf("\"%08x\",", i * 2654435761u);
  // Each item ends with a comma, so the closing 0 is needed to make the array valid JSON.
  ASSERT_FALSE(b.SetContent("d", J("[" + big + "0]")));
  const int64_t full = static_cast<int64_t>(Write(b).bytes.size());
  // From a destination that takes nothing to one that lacks a single byte, so failures at the
  // start, in the middle and at the very end are covered.
  for (size_t limit : {size_t(0), size_t(10), size_t(full / 2), size_t(full - 1)}) {
    FailingWriter w(limit);
    WriteResult r = b.WriteWithPolicyDigestTo(w, true, Kind::Plain);
    EXPECT_EQ(r.err.Message(), "disk full") << limit;
    EXPECT_EQ(r.digest, "");
    // Even after a failure the count equals what the destination accepted; the refused piece is
    // not included.
    EXPECT_EQ(r.written, static_cast<int64_t>(w.taken));
    EXPECT_LE(r.written, static_cast<int64_t>(limit));
  }
  // The pooled gzip writer came back usable.
  EXPECT_EQ(static_cast<int64_t>(Write(b).bytes.size()), full);
}

TEST(BundleWriter, KindNamesAndQueryParameter) {
  EXPECT_EQ(String(Kind::Plain), "Plain");
  EXPECT_EQ(String(Kind::BJson), "BJson");
  // A value outside the enumeration is printed with its number and does not pass for a known kind.
  EXPECT_EQ(String(static_cast<Kind>(2)), "Kind(2)");
  const QueryParameter& p = KindParameter();
  EXPECT_EQ(p.name, "kind");
  EXPECT_EQ(p.description, "Kind of a bundle");
  EXPECT_EQ(p.defaultValue, "Plain");
  EXPECT_THAT(p.allowed, ElementsAre("Plain", "BJson"));
  // Both calls give the same object, so a caller may hold on to the reference.
  EXPECT_EQ(&p, &KindParameter());
}

TEST(BundleWriter, CountingWriterCountsWhatTheDestinationTook) {
  FailingWriter dest(5);
  CountingWriter w(&dest);
  EXPECT_FALSE(w.Write("abc"));
  // The destination has room for two more bytes but refuses the three whole, so the count stays at
  // 3.
  EXPECT_TRUE(w.Write("def"));
  EXPECT_EQ(w.BytesWritten, 3);
}

}  // namespace
}  // namespace tarqo::bundle
