// Runs arbitrary text through the expression layer of the key-value tables
// with fixed placeholders: the tokenizer, the condition parser with Match on
// fixed items and the key-condition SQL, and the update parser with Execute;
// and reads it as a stored ATTRIBUTES column. Errors are fine; a crash, a
// hang, an item holding a value without a member, or the two readings of a
// column disagreeing is not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "aws/dynamodb/condition.h"
#include "aws/dynamodb/update.h"

namespace {

using namespace tarqo::aws::dynamodb;
using AV = AttributeValue;

const NameMap& Names() {
  static const auto* m = new NameMap{{"#a", "a"}, {"#b", "b"}, {"#i", "id"}, {"#t", "ts"}, {"#m", "m"},
                                     {"#l", "l"}, {"#k", "k"}, {"#s", "s"},  {"#x", "x"},  {"#o", "owner"}};
  return *m;
}

const AttributeMap& Values() {
  static const auto* m = new AttributeMap{
      {":s", AV::OfS("he")},          {":n", AV::OfN("7")},
      {":f", AV::OfN("1.5")},         {":b", AV::OfB("ab")},
      {":l", AV::OfL({AV::OfS("x")})}, {":m", AV::OfM({{"k", AV::OfN("1")}})},
      {":ss", AV::OfSS({"x"})},       {":t", AV::OfBOOL(true)},
      {":z", AV::OfNULL()},           {":max", AV::OfN("9223372036854775807")},
      {":min", AV::OfN("-9223372036854775808")}, {":e", AV::OfN("7.0e0")}};
  return *m;
}

const std::vector<AttributeMap>& Items() {
  static const auto* items = new std::vector<AttributeMap>{
      {},
      {{"id", AV::OfS("k")}, {"ts", AV::OfN("3")}, {"a", AV::OfN("9223372036854775807")}, {"s", AV::OfS("hello")}},
      {{"id", AV::OfS("k")},
       {"m", AV::OfM({{"k", AV::OfS("x")}})},
       {"l", AV::OfL({AV::OfM({}), AV::OfS("x"), AV::OfN("2")})},
       {"b", AV::OfB("abc")},
       {"a", AV::OfN("2.5")},
       {"x", AV::OfSS({"x", "y"})},
       {"s", AV::OfNS({"7", "-1.5E2", "0.0"})}},
  };
  return *items;
}

// A table whose sort key is a number, or bytes.
const TableDescription& Description(bool bytes = false) {
  static const auto* d = [] {
    auto* t = new TableDescription[2];
    for (int i = 0; i < 2; i++) {
      t[i].Name = "orders";
      t[i].KeySchema = {{"id", "HASH"}, {"ts", "RANGE"}};
      t[i].AttributeDefinitions = {{"id", {"id", "S"}}, {"ts", {"ts", i ? "B" : "N"}}, {"owner", {"owner", "S"}}};
    }
    return t;
  }();
  return d[bytes ? 1 : 0];
}

// Whether the placeholders of an SQL text are $1 to $n, each value used.
bool PlaceholdersMatch(const std::string& text, size_t n) {
  std::set<size_t> seen;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '$') continue;
    size_t v = 0, j = i + 1;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') v = v * 10 + static_cast<size_t>(text[j++] - '0');
    if (v == 0 || v > n) return false;
    seen.insert(v);
  }
  return seen.size() == n;
}

bool AllHaveMembers(const AttributeMap& item) {
  for (const auto& [k, v] : item)
    if (attributeTypeName(v) == "Unknown") return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)tokenize(text);

  auto cond = parseConditionExpression(&Description(), "", text, Names(), Values());
  if (cond.ok()) {
    for (const auto& item : Items()) (void)cond->Match(item);
    const auto& dialect = *tarqo::aws::common::PostgresDialect();
    for (bool bytes : {false, true}) {
      for (const char* sortKey : {"ts", ""}) {
        // Every placeholder of the fragment has its value.
        auto sql = cond->SQL(dialect, "id", sortKey, Description(bytes));
        if (sql.ok() && !PlaceholdersMatch(sql->text, sql->args.size())) std::abort();
      }
    }
    (void)cond->SQL(dialect, "owner", "ts", Description());
    (void)CheckServesPartitionKey(*cond, "id");
  }

  auto update = parseUpdateExpression(text, Names(), Values());
  if (update.ok()) {
    for (const auto& item : Items()) {
      auto r = update->Execute(item);
      if (r.ok() && !AllHaveMembers(r->item)) std::abort();
    }
  }

  // Number texts: one number is the same as itself, whichever side it is on.
  std::string first = text.substr(0, text.size() / 2), second = text.substr(text.size() / 2);
  if (!SameNumber(first, first) || SameNumber(first, second) != SameNumber(second, first)) std::abort();
  (void)CheckStorable("a", AV::OfM({{text, AV::OfSS({text})}}));

  attributesMap stored;
  AttributeMap direct;
  bool scanned = !stored.Scan(text);
  bool read = !scanItem(text, direct);
  if (scanned != read) std::abort();
  if (scanned && (stored.Item() != direct || !AllHaveMembers(direct))) std::abort();
  // What the quick reader takes on, the general decoding reads alike.
  AttributeMap quick;
  if (readColumn(text, quick) && (!scanned || stored.Item() != quick)) std::abort();
  return 0;
}
