// The syntax tree of Rego modules: expressions, bodies, rules, imports,
// packages, comments and METADATA annotations.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rego/value/value.h"

namespace rego {

enum class RegoVersion { V0, V1 };

struct Expr;

// A sequence of expressions (a query, rule body or comprehension body).
class Body : public std::vector<Expr> {
 public:
  using std::vector<Expr>::vector;
  std::string String() const;  // "a; b; c"
};

// `with target as value`
struct With {
  Term target;
  Term value;
  Location loc;
};

// `some x, y` (vars) or `some x in xs` / `some k, v in xs` (a single call
// term to internal.member_2 / internal.member_3).
struct SomeDecl {
  std::vector<Term> symbols;
  Location loc;
};

// `every k, v in domain { body }`; `key` is null when absent.
struct Every {
  std::optional<Term> key;
  Term value;
  Term domain;
  Body body;
  Location loc;
};

// `not { body }` (explicit body) or `not expr` with the `not` future keyword.
struct NotExpr {
  Body body;
  bool explicitBody = false;
};

// `lhs and rhs` / `lhs or rhs` with the `and`/`or` future keywords. Each
// side is a body: one expression, or the expressions of a `{ ... }` operand.
struct LogicalExpr {
  bool isAnd = false;
  Body lhs;
  Body rhs;
  bool explicitLhs = false;
  bool explicitRhs = false;
  // Where the operands are (braces included) and the operator's row: the
  // formatter keeps line breaks after the operator.
  Location lhsLoc;
  Location rhsLoc;
  int opRow = 0;
};

struct Expr {
  enum class Type : uint8_t { Term, Call, Some, Every, Not, Logical };
  Type type = Type::Term;
  bool negated = false;
  bool generated = false;
  int index = 0;
  // Term: one term. Call: operator ref then the operands.
  std::vector<Term> terms;
  std::shared_ptr<const SomeDecl> some;
  std::shared_ptr<const Every> every;
  std::shared_ptr<const NotExpr> notExpr;
  std::shared_ptr<const LogicalExpr> logical;
  std::vector<With> with;
  Location loc;

  Expr() = default;
  Expr(const Expr&) = default;
  Expr(Expr&&) noexcept = default;
  Expr& operator=(const Expr&) = default;
  Expr& operator=(Expr&&) noexcept = default;
  // Bodies nest in bodies (`every` in `every`, tens of thousands deep): the
  // ones this expression holds last are freed one after the other, not by a
  // call per level.
  ~Expr() {
    if (every || notExpr || logical) FreeNested();
  }

  static Expr FromTerm(Term t);
  // A call expression from a call term (operator and operands).
  static Expr FromCall(std::vector<Term> terms, Location loc = {});
  bool IsCall() const { return type == Type::Call; }
  const Term& Operator() const { return terms[0]; }
  // The operator's name ("eq", "assign", "plus", "internal.member_2", "a.b.c").
  std::string OperatorName() const;
  std::span<const Term> Operands() const { return std::span<const Term>(terms).subspan(1); }
  bool IsAssignment() const { return IsCall() && OperatorName() == "assign"; }
  bool IsEquality() const { return IsCall() && OperatorName() == "eq"; }
  std::string String() const;

 private:
  void FreeNested();
};

// Rule heads. `ref` is the full head reference (name first); `name` is set
// when the ref's head var alone names the rule (non-ref heads and the first
// part of ref heads).
struct Head {
  std::string name;
  std::vector<Term> ref;
  std::vector<Term> args;
  std::optional<Term> key;
  std::optional<Term> value;
  bool assign = false;  // `:=`
  // Set when the value `true` was implied (no `=` in the source).
  bool impliedValue = false;
  // Set when that implied value is never written back (`p[x] if ...`,
  // statement rules such as `f(x)`), even for rules written as constants.
  bool generatedValue = false;
  Location loc;

  bool IsFunction() const { return !args.empty(); }
  // `p contains x` / v0 `p[x]` without a value.
  bool IsMultiValue() const { return key.has_value() && !value.has_value(); }
  Term RefTerm() const;
  std::string String() const;
};

// Where an annotation block applies.
enum class AnnotationScope { Package, Rule, Document, Subpackages };
std::string_view ScopeName(AnnotationScope s);

struct RelatedResource {
  std::string ref;
  std::string description;
};
struct AuthorAnnotation {
  std::string name;
  std::string email;
};

// A METADATA comment block.
struct Annotations {
  AnnotationScope scope = AnnotationScope::Rule;
  std::string title;
  std::string description;
  std::vector<std::string> organizations;
  std::vector<RelatedResource> relatedResources;
  std::vector<AuthorAnnotation> authors;
  // Schema annotations: path (as ref text) and schema reference or inline
  // definition (as JSON text).
  struct SchemaAnnotation {
    std::vector<Term> path;
    std::vector<Term> schema;
    std::string definitionJSON;  // inline definition, when given
  };
  std::vector<SchemaAnnotation> schemas;
  bool entrypoint = false;
  // `custom`: the YAML mapping as JSON text (keys in document order).
  std::string customJSON;
  Location loc;
  // The comment lines of the block (without "# "), as written.
  std::vector<std::string> lines;
};

// Frees the clauses of an else chain that nothing else holds, one after the
// other: freed by their destructors, a chain of thousands of clauses would
// take a call per clause.
template <class R>
void FreeElseChain(std::shared_ptr<R>& head) {
  std::shared_ptr<R> next = std::move(head);
  while (next && next.use_count() == 1) {
    std::shared_ptr<R> after = std::move(next->elseRule);
    next = std::move(after);
  }
}

struct Rule {
  bool isDefault = false;
  Head head;
  Body body;
  std::shared_ptr<Rule> elseRule;
  std::vector<std::shared_ptr<const Annotations>> annotations;
  Location loc;

  Rule() = default;
  Rule(const Rule&) = default;
  Rule(Rule&&) = default;
  Rule& operator=(const Rule&) = default;
  Rule& operator=(Rule&&) = default;
  ~Rule() { FreeElseChain(elseRule); }

  // True for a rule written `p if ...`/`p := x if ...` style bodies; kept for
  // the formatter only.
  std::string String() const;
};

struct Import {
  Term path;
  std::string alias;
  Location loc;
  std::string String() const;
};
bool IsRegoV1Import(const Import& i);

struct Package {
  std::vector<Term> path;  // data, "a", "b", ...
  Location loc;
  std::string String() const;
};

struct Comment {
  std::string text;  // without the leading '#'
  Location loc;
};

struct Module {
  Package package;
  std::vector<Import> imports;
  std::vector<Rule> rules;
  std::vector<Comment> comments;
  std::vector<std::shared_ptr<const Annotations>> annotations;
  RegoVersion version = RegoVersion::V1;
  std::string String() const;
};

// Calls `fn` on every term in the node, depth first (a term before its
// children), including heads, bodies, comprehensions, with modifiers, some,
// every and not. `fn` returns false to skip a term's children.
using TermVisitor = std::function<bool(const Term&)>;
void WalkTerms(const Term& t, const TermVisitor& fn);
void WalkTerms(const Expr& e, const TermVisitor& fn);
void WalkTerms(const Body& b, const TermVisitor& fn);
void WalkTerms(const Rule& r, const TermVisitor& fn);
void WalkTerms(const Module& m, const TermVisitor& fn);

// The Rego text of a ref term built from a package path ("data.a.b").
std::string PackagePathString(const std::vector<Term>& path);

}  // namespace rego
