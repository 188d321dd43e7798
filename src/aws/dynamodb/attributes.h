// Attribute values of the key-value tables on SQL: the type names that
// comparisons and messages use, the column values of key attributes, the
// JSON form of the other attributes (the ATTRIBUTES column), the SQL table
// name of a table, and what condition and update expressions share: the
// tokenizer and the operand `Path`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/common/sql.h"
#include "awssdk/dynamodb/dynamodb.h"

namespace tarqo::aws::dynamodb {

using awssdk::dynamodb::AttributeMap;
using awssdk::dynamodb::AttributeValue;
using common::Arg;
// Expression name placeholders ("#a") to attribute names.
using NameMap = std::map<std::string, std::string>;

// "Binary", "BinarySet", "Boolean", "List", "Map", "Null", "Number",
// "NumberSet", "String", "StringSet" by the first member present in that
// order; "Unknown" for none or no member.
std::string attributeTypeName(const AttributeValue* v);
inline std::string attributeTypeName(const AttributeValue& v) { return attributeTypeName(&v); }
// The member that holds the value in the wire form: "S", "N", "BOOL", ...; "" for none.
std::string_view attributeTypeCode(const AttributeValue& v);

// The column value of a key attribute: B as bytes, S as text, N as a 64-bit
// integer ("non-integer key: %v"); anything else "unsupported primary key type".
Result<Arg> sqlValue(const AttributeValue& v);
// Both values; the first failure wins.
Result<std::pair<Arg, Arg>> sqlValues(const AttributeValue& a, const AttributeValue& b);
// The 64-bit integer of a number value, as sqlValue reads it ("non-integer key: %v").
Result<int64_t> integerValue(const AttributeValue& v);
// The inverse for the three key column kinds: text, integer, bytes.
AttributeValue dynamoDBValue(const Arg& v);

using common::TextFault;
// Refuses with "ValidationException", as the service does, a key value
// (of the table, or of the index named) that is empty, a number text that
// is no number, a text that cannot be held (a NUL, bytes that are not
// UTF-8), or one whose size exceeds the limit for a partition key (2048
// bytes) or a sort key (1024 bytes).
Error CheckKeyValue(const std::string& name, const AttributeValue& v, bool sortKey,
                    const std::string* index = nullptr);
// Refuses with "ValidationException" an attribute whose name, member names
// or texts (S, N, SS, NS, nested too) cannot be stored, or whose numbers
// (N, NS, nested too) are no numbers.
Error CheckStorable(const std::string& name, const AttributeValue& v);

// Whether two number texts denote the same number ("1.0" and "1", "1e2" and
// "100"); texts that are no numbers are compared as texts.
bool SameNumber(std::string_view a, std::string_view b);

// The stored form of one attribute value: the one member it was made from.
// Empty lists, maps and byte strings keep their member ({"L":[]}); sets are
// never empty.
struct attributeValue {
  AttributeValue v;

  // The attribute value again; a stored value with no member has none, and
  // list elements and map entries without one are left out.
  std::optional<AttributeValue> Value() const;
  void AppendJSON(std::string& out) const;
};

// The first member of v in the order B, BS, BOOL, L, N, NS, M, S, SS, NULL,
// converted element by element. No member: "Unsupported attribute value type
// (%s)"; an empty set: "ValidationException".
Result<attributeValue> sqlAttributeValue(const AttributeValue& v);

// The ATTRIBUTES column: attribute name to stored value.
struct attributesMap {
  std::map<std::string, attributeValue> m;

  // The column's JSON text, members sorted by name.
  Result<std::string> Value() const;
  // Reads the column; a NULL column gives "invalid src scan type".
  Error Scan(std::optional<std::string_view> column);
  // The attributes as values; stored values without a member are left out.
  AttributeMap Item() const;
};

// The quick reader scanItem tries first: the column's text straight into
// item (empty), for the forms the column holds. False when it gives up on
// the text (errors, and forms it leaves to the general reader); item is
// then in no defined state.
bool readColumn(std::string_view column, AttributeMap& item);

// Reads the column straight into item (as Scan and then Item would); a
// NULL column gives "invalid src scan type".
Error scanItem(std::optional<std::string_view> column, AttributeMap& item);

// Every attribute of item except the two key attributes (sortKey may be
// empty), converted; the first failure ends it.
Result<attributesMap> newAttributesMap(const std::string& partitionKey, const std::string& sortKey,
                                       const AttributeMap& item);

// "T_" and the table name in lower case with "-" replaced by "_".
std::string sqlTable(std::string_view name);

using Token = std::string;

// Splits an expression at the space character and at ( ) + , - . < = > (and
// the operators <= <> >=), after trimming white space at both ends of what
// remains before each token.
std::vector<Token> tokenize(std::string_view text);

// The tokens of an expression, consumed from the front.
class Tokens {
 public:
  explicit Tokens(std::vector<Token> list) : list_(std::move(list)) {}
  bool Empty() const { return pos_ >= list_.size(); }
  size_t Left() const { return list_.size() - pos_; }
  // The next token; "" when none is left.
  const Token& Peek(size_t ahead = 0) const;
  bool PeekIs(std::string_view t) const { return !Empty() && list_[pos_] == t; }
  Token Next();
  // Consumes the token t, or fails with the message.
  Error Expect(std::string_view t, const char* message);

 private:
  std::vector<Token> list_;
  size_t pos_ = 0;
};

// One operand of an expression: "#a", "#a.#b" or ":v".
struct Path {
  std::string ref;        // as written
  std::string name;       // the attribute a name placeholder stands for
  std::string fieldName;  // for "#a.#b", the member that "#b" stands for
  std::optional<AttributeValue> value;  // for ":v", its value

  // The placeholder's value, or the item's attribute `name`, or for "#a.#b"
  // the member b of the map attribute a; null when the item lacks it (or a
  // is no map). The pointer lives as long as this path and the item.
  const AttributeValue* Value(const AttributeMap& item) const;
  bool IsAttributeName() const { return !name.empty(); }
};

// Reads one path from the front of tokens.
Result<Path> newPath(const NameMap& names, const AttributeMap& values, Tokens& tokens);

}  // namespace tarqo::aws::dynamodb
