// The parser: a recursive descent over the lexer's items that builds one
// tree per template, in the shape (and with the positions) of Go's parser,
// since execution errors name the nodes and positions it makes.
#include <algorithm>

#include "strconv/strconv.h"
#include "template/internal.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tmpl::detail {

// ---- Text forms of the nodes ----

void ListNode::WriteTo(std::string& out) const {
  for (const Node* n : nodes) n->WriteTo(out);
}

// The text goes out unchanged between "{{" and "}}", so any comment marks must already be in it.
// The text forms here use the default braces even when the template was parsed with other
// delimiters.
void CommentNode::WriteTo(std::string& out) const {
  out += "{{";
  out += text;
  out += "}}";
}

void PipeNode::WriteTo(std::string& out) const {
  // Two declared variables and two commands come out as "$i, $e := .X | f"; isAssign turns the
  // ":=" into "=".
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); i++) {
      if (i > 0) out += ", ";
      decl[i]->WriteTo(out);
    }
    out += isAssign ? " = " : " := ";
  }
  for (size_t i = 0; i < cmds.size(); i++) {
    if (i > 0) out += " | ";
    cmds[i]->WriteTo(out);
  }
}

void ActionNode::WriteTo(std::string& out) const {
  out += "{{";
  pipe->WriteTo(out);
  out += "}}";
}

void CommandNode::WriteTo(std::string& out) const {
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += ' ';
    // A pipeline used as an argument needs its parentheses back: without them "f (g .X)" would
    // read "f g .X", which is one command with two arguments.
    if (args[i]->type == NodeType::Pipe) {
      out += '(';
      args[i]->WriteTo(out);
      out += ')';
      continue;
    }
    args[i]->WriteTo(out);
  }
}

namespace {
// With leadingDot, {"A", "B"} becomes ".A.B". Variables pass false because their first element
// already carries the "$", so {"$x", "A"} becomes "$x.A".
void JoinIdents(std::string& out, const std::vector<std::string>& ident, bool leadingDot) {
  for (size_t i = 0; i < ident.size(); i++) {
    if (i > 0 || leadingDot) out += '.';
    out += ident[i];
  }
}
}  // namespace

void VariableNode::WriteTo(std::string& out) const { JoinIdents(out, ident, false); }
void FieldNode::WriteTo(std::string& out) const { JoinIdents(out, ident, true); }

void ChainNode::WriteTo(std::string& out) const {
  if (node->type == NodeType::Pipe) {
    out += '(';
    node->WriteTo(out);
    out += ')';
  } else {
    node->WriteTo(out);
  }
  JoinIdents(out, field, true);
}

// An "else if" is stored as an if node alone in the else list, so it is written as "{{else}}{{if
// ...}}...{{end}}{{end}}" and not in its short form.
void BranchNode::WriteTo(std::string& out) const {
  out += type == NodeType::If ? "{{if " : type == NodeType::Range ? "{{range " : "{{with ";
  pipe->WriteTo(out);
  out += "}}";
  list->WriteTo(out);
  if (elseList) {
    out += "{{else}}";
    elseList->WriteTo(out);
  }
  out += "{{end}}";
}

void TemplateNode::WriteTo(std::string& out) const {
  out += "{{template ";
  out += tarqo::Quote(name);
  if (pipe) {
    out += ' ';
    pipe->WriteTo(out);
  }
  out += "}}";
}

void MarkerNode::WriteTo(std::string& out) const {
  switch (type) {
    case NodeType::Break: out += "{{break}}"; break;
    case NodeType::Continue: out += "{{continue}}"; break;
    case NodeType::Else: out += "{{else}}"; break;
    default: out += "{{end}}"; break;
  }
}

std::string Tree::Location(const Node* n) const {
  const Tree* tree = n->tree ? n->tree : this;
  std::string_view before = std::string_view(*tree->text).substr(0, n->pos);
  size_t nl = before.rfind('\n');
  int col = nl == std::string_view::npos ? n->pos : n->pos - static_cast<int>(nl + 1);
  int line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
  return tarqo::Sprintf("%s:%d:%d", tree->parseName, line, col);
}

// Decides whether a body may be replaced by, or must give way to, another of the same name. A null
// node, comments, white space and lists of only these are empty; an action never is, even if it
// would print nothing.
bool IsEmptyTree(const Node* n) {
  if (!n) return true;
  switch (n->type) {
    case NodeType::Comment: return true;
    case NodeType::List:
      return std::all_of(static_cast<const ListNode*>(n)->nodes.begin(), static_cast<const ListNode*>(n)->nodes.end(),
                         [](const Node* c) { return IsEmptyTree(c); });
    case NodeType::Text: return tarqo::utf8::TrimSpace(static_cast<const TextNode*>(n)->text).empty();
    default: return false;
  }
}

// ---- The parser ----

namespace {

// Thrown by Errorf from any depth of the descent and turned into an ordinary error in ParseText,
// so it must not be thrown outside that call.
struct ParseError {
  std::string message;
};

// The parsing state of one tree; {{define}} and {{block}} bodies get their own.
class Parser {
 public:
  Parser(std::shared_ptr<Tree> tree, Lexer* lex, TreeSet* treeSet, const FuncMap* funcs, int maxNesting,
         int* nesting)
      : t_(std::move(tree)), lex_(lex), treeSet_(treeSet), funcs_(funcs), maxNesting_(maxNesting),
        nesting_(nesting) {
    // "$" is visible in each tree from the start. It sits below every varCount that BranchControl
    // saves, so cutting vars_ back never removes it.
    vars_.push_back("$");
  }

  // The whole text of a Parse call.
  void Parse() {
    t_->root = t_->Make<ListNode>(Peek().pos, t_.get());
    while (Peek().typ != ItemType::Eof) {
      if (Peek().typ == ItemType::LeftDelim) {
        Item delim = Next();
        // A define is recognized only here, at the top level. Inside a branch, a block or another
        // definition it reaches Action, which hands it to Pipeline, where it is rejected as
        // unexpected.
        if (NextNonSpace().typ == ItemType::Define) {
          auto nt = std::make_shared<Tree>();
          nt->name = "definition";  // replaced once the name is read
          nt->text = t_->text;
          nt->parseName = t_->parseName;
          // The new parser shares the lexer but has its own push-back buffer, so this one must
          // hold no pushed-back items at the hand-over. Both the delimiter and the keyword have
          // been consumed by now.
          Parser(nt, lex_, treeSet_, funcs_, maxNesting_, nesting_).ParseDefinition();
          continue;
        }
        // Not a define: the item just read is still in token_[0], so restoring the delimiter above
        // it lets TextOrAction start the action again.
        Backup2(delim);
      }
      Node* n = TextOrAction();
      // ItemList consumes the end or else that belongs to an open construct, so one that arrives
      // here has nothing to close.
      if (n->type == NodeType::End || n->type == NodeType::Else) {
        Errorf("unexpected " + n->String());
      }
      t_->root->nodes.push_back(n);
    }
    // The main tree is added after the definitions found in its text. If only definitions and
    // white space were there, its root is empty and cannot displace a definition of the same name.
    Add();
  }

 private:
  // ---- Items ----
  Item Next() {
    // token_ is a small stack of pushed-back items with peekCount_ entries, read from the top
    // index down to 0. A fresh item is always lexed into token_[0], and only when the stack is
    // empty.
    if (peekCount_ > 0) {
      peekCount_--;
    } else {
      token_[0] = lex_->NextItem();
    }
    return token_[peekCount_];
  }
  // Makes the item last returned by Next readable again. It works because Next leaves the item in
  // its slot, so nothing may overwrite the buffer in between.
  void Backup() { peekCount_++; }
  // Puts t1 in front of the item still held in token_[0]. That item must be the last one lexed and
  // already consumed, or the order of the input is lost.
  void Backup2(const Item& t1) {
    token_[1] = t1;
    peekCount_ = 2;
  }
  // The arguments are in reading order: t2 comes back first, then t1, then the item in token_[0].
  void Backup3(const Item& t2, const Item& t1) {
    token_[1] = t1;
    token_[2] = t2;
    peekCount_ = 3;
  }
  Item Peek() {
    if (peekCount_ > 0) return token_[peekCount_ - 1];
    peekCount_ = 1;
    token_[0] = lex_->NextItem();
    return token_[0];
  }
  Item NextNonSpace() {
    Item token;
    do {
      token = Next();
    } while (token.typ == ItemType::Space);
    return token;
  }
  // The spaces skipped on the way are consumed for good; only the item after them is pushed back.
  // Callers that need to know about a space must use Peek first.
  Item PeekNonSpace() {
    Item token = NextNonSpace();
    Backup();
    return token;
  }
  Item Expect(ItemType expected, std::string_view context) {
    Item token = NextNonSpace();
    if (token.typ != expected) Unexpected(token, context);
    return token;
  }

  // ---- Errors ----
  [[noreturn]] void Errorf(const std::string& msg) {
    // The line is that of token_[0], the last item this parser lexed, even when the error concerns
    // an older item that was pushed back.
    throw ParseError{tarqo::Sprintf("template: %s:%d: %s", t_->parseName, token_[0].line, msg)};
  }
  [[noreturn]] void Unexpected(const Item& token, std::string_view context) {
    // An Error item carries the lexer's message in val, which replaces the usual "unexpected ..."
    // wording.
    if (token.typ == ItemType::Error) {
      std::string extra;
      if (actionLine_ != 0 && actionLine_ != token.line) {
        extra = tarqo::Sprintf(" in action started at %s:%d", t_->parseName, actionLine_);
        // Avoids saying "action" twice: "unclosed action" plus " in action started at t:3" becomes
        // "unclosed action started at t:3".
        if (token.val.ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
      }
      Errorf(std::string(token.val) + extra);
    }
    Errorf(tarqo::Sprintf("unexpected %s in %s", ItemString(token), context));
  }

  // Guards the C++ stack against deeply nested input.
  struct Nest {
    explicit Nest(Parser* p) : p(p) {
      // The counter is shared with the parsers of definitions and blocks, so nesting adds up
      // across them. With a limit of 2, the third open level makes it 3 and fails. A throw here
      // skips the destructor, which does no harm because the whole parse is abandoned.
      if (++*p->nesting_ > p->maxNesting_) {
        p->Errorf(tarqo::Sprintf("exceeded maximum nesting depth (%d)", p->maxNesting_));
      }
    }
    ~Nest() { --*p->nesting_; }
    Parser* p;
  };

  // Within one ParseText call a name may have one body with content. An empty tree already stored
  // is replaced, a new empty one is dropped in favour of the stored one, and two with content are
  // an error.
  void Add() {
    auto it = treeSet_->find(t_->name);
    if (it == treeSet_->end() || IsEmptyTree(it->second->root)) {
      (*treeSet_)[t_->name] = t_;
      return;
    }
    if (!IsEmptyTree(t_->root)) Errorf(tarqo::Sprintf("template: multiple definition of template %q", t_->name));
  }

  // Only the name is checked while parsing, so a function must be in the map before a template
  // that uses it is parsed.
  bool HasFunction(std::string_view name) const { return funcs_->contains(name) || IsBuiltin(name); }

  // ---- Grammar ----
  void ParseDefinition() {
    constexpr std::string_view context = "define clause";
    Item name = NextNonSpace();
    if (name.typ != ItemType::String && name.typ != ItemType::RawString) Unexpected(name, context);
    auto unquoted = strconv::Unquote(name.val);
    if (!unquoted.ok()) Errorf(unquoted.error().Message());
    t_->name = *unquoted;
    Expect(ItemType::RightDelim, context);
    // The list ends at the first end or else that no inner construct took. An else has no meaning
    // for a definition, so anything but end is rejected below.
    auto [list, end] = ItemList();
    t_->root = list;
    if (end->type != NodeType::End) Errorf(tarqo::Sprintf("unexpected %s in %s", end->String(), context));
    Add();
  }

  // Reads nodes up to an end or else and returns that marker beside the list, not in it. The
  // caller judges whether the marker fits. Running out of input is an error, since a list read
  // here must be closed.
  std::pair<ListNode*, Node*> ItemList() {
    ListNode* list = t_->Make<ListNode>(PeekNonSpace().pos, t_.get());
    while (PeekNonSpace().typ != ItemType::Eof) {
      Node* n = TextOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else) return {list, n};
      list->nodes.push_back(n);
    }
    Errorf("unexpected EOF");
  }

  Node* TextOrAction() {
    Item token = NextNonSpace();
    switch (token.typ) {
      case ItemType::Text: return t_->Make<TextNode>(token.pos, t_.get(), token.val);
      case ItemType::LeftDelim: {
        // Remembered so that Unexpected can tell where an action began when the lexer fails on a
        // later line. Zero means that no action is open.
        actionLine_ = token.line;
        Node* n = Action();
        actionLine_ = 0;
        return n;
      }
      case ItemType::Comment: return t_->Make<CommentNode>(token.pos, t_.get(), token.val);
      default: Unexpected(token, "input");
    }
  }

  Node* Action() {
    Item token = NextNonSpace();
    switch (token.typ) {
      case ItemType::Block: return BlockControl();
      case ItemType::Break: return LoopControl(token, NodeType::Break, "{{break}}");
      case ItemType::Continue: return LoopControl(token, NodeType::Continue, "{{continue}}");
      case ItemType::Else: return ElseControl();
      case ItemType::End: return t_->Make<MarkerNode>(NodeType::End, Expect(ItemType::RightDelim, "end").pos,
                                                      t_.get(), 0);
      case ItemType::If: return BranchControl(NodeType::If, "if");
      case ItemType::Range: return BranchControl(NodeType::Range, "range");
      case ItemType::Template: return TemplateControl();
      case ItemType::With: return BranchControl(NodeType::With, "with");
      default: break;
    }
    // No keyword matched, so the item is the start of a pipeline and goes back for Pipeline to
    // read.
    Backup();
    token = Peek();
    // Variables are not popped: they persist until "end".
    PipeNode* pipe = Pipeline("command", ItemType::RightDelim);
    return t_->Make<ActionNode>(token.pos, t_.get(), token.line, pipe);
  }

  Node* LoopControl(const Item& keyword, NodeType type, std::string_view context) {
    Item token = NextNonSpace();
    if (token.typ != ItemType::RightDelim) Unexpected(token, context);
    // rangeDepth_ counts only the range bodies open in this tree. A break in a block or definition
    // fails even when that block stands inside a range, because its parser starts at zero.
    if (rangeDepth_ == 0) Errorf(std::string(context) + " outside {{range}}");
    return t_->Make<MarkerNode>(type, keyword.pos, t_.get(), keyword.line);
  }

  Node* ElseControl() {
    // "{{else if ..." and "{{else with ..." are "{{else}}{{if ..." and "{{else}}{{with ...".
    Item peek = PeekNonSpace();
    // The "if" or "with" stays pushed back for BranchControl to find with Peek, and no right
    // delimiter is consumed. The marker takes that keyword's position, which later becomes the
    // position of the nested else list.
    if (peek.typ == ItemType::If || peek.typ == ItemType::With) {
      return t_->Make<MarkerNode>(NodeType::Else, peek.pos, t_.get(), peek.line);
    }
    Item token = Expect(ItemType::RightDelim, "else");
    return t_->Make<MarkerNode>(NodeType::Else, token.pos, t_.get(), token.line);
  }

  // if, range and with. An "else if" ("else with") chain is read in a loop,
  // each link nesting in the else list of the one before, as Go's parser
  // builds it: the last link's {{end}} closes them all.
  Node* BranchControl(NodeType type, std::string_view context) {
    // One level covers the whole chain, because its links are read in a loop rather than by
    // recursion. "{{if}}" with ten "else if" links counts as one, while an if inside a body counts
    // as another.
    Nest nest(this);
    struct Link {
      PipeNode* pipe;
      ListNode* list;
      int elsePos;  // where the "if" or "with" after the link's else stands
    };
    std::vector<Link> chain;
    ListNode* elseList = nullptr;
    size_t varCount = vars_.size();  // variables stay visible to the end of the chain
    for (;;) {
      PipeNode* pipe = Pipeline(context, ItemType::RightDelim);
      // Raised for the body alone: a break in the pipeline or in the range's else list does not
      // belong to this range.
      if (type == NodeType::Range) rangeDepth_++;
      auto [list, next] = ItemList();
      if (type == NodeType::Range) rangeDepth_--;
      chain.push_back({pipe, list, next->pos});
      if (next->type != NodeType::Else) break;
      // A chain continues only with its own keyword. For "{{if .A}}...{{else with .B}}" the "with"
      // is left in place, and ItemList then rejects it as unexpected input.
      if ((type == NodeType::If && Peek().typ == ItemType::If) ||
          (type == NodeType::With && Peek().typ == ItemType::With)) {
        Next();
        continue;
      }
      auto [el, end] = ItemList();
      elseList = el;
      // A second else ends up here, as in "{{if .A}}x{{else}}y{{else}}z{{end}}".
      if (end->type != NodeType::End) Errorf("expected end; found " + end->String());
      break;
    }
    // Drops the variables declared in the pipelines and bodies of the chain, so later text can't
    // refer to them.
    vars_.resize(varCount);
    Node* node = nullptr;
    // Builds from the last link outwards, since each node needs its finished else list. For if A,
    // else if B, else C: first B gets the list of C, then A gets a new list holding just the B
    // node.
    for (size_t i = chain.size(); i-- > 0;) {
      ListNode* el = elseList;
      if (node) {
        el = t_->Make<ListNode>(chain[i].elsePos, t_.get());
        el->nodes.push_back(node);
      }
      const Link& l = chain[i];
      node = t_->Make<BranchNode>(type, l.pipe->pos, t_.get(), l.pipe->line, l.pipe, l.list, el);
    }
    return node;
  }

  Node* BlockControl() {
    constexpr std::string_view context = "block clause";
    Nest nest(this);
    Item token = NextNonSpace();
    std::string name = ParseTemplateName(token, context);
    // Read by this parser, so the argument may use the variables visible around the block. It
    // can't be left out: CheckPipeline reports a missing value.
    PipeNode* pipe = Pipeline(context, ItemType::RightDelim);

    auto block = std::make_shared<Tree>();
    block->name = name;
    block->text = t_->text;
    block->parseName = t_->parseName;
    // A fresh parser means the body sees only "$" and no enclosing range. Pipeline has just
    // consumed the right delimiter, so no pushed-back item is stranded in this one.
    Parser bp(block, lex_, treeSet_, funcs_, maxNesting_, nesting_);
    auto [list, end] = bp.ItemList();
    block->root = list;
    if (end->type != NodeType::End) Errorf(tarqo::Sprintf("unexpected %s in %s", end->String(), context));
    // The body joins the set under the block's name, while the enclosing tree receives just a call
    // to it. A block is thus a definition and a template action in one.
    bp.Add();
    return t_->Make<TemplateNode>(token.pos, t_.get(), token.line, name, pipe);
  }

  Node* TemplateControl() {
    constexpr std::string_view context = "template clause";
    Item token = NextNonSpace();
    std::string name = ParseTemplateName(token, context);
    PipeNode* pipe = nullptr;
    // The pipeline is optional here; pipe stays null for "{{template \"x\"}}".
    if (NextNonSpace().typ != ItemType::RightDelim) {
      Backup();
      // Variables are not popped: they persist until "end".
      pipe = Pipeline(context, ItemType::RightDelim);
    }
    return t_->Make<TemplateNode>(token.pos, t_.get(), token.line, std::move(name), pipe);
  }

  std::string ParseTemplateName(const Item& token, std::string_view context) {
    if (token.typ != ItemType::String && token.typ != ItemType::RawString) Unexpected(token, context);
    auto s = strconv::Unquote(token.val);
    if (!s.ok()) Errorf(s.error().Message());
    return *s;
  }

  PipeNode* Pipeline(std::string_view context, ItemType end) {
    Item token = PeekNonSpace();
    PipeNode* pipe = t_->Make<PipeNode>(token.pos, t_.get(), token.line);
    // Declarations or assignments first.
    for (;;) {
      Item v = PeekNonSpace();
      if (v.typ != ItemType::Variable) break;
      Next();
      // "$x foo" needs "foo" (not ":=") to tell that $x is an argument, so the
      // item after the variable is kept to push back.
      Item tokenAfterVariable = Peek();
      Item next = PeekNonSpace();
      if (next.typ == ItemType::Assign || next.typ == ItemType::Declare) {
        pipe->isAssign = next.typ == ItemType::Assign;
        NextNonSpace();
        pipe->decl.push_back(t_->Make<VariableNode>(v.pos, t_.get(), std::vector<std::string>{std::string(v.val)}));
        vars_.push_back(std::string(v.val));
      } else if (next.typ == ItemType::Char && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(t_->Make<VariableNode>(v.pos, t_.get(), std::vector<std::string>{std::string(v.val)}));
        vars_.push_back(std::string(v.val));
        // The context is more than wording for messages: only "range" may declare two variables.
        // In "range $i, $e := .X" the comma after $i leaves one declaration and the loop goes on
        // to $e; a comma after $e finds two and fails.
        if (context == "range" && pipe->decl.size() < 2) {
          ItemType p = PeekNonSpace().typ;
          if (p == ItemType::Variable || p == ItemType::RightDelim || p == ItemType::RightParen) {
            continue;  // the second variable of a range
          }
          Errorf("range can only initialize variables");
        }
        Errorf(tarqo::Sprintf("too many declarations in %s", context));
      } else if (tokenAfterVariable.typ == ItemType::Space) {
        // The space must come back too, because Command separates arguments by it. Without it "$x
        // .Y", two arguments, would be read as "$x.Y", one variable with a field.
        Backup3(v, tokenAfterVariable);
      } else {
        Backup2(v);
      }
      break;
    }
    for (;;) {
      Item t = NextNonSpace();
      // Consumes the closing item. A right delimiter met while waiting for ")" matches neither
      // this test nor an operand below, so an unclosed parenthesis is reported.
      if (t.typ == end) {
        CheckPipeline(pipe, context);
        return pipe;
      }
      switch (t.typ) {
        case ItemType::Bool: case ItemType::CharConstant: case ItemType::Complex: case ItemType::Dot:
        case ItemType::Field: case ItemType::Identifier: case ItemType::Number: case ItemType::Nil:
        case ItemType::RawString: case ItemType::String: case ItemType::Variable: case ItemType::LeftParen:
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default: Unexpected(t, context);
      }
    }
  }

  void CheckPipeline(const PipeNode* pipe, std::string_view context) {
    // Also catches declarations with nothing after them, as in "{{$x := }}".
    if (pipe->cmds.empty()) Errorf(tarqo::Sprintf("missing value for %s", context));
    // Only the first command of a pipeline may start with an operand that is not executable.
    for (size_t i = 1; i < pipe->cmds.size(); i++) {
      // A literal can't take the result of the stage before it, so ".X | 1" fails at stage 2.
      // args[0] exists because Command refuses to return an empty command.
      switch (pipe->cmds[i]->args[0]->type) {
        case NodeType::Bool: case NodeType::Dot: case NodeType::Nil: case NodeType::Number: case NodeType::String:
          Errorf(tarqo::Sprintf("non executable command in pipeline stage %d", static_cast<int>(i + 1)));
        default: break;
      }
    }
  }

  // Collects operands separated by spaces. A pipe sign is consumed and ends the command; a closing
  // delimiter or parenthesis is pushed back, so that the Pipeline which is waiting for it can
  // check it.
  CommandNode* Command() {
    CommandNode* cmd = t_->Make<CommandNode>(PeekNonSpace().pos, t_.get());
    for (;;) {
      PeekNonSpace();  // skip leading spaces
      // Null means that no operand starts here, as with the space before "}}" in "{{.X }}"; the
      // item after it then ends the command.
      if (Node* operand = Operand()) cmd->args.push_back(operand);
      Item token = Next();
      if (token.typ == ItemType::Space) continue;
      if (token.typ == ItemType::RightDelim || token.typ == ItemType::RightParen) {
        Backup();
      } else if (token.typ != ItemType::Pipe) {
        Unexpected(token, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Errorf("empty command");
    return cmd;
  }

  // Reads a term and the fields attached to it without a space. Fields after a field or variable
  // are merged into one node; after a parenthesized pipeline or a function name they stay a
  // ChainNode around the term.
  Node* Operand() {
    Node* node = Term();
    if (!node) return nullptr;
    if (Peek().typ == ItemType::Field) {
      ChainNode* chain = t_->Make<ChainNode>(Peek().pos, t_.get(), node);
      while (Peek().typ == ItemType::Field) chain->field.push_back(std::string(Next().val.substr(1)));
      // Fields after a field or variable extend it; obvious errors with
      // literals are found here, the rest when executing.
      switch (node->type) {
        case NodeType::Field: {
          // The names are copied into a new node placed at the first attached field. For the term
          // ".A" followed by ".B" the result holds {"A", "B"}.
          std::vector<std::string> ident = static_cast<FieldNode*>(node)->ident;
          ident.insert(ident.end(), chain->field.begin(), chain->field.end());
          return t_->Make<FieldNode>(chain->pos, t_.get(), std::move(ident));
        }
        case NodeType::Variable: {
          std::vector<std::string> ident = static_cast<VariableNode*>(node)->ident;
          ident.insert(ident.end(), chain->field.begin(), chain->field.end());
          return t_->Make<VariableNode>(chain->pos, t_.get(), std::move(ident));
        }
        case NodeType::Bool: case NodeType::String: case NodeType::Number: case NodeType::Nil: case NodeType::Dot:
          Errorf(tarqo::Sprintf("unexpected . after term %q", node->String()));
        default: return chain;
      }
    }
    return node;
  }

  Node* Term() {
    Item token = NextNonSpace();
    switch (token.typ) {
      case ItemType::Identifier:
        if (!HasFunction(token.val)) Errorf(tarqo::Sprintf("function %q not defined", token.val));
        return t_->Make<IdentifierNode>(token.pos, t_.get(), token.val);
      case ItemType::Dot: return t_->Make<DotNode>(token.pos, t_.get());
      case ItemType::Nil: return t_->Make<NilNode>(token.pos, t_.get());
      case ItemType::Variable: return UseVar(token);
      case ItemType::Field:
        return t_->Make<FieldNode>(token.pos, t_.get(), std::vector<std::string>{std::string(token.val.substr(1))});
      case ItemType::Bool: return t_->Make<BoolNode>(token.pos, t_.get(), token.val == "true");
      case ItemType::CharConstant: case ItemType::Complex: case ItemType::Number: return NewNumber(token);
      case ItemType::LeftParen: {
        // Parentheses recurse through Pipeline, Command and Operand back to this method, so each
        // open one counts as a level.
        Nest nest(this);
        return Pipeline("parenthesized pipeline", ItemType::RightParen);
      }
      case ItemType::String: case ItemType::RawString: {
        auto s = strconv::Unquote(token.val);
        if (!s.ok()) Errorf(s.error().Message());
        return t_->Make<StringNode>(token.pos, t_.get(), token.val, std::move(*s));
      }
      default: break;
    }
    // Not an operand: the item goes back and the caller decides whether it is an error.
    Backup();
    return nullptr;
  }

  Node* UseVar(const Item& token) {
    std::string name(token.val);
    size_t dot = name.find('.');
    std::vector<std::string> ident;
    if (dot == std::string::npos) {
      ident.push_back(name);
    } else {
      ident.push_back(name.substr(0, dot));
    }
    // vars_ holds the names with their "$". Duplicates are harmless, since only presence matters
    // and the list is shortened by length.
    if (std::find(vars_.begin(), vars_.end(), ident[0]) == vars_.end()) {
      Errorf(tarqo::Sprintf("undefined variable %q", ident[0]));
    }
    return t_->Make<VariableNode>(token.pos, t_.get(), std::move(ident));
  }

  // Records each numeric form that holds the constant exactly enough to use, so one literal may be
  // several at once: "1" is int, uint and float, "-1" is int and float, "1.5" is float only.
  NumberNode* NewNumber(const Item& token) {
    NumberNode* n = t_->Make<NumberNode>(token.pos, t_.get(), token.val);
    std::string_view text = token.val;
    if (token.typ == ItemType::CharConstant) {
      auto s = strconv::Unquote(text);
      if (!s.ok() || s->empty()) Errorf(tarqo::Sprintf("malformed character constant: %s", text));
      // A single byte is taken as unsigned, so 0xFF gives 255 and not -1 where char is signed.
      // Longer text is decoded as UTF-8.
      int64_t r = s->size() == 1 ? static_cast<unsigned char>((*s)[0])
                                 : static_cast<int64_t>(tarqo::utf8::DecodeRune(*s).cp);
      n->i = r;
      n->u = static_cast<uint64_t>(r);
      n->f = static_cast<double>(r);
      n->isInt = n->isUint = n->isFloat = true;
      return n;
    }
    // Complex constants have no value here.
    if (token.typ == ItemType::Complex || (!text.empty() && text.back() == 'i')) {
      Errorf(tarqo::Sprintf("complex number %s is not supported", text));
    }
    // Unsigned and signed are tried separately because neither range contains the other:
    // 18446744073709551615 fits only the first, -1 only the second.
    if (auto u = strconv::ParseUint(text, 0); u.ok()) {
      n->isUint = true;
      n->u = *u;
    }
    if (auto i = strconv::ParseInt(text, 0); i.ok()) {
      n->isInt = true;
      n->i = *i;
      if (*i == 0) {
        n->isUint = true;  // for -0
        n->u = 0;
      }
    }
    if (n->isInt) {
      n->isFloat = true;
      n->f = static_cast<double>(n->i);
    } else if (n->isUint) {
      n->isFloat = true;
      n->f = static_cast<double>(n->u);
    } else if (auto f = strconv::ParseFloat(text); f.ok()) {
      // A float that looks like an integer is one too large for 64 bits.
      if (text.find_first_of(".eEpP") == std::string_view::npos) {
        // Reached by 18446744073709551616, for example: both integer parses fail, and accepting
        // the float would silently lose digits.
        Errorf(tarqo::Sprintf("integer overflow: %q", text));
      }
      n->isFloat = true;
      n->f = *f;
      // The bounds come first because converting an out-of-range double to an integer is
      // undefined. The upper one is exclusive: 2^63 itself does not fit. The round trip then keeps
      // whole values only, so "1e3" is also the integer 1000 and "1.5" is not.
      if (*f >= -9223372036854775808.0 && *f < 9223372036854775808.0 && static_cast<double>(static_cast<int64_t>(*f)) == *f) {
        n->isInt = true;
        n->i = static_cast<int64_t>(*f);
      }
      if (*f >= 0 && *f < 18446744073709551616.0 && static_cast<double>(static_cast<uint64_t>(*f)) == *f) {
        n->isUint = true;
        n->u = static_cast<uint64_t>(*f);
      }
    }
    if (!n->isInt && !n->isUint && !n->isFloat) Errorf(tarqo::Sprintf("illegal number syntax: %q", text));
    return n;
  }

  std::shared_ptr<Tree> t_;
  Lexer* lex_;
  TreeSet* treeSet_;
  const FuncMap* funcs_;
  int maxNesting_;
  // Owned by ParseText and common to all parsers of one call.
  int* nesting_;
  Item token_[3];
  int peekCount_ = 0;
  // Names visible at this point of the tree, appended by Pipeline and cut back by BranchControl.
  std::vector<std::string> vars_;
  int rangeDepth_ = 0;
  int actionLine_ = 0;
};

}  // namespace

tarqo::Result<TreeSet> ParseText(const std::string& name, std::string_view text, std::string_view left,
                                 std::string_view right, const FuncMap& funcs, int maxNesting) {
  TreeSet treeSet;
  auto tree = std::make_shared<Tree>();
  tree->name = name;
  tree->parseName = name;
  // A copy that the trees share, because Location needs the text long after the caller's view may
  // be gone. The lexer reads this copy, so it must be made first.
  tree->text = std::make_shared<const std::string>(text);
  // "break" and "continue" are functions when the map defines them.
  Lexer lex(*tree->text, left, right, !funcs.contains("break"), !funcs.contains("continue"));
  int nesting = 0;
  try {
    // On an error the set is dropped with the trees already added to it, so the caller never sees
    // part of a parse.
    Parser(tree, &lex, &treeSet, &funcs, maxNesting, &nesting).Parse();
  } catch (const ParseError& e) {
    return tarqo::Error::New(e.message);
  }
  return treeSet;
}

}  // namespace tmpl::detail
