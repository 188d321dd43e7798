#include "json/view.h"

#include <gtest/gtest.h>

#include "json/collections.h"
#include "json/decode.h"
#include "json/patch.h"
#include "json/snapshot.h"
#include "utils/io.h"

namespace tarqo::json {
namespace {

std::shared_ptr<MultiReader> Space(std::string bytes) {
  return NewMultiReaderFromBytesReader(NewBytesReader(std::move(bytes)));
}

// The JSON text of what a walk through views sees (names and texts as
// JSON strings, numbers and literals as they are).
std::string Seen(const View& v) {
  auto quote = [](std::string_view s) { return String(std::string(s)).MarshalJSON(); };
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.BoolValue() ? "true" : "false";
    case Kind::Float: return std::string(v.Text());
    case Kind::String: return quote(v.Text());
    case Kind::Blob: return "<" + std::string(v.Text()) + ">";
    case Kind::Array: {
      std::string out = "[";
      v.ForEachElement([&](int64_t i, const View& e) { out += (i ? "," : "") + Seen(e); });
      return out + "]";
    }
    case Kind::Object: {
      std::string out = "{";
      v.ForEachMember([&](std::string_view name, const View& m) {
        out += (out.size() > 1 ? "," : "") + quote(name) + ":" + Seen(m);
      });
      return out + "}";
    }
    default: return "?";
  }
}

TEST(View, WalksSnapshotsAndMemoryAlike) {
  // Repeated key lists (thin objects), integer texts, shared texts, every kind.
  const char* text = R"({"a":[{"k":1,"v":"x"},{"k":2.5,"v":"x"},{"k":-3,"v":"123"}],)"
                     R"("b":{"t":true,"f":false,"n":null,"e":{},"l":[]},"c":"-45","d":"1e400",)"
                     // Integer texts of every length, to both ends of 64 bits.
                     R"("i":["0","7","-1","99999999","100000000","-100000000","1234567890123456",)"
                     R"("9999999999999999","10000000000000000","1700000000123456789",)"
                     R"("9223372036854775807","-9223372036854775808","-1000000000000000000"]})";
  Json doc = *DecodeText(text);
  auto bytes = Marshal(doc);
  ASSERT_TRUE(bytes.ok());
  auto root = OpenSnapshot(Space(*bytes));
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(Seen(View(*root)), doc.MarshalJSON());
  EXPECT_EQ(Seen(View(doc)), doc.MarshalJSON());
  // A member read in place becomes a handle of its own.
  View(*root).ForEachMember([&](std::string_view name, const View& m) {
    EXPECT_EQ(m.ToFile().MarshalJSON(), doc.AsObject().Value(name).MarshalJSON()) << name;
  });
  // A blob member, in memory and stored.
  Object withBlob = doc.AsObject().Clone(false);
  withBlob.setImpl("z", NewBlob("raw"));
  auto blobBytes = Marshal(withBlob);
  ASSERT_TRUE(blobBytes.ok());
  auto blobRoot = OpenSnapshot(Space(*blobBytes));
  for (const File& f : {File(withBlob), *blobRoot}) {
    std::string seen;
    View(f).ForEachMember([&](std::string_view name, const View& m) {
      if (name == "z") seen = std::string(m.Text()) + (m.kind() == Kind::Blob ? " blob" : "");
    });
    EXPECT_EQ(seen, "raw blob");
  }
  // Returning false stops.
  int n = 0;
  View(*root).ForEachMember([&](std::string_view, const View&) { return ++n < 2; });
  EXPECT_EQ(n, 2);
}

TEST(View, SeesChangesOfDeltas) {
  auto w = NewCollections();
  w->WriteJSON("doc", *DecodeText(R"({"a":{"x":1,"y":[1,2]},"b":"keep"})"));
  std::string tree;
  StringSink sink(&tree);
  ASSERT_FALSE(w->Prepare(Time::Unix(1700000000))->WriteTo(sink));
  auto c = *OpenCollections(Space(tree));
  Patch p;
  ASSERT_FALSE(p.UnmarshalJSON(R"([{"op":"replace","path":"/a/x","value":7},{"op":"add","path":"/a/z","value":"n"}])"));
  ASSERT_TRUE(c->PatchJSON("doc", p).ok());
  // The tree read back from the snapshot and its delta.
  std::string bytes;
  StringSink all(&bytes);
  ASSERT_FALSE(c->WriteTo(all));
  int64_t S = static_cast<int64_t>(tree.size());
  auto again = OpenCollectionsWithDelta(Space(bytes.substr(0, S)), S, Space(bytes.substr(S)));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  File doc = (*again)->Resource("doc")->File();
  EXPECT_EQ(Seen(View(doc)), R"({"a":{"x":7,"y":[1,2],"z":"n"},"b":"keep"})");
}

TEST(View, DamagedBytesAreCorruption) {
  // An array holding itself: one level deeper each time, until the limit.
  auto cycle = OpenSnapshot(Space(std::string("\x07\x02\x00\x00\x00\x00", 6)));
  ASSERT_TRUE(cycle.ok());
  int levels = 0;
  Error err = CatchCorruption([&] {
    View v(*cycle);
    for (;; levels++) {
      View next = v;
      v.ForEachElement([&](int64_t, const View& e) { next = e; });
      v = next;
    }
  });
  EXPECT_EQ(err.Message(), "json: corrupted binary: json: nesting too deep");
  EXPECT_GE(levels, kMaxSnapshotDepth - 1);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      // A member whose name lies past the end.
      {"name past the end", std::string("\x08\x02\x00\x00\x00\x7f\xff\xff\xff\xfd", 10)},
      // A number record that is no number.
      {"number", std::string("\x07\x02\x00\x00\x00\x06\x06\x04\x78\x79", 10)},
      // A member named "a" whose value lies past the end.
      {"value past the end", std::string("\x08\x02\x00\x00\x00\x0a\x7f\x00\x00\x00\x02\x61", 12)},
      // Its value a text longer than the bytes left.
      {"text past the end", std::string("\x08\x02\x00\x00\x00\x0a\x00\x00\x00\x0c\x02\x61\x04\x40", 14)},
      // A name of negative length, and a name at offset -1.
      {"negative name length", std::string("\x08\x02\x00\x00\x00\x0a\xff\xff\xff\xff\x03\x61", 12)},
      {"name at -1", std::string("\x08\x02\xff\xff\xff\xff\xff\xff\xff\xff", 10)},
      // An array holding a thin object whose names would lie after it.
      {"thin object ahead", std::string("\x07\x02\x00\x00\x00\x06\x09\x00\x00\x00\x0b\x08\x00", 13)},
  };
  for (const auto& c : cases) {
    auto root = OpenSnapshot(Space(c.bytes));
    ASSERT_TRUE(root.ok()) << c.name;
    Error err = CatchCorruption([&] { (void)Seen(View(*root)); });
    EXPECT_TRUE(err) << c.name;
  }
}

}  // namespace
}  // namespace tarqo::json
