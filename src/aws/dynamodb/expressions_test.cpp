/*
 * Checks the condition and update expressions of the table service as pure functions of text,
 * names, values and an item. An expression is parsed once with the shared placeholder tables; the
 * result is then printed as a tree, matched against an item, translated into an SQL key condition,
 * or executed to give a changed item. The tests are tables of cases that compare whole messages
 * and whole SQL texts, so a reworded message or a respaced statement fails here. Translated SQL is
 * compared as text and not run. Since the two placeholder tables serve all the tests, changing one
 * entry can alter cases in several of them.
 */
#include <gtest/gtest.h>

#include "aws/dynamodb/condition.h"
#include "aws/dynamodb/kv_fixture.h"
#include "aws/dynamodb/update.h"

namespace tarqo::aws::dynamodb {
namespace {

using testing::AV;
using testing::Code;
using testing::N;
using testing::S;

// Three entries differ from their placeholder on purpose. "#x" names an attribute that no item
// here holds, so it stands for the absent case. "#i" and "#t" name "id" and "ts", the keys of the
// description used for the SQL translation.
const NameMap kNames{{"#a", "a"},   {"#b", "b"},   {"#c", "c"},   {"#d", "d"},   {"#i", "id"},
                     {"#t", "ts"},  {"#l", "l"},   {"#m", "m"},   {"#k", "k"},   {"#x", "missing"},
                     {"#s", "s"},   {"#ns", "ns"}, {"#bin", "bin"}, {"#flag", "flag"}, {"#n", "n"}, {"#ss", "ss"},
                     {"#h", "h"}};
// The values are chosen in contrasting pairs. ":v" and ":str" have the same characters but are a
// number and a text, so they must not compare equal. ":half" is a number that is no integer,
// ":min" is the lowest 64-bit integer and has no positive counterpart, and ":dec" and ":big" write
// 2.5 and 100 in exponent form.
const AttributeMap kValues{{":v", N("10")},       {":nine", N("9")},     {":half", N("9.5")},
                           {":str", S("10")},     {":p", S("he")},       {":hello", S("hello")},
                           {":one", N("1")},      {":zero", N("0")},     {":a", N("1")},
                           {":b", N("5")},        {":i", S("k")},        {":t", AV::OfBOOL(true)},
                           {":map", AV::OfM({})}, {":bin", AV::OfB("ab")}, {":lo", AV::OfB("a")},
                           {":max", N("9223372036854775807")}, {":min", N("-9223372036854775808")},
                           {":ss", AV::OfSS({"x"})}, {":n", N("7")}, {":w", S("w")}, {":x", S("x")},
                           {":eight", N("8")}, {":dec", N("0.25e1")}, {":big", N("1E+2")}};

// Parses without a table description, so a failure here comes from the text and its placeholders
// alone. Tests that need other names or values, or a description, call parseConditionExpression
// themselves.
Result<ConditionExpr> Parse(std::string_view text) {
  return parseConditionExpression(nullptr, "", text, kNames, kValues);
}

// AND binds tighter than OR on either side of it. A run of the same operator nests to the right: a
// AND b AND c gives And(a, And(b, c)). Parentheses stay in the tree as a node of their own, which
// the SQL translation relies on to refuse a key condition wrapped in them. Blank text is a valid
// expression, Nil.
TEST(ConditionParse, Grouping) {
  struct Case {
    const char* text;
    // The printed tree keeps the placeholders as written, "#a" and not "a", so it shows grouping
    // and operand order independently of the name table.
    const char* tree;
  } cases[] = {
      {"#a = :v OR #b = :v AND #c = :v", "Or(Equal(#a, :v), And(Equal(#b, :v), Equal(#c, :v)))"},
      {"#a = :v AND #b = :v OR #c = :v", "Or(And(Equal(#a, :v), Equal(#b, :v)), Equal(#c, :v))"},
      {"#a = :v AND #b = :v AND #c = :v OR #d = :v",
       "Or(And(Equal(#a, :v), And(Equal(#b, :v), Equal(#c, :v))), Equal(#d, :v))"},
      {"#a = :v AND (#b = :v OR #c = :v)", "And(Equal(#a, :v), Parenthesis(Or(Equal(#b, :v), Equal(#c, :v))))"},
      {":v <> #a", "NotEqual(:v, #a)"},
      {"#t BETWEEN :a AND :b", "Between(#t, :a, :b)"},
      {"begins_with(#s, :p) AND contains(#l, :v)", "And(BeginsWith(#s, :p), Contains(#l, :v))"},
      {"attribute_exists(#m.#k) OR attribute_not_exists(#a)", "Or(AttributeExists(#m.#k), AttributeNotExists(#a))"},
      {"#a>=:v", "GTEExpr(#a, :v)"},
      {"  ", "Nil"},
      {"", "Nil"},
  };
  // A failed parse ends the test, because the next line dereferences the result; a wrong tree only
  // marks its case and lets the others run.
  for (const auto& c : cases) {
    auto e = Parse(c.text);
    ASSERT_TRUE(e.ok()) << c.text << ": " << e.error().Message();
    EXPECT_EQ(e->String(), c.tree) << c.text;
  }
}

// The messages tell the stages of the parser apart. "not all parsed" means a complete condition
// was read and text was left over. The bare "invalid path" means the text ended where an operand
// was due, as after a trailing AND, while the longer form means something stood there that is
// neither "#name" nor ":value". NOT falls under the latter, being read as an operand.
TEST(ConditionParse, Errors) {
  struct Case {
    const char* text;
    // Compared character for character, spacing included.
    const char* want;
  } cases[] = {
      {"#a = :v :v", "illegal expression, not all parsed"},
      {"#a", "unsupported operator"},
      {"#a IN :v", "unsupported operator"},
      {"NOT #a = :v", "invalid path (neither name or value substitution)"},
      {"( #a = :v", "illegal expression, missing ')'"},
      {"#a = :v AND", "invalid path"},
      {"()", "invalid path (neither name or value substitution)"},
      {"#a BETWEEN :a :b", "BETWEEN misses AND"},
      {"attribute_exists #a", "illegal expression, missing '('"},
      {"attribute_exists(:v)", "attribute_exists does not refer to an attribute"},
      {"attribute_not_exists(:v)", "attribute_not_exists does not refer to an attribute"},
      {"begins_with(#a :p)", "illegal expression, missing ','"},
      {"begins_with(#a, :p", "illegal expression, missing ')'"},
      {"begins_with(:p, :p)", "begins_with 1st argument does not refer to an attribute"},
      {"begins_with(#a, #a)", "begins_with 2nd argument does not refer to a value"},
      {"contains(:p, :p)", "contains  1st argument does not refer to an attribute"},
      {"contains(#a, #b)", "contains 2nd argument does not refer to a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text).error().Message(), c.want) << c.text;

  // Deep nesting is refused, not a stack overflow.
  std::string deep(5000, '(');
  // The closing parentheses balance the 5000 opening ones, so the text is well formed and only its
  // depth can make it fail.
  EXPECT_FALSE(Parse(deep + "#a = :v" + std::string(5000, ')')).ok());
  std::string chain = "#a = :v";
  // There are no parentheses here, but each AND nests its right side one level deeper, so 3001
  // comparisons joined by 3000 ANDs form a tree about 3000 levels deep. The depth limit therefore
  // also bounds the length of a flat chain.
  for (int i = 0; i < 3000; i++) chain += " AND #a = :v";
  EXPECT_FALSE(Parse(chain).ok());
}

TEST(ConditionMatch, Table) {
  // The number set spells its members in unusual ways, so that a comparison of texts would miss
  // them: "08" must match 8 and "100.0" must match 1E+2. The list starts with a map, which
  // contains must step over to reach the text and the number behind it. The attribute "missing" is
  // left out for "#x".
  AttributeMap item{{"a", N("10")},
                    {"s", S("hello")},
                    {"bin", AV::OfB("abc")},
                    {"flag", AV::OfBOOL(true)},
                    {"l", AV::OfL({AV::OfM({}), S("hello"), N("7")})},
                    {"m", AV::OfM({{"k", S("x")}})},
                    {"ss", AV::OfSS({"x", "y"})},
                    {"ns", AV::OfNS({"7", "08", "2.50", "100.0"})}};
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"#a = :v", true},
      {"#x = :v", false},  // absent: = false, <> true
      {"#x <> :v", true},
      {"attribute_not_exists(#x)", true},
      // "#m.#k" is the member k of the map m.
      {"attribute_exists(#m.#k)", true},
      {"attribute_exists(#m.#a)", false},
      {"attribute_not_exists(#m.#a)", true},
      {"attribute_exists(#s.#k)", false},  // s is no map
      {"#m.#k = :x", true},
      {"#m.#k <> :x", false},
      {"#m.#a = :x", false},
      {"#a > :nine", true},
      {"#a < :nine", false},
      {"#a = :str", false},  // different types: = false, <> true, no error
      {"#a <> :str", true},
      {"#a BETWEEN :a AND :v", true},
      {"#a BETWEEN :a AND :nine", false},
      {"#a BETWEEN :a AND :str", false},
      {"#bin BETWEEN :lo AND :bin", false},  // "abc" > "ab"
      {"#bin > :bin", true},
      {"#flag = :t", true},
      {"begins_with(#s, :p)", true},
      // An absent attribute, or one that cannot hold the value, neither
      // begins with nor contains it; one item does not fail a whole scan.
      {"begins_with(#x, :p)", false},
      {"begins_with(#a, :p)", false},
      {"begins_with(#bin, :p)", false},
      // Bytes have prefixes too; a text is no prefix of bytes, nor bytes of a text.
      {"begins_with(#bin, :bin)", true},
      {"begins_with(#bin, :lo)", true},
      {"begins_with(#s, :bin)", false},
      {"attribute_not_exists(#x) OR begins_with(#x, :p)", true},
      {"contains(#x, :p)", false},
      {"contains(#a, :p)", false},
      {"contains(#s, :v)", false},
      {"contains(#m, :p)", false},
      {"contains(#s, :p)", true},
      {"contains(#ss, :w)", false},
      {"contains(#ns, :n)", true},
      // Members of a number set are numbers: 08 is 8, 2.50 is 0.25e1, 100.0 is 1E+2.
      {"contains(#ns, :eight)", true},
      {"contains(#ns, :dec)", true},
      {"contains(#ns, :big)", true},
      {"contains(#ns, :one)", false},
      {"contains(#l, :hello)", true},  // the map element is skipped: other type
      {"contains(#l, :n)", true},
      {"(#x = :v)", false},
  };
  for (const auto& c : cases) {
    auto e = Parse(c.text);
    ASSERT_TRUE(e.ok()) << c.text << ": " << e.error().Message();
    auto r = e->Match(item);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.text;
  }

  // These expressions parse, but matching them is an error and not merely false. The dividing line
  // is whose fault the mismatch is: an item's attribute of the wrong type gives false, whereas an
  // operand of the request that can never work gives an error. So begins_with(#a, :p) on a number
  // is false, while begins_with(#s, :v) with a number as prefix fails.
  struct Fail {
    const char* text;
    const char* want;
  } fails[] = {
      {"#a > :half", "non-integer key: 9.5"},
      {"#x = :v AND #a = :half", "non-integer key: 9.5"},
      {"#a = :v OR #a = :half", "non-integer key: 9.5"},  // both sides are always tested
      // A bad value operand stays an error, absent attribute or not.
      {"begins_with(#s, :v)", "begins_with does not refer to a string attribute"},
      {"begins_with(#x, :v)", "begins_with does not refer to a string attribute"},
      {"begins_with(#s, :t)", "begins_with does not refer to a string attribute"},
      {"contains(#l, :map)", "invalid attribute type: Map"},
      {"contains(#x, :map)", "incompatible types for contains"},
      {"contains(#s, :ss)", "incompatible types for contains"},
      {"#flag > :t", "invalid attribute type: Boolean"},
      {"#m = :map", "invalid attribute type: Map"},
  };
  // Dereferencing the parse result is only valid because every text in this table parses; a case
  // that fails to parse belongs in the table of parse errors.
  for (const auto& c : fails) EXPECT_EQ(Parse(c.text)->Match(item).error().Message(), c.want) << c.text;
}

// The translation takes the names of the partition and sort key as arguments and the types from
// the description. Values do not enter the text: each becomes a numbered parameter, with its
// argument at the matching place in args.
TEST(KeyConditionSQL, Translation) {
  TableDescription desc;
  desc.Name = "orders";
  desc.KeySchema = {{"id", "HASH"}, {"ts", "RANGE"}};
  // "owner" has a declared type but is not in the key schema, so it has no column of its own. It
  // serves below as the partition key of an index query.
  desc.AttributeDefinitions = {{"id", {"id", "S"}}, {"ts", {"ts", "N"}}, {"owner", {"owner", "S"}}};
  const auto& dialect = *common::PostgresDialect();

  auto e = Parse("#i = :i AND #t BETWEEN :a AND :b");
  auto sql = e->SQL(dialect, "id", "ts", desc);
  ASSERT_TRUE(sql.ok()) << sql.error().Message();
  // The text column carries COLLATE "C" to compare in byte order, whatever the collation of the
  // database; the numeric column needs none.
  EXPECT_EQ(sql->text, "P_id COLLATE \"C\" = $1 AND S_ts BETWEEN $2 AND $3");
  ASSERT_EQ(sql->args.size(), 3u);
  // Arguments follow the order of the operands: "k" for $1, then 1 and 5 for the bounds $2 and $3.
  // Texts arrive in the field s and numbers, as integers, in i.
  EXPECT_EQ(sql->args[0].s, "k");
  EXPECT_EQ(sql->args[2].i, 5);
  // The columns are listed partition key first, with the same collation as in the condition.
  EXPECT_EQ(sql->columns, (std::vector<std::string>{"P_id COLLATE \"C\"", "S_ts"}));

  // begins_with over texts, and over bytes by their first bytes.
  TableDescription texts = desc;
  // The change is made on a copy, since the later cases still need "ts" to be a number.
  texts.AttributeDefinitions["ts"].AttributeType = "S";
  // starts_with takes the prefix literally, so "%" and "_" in a value need no escaping as they
  // would in a LIKE pattern.
  EXPECT_EQ(Parse("#i = :i AND begins_with(#t, :p)")->SQL(dialect, "id", "ts", texts)->text,
            "P_id COLLATE \"C\" = $1 AND starts_with(S_ts COLLATE \"C\", $2)");
  TableDescription bytes = desc;
  bytes.AttributeDefinitions["ts"].AttributeType = "B";
  // The parameter $2 occurs twice but is one argument. With the prefix "ab" the first two bytes of
  // the column are compared with it; a stored value shorter than the prefix yields fewer bytes and
  // so does not match.
  EXPECT_EQ(Parse("#i = :i AND begins_with(#t, :bin)")->SQL(dialect, "id", "ts", bytes)->text,
            "P_id COLLATE \"C\" = $1 AND substring(S_ts from 1 for octet_length($2::bytea)) = $2::bytea");
  // An index key that is no table key is read from ATTRIBUTES.
  NameMap names{{"#o", "owner"}, {"#t", "ts"}};
  // The key names are given to SQL() directly, so the description needs no entry for the index.
  // The expected text shows both sources at once: "owner" is dug out of the JSON by its name and
  // then its type letter "S", while "ts" is still a key of the table and keeps its column S_ts.
  auto byOwner = parseConditionExpression(&desc, "by-owner", "#o = :i AND #t > :a", names, kValues);
  EXPECT_EQ(byOwner->SQL(dialect, "owner", "ts", desc)->text,
            "((((ATTRIBUTES ->> 'owner')::jsonb ->> 'S')::text) COLLATE \"C\") = $1 AND S_ts > $2");
  // The shape is checked, not that the partition key occurs.
  EXPECT_EQ(Parse("#t = :a")->SQL(dialect, "id", "ts", desc)->text, "S_ts = $1");

  // Each text is a valid condition but not a valid key condition, so parsing succeeds and SQL()
  // refuses it. The accepted shape is an equality on the partition key, alone or joined by AND
  // with one test of the sort key. The number 9.5 is reported as a non-integer even though "id" is
  // a text key, so that check comes before the comparison of types.
  struct Case {
    const char* text;
    const char* sortKey;
    const char* want;
  } cases[] = {
      {"#i = :i OR #t > :a", "ts", "illegal expression, partition key equal match missing"},
      {"(#i = :i AND #t > :a)", "ts", "illegal expression, partition key equal match missing"},
      {"#i = :i AND (#t > :a OR #t < :b)", "ts", "illegal expression, logical OR not allowed"},
      {"#i > :i", "ts", "illegal expression, partition key equal match missing"},
      {"", "ts", "illegal expression, partition key equal match missing"},
      {"#i = :i AND #t > :a", "", "illegal expression, only partition key equal match allowed"},
      {":i = #i", "ts", "illegal expression, unknown attribute ''"},
      {"#a = :v", "ts", "illegal expression, unknown attribute 'a'"},
      {"#i = #t", "ts", "illegal expression, no value for '#t'"},
      {"#i = :i AND #i BETWEEN :a AND :b", "ts", "illegal expression, partition key not allowed"},
      {"#i = :i AND begins_with(#i, :p)", "ts", "illegal expression, partition key not allowed"},
      {"#i = :i AND contains(#t, :p)", "ts", "illegal expression, partition key equal match missing"},
      {"#i = :half", "", "non-integer key: 9.5"},
      {"#i.#k = :i", "ts", "illegal expression, unknown attribute 'id.k'"},  // a member is no key column
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed->SQL(dialect, "id", c.sortKey, desc).error().Message(), c.want) << c.text;
  }

  // Values of another type than the key's, prefixes of numbers and texts the
  // key columns cannot hold are refused in the service's terms, before the
  // database would convert or refuse them.
  AttributeMap odd = kValues;
  // The length is given because a string made from the bare literal would stop at the NUL and hold
  // just "k".
  odd[":nul"] = S(std::string("k\0x", 3));
  // The byte 0xFF occurs nowhere in valid UTF-8.
  odd[":bad"] = S("\xff");
  struct Refusal {
    const char* text;
    const char* want;
  } refusals[] = {
      {"#i = :v", "One or more parameter values were invalid: Condition parameter type does not match schema type"},
      {"#i = :i AND #t > :str",
       "One or more parameter values were invalid: Condition parameter type does not match schema type"},
      {"#i = :i AND #t BETWEEN :a AND :bin",
       "One or more parameter values were invalid: Condition parameter type does not match schema type"},
      {"#i = :i AND begins_with(#t, :a)",
       "Invalid KeyConditionExpression: Incorrect operand type for operator or function; operator or function: "
       "begins_with, operand type: N"},
      {"#i = :nul", "One or more parameter values were invalid: the value :nul holds a NUL character, which a stored "
                    "text cannot hold"},
      {"#i = :bad", "One or more parameter values were invalid: the value :bad holds bytes that are not UTF-8"},
  };
  for (const auto& c : refusals) {
    // Parsed with the extended value table, which the helper Parse does not take.
    auto parsed = parseConditionExpression(&desc, "", c.text, kNames, odd);
    ASSERT_TRUE(parsed.ok()) << c.text;
    Error err = parsed->SQL(dialect, "id", "ts", desc).error();
    EXPECT_EQ(Code(err), "ValidationException") << c.text;
    EXPECT_EQ(awssdk::AsError(err)->message, c.want) << c.text;
  }
}

// Runs both stages and returns the first error, so callers see parse errors and execution errors
// alike. An absent text is passed on as it is and counts as an update that changes nothing.
Result<UpdateResult> RunUpdate(const std::optional<std::string>& text, const AttributeMap& item) {
  auto u = parseUpdateExpression(text, kNames, kValues);
  if (!u.ok()) return u.error();
  return u->Execute(item);
}

// The arithmetic cases show how an absent attribute counts: as the left operand or as the target
// of ADD it is 0, so "#d - :v" gives 0 - 10 = -10 and ADD #c :one gives 1. ADD also takes an
// expression: ":v - :one" is 9, and 1 + 9 makes 11.
TEST(UpdateExpression, Execution) {
  AttributeMap item{{"a", N("1")}, {"b", S("old")}, {"m", AV::OfM({{"k", S("x")}})}, {"n", N("2")}};
  struct Case {
    std::optional<std::string> text;
    AttributeMap want;
    // Both lists hold top-level names. Setting or removing a member of a map reports the whole map
    // "m" as changed, not as removed. An attribute written with the value it already had is still
    // listed as changed, as "a" is after if_not_exists, and removing an absent one is not
    // reported.
    std::vector<std::string> changed, removed;
  } cases[] = {
      {std::nullopt, item, {}, {}},
      {"", item, {}, {}},
      {"SET #a = :v REMOVE #b",
       {{"a", N("10")}, {"m", item["m"]}, {"n", N("2")}},
       {"a"},
       {"b"}},
      // Values come from the item as read.
      {"SET #a = :v, #b = #a", {{"a", N("10")}, {"b", N("1")}, {"m", item["m"]}, {"n", N("2")}}, {"a", "b"}, {}},
      {"ADD #c :one SET #d = #d - :v",
       {{"a", N("1")}, {"b", S("old")}, {"c", N("1")}, {"d", N("-10")}, {"m", item["m"]}, {"n", N("2")}},
       {"c", "d"},
       {}},
      {"SET #c = if_not_exists(#c, :zero) + :one, #a = if_not_exists(#a, :v)",
       {{"a", N("1")}, {"b", S("old")}, {"c", N("1")}, {"m", item["m"]}, {"n", N("2")}},
       {"a", "c"},
       {}},
      {"ADD #a :v - :one", {{"a", N("11")}, {"b", S("old")}, {"m", item["m"]}, {"n", N("2")}}, {"a"}, {}},
      // Two members of one map set together; the map of the item stays.
      {"SET #m.#a = :one, #m.#b = :w",
       {{"a", N("1")}, {"b", S("old")}, {"m", AV::OfM({{"a", N("1")}, {"b", S("w")}, {"k", S("x")}})}, {"n", N("2")}},
       {"m"},
       {}},
      // REMOVE of a member takes that member only, from the copy SET writes.
      {"REMOVE #x, #m.#k", {{"a", N("1")}, {"b", S("old")}, {"m", AV::OfM({})}, {"n", N("2")}}, {"m"}, {}},
      {"SET #m.#a = :one REMOVE #m.#k",
       {{"a", N("1")}, {"b", S("old")}, {"m", AV::OfM({{"a", N("1")}})}, {"n", N("2")}},
       {"m"},
       {}},
      {"REMOVE #m.#a, #n.#k", item, {}, {}},  // no such member, no map: nothing
      // A member is an operand of its own.
      {"SET #c = #m.#k", {{"a", N("1")}, {"b", S("old")}, {"c", S("x")}, {"m", item["m"]}, {"n", N("2")}}, {"c"}, {}},
  };
  for (const auto& c : cases) {
    auto r = RunUpdate(c.text, item);
    std::string text = c.text.value_or("<none>");
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().Message();
    EXPECT_EQ(r->item, c.want) << text;
    // The names come out sorted and not in the order of the clauses: "SET #c ..., #a ..." expects
    // "a" before "c".
    std::vector<std::string> changed;
    for (const auto& [k, v] : r->changed) changed.push_back(k);
    EXPECT_EQ(changed, c.changed) << text;
    EXPECT_EQ(std::vector<std::string>(r->removed.begin(), r->removed.end()), c.removed) << text;
  }
  // Member writes must go to a copy of the map. If the result shared the map with the item read,
  // one case would leak into the next and the old item would be lost.
  EXPECT_EQ(item["m"], AV::OfM({{"k", S("x")}}));
}

// The item is built for the edges of integer arithmetic: "n" is the largest 64-bit integer, so
// adding 1 overflows, and "h" is a fraction. Subtracting ":min" overflows even from an absent
// attribute, since 0 - (-2^63) is 2^63, one above the largest value. An absent right operand is
// not taken as 0 but refused as "Unknown".
TEST(UpdateExpression, Errors) {
  AttributeMap item{{"a", N("1")}, {"s", AV::OfSS({"x"})}, {"h", N("1.5")}, {"n", N("9223372036854775807")}};
  // The message quotes the whole expression. It also covers text left over after a valid start,
  // such as a second "+ :v", and keywords in lower case.
  const char* unsupported = "Invalid or unsupported update expression: %s. Expected SET, ADD or REMOVE.";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"   ", Sprintf(unsupported, "   ")},
      {"SET #a = #a + :v + :v", Sprintf(unsupported, "SET #a = #a + :v + :v")},
      {"DELETE #s :ss", Sprintf(unsupported, "DELETE #s :ss")},
      {"set #a = :v", Sprintf(unsupported, "set #a = :v")},
      {"SET", "invalid path"},
      {"REMOVE #a,", "invalid path"},
      {"ADD", "invalid path"},
      {"SET #a :v", "illegal set action"},
      {"SET #a = list_append(#a, :v)", "invalid path (neither name or value substitution)"},
      {"SET #a = if_not_exists #a", "illegal function call (missing '(')"},
      {"SET #a = if_not_exists(#a :v)", "illegal function call (missing ',')"},
      {"SET #a = if_not_exists(#a, :v", "illegal function call (missing ')')"},
      {"ADD #s :ss", "plus/minus allowed only with numbers (StringSet, StringSet)"},
      {"SET #a = #a + :w", "plus/minus allowed only with numbers (Number, String)"},
      {"SET #a = #a + #x", "plus/minus allowed only with numbers (Number, Unknown)"},
      {"SET #c = #x - :w", "plus/minus allowed only with numbers (String)"},
      {"SET #c = #h + :one", "non-integer key: 1.5"},
      {"SET :v = :w", "no attribute name"},
      {"REMOVE :v", "no attribute name"},
      {"SET #n = #n + :one", "number overflow"},
      {"SET #c = :one - :min", "number overflow"},
      {"SET #c = #x - :min", "number overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunUpdate(c.text, item).error().Message(), c.want) << c.text;

  // Plain copying has no default, unlike the left side of a sum: an absent source is an error. The
  // same holds below when the fallback of if_not_exists is itself absent.
  auto missing = RunUpdate("SET #c = #x", item);
  EXPECT_EQ(Code(missing.error()), "ValidationException");
  EXPECT_EQ(awssdk::AsError(missing.error())->message,
            "The provided expression refers to an attribute that does not exist in the item");
  EXPECT_EQ(Code(RunUpdate("SET #c = if_not_exists(#x, #d)", item).error()), "ValidationException");

  // A member of a missing or non-map attribute cannot be set: the update
  // fails rather than report a write it never made.
  for (const char* text : {"SET #a.#k = :v", "SET #x.#k = :v", "ADD #x.#k :one", "SET #s.#k = :v"}) {
    // The parents tried are a number, an absent attribute and a set. Neither SET nor ADD creates
    // the missing map, whereas REMOVE of such a member passes without effect.
    auto r = RunUpdate(text, item);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(Code(r.error()), "ValidationException") << text;
    EXPECT_EQ(awssdk::AsError(r.error())->message,
              "The document path provided in the update expression is invalid for update")
        << text;
  }
}

// Two paths of one expression that overlap would lose one of their writes:
// refused whatever the clauses, while members of one map stay apart.
TEST(UpdateExpression, OverlappingPaths) {
  // A path is printed as its resolved names joined by ", ", so "#m.#k" reads "m, k". Two paths
  // overlap when they are equal or one is the beginning of the other; in these cases path one is
  // the one written first.
  const char* overlap =
      "Invalid UpdateExpression: Two document paths overlap with each other; must remove or rewrite one of these "
      "paths; path one: [%s], path two: [%s]";
  struct Case {
    const char* text;
    std::string want;  // "" when accepted
  } cases[] = {
      {"SET #m = :w, #m.#k = :v", Sprintf(overlap, "m", "m, k")},
      {"SET #m.#k = :v, #m = :w", Sprintf(overlap, "m, k", "m")},
      {"SET #a = :v, #a = :one", Sprintf(overlap, "a", "a")},
      {"REMOVE #a SET #a = :v", Sprintf(overlap, "a", "a")},
      {"SET #a = :v ADD #a :one", Sprintf(overlap, "a", "a")},
      {"REMOVE #m.#k SET #m.#k = :v", Sprintf(overlap, "m, k", "m, k")},
      {"SET #b = :v, #m.#a = :one REMOVE #m", Sprintf(overlap, "m, a", "m")},
      {"SET #m.#a = :one, #m.#b = :w", ""},
      {"SET #m.#a = :one REMOVE #m.#k", ""},
      {"SET #a = #a + :one, #b = #a", ""},  // reading a path is no write
      {"SET #a = if_not_exists(#a, :zero)", ""},
  };
  for (const auto& c : cases) {
    // Parsing alone must find the overlap, as no item is involved; the refusal does not depend on
    // what is stored.
    auto u = parseUpdateExpression(std::string(c.text), kNames, kValues);
    if (c.want.empty()) {
      EXPECT_TRUE(u.ok()) << c.text << ": " << u.error().Message();
      continue;
    }
    ASSERT_FALSE(u.ok()) << c.text;
    EXPECT_EQ(Code(u.error()), "ValidationException") << c.text;
    EXPECT_EQ(awssdk::AsError(u.error())->message, c.want) << c.text;
  }
}

}  // namespace
}  // namespace tarqo::aws::dynamodb
