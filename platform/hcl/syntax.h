// The syntax tree of HCL's native syntax, as the parser builds it. Every
// expression keeps the byte range of its source text, which the converter
// writes out for the expressions it does not evaluate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hcl/number.h"
#include "utils/ferrors/result.h"

namespace hcl::syntax {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class ExprKind : uint8_t {
  Literal,      // null, a boolean or a number
  Template,     // a quoted string or a heredoc
  Variable,     // text: the name
  GetAttr,      // args[0].text
  Index,        // args[0][args[1]], also the legacy form args[0].N
  Splat,        // args[0][*] or args[0].*, args[1] the traversal applied to each element
  SplatItem,    // inside a splat's traversal: the element it is applied to
  Call,         // text(args...), expandFinal for a final "..."
  Binary,       // args[0] op args[1]
  Unary,        // op args[0]
  Conditional,  // args[0] ? args[1] : args[2]
  Tuple,        // [args...]
  Object,       // {args[0] = args[1], args[2] = args[3], ...}
  For,          // see ForClause
  Parens,       // (args[0])
};

enum class LitKind : uint8_t { Null, Bool, Number };

enum class Op : uint8_t { Or, And, Eq, Ne, Lt, Le, Gt, Ge, Add, Sub, Mul, Div, Mod, Neg, Not };

struct TemplateNode {
  enum class Kind : uint8_t { Literal, Interp, If, For };
  Kind kind = Kind::Literal;
  std::string text;             // Literal: the text, escapes resolved
  ExprPtr expr;                 // Interp: the value; If: the condition; For: the collection
  std::string keyVar, valVar;   // For: keyVar may be empty
  std::vector<TemplateNode> body;      // If: the true branch; For: the repeated part
  std::vector<TemplateNode> elseBody;  // If: the false branch
  bool hasElse = false;
};

struct Expr {
  ExprKind kind = ExprKind::Literal;
  uint32_t begin = 0, end = 0;  // byte range in the source
  uint32_t height = 1;          // of the subtree, bounded by the parser

  LitKind lit = LitKind::Null;
  bool boolean = false;
  Number number;

  std::string text;
  Op op = Op::Add;
  std::vector<ExprPtr> args;
  bool expandFinal = false;

  // Template
  std::vector<TemplateNode> parts;
  // Template: true when the template has no interpolations or directives,
  // so its value is the text of its single literal part (or empty).
  bool literalOnly = false;

  // For: args = {collection, key (object form, else null), value, condition or null}
  std::string keyVar, valVar;
  bool objectFor = false;
  bool grouping = false;
};

struct Body;

struct Item {
  bool isBlock = false;
  std::string name;
  uint32_t begin = 0;           // position of the name
  ExprPtr expr;                 // attribute
  std::vector<std::string> labels;  // block
  std::unique_ptr<Body> body;   // block
};

struct Body {
  std::vector<Item> items;
};

// Parser limits: nesting of brackets, blocks and templates, and the height of
// an expression tree (long operator chains).
inline constexpr int kMaxNesting = 100;
inline constexpr uint32_t kMaxHeight = 300;

// Position of a syntax error: the byte offset and the message.
struct SyntaxError {
  uint32_t offset = 0;
  std::string message;
};

// Parses a whole file. Errors carry the offset of the problem.
// On failure `error` is set and the returned body is empty.
Body Parse(std::string_view src, SyntaxError* error);

// The byte length of a valid UTF-8 prefix of s (all of it when valid).
size_t ValidUTF8Prefix(std::string_view s);

}  // namespace hcl::syntax
