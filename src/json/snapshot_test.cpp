/*
 * Checks the binary snapshot form of JSON from both sides: values are encoded and compared with
 * hand-written hex, and hand-written bytes, sound or damaged, are opened and read back. Small
 * helpers convert between bytes and hex, make in-memory values and wrap bytes in the reader that
 * OpenSnapshot takes. Failures arrive in two ways: encoding, translation and the low-level readers
 * return a Result, while the views raise a fault that CatchCorruption turns into an Error. Several
 * tests cut the same bytes into two joined readers, because a read across the join must give the
 * same answer as one from a single piece.
 */
#include "json/snapshot.h"

#include <gtest/gtest.h>

#include <random>

#include "json/decode.h"
#include "json/write_parallel.h"
#include "utils/ferrors/ferrors.h"
#include "utils/io.h"
#include "utils/testing/on_stack.h"

namespace tarqo::json {
namespace {

// Upper-case pairs with one space between them are the spelling the expected strings must use,
// since they are compared as text. Where char is signed, a byte such as FF would index before the
// digit table without the casts to uint8_t.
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

// Spaces may stand between pairs but not inside one, as two characters are taken at a time. Empty
// text gives no bytes, and text that does not start with a hex digit makes std::stoi throw.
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

Json Parse(std::string_view text) {
  auto v = DecodeText(text);
  EXPECT_TRUE(v.ok()) << text;
  // A non-fatal check with a default value is used because gtest's ASSERT macros cannot be used in
  // a function that returns a value; the test carries on after the failure is recorded.
  return v.ok() ? *v : Json();
}

std::shared_ptr<MultiReader> Space(std::string bytes) {
  return NewMultiReaderFromBytesReader(NewBytesReader(std::move(bytes)));
}

// The JSON text of the snapshot's root read back through the views.
std::string ReadBack(std::string bytes) {
  auto f = OpenSnapshot(Space(std::move(bytes)));
  EXPECT_TRUE(f.ok()) << f.error().Message();
  return f.ok() ? f->MarshalJSON() : "";
}

// A record is a type byte, then for most kinds a zigzag varint (04 means 2, 01 means -1) and its
// contents. Tables hold four-byte big-endian offsets from the start of the snapshot. Negative
// entries are values without a record: -1 is null, -2 false and -3 true.
TEST(Snapshot, WorkedExamples) {
  // In the first case the header and two tables take 2 + 8 + 8 = 18 bytes, so the names lie at
  // 0x12 and 0x14, the number at 0x16 and the inner array at 0x19. In the second, the object at
  // 0x1A has the names of the one at 0x0A, so it is written thin: type 09, the offset of that full
  // object, then its own value offsets. Both objects point at the one text at 0x16.
  struct Case {
    const char* json;
    const char* hex;
  } cases[] = {
      {R"({"a":1,"b":[true,null]})",
       "08 04 00 00 00 12 00 00 00 14 00 00 00 16 00 00 00 19 02 61 02 62 06 02 31 07 04 FF FF FF FD FF FF FF FF"},
      {R"([{"x":"ab"},{"x":"ab"}])",
       "07 04 00 00 00 0A 00 00 00 1A 08 02 00 00 00 14 00 00 00 16 02 78 04 04 61 62 09 00 00 00 0A 00 00 00 16"},
      {"{}", "08 00"},
      {"null", "01"},
      {"false", "02"},
      {"true", "03"},
      {R"("0")", "05 00"},
      {R"("-1")", "05 01"},
      {R"("007")", "04 06 30 30 37"},
      {"[{},{}]", "07 04 00 00 00 0A 00 00 00 0C 08 00 09 00 00 00 0A"},
  };
  for (const auto& c : cases) {
    auto b = Marshal(Parse(c.json));
    ASSERT_TRUE(b.ok()) << c.json;
    EXPECT_EQ(Hex(*b), c.hex) << c.json;
    EXPECT_EQ(ReadBack(*b), c.json);
  }
}

// A text is packed as an integer only when the integer fits in 64 signed bits and prints back as
// the same text. +1, -0 and 1.0 would come back as 1, 0 and 1, so they must stay plain text.
TEST(Snapshot, IntegerTexts) {
  struct Case {
    const char* text;
    int type;
  } cases[] = {
      {"9223372036854775807", kRecStringInt}, {"-9223372036854775808", kRecStringInt},
      {"9223372036854775808", kRecString},    {"+1", kRecString},
      {"-0", kRecString},                     {"1.0", kRecString},
      {"12", kRecStringInt},
  };
  for (const auto& c : cases) {
    auto b = Marshal(String(c.text));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(uint8_t((*b)[0]), c.type) << c.text;
    EXPECT_EQ(ReadBack(*b), std::string("\"") + c.text + "\"");
  }
  // Zigzag maps the smallest 64-bit integer to 2^64 - 1, and 64 bits at seven per byte need ten
  // bytes.
  auto b = Marshal(String("-9223372036854775808"));
  EXPECT_EQ(b->size(), 11u);  // the type byte and ten bytes of varint
}

TEST(Snapshot, Deduplication) {
  // The number 1 and the text 1 are two records; the same text twice is one.
  auto b = Marshal(Parse(R"([1,"1","1"])"));
  // The table ends at 2 + 3 * 4 = 14, so the number sits at 0x0E. It takes three bytes, which puts
  // the text at 0x11, the offset in both of the last two entries.
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(Hex(*b), "07 06 00 00 00 0E 00 00 00 11 00 00 00 11 06 02 31 05 02");
}

TEST(Snapshot, HashCollidingKeyListsBothWritten) {
  // Different key lists never share a table, whatever their hash keys.
  encodingCache c;
  std::vector<std::string_view> a{"x", "y"}, b{"y", "x"};
  // CacheObjectType returns the offset already kept for a key list, or keeps and returns the one
  // passed in. The last call therefore ignores 30 and answers 10.
  EXPECT_EQ(c.CacheObjectType(a, 10), 10);
  EXPECT_EQ(c.CacheObjectType(b, 20), 20);  // same hash sum, different order
  EXPECT_EQ(c.CacheObjectType(a, 30), 10);
}

TEST(Snapshot, ResetCacheForgetsEverything) {
  // Reused for one run after another (small tables kept, large ones let go):
  // nothing found before a reset is found after it.
  encodingCache c;
  std::vector<std::string_view> names{"a", "b"};
  for (int n : {10, 3000}) {
    std::vector<std::string> texts;
    for (int i = 0; i < n; i++) texts.push_back("t" + std::to_string(i));
    for (int run = 0; run < 2; run++) {
      // Each run has its own base so that a leftover entry would show: t0 is stored at 1000 in the
      // first run and must come back as 2000 in the second.
      int32_t base = 1000 * (run + 1);
      for (int i = 0; i < n; i++) {
        ASSERT_EQ(c.CacheString(texts[i], base + i), base + i) << n << " " << run;
        ASSERT_EQ(c.CacheNumber(texts[i], base + i), base + i);
        // Offering offset 1 for a text just stored proves the lookup finds the entry; a miss would
        // answer 1.
        ASSERT_EQ(c.CacheString(texts[i], 1), base + i);
      }
      EXPECT_EQ(c.CacheObjectType(names, base), base);
      EXPECT_EQ(c.CacheObjectType(names, 1), base);
      c.Reset();
    }
  }
}

TEST(Snapshot, RoundTripsDocuments) {
  const char* docs[] = {
      R"({"kind":"3","meta:timestamp":"1700000000000000000","data":{"a":[1,2.5,"x",{"b":null}],"c":true}})",
      R"([[],[[]],{"":""},"\u003c",-1e+21,"é"])",
      R"({"list":[{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3,"name":"a","x":{}}]})",
  };
  for (const char* d : docs) {
    Json v = Parse(d);
    auto b = Marshal(v);
    ASSERT_TRUE(b.ok());
    // The expected text comes from the parsed value, not from the literal, so a different spelling
    // of an escape or number does not count as a difference.
    EXPECT_EQ(ReadBack(*b), v.MarshalJSON());
  }
}

TEST(Snapshot, BlobMember) {
  Object o = NewObject();
  o.setImpl("data", NewBlob("raw\x01"));
  o.setImpl("kind", String("2"));
  auto b = Marshal(o);
  ASSERT_TRUE(b.ok());
  auto f = OpenSnapshot(Space(*b));
  ASSERT_TRUE(f.ok());
  File data = f->AsObject().valueImpl("data");
  ASSERT_TRUE(data.IsBlob());
  EXPECT_EQ(data.AsBlob().Value(), "raw\x01");
}

TEST(Snapshot, ObjectLookups) {
  auto b = Marshal(Parse(R"({"b":1,"d":2,"f":3})"));
  auto r = newSnapshotObjectReader(Space(*b), 0);
  ASSERT_TRUE(r.ok());
  // The missing names fall before, between and after the stored b, d and f, and include the empty
  // name and one that merely starts with a stored name.
  for (const char* missing : {"a", "c", "e", "g", "", "bb"}) {
    auto v = (*r)->ObjectValueOffset(missing);
    // An absent name is a successful result holding an empty optional, which keeps it distinct
    // from a failed read.
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(v->has_value()) << missing;
  }
  auto v = (*r)->ObjectValueOffset("d");
  ASSERT_TRUE(v.ok() && v->has_value());
  auto n = (*r)->ObjectNameOffset("f");
  ASSERT_TRUE(n.ok() && n->has_value());
}

// Odd length bytes decode as negative numbers, which the readers must refuse: 01 is -1 and 03 is
// -2. In the varint cases, the tenth byte has room for one bit only, so 02 there overflows, as
// does a tenth byte that announces another.
TEST(Snapshot, ReadErrors) {
  struct Case {
    const char* hex;
    bool object;
    const char* message;
  } cases[] = {
      {"07 01", false, "array length invalid"},
      {"07 04 00 00", false, "array offset not read: unexpected EOF"},
      {"08 03", true, "object (full) length invalid"},
      {"08 02 00 00 00 09", true, "object name offset not read: unexpected EOF"},
      {"09 00 00", true, "object (thin) full offset not read: unexpected EOF"},
      {"08 00 09 00 00 00 05", true, "object (thin) full offset invalid"},
      {"08 01 09 00 00 00 00", true, "object (thin) length invalid"},
      {"07 00", true, "unknown object type: 7"},
      {"07 FF FF FF FF FF FF FF FF FF 02", false, "binary: varint overflows a 64-bit integer"},
      {"07 FF FF FF FF FF FF FF FF FF FF FF 00", false, "binary: varint overflows a 64-bit integer"},
  };
  for (const auto& c : cases) {
    std::string b = Unhex(c.hex);
    // These two cases put a two-byte full object first, so the thin record under test starts at 2.
    // One points at 5, inside itself; the other points back at 0, where the full object's length
    // is -1.
    int64_t at = (c.message == std::string("object (thin) full offset invalid") ||
                  c.message == std::string("object (thin) length invalid"))
                     ? 2
                     : 0;
    Error err = c.object ? newSnapshotObjectReader(Space(b), at).error() : newSnapshotArrayReader(Space(b), at).error();
    EXPECT_EQ(err.Message(), c.message) << c.hex;
  }
  // A string whose length decodes negative, and one cut short.
  auto s = newSnapshotReader(Space(Unhex("04 03")));
  EXPECT_EQ(s->ReadString(0).error().Message(), "string length invalid");
  // Length 08 promises four bytes of text but one follows, so the read ends part-way.
  s = newSnapshotReader(Space(Unhex("04 08 61")));
  auto e = s->ReadString(0).error();
  EXPECT_EQ(e.Message(), "string not read: unexpected EOF");
  EXPECT_TRUE(Is(e, ErrUnexpectedEOF()));
  s = newSnapshotReader(Space(Unhex("0B 05")));
  EXPECT_EQ(s->ReadBytes(0).error().Message(), "byte array length invalid");
  // Offset 9 lies beyond the two bytes, so nothing at all is read and the error is the plain end
  // of file, not the unexpected one.
  EXPECT_TRUE(Is(s->ReadType(9).error(), ErrEOF()));
}

TEST(Snapshot, CyclesEndInAnError) {
  // An array whose only element is itself.
  auto f = OpenSnapshot(Space(Unhex("07 02 00 00 00 00")));
  // Opening succeeds although the array contains itself; the loop is met only when the value is
  // walked, and the depth limit ends it.
  ASSERT_TRUE(f.ok());
  Error err = CatchCorruption([&] { (void)f->MarshalJSON(); });
  EXPECT_EQ(err.Message(), "json: corrupted binary: json: nesting too deep");
}

// levels arrays, each holding the next one twice: a thousand bytes whose
// full read would visit 2^levels values.
std::string DoublingArrays(int levels) {
  std::string b;
  for (int i = 0; i < levels; i++) {
    // Each level takes 2 + 2 * 4 = 10 bytes, so level i starts at 10 * i and both its entries name
    // the next level at 10 * (i + 1). The closing empty array lands exactly at 10 * levels.
    b += Unhex("07 04");
    for (int k = 0; k < 2; k++) appendBE32(b, 10 * (i + 1));
  }
  return b + Unhex("07 00");
}

TEST(Snapshot, SharedRecordsCannotExpandWithoutBound) {
  auto f = OpenSnapshot(Space(DoublingArrays(100)));
  ASSERT_TRUE(f.ok());
  const std::string want = "json: corrupted binary: json: shared values expand too far";
  EXPECT_EQ(CatchCorruption([&] { (void)f->MarshalJSON(); }).Message(), want);
  EXPECT_EQ(CatchCorruption([&] { (void)f->Clone(true); }).Message(), want);
  std::optional<Result<std::string>> copy;
  // Marshal reports the excess through its Result, so no fault may escape from it, unlike the two
  // view calls above.
  EXPECT_FALSE(CatchCorruption([&] { copy = Marshal(*f); }));
  ASSERT_TRUE(copy && !copy->ok());
  EXPECT_EQ(copy->error().Message(), "json: shared values expand too far");
  // Sharing within the allowance reads; the allowance is per operation.
  auto small = OpenSnapshot(Space(DoublingArrays(3)));
  // Three levels give 2^3 = 8 empty arrays. Reading the same file repeatedly would fail in the end
  // if the allowance were carried over from one call to the next.
  for (int i = 0; i < 3; i++) EXPECT_EQ(small->MarshalJSON(), "[[[[],[]],[[],[]]],[[[],[]],[[],[]]]]");
}

TEST(Snapshot, CompactDocumentsCannotExpandWithoutBound) {
  // Each array holds two references to the one before it.
  auto doubling = [](int levels) {
    // In this form a value's tag is its last byte, and a reference names the position of that tag.
    // The first array is the single byte at 0 and each level adds eight bytes, so array i ends at
    // 8 * i.
    std::string doc = Unhex("07");
    for (int i = 1; i <= levels; i++) {
      for (int k = 0; k < 2; k++) {
        // The position is written low byte first in two bytes, because 100 levels reach positions
        // up to 792.
        doc += static_cast<char>((8 * (i - 1)) & 0xff);
        doc += static_cast<char>((8 * (i - 1)) >> 8);
        doc += '\x29';
      }
      doc += Unhex("06 17");
    }
    return doc;
  };
  std::string small = doubling(3);
  auto v = sjson::DecodeDocument(small);
  ASSERT_TRUE(v.ok());
  auto t = translate(*v);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(newFile(*t->reader, 0).MarshalJSON(), "[[[[],[]],[[],[]]],[[[],[]],[[],[]]]]");
  std::string big = doubling(100);
  // Decoding the large document still succeeds; the limit is met in translate, which follows the
  // references.
  v = sjson::DecodeDocument(big);
  ASSERT_TRUE(v.ok());
  t = translate(*v);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "json: shared values expand too far");
}

TEST(Snapshot, NumberRecordsMustHoldANumber) {
  // A number is written back unquoted: a text like 1,2 would add an element.
  for (const char* text : {"31 2C 32", "61", "", "31 20"}) {
    std::string rec = Unhex(text);
    // The array's only entry is 6, the offset of the type byte that ends this prefix; the length
    // and the text under test follow it.
    std::string bytes = Unhex("07 02 00 00 00 06 06");
    // Doubling is the zigzag form of a non-negative length, and one byte is enough while the text
    // is shorter than 64 bytes.
    bytes += static_cast<char>(2 * rec.size());
    bytes += rec;
    auto f = OpenSnapshot(Space(bytes));
    ASSERT_TRUE(f.ok());
    Error err = CatchCorruption([&] { (void)f->MarshalJSON(); });
    EXPECT_EQ(err.Message(), "json: corrupted binary") << text;
    // Fetching the element alone must fail as well, so the bad text cannot get out through a view
    // that is never written as JSON.
    err = CatchCorruption([&] { (void)f->AsArray().Value(0); });
    EXPECT_EQ(err.Message(), "json: corrupted binary") << text;
  }
  EXPECT_EQ(ReadBack(Unhex("07 02 00 00 00 06 06 0E 2D 31 2E 35 65 2B 32")), "[-1.5e+2]");
}

TEST(Snapshot, LargeDocumentsWrittenInParts) {
  // In-memory containers holding escaped texts, nested and stored members,
  // written in parts on several threads: the same text as on one.
  auto stored = OpenSnapshot(Space(*Marshal(Parse(R"({"k":[1,"x\u0001",{"z":null}],"t":"\u00e9"})"))));
  ASSERT_TRUE(stored.ok());
  std::vector<std::pair<std::string, File>> members;
  std::vector<File> elements;
  for (int i = 0; i < 5000; i++) {
    // Every seventh member is a stored view and the others are in memory, so a part can contain
    // both kinds. Names with i divisible by 11 end in a backslash, which has to be escaped.
    File v = i % 7 == 0 ? *stored : File(Parse(R"({"a":[)" + std::to_string(i) + R"(,"<b>\n"],"c":{}})"));
    members.emplace_back("m" + std::to_string(i) + (i % 11 ? "" : "\\"), v);
    elements.push_back(i % 3 ? File(String("e" + std::to_string(i))) : v);
  }
  Object obj = NewObject(std::move(members));
  Array arr = NewArraySlice(std::move(elements));
  Object small = NewObject({{"a", Json(String("b"))}});
  for (const File& v : {File(obj), File(arr), File(small), File(Null())}) {
    for (int threads : {1, 2, 3, 8}) EXPECT_EQ(MarshalJSONParallel(v, threads), v.MarshalJSON()) << threads;
  }
  // Damaged stored bytes met on another thread raise the fault on this one.
  auto damaged = OpenSnapshot(Space(Unhex("07 02 00 00 00 06 06 02 61")));
  ASSERT_TRUE(damaged.ok());
  std::vector<File> withDamage(4000, File(Null()));
  // The damaged array goes in the last of 4000 places, far from the start of the work. Its number
  // record holds the letter a.
  withDamage[3999] = *damaged;
  Array bad = NewArraySlice(std::move(withDamage));
  Error err = CatchCorruption([&] { (void)MarshalJSONParallel(bad, 4); });
  EXPECT_EQ(err.Message(), "json: corrupted binary");
}

TEST(Snapshot, ObjectMembersThroughViews) {
  // {"a":true,"b":"xy"}: the table, then the names and the text behind it.
  struct Case {
    const char* names;
    const char* want;  // the members seen, or the error
  } cases[] = {
      {"00 00 00 12 00 00 00 14", "a=true b=\"xy\" "},
      {"7F 00 00 00 00 00 00 14",  //
       "json: corrupted binary: object name offset not read: string not read: EOF"},
      {"00 00 00 12 00 00 00 18",
       "a=true json: corrupted binary: object name offset not read: string not read: unexpected EOF"},
      {"00 00 00 12 FF FF FF FF",
       "a=true json: corrupted binary: object name offset not read: string not read: EOF"},
  };
  for (const Case& c : cases) {
    // The tables end at 18, where name a starts; b is at 20 and the text at 22, and the whole is
    // 26 bytes. In the third case the second name offset is 0x18, so byte 78 is read as a length
    // of 60 with one byte left. Members before a bad entry have already been passed to the
    // callback, hence a=true ahead of the error.
    std::string bytes =
        Unhex("08 04") + Unhex(c.names) + Unhex("FF FF FF FD 00 00 00 16 02 61 02 62 04 04 78 79");
    // In one piece and cut anywhere: reads past the first piece take the other path.
    for (size_t cut = 0; cut <= bytes.size(); cut++) {
      // Cut 0 stands for the unsplit bytes, and a cut at the full size leaves the second part
      // empty. The error texts must agree too, whichever path does the read.
      auto space = cut == 0 ? Space(bytes)
                            : NewMultiReaderFromMultiReaders(Space(bytes.substr(0, cut)),
                                                             static_cast<int64_t>(cut), Space(bytes.substr(cut)));
      auto f = OpenSnapshot(space);
      ASSERT_TRUE(f.ok()) << f.error().Message();
      std::string seen;
      Error err = CatchCorruption([&] {
        f->AsObject().ForEach([&](std::string_view name, const File& v) {
          seen += std::string(name) + "=" + v.MarshalJSON() + " ";
        });
      });
      if (err) seen += err.Message();
      EXPECT_EQ(seen, c.want) << c.names << " cut at " << cut;
    }
  }
}

TEST(Snapshot, ArrayElementsThroughViews) {
  // [true,"xy",null], whole and from its second element on.
  std::string bytes = Unhex("07 06 FF FF FF FD 00 00 00 0E FF FF FF FF 04 04 78 79");
  for (size_t cut = 0; cut <= bytes.size(); cut++) {
    auto space = cut == 0 ? Space(bytes)
                          : NewMultiReaderFromMultiReaders(Space(bytes.substr(0, cut)),
                                                           static_cast<int64_t>(cut), Space(bytes.substr(cut)));
    auto f = OpenSnapshot(space);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    auto list = [](const Array& a) {
      std::string seen;
      a.ForEach([&](int64_t i, const File& v) { seen += std::to_string(i) + "=" + v.MarshalJSON() + " "; });
      return seen;
    };
    EXPECT_EQ(list(f->AsArray()), "0=true 1=\"xy\" 2=null ") << "cut at " << cut;
    // A slice numbers its elements from zero, so the text at index 1 of the whole array is passed
    // as 0.
    EXPECT_EQ(list(f->AsArray().Slice(1, 3)), "0=\"xy\" 1=null ") << "cut at " << cut;
  }
}

TEST(Snapshot, OffsetsBeyond2GiB) {
  std::string buf;
  encodingCache c;
  // The last argument is the offset at which the output starts. A lone text needs no table entry,
  // so it can still begin just below the largest 32-bit offset.
  auto r = serialize(String("x"), c, buf, INT32_MAX - 1);
  ASSERT_TRUE(r.ok());
  // The element would start at least six bytes after the array's own start, past INT32_MAX, and a
  // four-byte signed entry cannot hold that.
  auto r2 = serialize(Parse("[1]"), c, buf, INT32_MAX - 1);
  EXPECT_TRUE(Is(r2.error(), ErrOffsetRange()));
}

TEST(Snapshot, SegmentedSpaceReadsAcrossParts) {
  auto b = Marshal(Parse(R"({"alpha":"a long text value","beta":[1,2,3]})"));
  ASSERT_TRUE(b.ok());
  // The same bytes split at every position read the same.
  for (size_t cut = 1; cut < b->size(); cut++) {
    auto first = Space(b->substr(0, cut));
    auto second = Space(b->substr(cut));
    auto joined = NewMultiReaderFromMultiReaders(first, static_cast<int64_t>(cut), second);
    auto f = OpenSnapshot(joined);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->MarshalJSON(), R"({"alpha":"a long text value","beta":[1,2,3]})") << cut;
  }
}

TEST(Snapshot, EncodesCompactBinaryJSON) {
  // {"b":"x","a":[1,"x"]} in the compact form, keys unsorted, the second x a reference.
  std::string doc;
  doc += Unhex("62 01 13");           // key b (0..2)
  doc += Unhex("78 01 13");           // "x", tag at 5
  doc += Unhex("61 01 13");           // key a
  doc += Unhex("04 05 19 03 17");     // [1, ref 5]
  // The members above take 3 + 3 + 3 + 5 = 14 bytes, the length written here; adding or removing a
  // byte there changes it, and the reference to 5 as well if the byte comes before the tag of x.
  doc += static_cast<char>(14);       // object length
  doc += Unhex("18");
  auto v = sjson::DecodeDocument(doc);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  auto t = translate(*v);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto direct = Marshal(Parse(R"({"b":"x","a":[1,"x"]})"));
  std::string bytes;
  StringSink sink(&bytes);
  ASSERT_FALSE(t->reader->WriteTo(sink, nullptr));
  // Equal bytes show that neither the order of keys nor the use of a reference in the compact form
  // affects the snapshot.
  EXPECT_EQ(Hex(bytes), Hex(*direct));
}

TEST(Snapshot, DeepestDocumentFitsASmallStack) {
  // Arrays nested as deep as the readers open, written from memory, from
  // stored bytes and from the compact form.
  const int depth = kMaxSnapshotDepth;
  auto doc = DecodeText(std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  std::string compact = Unhex("07");
  // Each step wraps all the bytes so far as the only element of a new array: their length in two
  // bytes, then a tag. The size grows by three a level, so two length bytes suffice up to a depth
  // of 21846.
  for (int i = 1; i < depth; i++) {
    size_t len = compact.size();
    compact += static_cast<char>(len & 0xff);
    compact += static_cast<char>(len >> 8);
    compact += '\x27';
  }
  std::optional<Result<std::string>> fromMemory, fromStored, deeper;
  std::optional<Result<Translation>> fromCompact;
  ::tarqo::testing::OnStack(::tarqo::testing::kSmallStack, [&] {
    fromMemory = Marshal(*doc);
    // An early return leaves the later results empty, so the checks after the run test that each
    // optional is set before using it.
    if (!fromMemory->ok()) return;
    auto stored = OpenSnapshot(Space(**fromMemory));
    if (stored.ok()) fromStored = Marshal(*stored);
    auto v = sjson::DecodeDocument(compact);
    if (v.ok()) fromCompact = translate(*v);
    // One array more than the limit must come back as an error, even on the small stack.
    deeper = Marshal(NewArraySlice({*doc}));
  });
  ASSERT_TRUE(fromMemory->ok()) << fromMemory->error().Message();
  // Each of the depth - 1 outer arrays takes six bytes (type, length, one offset) and the
  // innermost takes two: 6 * (depth - 1) + 2 = 6 * depth - 4.
  EXPECT_EQ(fromMemory->value().size(), static_cast<size_t>(6 * depth - 4));
  ASSERT_TRUE(fromStored && fromStored->ok());
  EXPECT_EQ(Hex(**fromStored), Hex(**fromMemory));
  ASSERT_TRUE(fromCompact && fromCompact->ok());
  std::string bytes;
  StringSink sink(&bytes);
  ASSERT_FALSE((*fromCompact)->reader->WriteTo(sink, nullptr));
  EXPECT_EQ(Hex(bytes), Hex(**fromMemory));
  ASSERT_TRUE(deeper && !deeper->ok());
  EXPECT_EQ(deeper->error().Message(), "json: nesting too deep");
}

}  // namespace
}  // namespace tarqo::json
