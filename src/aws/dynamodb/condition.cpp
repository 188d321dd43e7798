/*
 * Turns the text of a condition into a tree of expression nodes and gives each node two uses:
 * Match tests an item in memory, and SQL writes a key condition with numbered placeholders.
 * parseConditionExpression tokenizes the text and lets Parser build the tree. For key conditions,
 * ConditionExpr::SQL checks the root and starts the numbering at 1, And passes the next free
 * number to its right side, and the leaves add their text, arguments and columns.
 * CheckServesPartitionKey walks the same tree to see that the partition key is matched by
 * equality. Errors travel up as Result values, so the first one ends the work.
 */
#include "aws/dynamodb/condition.h"

#include "awssdk/awserr.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tarqo::aws::dynamodb {

namespace {

Error InvalidType(const std::string& type) { return Errorf("invalid attribute type: %s", type); }

// string::compare promises just the sign of its result, not its size, so this brings it to the
// same -1, 0 or 1 that the Number branch of Order gives.
int Sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// The order of two values of one type: Binary, Number, String.
Result<int> Order(const AttributeValue& a, const AttributeValue& b, const std::string& type) {
  // std::string compares its chars as unsigned bytes, so "B" (0x42) comes before "_x" (0x5F) and
  // "a" (0x61). Key columns in the "C" collation sort the same way, which keeps Match and SQL in
  // agreement.
  if (type == "Binary") return Sign(a.B->compare(*b.B));
  if (type == "String") return Sign(a.S->compare(*b.S));
  if (type == "Number") {
    TARQO_ASSIGN_OR_RETURN(int64_t x, integerValue(a));
    TARQO_ASSIGN_OR_RETURN(int64_t y, integerValue(b));
    // Compared rather than subtracted, since x - y could overflow for values far apart.
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // Types without an order, such as Boolean, end here, so a < or BETWEEN on two of them fails
  // instead of giving false.
  return InvalidType(type);
}

// The SQL spelling, which Comparison::SQL puts between the column and its placeholder. The switch
// has no default, so a compiler can warn when an enumerator lacks a case.
const char* OpText(CompareOp op) {
  switch (op) {
    case CompareOp::EQ: return "=";
    case CompareOp::NE: return "<>";
    case CompareOp::GT: return ">";
    case CompareOp::GE: return ">=";
    case CompareOp::LT: return "<";
    case CompareOp::LE: return "<=";
  }
  return "";
}

// The node name that String() prints: a GE node with the refs #s and :a reads "GTEExpr(#s, :a)".
const char* OpName(CompareOp op) {
  switch (op) {
    case CompareOp::EQ: return "Equal";
    case CompareOp::NE: return "NotEqual";
    case CompareOp::GT: return "GTExpr";
    case CompareOp::GE: return "GTEExpr";
    case CompareOp::LT: return "LTExpr";
    case CompareOp::LE: return "LTEExpr";
  }
  return "";
}

// Given by the nodes that have no form as a key condition, and by ConditionExpr::SQL for a root
// that cannot hold the equality on the partition key.
Error KeyEqualMissing() { return Error::New("illegal expression, partition key equal match missing"); }
// Given by Between and BeginsWith. Comparison::SQL does not test for this; an inequality on the
// partition key is refused by CheckServesPartitionKey.
Error PartitionKeyNotAllowed() { return Error::New("illegal expression, partition key not allowed"); }

// The column of a key path.
Result<std::string> ColumnSQL(const Path& p, const common::Dialect& dialect, const std::string& partitionKey,
                              const std::string& sortKey, const TableDescription& desc) {
  // The test for an empty name has to be there because sortKey is empty when there is no sort key,
  // and a path without a name would then pass as that key.
  if (p.name.empty() || (p.name != partitionKey && p.name != sortKey))
    return Errorf("illegal expression, unknown attribute '%s'", p.name);
  // A member of a key attribute is no key column.
  if (!p.fieldName.empty()) return Errorf("illegal expression, unknown attribute '%s'", p.name + "." + p.fieldName);
  return desc.ColumnSQL(p.name, dialect);
}

// The value of a value path.
Result<Arg> ValueSQL(const Path& p) {
  // Refuses a name where a value belongs, and a path with no value. KeyValueSQL relies on this
  // when it dereferences value.value afterwards.
  if (p.IsAttributeName() || !p.value) return Errorf("illegal expression, no value for '%s'", p.ref);
  return sqlValue(*p.value);
}

// The declared type of a key attribute: "S", "N", "B", or "" when unknown.
std::string DeclaredType(const Path& key, const TableDescription& desc) {
  auto def = desc.AttributeDefinitions.find(key.name);
  return def == desc.AttributeDefinitions.end() ? "" : def->second.AttributeType;
}

// The value compared with a key attribute: of the attribute's declared type
// (a value of another type would be converted by the database, or refused
// with its own text), and a text the key columns can hold.
Result<Arg> KeyValueSQL(const Path& key, const Path& value, const TableDescription& desc) {
  // Must come first: once it succeeds, value.value is known to be set.
  TARQO_ASSIGN_OR_RETURN(Arg v, ValueSQL(value));
  std::string declared = DeclaredType(key, desc);
  // An unknown declared type leaves want null and skips the type check. With a key declared "N",
  // want is "Number", so a String holding "5" is refused although its text is a number.
  const char* want = declared == "S" ? "String" : declared == "N" ? "Number" : declared == "B" ? "Binary" : nullptr;
  if (want && attributeTypeName(*value.value) != want)
    return awssdk::NewError(
        "ValidationException",
        "One or more parameter values were invalid: Condition parameter type does not match schema type");
  // An empty fault means the text can be stored. Otherwise the message names the value by its ref
  // and adds the fault.
  if (value.value->S) {
    if (std::string fault = TextFault(*value.value->S); !fault.empty())
      return awssdk::NewError(
          "ValidationException",
          Sprintf("One or more parameter values were invalid: the value %s holds %s", value.ref, fault));
  }
  return v;
}

}  // namespace

// Values of different types are unequal, which is no error. Two values of the same type fail when
// it is not one of the four handled here, sets and lists among them. Comparison and Contains both
// depend on this.
Result<bool> eq(const AttributeValue& a, const AttributeValue& b) {
  std::string type = attributeTypeName(a);
  if (type != attributeTypeName(b)) return false;
  if (type == "Binary") return *a.B == *b.B;
  if (type == "String") return *a.S == *b.S;
  if (type == "Boolean") return *a.BOOL == *b.BOOL;
  if (type == "Number") {
    TARQO_ASSIGN_OR_RETURN(int64_t x, integerValue(a));
    TARQO_ASSIGN_OR_RETURN(int64_t y, integerValue(b));
    return x == y;
  }
  return InvalidType(type);
}

// The node of a blank expression: as a filter it lets each item through, but as a key condition it
// is refused, since it names no partition.
Result<bool> Nil::Match(const AttributeMap&) const { return true; }
Result<SQLFragment> Nil::SQL(const common::Dialect&, const std::string&, const std::string&, const TableDescription&,
                             int) const {
  return KeyEqualMissing();
}

template <CompareOp op>
Result<bool> Comparison<op>::Match(const AttributeMap& item) const {
  const AttributeValue* a = path1.Value(item);
  const AttributeValue* b = path2.Value(item);
  // What a comparison gives when a side is absent or the types differ. An item without the
  // attribute a satisfies "a <> :v" but not "a = :v" or "a < :v".
  constexpr bool absentResult = op == CompareOp::NE;
  if (!a || !b) return absentResult;
  std::string type = attributeTypeName(a);
  if (type != attributeTypeName(b)) return absentResult;
  // Equality goes through eq, which also takes Booleans; the other operators need Order, which
  // refuses them.
  if constexpr (op == CompareOp::EQ || op == CompareOp::NE) {
    TARQO_ASSIGN_OR_RETURN(bool same, eq(*a, *b));
    return op == CompareOp::EQ ? same : !same;
  } else {
    TARQO_ASSIGN_OR_RETURN(int c, Order(*a, *b, type));
    switch (op) {
      case CompareOp::GT: return c > 0;
      case CompareOp::GE: return c >= 0;
      case CompareOp::LT: return c < 0;
      // This is LE: EQ and NE were dealt with in the branch above.
      default: return c <= 0;
    }
  }
}

// Uses one placeholder: with LT and n = 2 the text is the column followed by " < $2". The left
// path has to be a key attribute and the right one a value, so ":a < #s" is refused here although
// Match accepts it.
template <CompareOp op>
Result<SQLFragment> Comparison<op>::SQL(const common::Dialect& dialect, const std::string& partitionKey,
                                        const std::string& sortKey, const TableDescription& desc, int n) const {
  TARQO_ASSIGN_OR_RETURN(std::string column, ColumnSQL(path1, dialect, partitionKey, sortKey, desc));
  TARQO_ASSIGN_OR_RETURN(Arg v, KeyValueSQL(path1, path2, desc));
  SQLFragment f;
  f.text = column + Sprintf(" %s $%d", OpText(op), n);
  f.args.push_back(std::move(v));
  // The column is moved away last, after the text has been built from it.
  f.columns.push_back(std::move(column));
  return f;
}

template <CompareOp op>
std::string Comparison<op>::String() const {
  return std::string(OpName(op)) + "(" + path1.ref + ", " + path2.ref + ")";
}

// The member templates are defined in this source file, so other files can link to them just for
// the operators instantiated here. A new CompareOp needs its own line.
template class Comparison<CompareOp::EQ>;
template class Comparison<CompareOp::NE>;
template class Comparison<CompareOp::GT>;
template class Comparison<CompareOp::GE>;
template class Comparison<CompareOp::LT>;
template class Comparison<CompareOp::LE>;

// Both ends are included. For "a" between "B" and "a", Order gives -1 for the low end and 0 for
// the high end, so it matches. Bounds in the wrong order match nothing, and all three values must
// share a type.
Result<bool> Between::Match(const AttributeMap& item) const {
  const AttributeValue* v = path1.Value(item);
  const AttributeValue* lo = path2.Value(item);
  const AttributeValue* hi = path3.Value(item);
  if (!v || !lo || !hi) return false;
  std::string type = attributeTypeName(v);
  if (type != attributeTypeName(lo) || type != attributeTypeName(hi)) return false;
  TARQO_ASSIGN_OR_RETURN(int low, Order(*lo, *v, type));
  if (low > 0) return false;
  TARQO_ASSIGN_OR_RETURN(int high, Order(*v, *hi, type));
  return high <= 0;
}

// Takes two placeholders, n and n + 1, so the low bound has to be pushed before the high one.
// SQL's BETWEEN includes both ends, as Match does.
Result<SQLFragment> Between::SQL(const common::Dialect& dialect, const std::string& partitionKey,
                                 const std::string& sortKey, const TableDescription& desc, int n) const {
  // Tested separately because ColumnSQL accepts the partition key as a key column.
  if (path1.name == partitionKey) return PartitionKeyNotAllowed();
  TARQO_ASSIGN_OR_RETURN(std::string column, ColumnSQL(path1, dialect, partitionKey, sortKey, desc));
  TARQO_ASSIGN_OR_RETURN(Arg lo, KeyValueSQL(path1, path2, desc));
  TARQO_ASSIGN_OR_RETURN(Arg hi, KeyValueSQL(path1, path3, desc));
  SQLFragment f;
  f.text = column + Sprintf(" BETWEEN $%d AND $%d", n, n + 1);
  f.args.push_back(std::move(lo));
  f.args.push_back(std::move(hi));
  f.columns.push_back(std::move(column));
  return f;
}

std::string Between::String() const { return "Between(" + path1.ref + ", " + path2.ref + ", " + path3.ref + ")"; }

Result<bool> BeginsWith::Match(const AttributeMap& item) const {
  const AttributeValue* a = path.Value(item);
  const AttributeValue* v = value.Value(item);
  // A bad prefix fails the request; an attribute that is absent or of
  // another type simply does not begin with it, so that one item cannot fail
  // a scan. Texts and bytes have prefixes.
  std::string type = attributeTypeName(v);
  if (type != "String" && type != "Binary") return Error::New("begins_with does not refer to a string attribute");
  // This also guards the dereferences below: it relies on a null a getting a type name other than
  // "String" and "Binary".
  if (attributeTypeName(a) != type) return false;
  return type == "String" ? a->S->starts_with(*v->S) : a->B->starts_with(*v->B);
}

Result<SQLFragment> BeginsWith::SQL(const common::Dialect& dialect, const std::string& partitionKey,
                                    const std::string& sortKey, const TableDescription& desc, int n) const {
  if (path.name == partitionKey) return PartitionKeyNotAllowed();
  TARQO_ASSIGN_OR_RETURN(std::string column, ColumnSQL(path, dialect, partitionKey, sortKey, desc));
  // Tested before the value is looked at, so the error speaks of the operator rather than of the
  // value's type.
  if (DeclaredType(path, desc) == "N")
    return awssdk::NewError("ValidationException",
                            "Invalid KeyConditionExpression: Incorrect operand type for operator or function; "
                            "operator or function: begins_with, operand type: N");
  TARQO_ASSIGN_OR_RETURN(Arg v, KeyValueSQL(path, value, desc));
  // The byte form names $n twice but binds one argument, so And still counts one. A prefix of 2
  // bytes compares the column's first 2 bytes with it; a column of 1 byte yields just that byte
  // and does not match.
  SQLFragment f;
  // Bytes have no starts_with: the column's first bytes are compared.
  f.text = v.kind == Arg::Kind::Bytes
               ? Sprintf("substring(%s from 1 for octet_length($%d::bytea)) = $%d::bytea", column, n, n)
               : Sprintf("starts_with(%s, $%d)", column, n);
  f.args.push_back(std::move(v));
  f.columns.push_back(std::move(column));
  return f;
}

std::string BeginsWith::String() const { return "BeginsWith(" + path.ref + ", " + value.ref + ")"; }

Result<bool> Contains::Match(const AttributeMap& item) const {
  const AttributeValue* a = path.Value(item);
  const AttributeValue* v = value.Value(item);
  std::string at = attributeTypeName(a);
  std::string vt = attributeTypeName(v);
  // In a text any substring counts, while in a set or a list a whole element has to be equal.
  if (at == "String" && vt == "String") return a->S->find(*v->S) != std::string::npos;
  if (at == "StringSet" && vt == "String") {
    for (const auto& s : *a->SS)
      if (s == *v->S) return true;
    return false;
  }
  if (at == "NumberSet" && vt == "Number") {
    // Elements are compared by SameNumber and not as texts, unlike those of a string set.
    for (const auto& s : *a->NS)
      if (SameNumber(s, *v->N)) return true;
    return false;
  }
  if (at == "List" && v) {
    // Elements of other types are simply unequal, so 5 is found in a list of "x" and 5. The search
    // stops at the first match, before a later element that eq cannot compare could fail it.
    for (const auto& e : *a->L) {
      TARQO_ASSIGN_OR_RETURN(bool same, eq(e, *v));
      if (same) return true;
    }
    return false;
  }
  // A value that no attribute here can hold fails the request, as does a
  // binary set, which is not searched; an absent attribute, or one of a
  // type that cannot hold the value, does not contain it.
  if ((vt != "String" && vt != "Number" && vt != "Binary" && vt != "Boolean" && vt != "Null") ||
      (at == "BinarySet" && vt == "Binary"))
    return Error::New("incompatible types for contains");
  return false;
}

Result<SQLFragment> Contains::SQL(const common::Dialect&, const std::string&, const std::string&,
                                  const TableDescription&, int) const {
  return KeyEqualMissing();
}

std::string Contains::String() const { return "Contains(" + path.ref + ", " + value.ref + ")"; }

// Goes by presence alone; the type and content of the attribute play no part.
Result<bool> AttributeExists::Match(const AttributeMap& item) const { return path.Value(item) != nullptr; }
Result<SQLFragment> AttributeExists::SQL(const common::Dialect&, const std::string&, const std::string&,
                                         const TableDescription&, int) const {
  return KeyEqualMissing();
}
std::string AttributeExists::String() const { return "AttributeExists(" + path.ref + ")"; }

Result<bool> AttributeNotExists::Match(const AttributeMap& item) const { return path.Value(item) == nullptr; }
Result<SQLFragment> AttributeNotExists::SQL(const common::Dialect&, const std::string&, const std::string&,
                                            const TableDescription&, int) const {
  return KeyEqualMissing();
}
std::string AttributeNotExists::String() const { return "AttributeNotExists(" + path.ref + ")"; }

// Both sides are evaluated before they are combined, so an error on the right, such as a number as
// the prefix of begins_with, fails the request even where the left is false.
Result<bool> And::Match(const AttributeMap& item) const {
  TARQO_ASSIGN_OR_RETURN(bool l, e1->Match(item));
  TARQO_ASSIGN_OR_RETURN(bool r, e2->Match(item));
  return l && r;
}

Result<SQLFragment> And::SQL(const common::Dialect& dialect, const std::string& partitionKey,
                             const std::string& sortKey, const TableDescription& desc, int n) const {
  // Without a sort key there is no second column to put a condition on, so just a lone equality
  // can serve.
  if (sortKey.empty()) return Error::New("illegal expression, only partition key equal match allowed");
  TARQO_ASSIGN_OR_RETURN(SQLFragment l, e1->SQL(dialect, partitionKey, sortKey, desc, n));
  // The right side is numbered after the arguments the left has used. From n = 1, "#p = :p AND #s
  // BETWEEN :B AND :a" gives $1 on the left and $2 and $3 on the right.
  TARQO_ASSIGN_OR_RETURN(SQLFragment r,
                         e2->SQL(dialect, partitionKey, sortKey, desc, n + static_cast<int>(l.args.size())));
  // No parentheses are needed, since Or::SQL gives an error and no OR can end up in the joined
  // text. The right arguments are appended after the left ones to match the numbering.
  l.text += " AND " + r.text;
  for (auto& a : r.args) l.args.push_back(std::move(a));
  for (auto& c : r.columns) l.columns.push_back(std::move(c));
  return l;
}

std::string And::String() const { return "And(" + e1->String() + ", " + e2->String() + ")"; }

// As in And, both sides run, so a true left side does not hide an error on the right.
Result<bool> Or::Match(const AttributeMap& item) const {
  TARQO_ASSIGN_OR_RETURN(bool l, e1->Match(item));
  TARQO_ASSIGN_OR_RETURN(bool r, e2->Match(item));
  return l || r;
}

Result<SQLFragment> Or::SQL(const common::Dialect&, const std::string&, const std::string&, const TableDescription&,
                            int) const {
  return Error::New("illegal expression, logical OR not allowed");
}

std::string Or::String() const { return "Or(" + e1->String() + ", " + e2->String() + ")"; }

Result<SQLFragment> ConditionExpr::SQL(const common::Dialect& dialect, const std::string& partitionKey,
                                       const std::string& sortKey, const TableDescription& desc) const {
  // This looks at the root alone. An And of two sort key conditions passes here, and it takes
  // CheckServesPartitionKey to notice that the partition key is missing.
  if (!dynamic_cast<const And*>(expr.get()) && !dynamic_cast<const Equal*>(expr.get())) return KeyEqualMissing();
  return expr->SQL(dialect, partitionKey, sortKey, desc, 1);
}

namespace {

// Whether every comparison on the partition key under e (through AND and
// groups) is an equality, and how many there are.
bool PartitionKeyEqualities(const Expr* e, const std::string& partitionKey, int& equalities) {
  // The && may stop early and leave the count incomplete, which does no harm because the caller
  // ignores it when the result is false.
  if (const auto* a = dynamic_cast<const And*>(e))
    return PartitionKeyEqualities(a->e1.get(), partitionKey, equalities) &&
           PartitionKeyEqualities(a->e2.get(), partitionKey, equalities);
  if (const auto* p = dynamic_cast<const Parenthesis*>(e)) return PartitionKeyEqualities(p->e.get(), partitionKey, equalities);
  if (const auto* eq = dynamic_cast<const Equal*>(e)) {
    // An equality on another attribute, or on a member of the partition key, is allowed but not
    // counted. "#p = :p AND #s > :a" therefore gives true with a count of 1.
    if (eq->path1.name == partitionKey && eq->path1.fieldName.empty()) equalities++;
    return true;
  }
  auto names = [&](const Path& p) { return p.name == partitionKey; };
  if (const auto* b = dynamic_cast<const Between*>(e)) return !names(b->path1);
  if (const auto* b = dynamic_cast<const BeginsWith*>(e)) return !names(b->path);
  if (const auto* c = dynamic_cast<const NotEqual*>(e)) return !names(c->path1);
  if (const auto* c = dynamic_cast<const GTExpr*>(e)) return !names(c->path1);
  if (const auto* c = dynamic_cast<const GTEExpr*>(e)) return !names(c->path1);
  if (const auto* c = dynamic_cast<const LTExpr*>(e)) return !names(c->path1);
  if (const auto* c = dynamic_cast<const LTEExpr*>(e)) return !names(c->path1);
  // Other nodes, Or and Contains among them, add no equality and are left for their SQL methods to
  // refuse.
  return true;
}

}  // namespace

// An empty Error means the condition serves. Both tests are needed: the first finds a partition
// key compared by something other than equality, the second one that is not compared at all.
Error CheckServesPartitionKey(const ConditionExpr& cond, const std::string& partitionKey) {
  int equalities = 0;
  if (!PartitionKeyEqualities(cond.expr.get(), partitionKey, equalities) || equalities == 0)
    return awssdk::NewError("ValidationException",
                            Sprintf("Query condition missed key schema element: %s", partitionKey));
  return {};
}

namespace {

// A recursive descent parser: Condition reads a Primary and then, after AND or OR, calls itself
// for the rest, so chains nest to the right. It consumes the shared tokens as it goes and leaves
// any it cannot use for the caller to check.
class Parser {
 public:
  Parser(const NameMap& names, const AttributeMap& values, Tokens& tokens)
      : names_(names), values_(values), tokens_(tokens) {}

  // A primary and its tail of AND or OR.
  Result<ExprPtr> Condition() {
    // Each AND, OR and group nests one level deeper; a bound keeps the
    // parser and the tree's own recursion within the stack.
    if (depth_ >= kMaxDepth) return Error::New("illegal expression, nested too deeply");
    depth_++;
    auto r = ConditionAt();
    // Reached on failure too, because ConditionAt returns its errors as values. Depth therefore
    // counts open calls, and groups side by side do not add up.
    depth_--;
    return r;
  }

 private:
  // A chain of 300 terms opens 300 nested calls and is accepted; the 301st term finds depth_ at
  // 300 and is refused.
  static constexpr int kMaxDepth = 300;

  Result<ExprPtr> ConditionAt() {
    TARQO_ASSIGN_OR_RETURN(ExprPtr left, Primary());
    if (tokens_.PeekIs("AND")) {
      tokens_.Next();
      TARQO_ASSIGN_OR_RETURN(ExprPtr right, Condition());
      // Makes AND bind tighter than OR. For "a AND b OR c" the right side arrives as Or(b, c) and
      // is regrouped into Or(And(a, b), c). One step is enough, because the left side of an Or
      // built here is never a bare Or itself.
      if (const auto* o = dynamic_cast<const Or*>(right.get()))
        return ExprPtr(std::make_shared<Or>(std::make_shared<And>(left, o->e1), o->e2));
      return ExprPtr(std::make_shared<And>(left, right));
    }
    if (tokens_.PeekIs("OR")) {
      tokens_.Next();
      TARQO_ASSIGN_OR_RETURN(ExprPtr right, Condition());
      // No regrouping is needed here: "a OR b AND c" already has And(b, c) as its right side.
      return ExprPtr(std::make_shared<Or>(left, right));
    }
    return left;
  }

  // Parses first and then checks the kind, so a malformed path gives newPath's own error and a
  // value in this place gives the caller's message.
  Result<Path> NamePath(const char* message) {
    TARQO_ASSIGN_OR_RETURN(Path p, newPath(names_, values_, tokens_));
    if (!p.IsAttributeName()) return Error::New(message);
    return p;
  }

  Result<Path> ValuePath(const char* message) {
    TARQO_ASSIGN_OR_RETURN(Path p, newPath(names_, values_, tokens_));
    if (p.IsAttributeName()) return Error::New(message);
    return p;
  }

  // name ( path ) with a name path.
  template <class Node>
  Result<ExprPtr> OneArgument(const char* notAttribute) {
    // Steps over the function name, which Leaf has just peeked at.
    tokens_.Next();
    TARQO_RETURN_IF_ERROR(tokens_.Expect("(", "illegal expression, missing '('"));
    TARQO_ASSIGN_OR_RETURN(Path p, NamePath(notAttribute));
    TARQO_RETURN_IF_ERROR(tokens_.Expect(")", "illegal expression, missing ')'"));
    return ExprPtr(std::make_shared<Node>(std::move(p)));
  }

  // name ( path , path ) with a name path and a value path.
  template <class Node>
  Result<ExprPtr> TwoArguments(const char* notAttribute, const char* notValue) {
    tokens_.Next();
    TARQO_RETURN_IF_ERROR(tokens_.Expect("(", "illegal expression, missing '('"));
    TARQO_ASSIGN_OR_RETURN(Path p, NamePath(notAttribute));
    TARQO_RETURN_IF_ERROR(tokens_.Expect(",", "illegal expression, missing ','"));
    TARQO_ASSIGN_OR_RETURN(Path v, ValuePath(notValue));
    TARQO_RETURN_IF_ERROR(tokens_.Expect(")", "illegal expression, missing ')'"));
    return ExprPtr(std::make_shared<Node>(std::move(p), std::move(v)));
  }

  Result<ExprPtr> Primary() {
    const Token& first = tokens_.Peek();
    if (!tokens_.Empty() && first == "(") {
      tokens_.Next();
      TARQO_ASSIGN_OR_RETURN(ExprPtr inner, Condition());
      TARQO_RETURN_IF_ERROR(tokens_.Expect(")", "illegal expression, missing ')'"));
      // The group stays a node of its own, so in "a AND (b OR c)" the regrouping in ConditionAt
      // does not see a bare Or and leaves the group whole.
      return ExprPtr(std::make_shared<Parenthesis>(inner));
    }
    return Leaf();
  }

  // A primary other than a group; out of line, so that the recursion
  // through groups keeps small frames.
  [[gnu::noinline]] Result<ExprPtr> Leaf() {
    // Function names are tried before paths, so an attribute with one of these names cannot be
    // written literally at the start of a comparison.
    const Token& first = tokens_.Peek();
    if (first == "attribute_exists")
      return OneArgument<AttributeExists>("attribute_exists does not refer to an attribute");
    if (first == "attribute_not_exists")
      return OneArgument<AttributeNotExists>("attribute_not_exists does not refer to an attribute");
    if (first == "begins_with")
      return TwoArguments<BeginsWith>("begins_with 1st argument does not refer to an attribute",
                                      "begins_with 2nd argument does not refer to a value");
    if (first == "contains")
      return TwoArguments<Contains>("contains  1st argument does not refer to an attribute",
                                    "contains 2nd argument does not refer to a value");
    TARQO_ASSIGN_OR_RETURN(Path p1, newPath(names_, values_, tokens_));
    if (tokens_.Empty()) return Error::New("unsupported operator");
    Token op = tokens_.Peek();
    // BETWEEN takes its own AND here, before ConditionAt can read it as a logical one. In "x
    // BETWEEN :a AND :b AND y = :c" the second AND is the one that joins two conditions.
    if (op == "BETWEEN") {
      tokens_.Next();
      TARQO_ASSIGN_OR_RETURN(Path p2, newPath(names_, values_, tokens_));
      if (!tokens_.PeekIs("AND")) return Error::New("BETWEEN misses AND");
      tokens_.Next();
      TARQO_ASSIGN_OR_RETURN(Path p3, newPath(names_, values_, tokens_));
      return ExprPtr(std::make_shared<Between>(std::move(p1), std::move(p2), std::move(p3)));
    }
    // The type_identity argument carries the node type to build. The lambda moves p1 away, so it
    // may run just once, which holds because each use returns at once.
    auto binary = [&]<class Node>(std::type_identity<Node>) -> Result<ExprPtr> {
      tokens_.Next();
      TARQO_ASSIGN_OR_RETURN(Path p2, newPath(names_, values_, tokens_));
      return ExprPtr(std::make_shared<Node>(std::move(p1), std::move(p2)));
    };
    if (op == "=") return binary(std::type_identity<Equal>());
    if (op == "<>") return binary(std::type_identity<NotEqual>());
    if (op == ">") return binary(std::type_identity<GTExpr>());
    if (op == ">=") return binary(std::type_identity<GTEExpr>());
    if (op == "<") return binary(std::type_identity<LTExpr>());
    if (op == "<=") return binary(std::type_identity<LTEExpr>());
    return Error::New("unsupported operator");
  }

  // The parser keeps references, so the names, the values and the tokens must outlive it.
  const NameMap& names_;
  const AttributeMap& values_;
  Tokens& tokens_;
  int depth_ = 0;
};

}  // namespace

Result<ConditionExpr> parseConditionExpression(const TableDescription*, const std::string&, std::string_view text,
                                               const NameMap& names, const AttributeMap& values) {
  // Text of nothing but spaces counts as no condition and never reaches the parser.
  if (utf8::TrimSpace(text).empty()) return ConditionExpr{std::make_shared<Nil>()};
  Tokens tokens(tokenize(text));
  Parser parser(names, values, tokens);
  TARQO_ASSIGN_OR_RETURN(ExprPtr root, parser.Condition());
  // The parser stops at the first token that continues nothing, such as a stray ")" or a second
  // condition without AND. Without this test the rest of the text would be silently ignored.
  if (!tokens.Empty()) return Error::New("illegal expression, not all parsed");
  return ConditionExpr{std::move(root)};
}

}  // namespace tarqo::aws::dynamodb
