/*
 * Checks the XML decoder at two levels: ToMap alone, compared as JSON text, and Parser, which
 * carries the same map on into records or a generic value. The Map helper folds result and failure
 * into one string, so a single comparison covers both shapes and refusals. The record types bind
 * their members to the default keys for attributes and text, which ties them to those defaults.
 */
#include "utils/parser/xml.h"

#include <gtest/gtest.h>

#include "utils/parser/json_format.h"

namespace tarqo::parser::xml {
namespace {

namespace tj = tarqo::json;

std::string Map(std::string_view text) {
  auto v = ToMap(text);
  if (!v.ok()) return "error: " + v.error().Message();
  return v->MarshalJSON();
}

TEST(ToMap, Shapes) {
  EXPECT_EQ(Map("<a>  text  </a>"), R"({"a":"text"})");
  EXPECT_EQ(Map("<a/>"), R"({"a":""})");
  // Keys of the expected objects stand in byte order, not document order: "#text" precedes "@x"
  // although the attribute comes first in the source.
  EXPECT_EQ(Map(R"(<a x="1" y="&lt;2&gt;">t</a>)"), R"({"a":{"#text":"t","@x":"1","@y":"<2>"}})");
  EXPECT_EQ(Map(R"(<a x="1"/>)"), R"({"a":{"@x":"1"}})");
  EXPECT_EQ(Map("<r><i>1</i><j>x</j><i>2</i><i>3</i></r>"), R"({"r":{"i":["1","2","3"],"j":"x"}})");
  EXPECT_EQ(Map("<r>\n  <c><d>deep</d></c>\n</r>"), R"({"r":{"c":{"d":"deep"}}})");
  // Text on both sides of a child is joined into one value, so its position relative to the child
  // is lost.
  EXPECT_EQ(Map("<r>before<c/>after</r>"), R"({"r":{"#text":"beforeafter","c":""}})");
  EXPECT_EQ(Map(R"(<?xml version="1.0"?><!-- c --><ns:r xmlns:ns="u"><ns:i>v</ns:i></ns:r>)"),
            R"({"ns:r":{"@xmlns:ns":"u","ns:i":"v"}})");
  EXPECT_EQ(Map("<r><![CDATA[<raw>]]></r>"), R"({"r":"<raw>"})");
  auto custom = ToMap(R"(<a x="1">t</a>)", "-", "_text");
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(custom->MarshalJSON(), R"({"a":{"-x":"1","_text":"t"}})");
}

TEST(ToMap, Refusals) {
  EXPECT_EQ(Map(""), "error: xml: decode error: XML syntax error on line 1, column 1: no element found");
  // The column points at the name within "</a>": that tag starts at column 7 and its name stands
  // at column 9.
  EXPECT_EQ(Map("<a><b></a>"), "error: xml: decode error: XML syntax error on line 1, column 9: mismatched tag");
  EXPECT_EQ(Map("<a>&undefined;</a>"),
            "error: xml: decode error: XML syntax error on line 1, column 4: undefined entity");
  // No document types: no entity definitions, no external entities.
  const char* laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
      "\"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]><lolz>&lol2;</lolz>";
  EXPECT_EQ(Map(laughs), "error: xml: decode error: document type declarations are not allowed");
  EXPECT_EQ(Map("<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>"),
            "error: xml: decode error: document type declarations are not allowed");
  std::string deep;
  for (int i = 0; i < kMaxDepth + 1; i++) deep += "<a>";
  // The 1001 elements are never closed, so this message also shows that the limit is hit at an
  // opening tag, before the missing end tags matter.
  EXPECT_EQ(Map(deep), "error: xml: decode error: elements nest deeper than 1000 levels");
}

struct Item {
  std::string Id;
  std::string Text;
};
TARQO_JSON_FIELDS(Item, {"@id", &T::Id}, {"#text", &T::Text});
struct Catalog {
  std::vector<Item> Items;
};
TARQO_JSON_FIELDS(Catalog, {"item", &T::Items});
struct Root {
  Catalog Catalog_;
};
TARQO_JSON_FIELDS(Root, {"catalog", &T::Catalog_});

TEST(Parser, DecodeIntoRecords) {
  Parser p;
  Root r;
  ASSERT_FALSE(p.Unmarshal(R"(<catalog><item id="1">one</item><item id="2">two</item></catalog>)", &r));
  ASSERT_EQ(r.Catalog_.Items.size(), 2u);
  EXPECT_EQ(r.Catalog_.Items[1].Id, "2");
  EXPECT_EQ(r.Catalog_.Items[1].Text, "two");

  // One item is no list: the record codec refuses it.
  Error e = p.Unmarshal(R"(<catalog><item id="1">one</item></catalog>)", &r);
  EXPECT_EQ(e.Message(),
            "xml: decode error: conversion error: decode failed: json: cannot unmarshal object into Go struct field "
            "Catalog.catalog.item of type []Item");

  e = p.Unmarshal("", &r);
  // The prefix stands twice because ToMap puts it on its own failure and the parser wraps that
  // once more.
  EXPECT_EQ(e.Message(),
            "xml: decode error: xml: decode error: XML syntax error on line 1, column 1: no element found");

  std::string out;
  e = p.Marshal(r, &out);
  EXPECT_EQ(e.Message(), "xml: encode error: not implemented yet");

  // The UseNumber flag changes nothing: values stay texts.
  p.UseNumber();
  EXPECT_TRUE(p.UsesNumber());
  tj::Json v;
  ASSERT_FALSE(p.Unmarshal("<n>42</n>", &v, {json::UseNumber()}));
  EXPECT_EQ(v.MarshalJSON(), R"({"n":"42"})");
}

}  // namespace
}  // namespace tarqo::parser::xml
