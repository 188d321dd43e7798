// Condition expressions of the key-value tables: conditions of writes,
// filters of queries and scans, and key conditions. A text is parsed with
// the request's name and value placeholders into a tree of nodes; a node
// tests an item in memory (Match) or, for key conditions, becomes an SQL
// fragment over the key columns (SQL).
//
// Accepted: = <> > >= < <=, BETWEEN ... AND ..., begins_with, contains,
// attribute_exists, attribute_not_exists, AND, OR and parentheses. AND binds
// tighter than OR; both group to the right.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aws/common/db.h"
#include "aws/dynamodb/attributes.h"
#include "aws/dynamodb/description.h"

namespace tarqo::aws::dynamodb {

// An SQL condition with numbered placeholders, its values and the key
// columns it names.
struct SQLFragment {
  std::string text;
  common::Args args;
  std::vector<std::string> columns;
};

class Expr {
 public:
  virtual ~Expr() = default;
  virtual Result<bool> Match(const AttributeMap& item) const = 0;
  // The fragment for the key names in use (sortKey "" when there is none),
  // its first placeholder numbered n.
  virtual Result<SQLFragment> SQL(const common::Dialect& dialect, const std::string& partitionKey,
                                  const std::string& sortKey, const TableDescription& desc, int n) const = 0;
  // The node and its operands, as "And(Equal(#a, :v), Nil)".
  virtual std::string String() const = 0;
};
using ExprPtr = std::shared_ptr<const Expr>;

class Nil final : public Expr {
 public:
  Result<bool> Match(const AttributeMap& item) const override;
  Result<SQLFragment> SQL(const common::Dialect&, const std::string&, const std::string&, const TableDescription&,
                          int) const override;
  std::string String() const override { return "Nil"; }
};

enum class CompareOp { EQ, NE, GT, GE, LT, LE };

// The six comparisons. For = > >= < <= an absent operand or operands of
// different types make the test false; for <> they make it true.
template <CompareOp op>
class Comparison final : public Expr {
 public:
  Comparison(Path p1, Path p2) : path1(std::move(p1)), path2(std::move(p2)) {}
  Result<bool> Match(const AttributeMap& item) const override;
  Result<SQLFragment> SQL(const common::Dialect& dialect, const std::string& partitionKey,
                          const std::string& sortKey, const TableDescription& desc, int n) const override;
  std::string String() const override;

  Path path1, path2;
};
using Equal = Comparison<CompareOp::EQ>;
using NotEqual = Comparison<CompareOp::NE>;
using GTExpr = Comparison<CompareOp::GT>;
using GTEExpr = Comparison<CompareOp::GE>;
using LTExpr = Comparison<CompareOp::LT>;
using LTEExpr = Comparison<CompareOp::LE>;

class Between final : public Expr {
 public:
  Between(Path p1, Path p2, Path p3) : path1(std::move(p1)), path2(std::move(p2)), path3(std::move(p3)) {}
  Result<bool> Match(const AttributeMap& item) const override;
  Result<SQLFragment> SQL(const common::Dialect& dialect, const std::string& partitionKey,
                          const std::string& sortKey, const TableDescription& desc, int n) const override;
  std::string String() const override;

  Path path1, path2, path3;
};

class BeginsWith final : public Expr {
 public:
  BeginsWith(Path p, Path v) : path(std::move(p)), value(std::move(v)) {}
  Result<bool> Match(const AttributeMap& item) const override;
  Result<SQLFragment> SQL(const common::Dialect& dialect, const std::string& partitionKey,
                          const std::string& sortKey, const TableDescription& desc, int n) const override;
  std::string String() const override;

  Path path, value;
};

class Contains final : public Expr {
 public:
  Contains(Path p, Path v) : path(std::move(p)), value(std::move(v)) {}
  Result<bool> Match(const AttributeMap& item) const override;
  Result<SQLFragment> SQL(const common::Dialect&, const std::string&, const std::string&, const TableDescription&,
                          int) const override;
  std::string String() const override;

  Path path, value;
};

class AttributeExists final : public Expr {
 public:
  explicit AttributeExists(Path p) : path(std::move(p)) {}
  Result<bool> Match(const AttributeMap& item) const override;
  Result<SQLFragment> SQL(const common::Dialect&, const std::string&, const std::string&, const TableDescription&,
                          int) const override;
  std::string String() const override;

  Path path;
};

class AttributeNotExists final : public Expr {
 public:
  explicit AttributeNotExists(Path p) : path(std::move(p)) {}
  Result<bool> Match(const AttributeMap& item) const override;
  Result<SQLFragment> SQL(const common::Dialect&, const std::string&, const std::string&, const TableDescription&,
                          int) const override;
  std::string String() const override;

  Path path;
};

class And final : public Expr {
 public:
  And(ExprPtr a, ExprPtr b) : e1(std::move(a)), e2(std::move(b)) {}
  Result<bool> Match(const AttributeMap& item) const override;
  Result<SQLFragment> SQL(const common::Dialect& dialect, const std::string& partitionKey,
                          const std::string& sortKey, const TableDescription& desc, int n) const override;
  std::string String() const override;

  ExprPtr e1, e2;
};

class Or final : public Expr {
 public:
  Or(ExprPtr a, ExprPtr b) : e1(std::move(a)), e2(std::move(b)) {}
  Result<bool> Match(const AttributeMap& item) const override;
  Result<SQLFragment> SQL(const common::Dialect&, const std::string&, const std::string&, const TableDescription&,
                          int) const override;
  std::string String() const override;

  ExprPtr e1, e2;
};

class Parenthesis final : public Expr {
 public:
  explicit Parenthesis(ExprPtr inner) : e(std::move(inner)) {}
  Result<bool> Match(const AttributeMap& item) const override { return e->Match(item); }
  Result<SQLFragment> SQL(const common::Dialect& dialect, const std::string& partitionKey,
                          const std::string& sortKey, const TableDescription& desc, int n) const override {
    return e->SQL(dialect, partitionKey, sortKey, desc, n);
  }
  std::string String() const override { return "Parenthesis(" + e->String() + ")"; }

  ExprPtr e;
};

struct ConditionExpr {
  ExprPtr expr;

  Result<bool> Match(const AttributeMap& item) const { return expr->Match(item); }
  // The key condition: the root must be an And or an Equal; placeholders
  // are numbered from $1.
  Result<SQLFragment> SQL(const common::Dialect& dialect, const std::string& partitionKey,
                          const std::string& sortKey, const TableDescription& desc) const;
  std::string String() const { return expr->String(); }
};

// Parses a condition; an empty or blank text gives Nil. The description and
// the index name are not read.
Result<ConditionExpr> parseConditionExpression(const TableDescription* desc, const std::string& indexName,
                                               std::string_view text, const NameMap& names,
                                               const AttributeMap& values);

// A key condition that a query can serve fixes the partition key by
// equality and compares it in no other way; others fail with
// "ValidationException", "Query condition missed key schema element: <key>".
// Run after the SQL form, which checks the condition's shape.
Error CheckServesPartitionKey(const ConditionExpr& cond, const std::string& partitionKey);

// Equality of two values of one type ("invalid attribute type: %s" for
// types without one); false for values of two types.
Result<bool> eq(const AttributeValue& a, const AttributeValue& b);

}  // namespace tarqo::aws::dynamodb
