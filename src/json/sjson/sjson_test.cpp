#include "json/sjson/sjson.h"

#include <gtest/gtest.h>

namespace tarqo::json::sjson {
namespace {

std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size() + 1 && i < h.size();) {
    if (h[i] == ' ') {
      i++;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// A compact text of a decoded value, for comparisons.
std::string Show(const Value& v) {
  switch (v.kind) {
    case Value::Kind::False: return "false";
    case Value::Kind::True: return "true";
    case Value::Kind::Null: return "null";
    case Value::Kind::String: return "\"" + std::string(v.text) + "\"";
    case Value::Kind::Number: return v.number;
    case Value::Kind::Array: {
      auto items = v.array->DecodeArray();
      if (!items.ok()) return "!";
      std::string out = "[";
      for (size_t i = 0; i < items->size(); i++) out += (i ? "," : "") + Show((*items)[i]);
      return out + "]";
    }
    case Value::Kind::Object: {
      auto items = v.object->Items(false);
      if (!items.ok()) return "!";
      std::string out = "{";
      for (size_t i = 0; i + 1 < items->size(); i += 2) {
        auto val = v.object->Decode((*items)[i + 1]);
        out += (i ? "," : "") + std::string((*items)[i]) + ":" + (val.ok() ? Show(*val) : "!");
      }
      return out + "}";
    }
  }
  return "?";
}

TEST(SJSON, Documents) {
  struct Case {
    const char* hex;
    const char* shown;
  } cases[] = {
      {"00", "false"},
      {"01", "true"},
      {"02", "null"},
      {"04", "1"},
      {"05", "-1"},
      {"06", "0"},
      {"04 15", "-5"},
      {"31 2E 35 03 16", "1.5"},
      {"61 01 13 04 04 18", "{a:1}"},
      {"78 01 13 02 19 05 17", "[\"x\",\"x\"]"},
      {"07", "[]"},
      {"FE FF FF FF FF FF FF 7F 84", "9223372036854775807"}, {"FF FF FF FF FF FF FF 7F 85", "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    std::string doc = Unhex(c.hex);  // the values point into it
    auto v = DecodeDocument(doc);
    ASSERT_TRUE(v.ok()) << c.hex;
    EXPECT_EQ(Show(*v), c.shown) << c.hex;
  }
}

TEST(SJSON, ObjectItemsSorting) {
  // {"b":1,"a":2}: keys in the payload as b then a.
  std::string doc = Unhex("62 01 13 04 61 01 13 01 14 09 18");
  auto v = DecodeDocument(doc);
  ASSERT_TRUE(v.ok());
  auto unsorted = v->object->Items(false);
  ASSERT_TRUE(unsorted.ok());
  EXPECT_EQ((*unsorted)[0], "b");
  EXPECT_EQ((*unsorted)[2], "a");
  auto sorted = v->object->ItemsTmp(true);
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ((**sorted)[0], "a");
  EXPECT_EQ((**sorted)[2], "b");
  auto m = v->object->DecodeMap();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("a").number, "2");
}

TEST(SJSON, TemporaryRecordsAreReused) {
  // [[1],[2]]: the two inner arrays through one decoder give one record.
  std::string doc = Unhex("04 01 17 01 14 02 17 07 17");
  auto top = DecodeDocument(doc);
  ASSERT_TRUE(top.ok());
  auto items = top->array->Items();
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 2u);
  auto a = top->array->DecodeTmp((*items)[0]);
  auto b = top->array->DecodeTmp((*items)[1]);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->array.get(), b->array.get());
  EXPECT_EQ(Show(*b), "[2]");
  auto c = top->array->Decode((*items)[0]);
  EXPECT_NE(c->array.get(), b->array.get());
}

TEST(SJSON, MalformedInput) {
  const char* bad[] = {
      "",               // nothing
      "0C",             // type 12
      "1F",             // type 15
      "13",             // a length byte missing
      "61 05 13",       // a payload longer than the buffer
      "05 19",          // a reference to itself
      "00 09 19",       // a reference forwards
      "FF FF FF FF FF FF FF FF 01 93", // a length beyond 64 bits
      "04 04 01 18",    // an object with a key and no value
      "31 2C 32 03 16", // a number text that is no number: 1,2
      "2E 35 02 16",    // .5
      "30 31 02 16",    // 01
  };
  for (const char* h : bad) {
    std::string doc = Unhex(h);  // the values point into it
    auto v = DecodeDocument(doc);
    if (v.ok() && v->kind == Value::Kind::Object) {
      EXPECT_FALSE(v->object->Items(true).ok()) << h;
      continue;
    }
    EXPECT_FALSE(v.ok()) << h;
    if (!v.ok()) {
      EXPECT_EQ(v.error().Message(), "corrupted data");
    }
  }
}

}  // namespace
}  // namespace tarqo::json::sjson
