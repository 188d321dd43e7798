/*
 * Pins down the exact bytes that go into a digest by building the same input by hand and hashing
 * it directly with SHA-256. The value tests cover type tags, nesting and exclusions; the tree
 * tests do the same for directories. Any change to the hashed bytes would also change the digests
 * of data that is already signed.
 */
#include "crypto/digest.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "crypto/test_tree.h"

namespace tarqo::crypto {
namespace {

std::string Sha(std::string_view b) {
  unsigned char out[32];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), out);
  return std::string(reinterpret_cast<char*>(out), 32);
}

// Reports a failed hash as a test failure and returns an empty string, which no real digest
// equals.
std::string H(const json::File& v, const FilterTree* x = nullptr) {
  auto d = HashValue(HashKind::SHA256, v, x);
  EXPECT_TRUE(d.ok()) << d.error().Message();
  return d.ok() ? *d : "";
}

TEST(ValueDigest, TaggedBytesWithoutFraming) {
  EXPECT_EQ(H(json::String("abc")), Sha("stringabc"));
  EXPECT_EQ(H(json::Bool(true)), Sha("booleantrue"));
  EXPECT_EQ(H(json::File()), Sha("null"));
  EXPECT_EQ(H(json::Null()), Sha("null"));
  EXPECT_EQ(H(json::Float("1.0")), Sha("number1.0"));
  EXPECT_NE(H(json::Float("1")), H(json::Float("1.0")));
  EXPECT_EQ(H(json::NewBlob("\x01\x02")), Sha("binary\x01\x02"));
  EXPECT_EQ(H(json::NewObject()), Sha("{}"));
  EXPECT_EQ(H(json::NewArraySlice()), Sha("[]"));
  // {"a": "x", "b": [true, null]}
  auto v = json::NewObject({{"b", json::NewArraySlice({json::Bool(true), json::Null()})}, {"a", json::String("x")}});
  // The object was built with b first, but a is hashed first. The inner digests are raw 32-byte
  // strings placed right after their names.
  std::string want = Sha("{a" + Sha("stringx") + "b" + Sha("[" + Sha("booleantrue") + Sha("null") + "]") + "}");
  EXPECT_EQ(H(v), want);
  EXPECT_NE(H(json::NewArraySlice({json::Null(), json::Bool(true)})),
            H(json::NewArraySlice({json::Bool(true), json::Null()})));
}

TEST(ValueDigest, ExclusionsStandInForTheirValues) {
  FilterTree x;
  Insert(x, {"gone"}, "PRE");
  // Makes a node with no digest, which excludes nothing but still adds its name to the hash.
  Insert(x, {"nodigest"}, "");
  auto v = json::NewObject({{"a", json::String("x")}});
  // A name only the exclusions know: its digest, or "null" without one.
  EXPECT_EQ(H(v, &x), Sha("{a" + Sha("stringx") + "gonePRE" + "nodigest" + Sha("null") + "}"));
}

using testtree::Node;
using testtree::Tree;

// The three roots differ only under "sub": it holds one file, a changed file, or is missing. With
// "sub" excluded by the digest PRE, they hash alike.
TEST(TreeDigest, DirectoriesAndExclusions) {
  Tree t;
  Node empty{json::File(), {}, true};
  auto d = HashTree(HashKind::SHA256, t, &empty, nullptr);
  EXPECT_EQ(*d, Sha(""));
  Node file{json::String("v"), {}, false};
  Node sub{json::File(), {{"f", &file}}, true};
  Node changed{json::String("w"), {}, false};
  Node sub2{json::File(), {{"f", &changed}}, true};
  Node root{json::File(), {{"sub", &sub}, {"top", &file}}, true};
  Node root2{json::File(), {{"sub", &sub2}, {"top", &file}}, true};
  Node root3{json::File(), {{"top", &file}}, true};
  FilterTree x;
  Insert(x, {"sub"}, "PRE");
  auto a = *HashTree(HashKind::SHA256, t, &root, &x);
  EXPECT_EQ(a, Sha("subPRE" + std::string("top") + Sha("stringv")));
  EXPECT_EQ(*HashTree(HashKind::SHA256, t, &root2, &x), a);
  EXPECT_EQ(*HashTree(HashKind::SHA256, t, &root3, &x), a);
  FilterTree y;
  // Unlike the object case, a directory name without a node and without a digest is an error, not
  // a "null".
  Insert(y, {"missing"}, "");
  EXPECT_EQ(HashTree(HashKind::SHA256, t, &root, &y).error().Message(), "precomputed digest missing");
}

TEST(FilterTree, Operations) {
  EXPECT_TRUE(IsEmpty(nullptr));
  FilterTree t;
  EXPECT_TRUE(IsEmpty(&t));
  // A map that is present but has no entries is enough to make the tree count as not empty.
  t.Nodes.emplace();
  EXPECT_FALSE(IsEmpty(&t));
  FilterTree a, b;
  Insert(a, {"x", "y"}, "\x01");
  Insert(b, {"x", "y"}, "\x01");
  EXPECT_TRUE(Equal(&a, &b));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_TRUE(Equal(nullptr, nullptr));
  // Setting a digest on x keeps its child y, as the lookups below show.
  Insert(b, {"x"}, "\x02");
  EXPECT_FALSE(Equal(&a, &b));
  EXPECT_EQ(Get(&b, "x")->Digest, "\x02");
  EXPECT_EQ(Get(Get(&b, "x"), "y")->Digest, "\x01");
  EXPECT_EQ(Pretty(&b), "{\n  x: {\n    digest: 02\n    y: {\n      digest: 01\n    }\n  }\n}");
}

}  // namespace
}  // namespace tarqo::crypto
