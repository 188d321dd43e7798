#include "json/delta.h"

#include <gtest/gtest.h>

#include <functional>

#include "json/cow.h"
#include "json/decode.h"
#include "utils/ferrors/ferrors.h"
#include "utils/testing/on_stack.h"

namespace tarqo::json {
namespace {

std::string Hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < b.size(); i++) {
    if (i) out += ' ';
    out += d[uint8_t(b[i]) >> 4];
    out += d[uint8_t(b[i]) & 15];
  }
  return out;
}

std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      i++;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

std::shared_ptr<MultiReader> Space(std::string bytes) {
  return NewMultiReaderFromBytesReader(NewBytesReader(std::move(bytes)));
}

std::string Snap(std::string_view json) {
  auto v = DecodeText(json);
  EXPECT_TRUE(v.ok()) << json;
  auto b = Marshal(*v);
  EXPECT_TRUE(b.ok());
  return *b;
}

std::string DeltaOf(const std::string& oldSnap, const std::string& newSnap, bool* empty = nullptr) {
  auto o = newSnapshotReader(Space(oldSnap));
  auto n = newSnapshotReader(Space(newSnap));
  auto d = diff(*o, static_cast<int64_t>(oldSnap.size()), *n);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().Message());
  if (!d.ok()) return "";
  if (empty) *empty = d->empty;
  EXPECT_EQ(d->length, d->reader.Len());
  return *d->reader.Data();
}

// The document read through the snapshot and its delta.
std::string ReadThrough(const std::string& snap, const std::string& delta) {
  auto layer = deltaPatch::Open(Space(snap), static_cast<int64_t>(snap.size()), Space(delta), {});
  EXPECT_TRUE(layer.ok()) << (layer.ok() ? "" : layer.error().Message());
  if (!layer.ok()) return "";
  std::string text;
  Error err = CatchCorruption([&] { text = newFile(**layer, 0).MarshalJSON(); });
  EXPECT_FALSE(err) << err.Message();
  return text;
}

TEST(Delta, EqualDocumentsGiveTheEmptyDelta) {
  std::string s = Snap(R"({"a":[1,{"b":"c"}],"d":null})");
  bool empty = false;
  EXPECT_EQ(Hex(DeltaOf(s, s, &empty)), "00 00 00 04 00");
  EXPECT_TRUE(empty);
  // Two equal empty objects, the second stored thin, match their old selves.
  s = Snap(R"({"l":[{},{}]})");
  EXPECT_EQ(Hex(DeltaOf(s, s)), "00 00 00 04 00");
}

TEST(Delta, ChangedRemovedAndAddedMembers) {
  std::string old = Snap(R"({"a":"x","n":1})");
  ASSERT_EQ(Hex(old),
            "08 04 00 00 00 12 00 00 00 14 00 00 00 16 00 00 00 19 02 61 02 6E 04 02 78 06 02 31");
  std::string d = DeltaOf(old, Snap(R"({"a":"y","z":true})"));
  EXPECT_EQ(Hex(d),
            "00 00 00 29 04 02 79 04 02 7A 0A 00 00 00 00 04 06 00 00 00 12 00 00 00 14 00 00 00 24 "
            "00 00 00 20 FF FF FF F6 FF FF FF FD 02 00 00 00 00 00 00 00 26");
  EXPECT_EQ(d.size(), 50u);
  EXPECT_EQ(ReadThrough(old, d), R"({"a":"y","z":true})");
  // The type-10 record: a removed name is absent, the stored count stays.
  auto layer = deltaPatch::Open(Space(old), 28, Space(d), {});
  ASSERT_TRUE(layer.ok());
  auto root = (*layer)->RootReader();
  ASSERT_TRUE(root.ok());
  EXPECT_EQ((*root)->ObjectLen(), 2);
  auto names = (*root)->ObjectNames();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "z"}));
  auto n = (*root)->ObjectValueOffset("n");
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(n->has_value());
}

TEST(Delta, ChangedArray) {
  std::string old = Snap(R"({"l":["p","q"]})");
  ASSERT_EQ(Hex(old), "08 02 00 00 00 0A 00 00 00 0C 02 6C 07 04 00 00 00 16 00 00 00 19 04 02 70 04 02 71");
  std::string d = DeltaOf(old, Snap(R"({"l":["q","r"]})"));
  EXPECT_EQ(Hex(d), "00 00 00 11 07 04 00 00 00 19 00 00 00 2A 04 02 72 02 00 00 00 0C 00 00 00 20");
  EXPECT_EQ(ReadThrough(old, d), R"({"l":["q","r"]})");
}

TEST(Delta, EqualInnerArraysAreStillRewritten) {
  std::string s = Snap(R"({"l":[[1],[1]]})");
  std::string d = DeltaOf(s, s);
  // Both entries of the new outer array refer to the first old inner array.
  EXPECT_EQ(Hex(d), "00 00 00 0E 07 04 00 00 00 16 00 00 00 16 02 00 00 00 0C 00 00 00 29");
  EXPECT_EQ(ReadThrough(s, d), R"({"l":[[1],[1]]})");
}

TEST(Delta, RecordTypesDecideEqualityOfElementsNotOfMembers) {
  // A thin and a full object with the same members: equal as member values.
  std::string old = Snap(R"({"a":{"x":1},"b":{"x":1}})");
  std::string d = DeltaOf(old, Snap(R"({"b":{"x":1}})"));
  EXPECT_EQ(d.size(), 28u) << Hex(d);  // one type-10 record that only removes a
  EXPECT_EQ(ReadThrough(old, d), R"({"b":{"x":1}})");
  // As array elements they differ: the new thin element is copied whole.
  old = Snap(R"([{"x":1}])");
  d = DeltaOf(old, Snap(R"([{"x":1},{"x":1}])"));
  EXPECT_EQ(Hex(d),
            "00 00 00 1E 07 04 00 00 00 06 00 00 00 23 08 02 00 00 00 2E 00 00 00 30 04 02 78 06 02 31 "
            "02 00 00 00 00 00 00 00 19");
  EXPECT_EQ(ReadThrough(old, d), R"([{"x":1},{"x":1}])");
  // The text 12 as an integer record and as a text record: unequal, hashed apart.
  auto asInt = newSnapshotReader(Space(Unhex("05 18")));
  auto asText = newSnapshotReader(Space(Unhex("04 04 31 32")));
  auto eq = elementEqual(*asInt, 0, *asText, 0);
  ASSERT_TRUE(eq.ok());
  EXPECT_FALSE(*eq);
  EXPECT_TRUE(*elementEqual(*asText, 0, *asText, 0));
  hashCache hi(*asInt), ht(*asText);
  EXPECT_NE(*hi.Hash(0), *ht.Hash(0));
  // Offsets other than -1, -2, -3 below zero name no value.
  EXPECT_EQ(elementEqual(*asInt, -4, *asInt, 0).error().Message(), "json: corrupted file (invalid type = 4)");
  EXPECT_EQ(*resolveType(*asInt, -2), 2);
}

TEST(Delta, ValueKindsAndRoots) {
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {R"({"a":"s"})", R"({"a":null})"},
      {R"({"a":"s"})", R"({"a":{"b":[1,2]}})"},
      {R"({"a":null})", R"({"a":"s"})"},
      {R"({"a":{"b":{"c":1}},"d":2})", R"({"a":{"b":{"c":2}},"d":2})"},
      {R"({"a":"12"})", R"({"a":"13"})"},
      {R"({"a":1.5})", R"({"a":2.5})"},
      {R"({"x":1})", R"("x")"},
      {R"({"x":1})", "null"},
      {R"([1,2,3])", R"([3,2,1,"new",{"k":"v"}])"},
      {R"([[1],{"a":[]}])", R"([{"a":[]},[1],[2]])"},
      {R"({"k":"v"})", R"({"k":"v","v":"k"})"},
  };
  for (const auto& c : cases) {
    std::string old = Snap(c.from);
    std::string d = DeltaOf(old, Snap(c.to));
    auto v = DecodeText(c.to);
    EXPECT_EQ(ReadThrough(old, d), v->MarshalJSON()) << c.from << " -> " << c.to;
  }
  // A string replaced by null costs no record; a root become null gets 01.
  std::string old = Snap(R"({"a":"s"})");
  std::string d = DeltaOf(old, Snap(R"({"a":null})"));
  EXPECT_NE(Hex(d).find("FF FF FF FF"), std::string::npos);
  d = DeltaOf(Snap(R"({"x":1})"), Snap("null"));
  EXPECT_EQ(Hex(d.substr(0, 5)), "00 00 00 05 01");
}

TEST(Delta, NewNameSharesAStringRecord) {
  std::string old = Snap(R"({"a":"b"})");
  std::string d = DeltaOf(old, Snap(R"({"a":"zz","zz":1})"));
  // "zz" is written once: as a's value and, one byte in, as the new name.
  ASSERT_NE(Hex(d).find("04 04 7A 7A"), std::string::npos);
  EXPECT_EQ(Hex(d).find("04 04 7A 7A"), Hex(d).rfind("04 04 7A 7A"));
  EXPECT_EQ(ReadThrough(old, d), R"({"a":"zz","zz":1})");
  // And the other way round: a value refers to the record a new name wrote.
  d = DeltaOf(old, Snap(R"({"a":"b","zz":"zz"})"));
  ASSERT_NE(Hex(d).find("04 04 7A 7A"), std::string::npos);
  EXPECT_EQ(Hex(d).find("04 04 7A 7A"), Hex(d).rfind("04 04 7A 7A"));
  EXPECT_EQ(ReadThrough(old, d), R"({"a":"b","zz":"zz"})");
}

TEST(Delta, HostileDeltas) {
  std::string s = Snap(R"({"a":[1,2],"b":"x"})");
  struct Case {
    const char* hex;
    const char* message;
  } cases[] = {
      {"00 00", "delta header offset invalid"},
      {"00 00 00 09 00", "delta header offset invalid"},
      {"00 00 00 04 01", "delta length invalid"},
      {"00 00 00 04 02 00 00 00", "delta length invalid"},
      {"00 00 00 04 FF FF FF FF FF FF FF FF FF FF 01", "binary: varint overflows a 64-bit integer"},
  };
  for (const auto& c : cases) {
    auto l = deltaPatch::Open(Space(s), static_cast<int64_t>(s.size()), Space(Unhex(c.hex)), {});
    ASSERT_FALSE(l.ok()) << c.hex;
    EXPECT_EQ(l.error().Message(), c.message) << c.hex;
  }
  // The root redirected to a type-10 record whose base lies after it, and to itself.
  std::string bad = Unhex("00 00 00 0B 0A 00 00 00 7F 00 00 02 00 00 00 00 00 00 00 00");
  bad[19] = static_cast<char>(s.size() + 4);
  auto l = deltaPatch::Open(Space(s), static_cast<int64_t>(s.size()), Space(bad), {});
  ASSERT_TRUE(l.ok());
  Error err = CatchCorruption([&] { (void)newFile(**l, 0).MarshalJSON(); });
  EXPECT_EQ(err.Message(), "json: corrupted binary: object (patch) full offset invalid");
  // A redirection that loops back into the document ends in an error.
  std::string loop = Unhex("00 00 00 0A 07 02 00 00 00 00 02 00 00 00 00 00 00 00 00");
  loop[18] = static_cast<char>(s.size() + 4);
  l = deltaPatch::Open(Space(s), static_cast<int64_t>(s.size()), Space(loop), {});
  ASSERT_TRUE(l.ok());
  err = CatchCorruption([&] { (void)newFile(**l, 0).MarshalJSON(); });
  EXPECT_EQ(err.Message(), "json: corrupted binary: json: nesting too deep");
}

}  // namespace
}  // namespace tarqo::json

namespace tarqo::json {
namespace {

using ::tarqo::testing::OnStack;

TEST(Delta, SharedRecordsAreBoundedButDeduplicationReads) {
  // Arrays each holding the next one twice: the diff's hashing stops.
  std::string hostile;
  for (int i = 0; i < 100; i++) {
    hostile += Unhex("07 04");
    for (int k = 0; k < 2; k++) appendBE32(hostile, 10 * (i + 1));
  }
  hostile += Unhex("07 00");
  std::string old = Snap("[1]");
  auto d = diff(*newSnapshotReader(Space(old)), static_cast<int64_t>(old.size()), *newSnapshotReader(Space(hostile)));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "json: shared values expand too far");

  // Two thousand slots referring to one object of a thousand members: far
  // more members read than bytes stored, and it reads.
  std::string member = "{";
  for (int i = 0; i < 1000; i++) member += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i % 7);
  member += "}";
  std::string shared = Unhex("07");
  writeVarInt(2000, shared);
  const size_t table = shared.size();
  shared.append(4 * 2000, '\0');
  encodingCache cache;
  std::string rec;
  auto at = serialize(*DecodeText(member), cache, rec, static_cast<int32_t>(shared.size()));
  ASSERT_TRUE(at.ok());
  for (size_t i = 0; i < 2000; i++) putBE32(shared, table + 4 * i, *at);
  shared += rec;
  std::string many = "[" + member;
  for (int i = 1; i < 2000; i++) many += "," + member;
  many += "]";
  auto root = OpenSnapshot(Space(shared));
  ASSERT_TRUE(root.ok());
  std::string text;
  EXPECT_FALSE(CatchCorruption([&] { text = root->MarshalJSON(); }));
  EXPECT_EQ(text, DecodeText(many)->MarshalJSON());
  auto d2 = diff(*newSnapshotReader(Space(old)), static_cast<int64_t>(old.size()), *newSnapshotReader(Space(shared)));
  EXPECT_TRUE(d2.ok()) << d2.error().Message();
}

TEST(Delta, DeepDocumentsFitAThreadStack) {
  // As deep as the JSON reader allows, on an 8 MiB stack (the diff recurses).
  std::string text;
  const int depth = kMaxDepth - 10;
  for (int i = 0; i < depth; i++) text += "[{\"a\":";
  text += "1";
  for (int i = 0; i < depth; i++) text += "}]";
  text = text.substr(0, 0);
  for (int i = 0; i < depth; i++) text += i % 2 ? "{\"a\":" : "[";
  text += "1";
  for (int i = depth - 1; i >= 0; i--) text += i % 2 ? "}" : "]";
  auto doc = DecodeText(text);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  std::string changed = text;
  changed[changed.find('1')] = '2';
  auto doc2 = DecodeText(changed);
  OnStack((size_t(8) << 20) * ::tarqo::testing::kSanitizerFrames, [&] {
    auto a = Marshal(*doc);
    auto b = Marshal(*doc2);
    ASSERT_TRUE(a.ok() && b.ok());
    auto d = diff(*newSnapshotReader(Space(*a)), static_cast<int64_t>(a->size()), *newSnapshotReader(Space(*b)));
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(ReadThrough(*a, *d->reader.Data()), doc2->MarshalJSON());
  });
}

}  // namespace
}  // namespace tarqo::json
