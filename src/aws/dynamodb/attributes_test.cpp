/*
 * Checks the conversions between attribute values and SQL columns, then the table name mapping,
 * the tokenizer and the path reader, by plain calls that need no order among the tests. Stored
 * values go out through sqlAttributeValue and AppendJSON and come back through Scan and Item. That
 * general route also serves as the yardstick for scanItem and readColumn. Many tests loop over a
 * table of cases and print the input on a mismatch, so a new form usually needs just a new row.
 */
#include "aws/dynamodb/attributes.h"

#include <gtest/gtest.h>

#include "aws/dynamodb/kv_fixture.h"

namespace tarqo::aws::dynamodb {
namespace {

using testing::AV;
using testing::Code;
using testing::N;
using testing::S;

TEST(AttributeTypeName, FirstMemberInOrder) {
  AV both = S("x");
  // Being present is what counts, not having content: an empty byte string still outranks the text
  // "x".
  both.B = "";  // B comes first
  AV nullFalse = AV::OfNULL(false);
  nullFalse.N = "1";  // NULL comes before N, and counts even when false
  // The case holds a pointer so that null can be one of the inputs; null must give "Unknown"
  // instead of being dereferenced.
  struct Case {
    const AV* v;
    const char* want;
  } cases[] = {{nullptr, "Unknown"},  {&both, "Binary"}, {&nullFalse, "Null"}};
  for (const auto& c : cases) EXPECT_EQ(attributeTypeName(c.v), c.want);
  EXPECT_EQ(attributeTypeName(AV{}), "Unknown");
  // An empty set still has a type name here, although sqlAttributeValue refuses to store one.
  EXPECT_EQ(attributeTypeName(AV::OfSS({})), "StringSet");
  EXPECT_EQ(attributeTypeName(AV::OfBOOL(false)), "Boolean");
}

TEST(SQLValue, KeyColumnValues) {
  auto twelve = sqlValue(N("12"));
  ASSERT_TRUE(twelve.ok());
  EXPECT_EQ(twelve->kind, Arg::Kind::Int);
  EXPECT_EQ(twelve->i, 12);
  EXPECT_EQ(sqlValue(S("a"))->s, "a");
  // The explicit length 2 keeps the leading NUL; built from the bare literal, the string would end
  // there and be empty.
  EXPECT_EQ(sqlValue(AV::OfB(std::string("\0\1", 2)))->kind, Arg::Kind::Bytes);

  // A key number must be plain integer text that fits in 64 bits. 9223372036854775808 is 2^63, one
  // more than the largest signed value, and "1e3" is refused although it denotes the whole number
  // 1000. The message repeats the text as given, so the empty text leaves nothing after the colon
  // and space.
  for (const char* bad : {"1.5", "9223372036854775808", " 1", "1e3", ""})
    EXPECT_EQ(sqlValue(N(bad)).error().Message(), std::string("non-integer key: ") + bad);
  EXPECT_EQ(sqlValue(AV::OfBOOL(true)).error().Message(), "unsupported primary key type");
  // The first value converts, so the error must come from the second.
  EXPECT_EQ(sqlValues(S("a"), AV::OfNULL()).error().Message(), "unsupported primary key type");

  EXPECT_EQ(dynamoDBValue(Arg(int64_t{-7})), N("-7"));
  EXPECT_EQ(dynamoDBValue(Arg::Bytes("b")), AV::OfB("b"));
  EXPECT_EQ(dynamoDBValue(Arg("t")), S("t"));
}

// The stored JSON of one value, and the value read back from it.
TEST(StoredValues, JSONFormsAndReadBack) {
  struct Case {
    AV in;
    std::string json;
  } cases[] = {
      {S("abc"), R"({"S":"abc"})"},
      {S(""), R"({"S":""})"},
      {N("42"), R"({"N":"42"})"},
      {AV::OfBOOL(false), R"({"BOOL":false})"},
      {AV::OfNULL(), R"({"NULL":true})"},
      {AV::OfB(std::string("\0\xff", 2)), R"({"B":"AP8="})"},
      {AV::OfB(""), R"({"B":""})"},
      {AV::OfL({}), R"({"L":[]})"},
      {AV::OfM({}), R"({"M":{}})"},
      {AV::OfL({S("x"), AV::OfM({{"k", N("1")}})}), R"({"L":[{"S":"x"},{"M":{"k":{"N":"1"}}}]})"},
      {AV::OfSS({"a", "b"}), R"({"SS":["a","b"]})"},
      {AV::OfBS({"\x01"}), R"({"BS":["AQ=="]})"},
      {S("<&>"), R"({"S":"\u003c\u0026\u003e"})"},
  };
  for (const auto& c : cases) {
    auto stored = sqlAttributeValue(c.in);
    ASSERT_TRUE(stored.ok()) << stored.error().Message();
    std::string json;
    stored->AppendJSON(json);
    EXPECT_EQ(json, c.json);

    attributesMap m;
    // The stored form is a bare value, so it is wrapped as the attribute "a" to make a whole
    // column. An Error converts to true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(m.Scan(R"({"a": )" + json + "}"));
    AttributeMap item = m.Item();
    // Checked before the lookup below, because operator[] would insert an empty value for a
    // missing name and hide the absence.
    ASSERT_EQ(item.count("a"), 1u) << c.json;
    EXPECT_EQ(item["a"], c.in) << c.json;
  }
}

TEST(StoredValues, Refusals) {
  EXPECT_EQ(sqlAttributeValue(AV{}).error().Message(), "Unsupported attribute value type (Unknown)");
  // The error names the type of the element that failed, not "List", the type of the value around
  // it.
  EXPECT_EQ(sqlAttributeValue(AV::OfL({S("x"), AV{}})).error().Message(), "Unsupported attribute value type (Unknown)");
  // The last case hides the empty set inside a map, so the refusal has to reach nested values too.
  for (const AV& empty : {AV::OfSS({}), AV::OfNS({}), AV::OfBS({}), AV::OfM({{"s", AV::OfSS({})}})})
    EXPECT_EQ(Code(sqlAttributeValue(empty).error()), "ValidationException");

  attributesMap m;
  EXPECT_EQ(m.Scan(std::nullopt).Message(), "invalid src scan type");
  // Malformed columns must fail: a member of the wrong JSON type, then text that does not decode
  // as base64.
  EXPECT_TRUE(m.Scan(R"({"a": {"S": 5}})"));
  EXPECT_TRUE(m.Scan(R"({"a": {"B": "not base64!"}})"));
}

// Rows written before empty containers kept their member hold {}: such
// attributes, elements and entries read as absent.
TEST(StoredValues, EmptyStoredValuesReadAsAbsent) {
  attributesMap m;
  // Covers the empty value at all three places it can stand. Dropping a list element moves the
  // later ones up: "x" is stored at index 1 and read at index 0.
  ASSERT_FALSE(m.Scan(R"({"gone": {}, "l": {"L": [{}, {"S": "x"}]}, "m": {"M": {"e": {}, "k": {"N": "1"}}}})"));
  AttributeMap item = m.Item();
  EXPECT_EQ(item.count("gone"), 0u);
  EXPECT_EQ(item["l"], AV::OfL({S("x")}));
  EXPECT_EQ(item["m"], AV::OfM({{"k", N("1")}}));
}

TEST(AttributesMap, KeysStayInTheirColumnsAndMembersAreSorted) {
  AttributeMap item{{"id", S("k")}, {"z", N("1")}, {"a", AV::OfBOOL(true)}, {"seq", N("3")}};
  // With an empty sort key name only "id" is left out, so "seq" is stored like any other
  // attribute; naming it as the sort key below removes it from the JSON.
  auto noSort = newAttributesMap("id", "", item);
  ASSERT_TRUE(noSort.ok());
  EXPECT_EQ(*noSort->Value(), R"({"a":{"BOOL":true},"seq":{"N":"3"},"z":{"N":"1"}})");
  auto both = newAttributesMap("id", "seq", item);
  EXPECT_EQ(*both->Value(), R"({"a":{"BOOL":true},"z":{"N":"1"}})");
  // One attribute that cannot be converted fails the whole map; it is not skipped.
  EXPECT_FALSE(newAttributesMap("id", "", {{"bad", AV{}}}).ok());
}

TEST(SQLTable, LowerCaseAndUnderscores) {
  EXPECT_EQ(sqlTable("Orders-Archive"), "T_orders_archive");
  EXPECT_EQ(sqlTable("order_items"), "T_order_items");
}

TEST(Tokenize, Table) {
  // Trimming before each token explains the odd rows. Empty text gives no token, but three spaces
  // give one empty token. In "#a\t=\t:v" the first tab sits inside the remaining text and stays
  // with "#a", while the second is at its front once "=" is taken and is trimmed.
  struct Case {
    std::string text;
    std::vector<Token> want;
  } cases[] = {
      {"#a=:v", {"#a", "=", ":v"}},
      {"begins_with(#a,:p)", {"begins_with", "(", "#a", ",", ":p", ")"}},
      {"#a.#b", {"#a", ".", "#b"}},
      {"a<>b", {"a", "<>", "b"}},
      {"a < = b", {"a", "<", "=", "b"}},
      {"a<=b>=c>d<e", {"a", "<=", "b", ">=", "c", ">", "d", "<", "e"}},
      {"", {}},
      {"   ", {""}},
      {"#my-name", {"#my", "-", "name"}},
      {"  SET #a = #a + :one  ", {"SET", "#a", "=", "#a", "+", ":one"}},
      {"#a\t=\t:v", {"#a\t", "=", ":v"}},  // tabs belong to words
      {"\u00a0#l[0]\u00a0", {"#l[0]"}},     // Unicode space is trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.want) << c.text;
}

TEST(NewPath, FormsAndErrors) {
  NameMap names{{"#a", "attr"}, {"#b", "field"}};
  AttributeMap values{{":v", N("1")}};
  // Each call gets its own Tokens, since newPath consumes from the front; the count left over is
  // read after the call to show how far it went.
  auto parse = [&](std::vector<Token> toks, size_t* left = nullptr) {
    Tokens t(std::move(toks));
    auto p = newPath(names, values, t);
    if (left) *left = t.Left();
    return p;
  };
  size_t left = 0;
  // Five tokens go in and "#a", ".", "#b" are consumed, which leaves the second "." and "#b" for
  // the caller.
  auto field = parse({"#a", ".", "#b", ".", "#b"}, &left);
  ASSERT_TRUE(field.ok());
  EXPECT_EQ(field->ref, "#a.#b");
  EXPECT_EQ(field->name, "attr");
  EXPECT_EQ(field->fieldName, "field");
  EXPECT_EQ(left, 2u);  // only one step is read
  auto value = parse({":v"});
  ASSERT_TRUE(value.ok());
  EXPECT_FALSE(value->IsAttributeName());
  // Compares addresses, not contents: the result points into the path itself, so it stays valid
  // after the temporary empty item is gone, but not beyond the path.
  EXPECT_EQ(value->Value({}), &*value->value);

  struct Case {
    std::vector<Token> toks;
    const char* want;
  } errors[] = {
      {{}, "invalid path"},
      {{"#a", "."}, "invalid path"},
      {{"#x"}, "invalid name '#x'"},
      {{"#a", ".", "#x"}, "invalid field '#x'"},
      {{":w"}, "invalid value ':w'"},
      {{"plain"}, "invalid path (neither name or value substitution)"},
  };
  for (const auto& c : errors) EXPECT_EQ(parse(c.toks).error().Message(), c.want);
}

// The quick column reader gives what the general decoding gives, values and
// errors alike; quick says whether it must take the form itself rather than
// hand it on.
TEST(StoredValues, QuickReaderAgreesWithTheGeneralDecoding) {
  // Rows carry no expected value; it comes from Scan and Item at run time. A row only states
  // whether readColumn must accept the text.
  struct Case {
    std::string column;
    bool quick;
  } cases[] = {
      // What the database hands back: spaces after ':' and ',', keys by length.
      {R"({"a": {"S": "x"}, "bb": {"N": "-1.5e3"}, "c": {"B": "AQI="}})", true},
      {R"({"t": {"BOOL": true}, "f": {"BOOL": false}, "n": {"NULL": true}, "nf": {"NULL": false}})", true},
      {R"({"ss": {"SS": ["a", "b"]}, "ns": {"NS": ["1", "2"]}, "bs": {"BS": ["AQ==", ""]}})", true},
      {R"({"l": {"L": [{"S": "x"}, {"L": []}, {"M": {"k": {"N": "1"}, "j": {"L": [{"NULL": true}]}}}]}})", true},
      {R"({"e": {"L": []}, "m": {"M": {}}, "b": {"B": ""}, "s": {"S": ""}})", true},
      {"{ \"a\" :\n{\t\"S\"\r: \"x\" } }  ", true},
      {"{}", true},
      {"null", true},
      {" null ", true},
      // Escapes and text beyond ASCII.
      {R"({"a\"\\\/\b\f\n\r\t": {"S": "\u0000\u001f\u00e9\u20ac\uffff <\/> \"q\""}, "é": {"S": "日本"}})", true},
      {R"({"\u0061": {"\u0053": "key and member escaped"}})", true},
      // Stored {} and null read as absent, where they stand.
      {R"({"gone": {}, "l": {"L": [{}, {"S": "x"}, null]}, "m": {"M": {"e": {}, "k": {"N": "1"}, "z": null}}})", true},
      {R"({"a": null, "b": {"S": null}, "c": {"S": null, "N": "2"}, "d": {"L": null}})", true},
      // Left to the general reader: the same result or error either way.
      {R"({"a": {"S": "x", "N": "1"}})", false},
      {R"({"a": {"S": "x"}, "a": {"N": "1"}})", false},
      {R"({"a": {}, "a": {"N": "1"}})", false},
      {R"({"a": {"N": "1"}, "a": {}})", false},
      {R"({"m": {"M": {"k": {"S": "x"}, "k": {"N": "1"}}}})", false},
      {R"({"a": {"S": "x", "S": "y"}})", false},
      {R"({"a": {"X": 5, "S": "x"}})", false},
      {R"({"a": {"S": "\ud83d\ude00"}})", false},
      {"{\"a\": {\"S\": \"\xff\"}}", false},
      {R"({"a": {"S": 5}})", false},
      {R"({"a": {"BOOL": "true"}})", false},
      {R"({"a": {"SS": "x"}})", false},
      {R"({"a": {"SS": [1]}})", false},
      {R"({"a": {"B": "not base64!"}})", false},
      {R"({"a": {"BS": ["AQ==", "!"]}})", false},
      {R"({"a": {"L": {}}})", false},
      {R"({"a": {"M": []}})", false},
      {R"({"a": ["S", "x"]})", false},
      {R"({"a": {"S": "x"}} x)", false},
      {R"({"a": {"S": "x"})", false},
      {R"({"a": {"S": "x\q"}})", false},
      {"{\"a\": {\"S\": \"x\ny\"}}", false},
      {R"([])", false},
      {R"("x")", false},
      {"", false},
      {std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const auto& c : cases) {
    attributesMap m;
    Error general = m.Scan(c.column);
    // Starts with a key attribute already in place, as scanItem must add to the item without
    // losing what it holds. The full comparison below also catches remnants of a quick read that
    // was given up halfway.
    AttributeMap direct{{"id", S("key")}};
    Error read = scanItem(c.column, direct);
    ASSERT_EQ(static_cast<bool>(general), static_cast<bool>(read)) << c.column;
    if (general) {
      EXPECT_EQ(read.Message(), general.Message()) << c.column;
    } else {
      AttributeMap want = m.Item();
      want.emplace("id", S("key"));
      EXPECT_EQ(direct, want) << c.column;
    }
    // readColumn expects an empty item, so it gets a fresh one. Its content is compared only for
    // rows it accepts, because after giving up the item is in no defined state.
    AttributeMap quick;
    EXPECT_EQ(readColumn(c.column, quick), c.quick) << c.column;
    if (c.quick) {
      EXPECT_EQ(quick, m.Item()) << c.column;
    }
  }

  // Nesting far deeper than values are written goes the general way.
  std::string deep = R"({"S": "x"})";
  // Each pass adds an object and an array, so 100 passes give 200 levels of JSON nesting around
  // the innermost value.
  for (int i = 0; i < 100; i++) deep = R"({"L": [)" + deep + "]}";
  AttributeMap item;
  EXPECT_FALSE(readColumn(R"({"a": )" + deep + "}", item));
  // The same text must still be read by way of scanItem, even though the quick reader has just
  // refused it.
  EXPECT_FALSE(scanItem(R"({"a": )" + deep + "}", item));
  EXPECT_EQ(item.count("a"), 1u);
  EXPECT_EQ(scanItem(std::nullopt, item).Message(), "invalid src scan type");
}

}  // namespace
}  // namespace tarqo::aws::dynamodb
