// The inside of the template engine: lexer, parse trees, the template set
// and the executor. Only the engine's own files include this.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "template/template.h"

namespace tmpl::detail {

// ---- Lexer ----

enum class ItemType : uint8_t {
  Error,         // the value is the error text
  Bool,          // true, false
  Char,          // a printable ASCII character not otherwise used (a comma)
  CharConstant,  // 'a'
  Comment,
  Complex,  // 1+2i
  Assign,   // =
  Declare,  // :=
  Eof,
  Field,       // .name
  Identifier,  // name
  LeftDelim,
  LeftParen,
  Number,
  Pipe,
  RawString,  // `text`, quotes included
  RightDelim,
  RightParen,
  Space,
  String,  // "text", quotes included
  Text,    // text outside actions
  Variable,  // $ or $name
  // Keywords follow.
  Keyword,
  Block,
  Break,
  Continue,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

struct Item {
  ItemType typ = ItemType::Eof;
  int pos = 0;
  std::string_view val;
  int line = 0;
};

// Go's description of an item in parse errors: "EOF", "<if>", "\"text\"".
std::string ItemString(const Item& i);

class Lexer {
 public:
  Lexer(std::string_view input, std::string_view left, std::string_view right, bool breakOK, bool continueOK);
  Item NextItem();

 private:
  enum class State : uint8_t { Text, LeftDelim, Comment, RightDelim, InsideAction, Space, Identifier, Field,
                               Variable, Char, Number, Quote, RawQuote, Done };
  static constexpr int kEof = -1;
  int Next();
  int Peek();
  void Backup();
  Item ThisItem(ItemType t);
  State Emit(ItemType t);
  State EmitItem(Item i);
  void Ignore();
  bool Accept(std::string_view valid);
  void AcceptRun(std::string_view valid);
  State Errorf(std::string msg);
  bool AtTerminator();
  void AtRightDelim(bool* delim, bool* trimSpaces);
  bool ScanNumber();

  State LexText();
  State LexLeftDelim();
  State LexComment();
  State LexRightDelim();
  State LexInsideAction();
  State LexSpace();
  State LexIdentifier();
  State LexFieldOrVariable(ItemType typ);
  State LexChar();
  State LexNumber();
  State LexQuote();
  State LexRawQuote();

  std::string_view input_;
  std::string_view left_, right_;
  bool breakOK_, continueOK_;
  int pos_ = 0;
  int start_ = 0;
  bool atEOF_ = false;
  int parenDepth_ = 0;
  int line_ = 1;
  int startLine_ = 1;
  bool insideAction_ = false;
  Item item_;
  std::string errText_;
};

// ---- Parse trees ----

struct Tree;

enum class NodeType : uint8_t {
  Text, Action, Bool, Chain, Command, Dot, Field, Identifier, If, List, Nil, Number, Pipe, Range, String,
  Template, Variable, With, Comment, Break, Continue, Else, End,
};

struct Node {
  Node(NodeType t, int p, const Tree* tr) : type(t), pos(p), tree(tr) {}
  virtual ~Node() = default;
  // Go's text form of the node, shown in execution errors.
  virtual void WriteTo(std::string& out) const = 0;
  std::string String() const {
    std::string s;
    WriteTo(s);
    return s;
  }
  NodeType type;
  int pos;
  const Tree* tree;
};

struct ListNode : Node {
  ListNode(int p, const Tree* t) : Node(NodeType::List, p, t) {}
  void WriteTo(std::string& out) const override;
  std::vector<Node*> nodes;
};

struct TextNode : Node {
  TextNode(int p, const Tree* t, std::string_view s) : Node(NodeType::Text, p, t), text(s) {}
  void WriteTo(std::string& out) const override { out += text; }
  std::string_view text;
};

struct CommentNode : Node {
  CommentNode(int p, const Tree* t, std::string_view s) : Node(NodeType::Comment, p, t), text(s) {}
  void WriteTo(std::string& out) const override;
  std::string_view text;
};

struct VariableNode;
struct CommandNode;

struct PipeNode : Node {
  PipeNode(int p, const Tree* t, int l) : Node(NodeType::Pipe, p, t), line(l) {}
  void WriteTo(std::string& out) const override;
  int line;
  bool isAssign = false;
  std::vector<VariableNode*> decl;
  std::vector<CommandNode*> cmds;
};

struct ActionNode : Node {
  ActionNode(int p, const Tree* t, int l, PipeNode* pp) : Node(NodeType::Action, p, t), line(l), pipe(pp) {}
  void WriteTo(std::string& out) const override;
  int line;
  PipeNode* pipe;
};

struct CommandNode : Node {
  CommandNode(int p, const Tree* t) : Node(NodeType::Command, p, t) {}
  void WriteTo(std::string& out) const override;
  std::vector<Node*> args;
};

struct IdentifierNode : Node {
  IdentifierNode(int p, const Tree* t, std::string_view s) : Node(NodeType::Identifier, p, t), ident(s) {}
  void WriteTo(std::string& out) const override { out += ident; }
  std::string ident;
};

// $x, $x.a.b; ident[0] is the variable's name with its "$".
struct VariableNode : Node {
  VariableNode(int p, const Tree* t, std::vector<std::string> id) : Node(NodeType::Variable, p, t), ident(std::move(id)) {}
  void WriteTo(std::string& out) const override;
  std::vector<std::string> ident;
};

struct DotNode : Node {
  DotNode(int p, const Tree* t) : Node(NodeType::Dot, p, t) {}
  void WriteTo(std::string& out) const override { out += '.'; }
};

struct NilNode : Node {
  NilNode(int p, const Tree* t) : Node(NodeType::Nil, p, t) {}
  void WriteTo(std::string& out) const override { out += "nil"; }
};

// .a.b.c
struct FieldNode : Node {
  FieldNode(int p, const Tree* t, std::vector<std::string> id) : Node(NodeType::Field, p, t), ident(std::move(id)) {}
  void WriteTo(std::string& out) const override;
  std::vector<std::string> ident;
};

// (pipeline).a.b or a term other than a field or variable followed by fields.
struct ChainNode : Node {
  ChainNode(int p, const Tree* t, Node* n) : Node(NodeType::Chain, p, t), node(n) {}
  void WriteTo(std::string& out) const override;
  Node* node;
  std::vector<std::string> field;
};

struct BoolNode : Node {
  BoolNode(int p, const Tree* t, bool v) : Node(NodeType::Bool, p, t), value(v) {}
  void WriteTo(std::string& out) const override { out += value ? "true" : "false"; }
  bool value;
};

struct NumberNode : Node {
  NumberNode(int p, const Tree* t, std::string_view s) : Node(NodeType::Number, p, t), text(s) {}
  void WriteTo(std::string& out) const override { out += text; }
  bool isInt = false, isUint = false, isFloat = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view text;
};

struct StringNode : Node {
  StringNode(int p, const Tree* t, std::string_view q, std::string s)
      : Node(NodeType::String, p, t), quoted(q), value(Value::Text(std::move(s))) {}
  void WriteTo(std::string& out) const override { out += quoted; }
  std::string_view quoted;
  Value value;
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType ty, int p, const Tree* t, int l, PipeNode* pp, ListNode* li, ListNode* el)
      : Node(ty, p, t), line(l), pipe(pp), list(li), elseList(el) {}
  void WriteTo(std::string& out) const override;
  int line;
  PipeNode* pipe;
  ListNode* list;
  ListNode* elseList;
};

struct TemplateNode : Node {
  TemplateNode(int p, const Tree* t, int l, std::string n, PipeNode* pp)
      : Node(NodeType::Template, p, t), line(l), name(std::move(n)), pipe(pp) {}
  void WriteTo(std::string& out) const override;
  int line;
  std::string name;
  PipeNode* pipe;
};

// break, continue, and the else and end markers the parser uses.
struct MarkerNode : Node {
  MarkerNode(NodeType ty, int p, const Tree* t, int l) : Node(ty, p, t), line(l) {}
  void WriteTo(std::string& out) const override;
  int line;
};

// One parsed template. Its nodes live as long as the tree.
struct Tree {
  std::string name;
  std::string parseName;                    // the template whose Parse call made it, for positions
  std::shared_ptr<const std::string> text;  // the parsed text; nodes view into it
  ListNode* root = nullptr;
  std::vector<std::unique_ptr<Node>> nodes;

  template <class T, class... A>
  T* Make(A&&... args) {
    auto n = std::make_unique<T>(std::forward<A>(args)...);
    T* p = n.get();
    nodes.push_back(std::move(n));
    return p;
  }
  // "NAME:LINE:COL" of a node, Go's ErrorContext location (0-based column).
  std::string Location(const Node* n) const;
};

// Go's parse.IsEmptyTree: only blanks and comments.
bool IsEmptyTree(const Node* n);

using TreeSet = std::map<std::string, std::shared_ptr<Tree>, std::less<>>;

// Parses text as the template `name`: the result holds its tree and those of
// its {{define}} and {{block}} clauses. Calls of names that are neither in
// `funcs` nor built-in fail to parse.
tarqo::Result<TreeSet> ParseText(const std::string& name, std::string_view text, std::string_view left,
                                 std::string_view right, const FuncMap& funcs, int maxNesting);

// ---- The set and execution ----

}  // namespace tmpl::detail

namespace tmpl {

// The state shared by the templates of one set.
class Common {
 public:
  std::map<std::string, std::shared_ptr<const detail::Tree>, std::less<>> trees;
  FuncMap funcs;
  std::string left, right;
  Limits limits;
};

}  // namespace tmpl

namespace tmpl::detail {

// Go's built-in functions' names, which the parser accepts.
bool IsBuiltin(std::string_view name);

tarqo::Result<std::string> Execute(const Common& common, const std::string& name, const Value& data,
                                   Budget* budget);

// A text of n bytes past the bound of max: "text of N bytes exceeds M bytes".
tarqo::Error TextTooLong(uint64_t n, uint64_t max);

}  // namespace tmpl::detail
