/*
 * Turns a parsed Rego module, or a single rule, term or expression, back into source text.
 * FormatModule picks the syntax options, sorts the comments, sets aside those inside template
 * strings, and then drives one Writer through the package, the imports and the rules in source
 * order. The Writer walks the tree and appends to one buffer, taking its line breaks from the rows
 * that the tree's locations give. Comments are merged in by a cursor that moves forward with the
 * rows, so whatever is written must first announce its row through InsertComments. Errors do not
 * stop the writing: the first one is kept, and the entry functions check it before returning the
 * text.
 */
#include "rego/syntax/format.h"

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>

#include "rego/value/errors.h"
#include "rego/syntax/parser.h"
#include "rego/value/stack.h"
#include "utils/sprintf.h"

namespace rego {

namespace {

// Infix operators by built-in name: symbol and declared arity.
struct InfixOp {
  const char* name;
  const char* symbol;
  // Counts the operands without the result. A statement call with one argument more carries its
  // result last and is written as `c = a + b`.
  int arity;
};
// `and` and `or` here are the set operators & and |; the logical and/or between bodies are
// expressions of their own, written by WriteLogical. Both membership built-ins share the symbol
// `in`.
const InfixOp kInfix[] = {
    {"eq", "=", 2},     {"assign", ":=", 2}, {"equal", "==", 2}, {"neq", "!=", 2}, {"lt", "<", 2},
    {"lte", "<=", 2},   {"gt", ">", 2},      {"gte", ">=", 2},   {"plus", "+", 2}, {"minus", "-", 2},
    {"mul", "*", 2},    {"div", "/", 2},     {"rem", "%", 2},    {"and", "&", 2},  {"or", "|", 2},
    {"internal.member_2", "in", 2}, {"internal.member_3", "in", 3},
};

const InfixOp* FindInfix(std::string_view name) {
  for (const auto& op : kInfix)
    if (name == op.name) return &op;
  return nullptr;
}

// Gives the operator's name in the spelling that kInfix uses, whether the parser left it as a
// plain variable or as a dotted ref such as internal.member_2.
std::string OpName(const Term& op) {
  if (op.value.Is(Kind::Var)) return op.value.Str();
  if (op.value.Is(Kind::Ref)) return RefString(op.value.Elems());
  return op.String();
}

bool TextStartsWith(const Location& l, char c) {
  std::string_view t = l.Text();
  return !t.empty() && t[0] == c;
}

// Added to a text's first row this gives its last row: a text on one row counts 0, one spread over
// three rows counts 2.
int RowsIn(std::string_view t) { return static_cast<int>(std::count(t.begin(), t.end(), '\n')); }

// The row of the bracket closing the first `open` in the location's text
// (skipping a first pair of skipOpen/skipClose); -1 when not found. Only the
// newlines inside the skipped pair and inside the matched pair count. Each
// source's brackets are matched once, so that composites nested thousands
// deep are not scanned again at every level.
class BracketRows {
 public:
  // The skipped pair keeps a brace in a rule's parameters or key from being taken for the body's.
  // For a rule on row 4 whose parameter list holds one newline and whose body holds two, the
  // result is 4 + 1 + 2 = 7. A result of -1 can go straight to InsertComments, which then finds no
  // comment above that row and does nothing.
  int ClosingRow(char skipOpen, char skipClose, char open, char close, const Location& loc) {
    const SourceFile* file = loc.Source();
    if (!file) return -1;
    Source& src = sources_[file];
    std::string_view all = file->Text();
    const int end = loc.Offset() + loc.Length();
    int i = loc.Offset();
    int offset = 0;
    if (skipOpen) {
      i = Find(all, i, end, skipOpen);
      if (i >= end) return -1;
      int m = Match(src, all, skipOpen, skipClose, i);
      if (m < 0 || m >= end) return -1;
      offset += NewlinesBetween(src, all, i, m);
      i = m;
    }
    i = Find(all, i, end, open);
    if (i >= end) return -1;
    int m = Match(src, all, open, close, i);
    if (m < 0 || m >= end) return -1;
    return loc.Row() + offset + NewlinesBetween(src, all, i, m);
  }

 private:
  struct Source {
    std::vector<int> newlines;                               // positions of '\n', ascending
    // Keyed by the opening character alone, so a given opening character must be asked for with
    // the same closing one each time; the first request decides what is stored.
    std::map<char, std::vector<std::pair<int, int>>> pairs;  // by opening char: (open, close), by open
    bool lined = false;
  };

  static int Find(std::string_view all, int from, int end, char c) {
    for (int i = from; i < end; i++)
      if (all[static_cast<size_t>(i)] == c) return i;
    return end;
  }

  // The position closing the `open` at `at`, counting only this pair; -1 when unclosed.
  static int Match(Source& src, std::string_view all, char open, char close, int at) {
    // The first request for an opening character scans the whole source once. The stack holds
    // indexes into `found` rather than pointers, because the vector grows during the scan. Entries
    // are added as brackets open, so they are sorted by opening position and can be searched by
    // halves.
    auto it = src.pairs.find(open);
    if (it == src.pairs.end()) {
      std::vector<std::pair<int, int>> found;
      std::vector<size_t> stack;
      for (size_t k = 0; k < all.size(); k++) {
        if (all[k] == open) {
          stack.push_back(found.size());
          found.emplace_back(static_cast<int>(k), -1);
        } else if (all[k] == close && !stack.empty()) {
          found[stack.back()].second = static_cast<int>(k);
          stack.pop_back();
        }
      }
      it = src.pairs.emplace(open, std::move(found)).first;
    }
    const auto& v = it->second;
    // No closing position is below -1, so searching for (at, -1) lands on the entry that opens at
    // `at` whether or not it was closed.
    auto p = std::lower_bound(v.begin(), v.end(), std::make_pair(at, -1));
    return p != v.end() && p->first == at ? p->second : -1;
  }

  static int NewlinesBetween(Source& src, std::string_view all, int from, int to) {
    // The flag is needed besides the list: a source without newlines has an empty list and would
    // be scanned again on each call.
    if (!src.lined) {
      for (size_t k = 0; k < all.size(); k++)
        if (all[k] == '\n') src.newlines.push_back(static_cast<int>(k));
      src.lined = true;
    }
    auto a = std::upper_bound(src.newlines.begin(), src.newlines.end(), from);
    auto b = std::lower_bound(src.newlines.begin(), src.newlines.end(), to);
    return b > a ? static_cast<int>(b - a) : 0;
  }

  std::map<const SourceFile*, Source> sources_;
};

bool IsTrueTerm(const Term& t) { return t.value.Is(Kind::Boolean) && t.value.AsBool(); }

// One element of an iterable: a term, an object item or an expression.
struct Elem {
  // Either `term` (with `value` for object items) or `expr` is set. The pointers refer into the
  // tree being written and own nothing, so an Elem must not outlive the nodes it was built from.
  const Term* term = nullptr;
  const Term* value = nullptr;  // object items
  const Expr* expr = nullptr;
  const Location& Loc() const { return expr ? expr->loc : term->loc; }
};

// Whether a value holds a generated var. Composites seen before are in
// `seen`: every level of a nested literal asks about all the levels below.
bool HasGeneratedVar(const Value& v, std::unordered_map<const void*, bool>* seen) {
  // The recursion goes one level deeper for each nested literal. When the stack runs low, the same
  // call carries on on a new one; the other recursive functions here do likewise.
  if (StackLow()) return OnNewStack([&] { return HasGeneratedVar(v, seen); });
  switch (v.kind()) {
    case Kind::Var: return v.Str().rfind("$", 0) == 0 || v.Str().rfind("__local", 0) == 0;
    case Kind::Ref:
    case Kind::Array:
    case Kind::Set:
    case Kind::Call:
    case Kind::Object: {
      // Keyed by the node's address, which is valid as long as the tree stays alive and unchanged.
      // The result is stored by a fresh lookup and not through `it`, because the recursive calls
      // insert entries too and may rehash the map.
      auto it = seen->find(v.node());
      if (it != seen->end()) return it->second;
      bool has = false;
      if (v.Is(Kind::Object)) {
        for (const auto& [k, x] : v.Items())
          if ((has = HasGeneratedVar(k.value, seen) || HasGeneratedVar(x.value, seen))) break;
      } else {
        for (const auto& t : v.Elems())
          if ((has = HasGeneratedVar(t.value, seen))) break;
      }
      (*seen)[v.node()] = has;
      return has;
    }
    default: return false;
  }
}

// Where each expression of a template string sits: its opening brace's
// row and its closing brace (past whitespace and comments).
struct TemplateSpan {
  const Expr* part;
  // Offsets count from the start of the whole source, not of the template, and so compare directly
  // with comment offsets.
  int brace;
  int braceRow;
  int close;
  bool last;  // the template's last part, with no text after it
};

std::vector<TemplateSpan> TemplateSpans(const Value& v, const Location& loc) {
  std::vector<TemplateSpan> out;
  if (!loc.Source()) return out;
  std::string_view src = loc.Source()->Text();
  // `p` is the offset just past the part handled last, starting after the two characters that open
  // the template. Text parts move it past their text; each expression's brace is then looked for
  // between `p` and the expression's start, and `p` moves past the closing brace found.
  int p = loc.Offset() + 2;
  const auto& parts = v.TemplateParts();
  for (size_t i = 0; i < parts.size(); i++) {
    const Expr& part = parts[i];
    if (part.generated && part.type == Expr::Type::Term && part.terms[0].value.Is(Kind::String)) {
      if (part.terms[0].loc.Valid()) p = part.terms[0].loc.Offset() + part.terms[0].loc.Length();
      continue;
    }
    if (!part.loc.Valid()) continue;
    int start = part.loc.Offset();
    size_t b = static_cast<size_t>(p);
    while (b < static_cast<size_t>(start) && src[b] != '{') b++;
    // Counts back from the expression: if it starts on row 7 and two newlines lie between the
    // brace and it, the brace is on row 5.
    int braceRow = part.loc.Row() - static_cast<int>(std::count(src.begin() + static_cast<std::ptrdiff_t>(b),
                                                                 src.begin() + start, '\n'));
    // Comments after the expression are stepped over whole, so that a `}` inside one is not taken
    // for the closing brace.
    size_t q = static_cast<size_t>(start + part.loc.Length());
    while (q < src.size()) {
      char c = src[q];
      if (c == '#') {
        while (q < src.size() && src[q] != '\n') q++;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        q++;
      } else {
        break;
      }
    }
    out.push_back({&part, static_cast<int>(b), braceRow, static_cast<int>(q), i + 1 == parts.size()});
    p = static_cast<int>(q) + 1;
  }
  return out;
}

// A constant expression of a template string folds into its text.
bool FoldsIntoText(const Expr& part) {
  // A `not` or a `with` makes the part more than its constant, so only a bare scalar folds: `{1}`
  // becomes the text `1`.
  if (part.type != Expr::Type::Term || part.negated || !part.with.empty()) return false;
  const Value& x = part.terms[0].value;
  return x.Is(Kind::String) || x.Is(Kind::Number) || x.Is(Kind::Boolean) || x.Is(Kind::Null);
}

// The comments written inside a template string's braces, by expression:
// before it, and after it before the closing brace.
struct TemplateComments {
  // Keyed by the offset at which the expression starts; WriteTemplate looks them up by the same
  // offset.
  std::map<int, std::vector<Comment>> leading, trailing;  // by expression offset
};

// Takes the comments of a template string out of `comments` (sorted by
// offset). Comments within an expression stay, placed by their rows; so do
// those after the last expression (with no text after it) below its brace
// row, and those of expressions that fold into the text when no later
// expression takes them.
TemplateComments TakeTemplateComments(const Value& v, const Location& loc, std::vector<Comment>& comments) {
  // Sorts each comment by the span it falls into: into `leading`, into `trailing`, or into `keep`,
  // which becomes the caller's list again. The spans point into the template's parts, so `v` must
  // stay alive meanwhile.
  TemplateComments out;
  auto spans = TemplateSpans(v, loc);
  std::vector<Comment> keep;
  for (auto& c : comments) {
    int off = c.loc.Offset();
    const TemplateSpan* in = nullptr;
    for (const auto& sp : spans)
      if (off > sp.brace && off < sp.close) in = &sp;
    if (!in) {
      keep.push_back(std::move(c));
      continue;
    }
    int ps = in->part->loc.Offset(), pe = ps + in->part->loc.Length();
    // The row the previous expression ends on: its comments come first.
    int prevEnd = -1;
    // The spans lie in one vector in source order, so comparing addresses picks the earlier ones,
    // and the last of these sets the row. It stays -1 for the first expression.
    for (const auto& sp : spans)
      if (&sp < in) prevEnd = sp.part->loc.Row() + static_cast<int>(std::count(sp.part->loc.Text().begin(),
                                                                                sp.part->loc.Text().end(), '\n'));
    if (off < ps) {
      out.leading[ps].push_back(std::move(c));
    } else if (off < pe) {
      // Within the expression on the brace's row, it leads.
      if (c.loc.Row() == in->braceRow && c.loc.Row() > prevEnd) out.leading[ps].push_back(std::move(c));
      else keep.push_back(std::move(c));
    } else if (c.loc.Row() == in->braceRow) {
      // On the opening brace's row after the expression: it leads.
      out.leading[ps].push_back(std::move(c));
    } else if (in->last) {
      keep.push_back(std::move(c));
    } else {
      out.trailing[ps].push_back(std::move(c));
    }
  }
  // Comments of folded expressions move on to the next one written.
  std::vector<Comment> carry;
  for (const auto& sp : spans) {
    auto& lead = out.leading[sp.part->loc.Offset()];
    auto& trail = out.trailing[sp.part->loc.Offset()];
    // A comment ahead of a constant stays with it, and WriteTemplate then writes the braces
    // instead of folding. With `{1 # a` closed on the next row and followed by `{x}`, the comment
    // comes after the constant: 1 folds into the text and the comment is put first among those
    // leading `x`.
    bool before = !lead.empty() && lead.front().loc.Offset() < sp.part->loc.Offset();
    if (FoldsIntoText(*sp.part) && !before) {
      for (auto& c : lead) carry.push_back(std::move(c));
      for (auto& c : trail) carry.push_back(std::move(c));
      lead.clear();
      trail.clear();
      continue;
    }
    if (!carry.empty()) {
      lead.insert(lead.begin(), std::make_move_iterator(carry.begin()), std::make_move_iterator(carry.end()));
      carry.clear();
    }
  }
  // No later expression took these, so they go back to the ordinary comments. They are appended
  // out of order, and the sort below restores the offset order that the Writer's binary searches
  // depend on.
  for (auto& c : carry) keep.push_back(std::move(c));
  std::stable_sort(keep.begin(), keep.end(),
                   [](const Comment& a, const Comment& b) { return a.loc.Offset() < b.loc.Offset(); });
  comments = std::move(keep);
  return out;
}

struct FmtOpts {
  // Set for output in v1: values are then written with `:=`. Where it is set, `ifs` and `contains`
  // are set as well, while these two can also be on alone through a module's imports.
  bool regoV1 = false;
  bool ifs = false;
  bool contains = false;
  // When on, the whole head goes through WriteRef, as in `a.b.c`. When off, the name is followed
  // by bracketed keys, as in `p["x"]`.
  bool refHeads = false;
  bool keywordsInRefs = true;
};

// Keeps the output and the position in it: the indentation level, whether a line is open, the next
// comment and the comment waiting for the line's end. That waiting comment is a pointer into
// `comments_`, so the vector must not change after construction.
class Writer {
 public:
  Writer(FmtOpts o, std::vector<Comment> comments) : o_(o), comments_(std::move(comments)) {}

  std::string& Buf() { return buf_; }
  int ClosingRow(char skipOpen, char skipClose, char open, char close, const Location& loc) {
    return rows_.ClosingRow(skipOpen, skipClose, open, close, loc);
  }
  tarqo::Error Err() const { return err_; }

  // --- low-level output ------------------------------------------------------
  void Write(std::string_view s) { buf_ += s; }
  // Writes the indentation each time it is called. Code that may run with a line already open
  // therefore checks `inline_` first, or the tabs would appear twice.
  void StartLine() {
    inline_ = true;
    for (int i = 0; i < level_; i++) buf_ += '\t';
  }
  // Puts the waiting comment at the end of the line. With `delay_` set the comment is held back
  // for one more line, and the flag is used up by that one call.
  void EndLine() {
    inline_ = false;
    if (beforeEnd_ && !delay_) {
      buf_ += " #";
      buf_ += beforeEnd_->text;
      beforeEnd_ = nullptr;
    }
    delay_ = false;
    buf_ += '\n';
  }
  void BlankLine() { buf_ += '\n'; }
  void WriteLine(std::string_view s) {
    StartLine();
    Write(s);
    EndLine();
  }
  void Up() { level_++; }
  void Down() { level_--; }

  // --- comments --------------------------------------------------------------
  void WriteComments(size_t from, size_t to) {
    // Keeps the gaps between comments, but at most one blank line each: comments on rows 3 and 4
    // stay together, those on rows 4 and 8 get one blank line between them.
    for (size_t i = from; i < to; i++) {
      if (i > from && comments_[i].loc.Row() - comments_[i - 1].loc.Row() > 1) BlankLine();
      // When a line is already open, the first comment is written into it and ends it. Callers
      // that go on writing must open a new line after this.
      if (!inline_) StartLine();
      Write("#");
      Write(comments_[i].text);
      EndLine();
    }
  }
  // Call this before writing anything that stands on `row`, with rows that go forward. With
  // comments on rows 2, 3 and 5, a call for row 5 writes the first two on lines of their own,
  // keeps the third for the end of the current line, and leaves the cursor past all three.
  void InsertComments(int row) {
    size_t start = ci_;
    size_t end = ci_;
    while (end < comments_.size() && comments_[end].loc.Row() < row) end++;
    const Comment* at = nullptr;
    size_t next = end;
    if (next < comments_.size() && comments_[next].loc.Row() == row) {
      at = &comments_[next];
      next++;
    }
    // Comments before `row` that are not first in the list cannot be
    // skipped: they are written in order.
    WriteComments(start, end);
    // Keeps a comment that stood apart from the code below it apart by one blank line.
    if (end > start && row - comments_[end - 1].loc.Row() > 1) BlankLine();
    ci_ = next;
    BeforeLineEnd(at);
  }
  void BeforeLineEnd(const Comment* c) {
    if (!c) return;
    if (beforeEnd_ && beforeEnd_ != c) {
      // Inside a term written on trial, the term goes out as written.
      if (watching_) bad_ = true;
      // Two comments pending for one line: the first ends its line here.
      buf_ += " #";
      buf_ += beforeEnd_->text;
      buf_ += "\n";
    }
    // The comment is not written yet: the next EndLine without a delay puts it out, after whatever
    // else goes on that line.
    beforeEnd_ = c;
  }
  bool HasCommentBefore(int row) const { return ci_ < comments_.size() && comments_[ci_].loc.Row() < row; }
  bool PendingBeforeEnd() const { return beforeEnd_ != nullptr; }
  void WriteRemainingComments() {
    WriteComments(ci_, comments_.size());
    ci_ = comments_.size();
  }
  size_t CommentIndex() const { return ci_; }
  const std::vector<Comment>& AllComments() const { return comments_; }
  void SkipComments(size_t to) { ci_ = to; }

  // --- module ----------------------------------------------------------------
  void WritePackage(const Package& pkg) {
    InsertComments(pkg.loc.Row());
    StartLine();
    Write("package ");
    std::vector<Term> path;
    // The first path element is not written. The second becomes a variable because WriteRef writes
    // a ref's head as an ordinary term, and a string there would come out in quotes.
    if (pkg.path.size() > 1) {
      path.push_back(Term(Value::Var(pkg.path[1].value.Is(Kind::String) ? pkg.path[1].value.Str() : pkg.path[1].String()),
                          pkg.path[1].loc));
      for (size_t i = 2; i < pkg.path.size(); i++) path.push_back(pkg.path[i]);
    }
    WriteRef(path);
    EndLine();
    BlankLine();
  }

  void WriteImports(std::vector<const Import*> imports) {
    // Groups of imports on consecutive rows.
    std::vector<std::vector<const Import*>> groups;
    // Imports are sorted within their group only, so a blank row or a comment row between two
    // imports keeps them apart: rows 3, 4 and 6 give the groups {3, 4} and {6}. An import without
    // a row starts a group of its own.
    for (const Import* i : imports) {
      if (groups.empty() || groups.back().back()->loc.Row() + 1 != i->loc.Row() || i->loc.Row() == 0)
        groups.push_back({});
      groups.back().push_back(i);
    }
    for (auto& g : groups) {
      InsertComments(g[0]->loc.Row());
      // Comments on the import lines follow their import when sorted.
      std::vector<std::pair<int, const Comment*>> lineComments;
      while (ci_ < comments_.size()) {
        int r = comments_[ci_].loc.Row();
        bool onImport = false;
        for (const Import* i : g)
          if (i->loc.Row() == r) onImport = true;
        if (!onImport) break;
        lineComments.push_back({r, &comments_[ci_]});
        ci_++;
      }
      // InsertComments may have taken the comment on the first import's row as the waiting one. It
      // is handed back to the list, since sorting can move that import and the comment has to go
      // with it.
      if (beforeEnd_) {
        lineComments.push_back({beforeEnd_->loc.Row(), beforeEnd_});
        beforeEnd_ = nullptr;
      }
      // The source order decides only between imports that are equal in both path and alias.
      std::stable_sort(g.begin(), g.end(), [](const Import* a, const Import* b) {
        int c = a->path.value.Compare(b->path.value);
        if (c != 0) return c < 0;
        return a->alias < b->alias;
      });
      // Repeated imports stay (v0 allows them).
      for (const Import* i : g) {
        StartLine();
        WriteImport(*i);
        for (auto& [r, c] : lineComments)
          if (r == i->loc.Row() && i->loc.Row() > 0) {
            Write(" #");
            Write(c->text);
          }
        EndLine();
      }
      BlankLine();
    }
  }

  void WriteImport(const Import& imp) {
    Write("import ");
    auto es = imp.path.value.Elems();
    // With `keywordsInRefs` off, WriteRef would put the keyword segment of such an import into
    // brackets.
    bool future = !es.empty() && es[0].value.Is(Kind::Var) && es[0].value.Str() == "future";
    if (future && !o_.keywordsInRefs) {
      // Future keywords name keywords: never bracketed.
      Write("future");
      for (size_t i = 1; i < es.size(); i++) {
        Write(".");
        Write(es[i].value.Is(Kind::String) ? es[i].value.Str() : es[i].String());
      }
    } else {
      // Keyword segments keep the form they were written in, as in other refs.
      WriteRef(es);
    }
    if (!imp.alias.empty()) {
      Write(" as ");
      Write(imp.alias);
    }
  }

  // Writes rules with a blank line between them, except where a rule written
  // on one line is followed on the next source row by a rule of at most one
  // expression that formatting does not spread over more lines than it had.
  // Default rules and rules with else always stand apart.
  void WriteRules(const std::vector<const Rule*>& rules) {
    // Whether a rule needs a blank line above it depends on how many lines it takes, which is
    // known only once it is written. So each rule is written first and the blank line is inserted
    // afterwards at `mark`, which lies before the comments above the rule and so keeps them next
    // to it.
    const Rule* prev = nullptr;
    int prevLines = 0;
    for (const Rule* r : rules) {
      size_t mark = buf_.size();
      InsertComments(r->loc.Row());
      size_t start = buf_.size();
      WriteRule(*r, false);
      int lines = static_cast<int>(std::count(buf_.begin() + static_cast<long>(start), buf_.end(), '\n'));
      if (prev && !Grouped(*prev, prevLines, *r, lines)) buf_.insert(mark, "\n");
      prev = r;
      prevLines = lines;
    }
    if (prev) BlankLine();
  }

  // `a := 1` on row 3 and `b := 2` on row 4 stay together; with `b` on row 5 they are parted. The
  // last test parts a rule that took one row in the source but more than one line when written.
  // Without `if` syntax no rules are grouped.
  bool Grouped(const Rule& prev, int prevLines, const Rule& next, int nextLines) const {
    if (!(o_.regoV1 || o_.ifs) || prev.loc.Row() <= 0) return false;
    auto apart = [](const Rule& r) { return r.isDefault || r.elseRule; };
    if (apart(prev) || apart(next) || prevLines > 1 || RowsIn(prev.loc.Text()) > 0) return false;
    if (next.loc.Row() != prev.loc.Row() + 1 || next.body.size() > 1) return false;
    return !(RowsIn(next.loc.Text()) == 0 && nextLines > 1);
  }

  // The row a head ends on: a body starting there is on the head's line.
  static int HeadRow(const Head& h) {
    // Takes the last row of each head part, not just its first, so a body that follows parameters
    // spread over rows 2 to 4 counts as being on the head's line when it starts on row 4.
    int row = h.loc.Row();
    auto see = [&](const Term& t) { row = std::max(row, t.loc.Row() + RowsIn(t.loc.Text())); };
    for (const auto& t : h.ref) see(t);
    for (const auto& t : h.args) see(t);
    if (h.key) see(*h.key);
    if (h.value) see(*h.value);
    return row;
  }

  // Such a rule is written without its body: `p := 1 if true` becomes `p := 1`. A rule with an
  // `else` is excluded because WriteRule returns early for constants and would never reach
  // WriteElse.
  static bool IsExpandedConst(const Rule& r) {
    if (r.body.size() != 1 || r.elseRule) return false;
    const Expr& e = r.body[0];
    return e.type == Expr::Type::Term && !e.negated && e.with.empty() && IsTrueTerm(e.terms[0]);
  }

  // After `if`, a set literal would be read as a body in braces, so WriteRule gives it a braced
  // body around it.
  static bool IsSetLiteralBody(const Expr& e) {
    return e.type == Expr::Type::Term && !e.negated && e.with.empty() && e.terms[0].value.Is(Kind::Set);
  }

  void WriteRule(const Rule& rule, bool isElse, const Head* elseHead = nullptr) {
    if (StackLow()) return OnNewStack([&] { WriteRule(rule, isElse, elseHead); });
    if (!isElse) StartLine();
    if (rule.isDefault) Write("default ");
    bool expanded = IsExpandedConst(rule);
    WriteHead(elseHead ? *elseHead : rule.head, rule.isDefault, expanded, isElse);
    const Head& head = elseHead ? *elseHead : rule.head;
    // With `if` but without `contains`, a head that has no value is written in the older form,
    // with braces and no `if`.
    bool partialSetException = o_.contains || head.value.has_value();
    if (rule.body.empty() || expanded) {
      EndLine();
      return;
    }
    bool withIf = (o_.regoV1 || o_.ifs) && partialSetException;
    if (withIf) {
      Write(" if");
      // The short form needs a single expression that starts on the row where the head ends.
      // Anything else goes between braces, one expression to a line.
      if (rule.body.size() == 1 && rule.body[0].loc.Row() == HeadRow(head) && !IsSetLiteralBody(rule.body[0])) {
        Write(" ");
        WriteExpr(rule.body[0]);
        EndLine();
        if (rule.elseRule) WriteElse(rule);
        return;
      }
    }
    Write(" {");
    EndLine();
    Up();
    // After `if`, braces holding a leading `a | b` would read as a set
    // comprehension.
    if (withIf && !isElse && !rule.body.empty()) parenOr_ = &rule.body[0];
    WriteBody(rule.body);
    parenOr_ = nullptr;
    int closeRow;
    // Finds the row of the body's closing brace, passing over the parameters or the key first: in
    // `f({"a": 1}) { ... }` the first brace belongs to an argument. WriteElse clears the arguments
    // of an else head, so there the search begins at the first brace.
    if (!head.args.empty())
      closeRow = ClosingRow('(', ')', '{', '}', rule.loc);
    else if (head.key && !isElse)
      closeRow = ClosingRow('[', ']', '{', '}', rule.loc);
    else
      closeRow = ClosingRow(0, 0, '{', '}', rule.loc);
    // Done before the indentation drops, so comments standing above the closing brace are indented
    // like the body.
    InsertComments(closeRow);
    Down();
    StartLine();
    Write("}");
    // The line with the brace is left open here, which lets WriteElse put `else` on it.
    if (rule.elseRule) {
      WriteElse(rule);
    } else {
      EndLine();
    }
  }

  void WriteElse(const Rule& rule) {
    const Rule& els = *rule.elseRule;
    bool wasInline = false;
    std::string_view text = rule.loc.Text();
    // The number of rows from the rule's start to the else, and so the line of the rule's text to
    // look at. If that line does not begin with `else`, as in `} else := 2 if {`, the else
    // followed a brace and is kept there; a comment in between forces a line of its own.
    int rel = els.loc.Row() - rule.loc.Row();
    if (rel > 0) {
      // The source line the else starts on.
      int line = 0;
      size_t pos = 0;
      while (line < rel && pos != std::string_view::npos) {
        pos = text.find('\n', pos);
        if (pos != std::string_view::npos) pos++;
        line++;
      }
      if (pos != std::string_view::npos && line == rel) {
        size_t e = text.find('\n', pos);
        std::string_view l = text.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
        size_t b = l.find_first_not_of(" \t\r");
        l = b == std::string_view::npos ? std::string_view() : l.substr(b);
        if (l.rfind("else", 0) != 0) wasInline = true;
      }
    }
    bool hasCommentAbove = HasCommentBefore(els.head.loc.Row()) || beforeEnd_ != nullptr;
    // The closing brace line ends here (unless the else follows inline).
    if (!hasCommentAbove && wasInline && inline_) {
      Write(" ");
    } else {
      if (inline_) EndLine();
      BlankLine();
      StartLine();
    }
    // A copy is changed, not the module: the head is renamed to `else` and loses its parameters,
    // so WriteHead can write it like any other head.
    Head h = els.head;
    h.name = "else";
    h.ref = {Term(Value::Var("else"), els.head.loc)};
    h.args.clear();
    // The value counts as written on the else row (comments between go to the body).
    if (h.value)
      h.value->loc = Location(h.value->loc.Source(), els.head.loc.Row(), h.value->loc.Col(), h.value->loc.Offset(),
                              h.value->loc.Length());
    // The buffer ends with exactly the tabs that StartLine has just written, one per level, so
    // cutting `level_` characters removes them and nothing else. The comments can then start lines
    // of their own.
    if (hasCommentAbove) {
      // Comments end the started line; begin again after them.
      buf_.resize(buf_.size() - static_cast<size_t>(level_));
      inline_ = false;
      InsertComments(els.head.loc.Row());
      StartLine();
    } else {
      InsertComments(els.head.loc.Row());
    }
    WriteRule(els, true, &h);
  }

  // The offset past the `]` closing a head's last bracketed key; 0 when
  // not found.
  static int HeadRefEnd(const std::vector<Term>& ref) {
    const Location& l = ref.back().loc;
    if (ref.size() < 2 || !l.Valid() || !l.Source() || !ref[0].loc.Valid()) return 0;
    std::string_view src = l.Source()->Text();
    // Looks past whitespace and comments after the last key for its bracket. A key written with a
    // dot has none there, so the result is 0 and the head is laid out in the normal way.
    size_t q = static_cast<size_t>(l.Offset() + l.Length());
    while (q < src.size()) {
      char c = src[q];
      if (c == '#') {
        while (q < src.size() && src[q] != '\n') q++;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        q++;
      } else {
        break;
      }
    }
    return q < src.size() && src[q] == ']' ? static_cast<int>(q + 1) : 0;
  }

  // Whether a comment inside [loc, end) sits below loc's row.
  bool HasCommentBelow(const Location& loc, int end) const {
    // Starts at the cursor, so comments already written are not looked at.
    for (size_t i = CommentAtOrAfter(loc.Offset(), ci_); i < comments_.size() && comments_[i].loc.Offset() < end; i++)
      if (comments_[i].loc.Row() > loc.Row()) return true;
    return false;
  }

  void WriteHead(const Head& head, bool isDefault, bool expanded, bool isElse) {
    std::vector<Term> ref = head.ref;
    if (ref.size() == 1 || o_.refHeads) {
      WriteRef(ref);
    } else if (int end = HeadRefEnd(ref); end > 0 && HasCommentBelow(ref[0].loc, end)) {
      // A comment inside the brackets below the name: the head stays as written.
      InsertComments(ref[0].loc.Row());
      WriteVerbatim(ref[0].loc, ref[0].loc.Offset(), end, ref[0].loc.Row());
    } else {
      // Without ref heads the name is followed by bracketed keys: p["x"].
      WriteTerm(ref[0]);
      for (size_t i = 1; i < ref.size(); i++) {
        Write("[");
        WriteTerm(ref[i]);
        Write("]");
      }
    }
    if (!head.args.empty()) {
      Write("(");
      std::vector<Elem> args;
      for (const auto& a : head.args) args.push_back(Elem{&a});
      // Parameters starting below the parenthesis go on lines of their own.
      WriteIterable(args, head.loc, ClosingRow(0, 0, '(', ')', head.loc), false, false, true);
      Write(")");
    }
    // When the head also has a value, nothing is written here for the key.
    if (head.key) {
      if (o_.contains && !head.value) {
        Write(" contains ");
        WriteTerm(*head.key);
      } else if (!head.value) {
        Write("[");
        WriteTerm(*head.key);
        Write("]");
      }
    }
    // A bare `true` is the value that a rule has without naming one, so it is left out of `p if {
    // x }`. It is written when the head has a key, the rule is a constant or the rule is a
    // default.
    if (head.value && (head.key || !IsTrueTerm(*head.value) || expanded || isDefault)) {
      bool isRegoV1RefConst = o_.regoV1 && expanded && !head.key && head.args.empty();
      // Only the `true` implied after a key (p[x] if ...) goes unwritten; an
      // implied value of a rule written as a constant is spelled out.
      bool generated = head.generatedValue && !isElse;
      if (generated && IsTrueTerm(*head.value) && !isRegoV1RefConst) return;
      // In v1 output a value is written with `:=` whichever operator the source used; otherwise
      // `=` stays unless the head was an assignment.
      if (head.assign || o_.regoV1)
        Write(" := ");
      else
        Write(" = ");
      WriteTerm(*head.value);
    }
  }

  void WriteBody(const Body& body) {
    if (!body.empty()) InsertComments(body[0].loc.Row());
    for (size_t i = 0; i < body.size(); i++) {
      const Expr& e = body[i];
      if (i > 0) {
        // Measured from the end of the previous expression, so one that spans rows does not count
        // as a gap. With the previous one ending on row 5, an expression on row 6 follows directly
        // and one on row 7 or later gets a single blank line.
        int lastRow = body[i - 1].loc.Row() + RowsIn(body[i - 1].loc.Text());
        if (e.loc.Row() > lastRow + 1) BlankLine();
      }
      StartLine();
      WriteExpr(e);
      EndLine();
    }
  }

  void WriteExpr(const Expr& e) {
    // Bodies nest in bodies (`every`, comprehensions) tens of thousands deep.
    if (StackLow()) return OnNewStack([&] { WriteExpr(e); });
    InsertComments(e.loc.Row());
    // The caller usually has a line open, but comments above this expression have ended it if
    // there were any.
    if (!inline_) StartLine();
    if (e.negated) Write("not ");
    switch (e.type) {
      case Expr::Type::Some: WriteSome(*e.some); break;
      case Expr::Type::Every: WriteEvery(*e.every); break;
      case Expr::Type::Call:
        // Compared by address, so only the first expression of the braces is affected. A leading
        // `a | b` is put in parentheses as a whole; for `a | b == c` only the first operand is,
        // which WriteFunctionCall does when `wrapLeadingOr_` is set.
        if (&e == parenOr_ && !e.negated) {
          parenOr_ = nullptr;
          if (OpName(e.terms[0]) == "or") {
            Write("(");
            WriteFunctionCall(e.terms);
            Write(")");
          } else {
            wrapLeadingOr_ = true;
            WriteFunctionCall(e.terms);
            wrapLeadingOr_ = false;
          }
        } else {
          WriteFunctionCall(e.terms);
        }
        break;
      case Expr::Type::Term: WriteTerm(e.terms[0]); break;
      case Expr::Type::Not: WriteNot(e); break;
      case Expr::Type::Logical: WriteLogical(e); break;
    }
    bool indented = false;
    for (size_t i = 0; i < e.with.size(); i++) {
      const With& w = e.with[i];
      // A modifier stays on the line if it stood on the row where the text before it ended. The
      // first one below that row raises the indentation once for all that follow, and it is
      // lowered again after the last. Modifiers without a row stay on the line.
      int prevRow = i == 0 ? ExprEndRowBeforeWith(e) : e.with[i - 1].loc.Row();
      if (w.loc.Row() == prevRow || w.loc.Row() == 0) {
        WriteWith(w, false);
      } else {
        if (!indented) {
          indented = true;
          Up();
        }
        EndLine();
        StartLine();
        WriteWith(w, true);
      }
    }
    if (indented) Down();
  }

  // --- and/or ------------------------------------------------------------------
  void WriteLogical(const Expr& e) {
    // The outermost and/or fixes the indentation of continuation lines, and the nested ones reuse
    // it. A long chain therefore lines up in one column and does not move right with each
    // operator.
    bool top = logicalCont_ < 0;
    if (top) logicalCont_ = level_ + 1;
    const LogicalExpr& l = *e.logical;
    // Without a right side the expression is just a body in braces.
    if (l.rhs.empty()) {
      WriteOperand(l.lhs, true, l.lhsLoc.Valid() ? l.lhsLoc : e.loc, 0, false);
    } else {
      // `and` binds tighter than `or`; WriteOperand compares these numbers to decide on
      // parentheses.
      int prec = l.isAnd ? 2 : 1;
      WriteOperand(l.lhs, l.explicitLhs, l.lhsLoc.Valid() ? l.lhsLoc : e.loc, prec, false);
      Write(l.isAnd ? " and" : " or");
      int rhsRow = l.rhsLoc.Row();
      if (l.opRow > 0 && rhsRow > l.opRow) {
        // A line break after the operator is kept; the continuation is
        // indented one level below the expression.
        InsertComments(l.opRow);
        int saved = level_;
        level_ = logicalCont_;
        EndLine();
        // Comes after the new level is set, so comments between the operator and the right operand
        // are indented like the operand.
        InsertComments(rhsRow);
        StartLine();
        WriteOperand(l.rhs, l.explicitRhs, l.rhsLoc, prec, true);
        level_ = saved;
      } else {
        Write(" ");
        WriteOperand(l.rhs, l.explicitRhs, l.rhsLoc, prec, true);
      }
    }
    if (top) logicalCont_ = -1;
  }

  // The leftmost term an expression is written with (operands of infix calls
  // come first).
  static const Term* LeadingTerm(const Expr& x) {
    // Descends through first operands: for `{1} | s == t` it goes from the comparison to `{1} | s`
    // and on to `{1}`. A term call to a plain function is returned itself, since its text begins
    // with the function's name. An expression that is such a call gives null.
    const Term* t = nullptr;
    if (x.type == Expr::Type::Term) t = &x.terms[0];
    if (x.type == Expr::Type::Call && x.terms.size() > 1 && FindInfix(OpName(x.terms[0]))) t = &x.terms[1];
    while (t && t->value.Is(Kind::Call)) {
      auto es = t->value.Elems();
      if (es.size() < 2 || !FindInfix(OpName(es[0]))) break;
      t = &es[1];
    }
    return t;
  }

  void WriteOperand(const Body& body, bool explicitBody, const Location& loc, int parentPrec, bool isRight) {
    if (explicitBody || body.size() != 1) {
      WriteBraceBody(body, loc);
      return;
    }
    const Expr& x = body[0];
    bool paren = false;
    if (x.type == Expr::Type::Logical) {
      int p = x.logical->isAnd ? 2 : 1;
      // `(a or b) and c` needs its parentheses because 1 is below 2. With equal precedence only
      // the right operand needs them, as in `a or (b or c)`, because chains group to the left.
      if (!x.logical->rhs.empty()) paren = p < parentPrec || (p == parentPrec && isRight);
    }
    // Without parentheses the modifier would no longer be bound to this operand alone, and an
    // operand that starts with `{` would read as a body in braces.
    if (!x.with.empty()) paren = true;
    if (const Term* lead = LeadingTerm(x); lead && StartsWithBraceTerm(*lead)) paren = true;
    if (paren) Write("(");
    WriteExpr(x);
    if (paren) Write(")");
  }

  // `{ a; b }` on one line, or the body on lines of its own.
  void WriteBraceBody(const Body& body, const Location& loc) {
    Write("{");
    std::vector<Elem> exprs;
    for (const auto& x : body) exprs.push_back(Elem{nullptr, nullptr, &x});
    auto lines = GroupIterable(exprs, loc.Row());
    // An and/or inside the braces starts afresh with its own continuation column, so the outer one
    // is put aside and restored afterwards.
    int saved = logicalCont_;
    logicalCont_ = -1;
    // A leading `a | b` would turn the braces into a comprehension.
    parenOr_ = body.empty() ? nullptr : &body[0];
    if ((!body.empty() && body[0].loc.Row() - loc.Row() > 0) || lines.size() > 1) {
      EndLine();
      Up();
      WriteBody(body);
      InsertComments(ClosingRow(0, 0, '{', '}', loc));
      Down();
      StartLine();
      Write("}");
    } else {
      Write(" ");
      for (size_t i = 0; i < body.size(); i++) {
        if (i > 0) Write("; ");
        WriteExpr(body[i]);
      }
      Write(" }");
    }
    parenOr_ = nullptr;
    logicalCont_ = saved;
  }

  // The row where the expression's text ends before its first `with`.
  static int ExprEndRowBeforeWith(const Expr& e) {
    // The expression's text includes its modifiers, so it is cut at the first `with` and trailing
    // whitespace is dropped. For `x` with its modifier on the next row, what remains is `x`, its
    // row differs from the modifier's, and the line break is kept. If the offsets do not fit the
    // text, the modifier's own row is returned, which keeps it on the line.
    std::string_view t = e.loc.Text();
    int n = e.with[0].loc.Offset() - e.loc.Offset();
    if (n < 0 || n > static_cast<int>(t.size())) return e.with[0].loc.Row();
    t = t.substr(0, n);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    return e.loc.Row() + RowsIn(t);
  }

  void WriteNot(const Expr& e) {
    Write("not ");
    const NotExpr& n = *e.notExpr;
    if (n.explicitBody) {
      Write("{");
      const Body& body = n.body;
      std::vector<Elem> exprs;
      for (const auto& x : body) exprs.push_back(Elem{nullptr, nullptr, &x});
      auto lines = GroupIterable(exprs, e.loc.Row());
      parenOr_ = body.empty() ? nullptr : &body[0];
      if ((!body.empty() && body[0].loc.Row() - e.loc.Row() > 0) || lines.size() > 1) {
        EndLine();
        Up();
        WriteBody(body);
        InsertComments(ClosingRow(0, 0, '{', '}', e.loc));
        Down();
        StartLine();
        Write("}");
      } else {
        Write(" ");
        for (size_t i = 0; i < body.size(); i++) {
          if (i > 0) Write("; ");
          WriteExpr(body[i]);
        }
        Write(" }");
      }
      parenOr_ = nullptr;
      return;
    }
    // Without braces the body must hold an expression, and only the first one is written.
    const Expr& inner = n.body[0];
    bool paren = false;
    if (const Term* lead = LeadingTerm(inner); lead && StartsWithBraceTerm(*lead)) paren = true;
    // Parentheses keep the whole and/or, or the modifier, under the `not`. They are also needed
    // before a leading `{`, which would read as the start of a braced body.
    if (inner.type == Expr::Type::Logical && !inner.logical->rhs.empty()) paren = true;
    if (!inner.with.empty()) paren = true;
    if (paren) Write("(");
    WriteExpr(inner);
    if (paren) Write(")");
  }

  static bool StartsWithBraceTerm(const Term& t) {
    switch (t.value.kind()) {
      // An empty set is written as `set()` and so starts with no brace. A ref starts with whatever
      // its first term starts with.
      case Kind::Set: return t.value.Len() > 0;
      case Kind::Object:
      case Kind::SetComprehension:
      case Kind::ObjectComprehension: return true;
      case Kind::Ref: return StartsWithBraceTerm(t.value.Elems()[0]);
      default: return false;
    }
  }

  void WriteWith(const With& w, bool indented) {
    InsertComments(w.loc.Row());
    if (!indented) Write(" ");
    Write("with ");
    WriteTerm(w.target);
    Write(" as ");
    WriteTerm(w.value);
  }

  void WriteSome(const SomeDecl& d) {
    InsertComments(d.loc.Row());
    Write("some ");
    int row = d.loc.Row();
    for (size_t i = 0; i < d.symbols.size(); i++) {
      // Holds either plain variables, as in `some x, y`, or a membership call, as in `some x in
      // xs`, whose operator is dropped before writing. A variable that stood on a later row keeps
      // its line break and gets one extra tab.
      const Term& t = d.symbols[i];
      if (t.value.Is(Kind::Var)) {
        if (t.loc.Row() > row) {
          EndLine();
          StartLine();
          Write("\t");
          row = t.loc.Row();
        } else if (i > 0) {
          Write(" ");
        }
        WriteTerm(t);
        if (i < d.symbols.size() - 1) Write(",");
      } else if (t.value.Is(Kind::Call)) {
        auto es = t.value.Elems();
        WriteInOperator(false, es.subspan(1));
      }
    }
  }

  void WriteEvery(const Every& ev) {
    InsertComments(ev.loc.Row());
    Write("every ");
    if (ev.key) {
      WriteTerm(*ev.key);
      Write(", ");
    }
    WriteTerm(ev.value);
    Write(" in ");
    WriteTerm(ev.domain);
    Write(" {");
    WriteComprehensionBody('{', '}', ev.body, ev.loc, ev.loc);
    // WriteComprehensionBody puts a space before a one-line body but none after it, which suits
    // `[x | y]`. Here the braces get a space on both sides.
    if (ev.body.size() == 1 && ev.body[0].loc.Row() == ev.loc.Row()) Write(" ");
    Write("}");
  }

  void WriteFunctionCall(const std::vector<Term>& terms) {
    std::string op = OpName(terms[0]);
    if (op == "internal.member_2" || op == "internal.member_3") {
      WriteInOperator(false, std::span<const Term>(terms).subspan(1));
      return;
    }
    const InfixOp* inf = FindInfix(op);
    if (!inf) {
      WriteFunctionCallPlain(terms);
      return;
    }
    int nargs = static_cast<int>(terms.size()) - 1;
    if (nargs == inf->arity) {
      // `in` binds loosest: as an operand of another operator (but not of
      // = or :=) it needs its parentheses, which the reference drops.
      bool unify = op == "eq" || op == "assign";
      // The flag is cleared before the operand is written, in both branches, so that it reaches
      // only this operand and no call nested inside it.
      if (wrapLeadingOr_ && IsParenOr(terms[1])) {
        wrapLeadingOr_ = false;
        Write("(");
        WriteTerm(terms[1]);
        Write(")");
      } else {
        wrapLeadingOr_ = false;
        WriteInfixOperand(terms[1], !unify);
      }
      Write(" ");
      Write(inf->symbol);
      Write(" ");
      WriteInfixOperand(terms[2], !unify);
      return;
    }
    // The last argument receives the result: `plus(1, 2, x)` is written as `x = 1 + 2`. This form
    // exists only for statements; WriteCall reports such a call as an arity mismatch.
    if (nargs == inf->arity + 1) {
      WriteTerm(terms[3]);
      Write(" = ");
      WriteTerm(terms[1]);
      Write(" ");
      Write(inf->symbol);
      Write(" ");
      WriteTerm(terms[2]);
      return;
    }
    Fail(terms[0].loc, tarqo::Sprintf("%s: arity mismatch", op));
  }

  void WriteInfixOperand(const Term& t, bool wrapMembership) {
    // `(x in xs) == y` without its parentheses would read as `x in (xs == y)`.
    bool paren = wrapMembership && IsMembership(t);
    if (paren) Write("(");
    WriteTerm(t);
    if (paren) Write(")");
  }

  void WriteFunctionCallPlain(std::span<const Term> terms) {
    if (terms[0].value.Is(Kind::Ref) && terms[0].loc.Valid())
      WriteRef(terms[0].value.Elems());
    else
      Write(OpName(terms[0]));
    Write("(");
    std::vector<Elem> args;
    for (size_t i = 1; i < terms.size(); i++) args.push_back(Elem{&terms[i]});
    // Between call parentheses a bare `a | b` is no comprehension, so direct arguments need no
    // extra parentheses. WriteEntry switches the flag off for anything nested inside an argument.
    bool saved = plainArgs_;
    plainArgs_ = true;
    WriteIterable(args, terms[0].loc, ClosingRow(0, 0, '(', ')', terms[0].loc), false);
    plainArgs_ = saved;
    Write(")");
  }

  static bool IsMembership(const Term& t) {
    if (!t.value.Is(Kind::Call)) return false;
    std::string op = OpName(t.value.Elems()[0]);
    return op == "internal.member_2" || op == "internal.member_3";
  }

  // A membership operand that is itself a membership is parenthesised unless
  // it is the left operand of `x in y` (which reads back the same way); the
  // reference drops those parentheses and changes the meaning.
  void WriteMemberOperand(const Term& t, bool first2) {
    bool paren = !first2 && IsMembership(t);
    if (paren) Write("(");
    WriteTermParens(true, t);
    if (paren) Write(")");
  }

  void WriteInOperator(bool parens, std::span<const Term> operands) {
    if (operands.size() == 2) {
      WriteMemberOperand(operands[0], true);
      Write(" in ");
      WriteMemberOperand(operands[1], false);
    } else if (operands.size() == 3) {
      // The comma in `k, v in xs` would split it into two elements of the surrounding list or
      // call, so as a term it brings its own parentheses. The form with two operands has no comma
      // and adds none here.
      if (parens) Write("(");
      WriteMemberOperand(operands[0], false);
      Write(", ");
      WriteMemberOperand(operands[1], false);
      Write(" in ");
      WriteMemberOperand(operands[2], false);
      if (parens) Write(")");
    }
  }

  void WriteTerm(const Term& t) { WriteTermParens(false, t); }

  // The index of the first comment at or after `offset`.
  size_t CommentAtOrAfter(int offset, size_t from) const {
    // Needs the comments sorted by offset, which FormatModule sees to. `from` only limits the
    // search; the result is an index into the whole list.
    return static_cast<size_t>(
        std::lower_bound(comments_.begin() + static_cast<std::ptrdiff_t>(from), comments_.end(), offset,
                         [](const Comment& c, int off) { return c.loc.Offset() < off; }) -
        comments_.begin());
  }

  bool HasCommentWithin(int begin, int end, size_t from) const {
    size_t i = CommentAtOrAfter(begin, from);
    return i < comments_.size() && comments_[i].loc.Offset() < end;
  }

  // A term holding comments that cannot be laid out (two for one line, or
  // one inside a composite written on one line) is written as in the
  // source, so that no comment moves into or out of it. Outermost terms are
  // tried: the writer's state is kept to go back to.
  struct Saved {
    size_t buf, ci;
    int level;
    bool inl, delay, wrapLeadingOr, plainArgs;
    const Comment* beforeEnd;
    const Expr* parenOr;
    int logicalCont;
  };
  Saved Save() const {
    return {buf_.size(), ci_, level_, inline_, delay_, wrapLeadingOr_, plainArgs_, beforeEnd_, parenOr_, logicalCont_};
  }
  void Restore(const Saved& s) {
    // Writing a term only appends, so cutting the buffer back to its old length removes the whole
    // trial. The lookup caches are not reset, since their contents do not depend on what was
    // written.
    buf_.resize(s.buf);
    ci_ = s.ci;
    level_ = s.level;
    inline_ = s.inl;
    delay_ = s.delay;
    wrapLeadingOr_ = s.wrapLeadingOr;
    plainArgs_ = s.plainArgs;
    beforeEnd_ = s.beforeEnd;
    parenOr_ = s.parenOr;
    logicalCont_ = s.logicalCont;
  }

  // Writes the source text of [begin, end) starting at `row`; a comment
  // after it on its last row stays on that line.
  void WriteVerbatim(const Location& loc, int begin, int end, int row) {
    std::string_view src = loc.Source()->Text();
    std::string_view text = src.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
    Write(text);
    // The source text just written contains this comment already; leaving it pending would write
    // it twice.
    if (beforeEnd_ && beforeEnd_->loc.Offset() >= begin && beforeEnd_->loc.Offset() < end) beforeEnd_ = nullptr;
    // Moves the cursor past the comments inside the text. The maximum keeps it from going back to
    // comments that are already written.
    ci_ = std::max(ci_, CommentAtOrAfter(end, 0));
    int last = row + RowsIn(text);
    if (ci_ < comments_.size() && comments_[ci_].loc.Row() == last) {
      BeforeLineEnd(&comments_[ci_]);
      ci_++;
    }
    verbatimRows_ = RowsIn(text) > 0;
  }

  void WriteTermParens(bool parens, const Term& t) {
    InsertComments(t.loc.Row());
    if (!inline_) StartLine();
    verbatimRows_ = false;
    // An outer term has already decided how comments are handled here, so the terms inside are
    // written without a check or a trial of their own.
    if (watching_ || clean_) {
      WriteTermValue(parens, t);
      return;
    }
    // Terms without a usable location take the plain path too, since there is no source text to
    // fall back on.
    if (!t.loc.Valid() || !t.loc.Source() ||
        !HasCommentWithin(t.loc.Offset() + 1, t.loc.Offset() + t.loc.Length(), 0)) {
      // Nor do the terms inside it hold comments.
      clean_ = true;
      WriteTermValue(parens, t);
      clean_ = false;
      return;
    }
    // Saved after the comments above the term went out, so these stay if the trial is undone. The
    // trial lays the term out normally; if BeforeLineEnd or CheckOneLine marks it as bad, the
    // output is cut back and the source text is copied instead.
    Saved saved = Save();
    // An error raised during a failed trial goes with it, since the copied source text needs no
    // layout.
    tarqo::Error err = err_;
    watching_ = true;
    bad_ = false;
    WriteTermValue(parens, t);
    watching_ = false;
    if (!bad_) return;
    Restore(saved);
    err_ = err;
    WriteVerbatim(t.loc, t.loc.Offset(), t.loc.Offset() + t.loc.Length(), t.loc.Row());
  }

  // A composite written on one line cannot hold a comment below its first row.
  void CheckOneLine(const Location& loc, size_t lines) {
    if (!watching_ || lines > 1 || !loc.Valid()) return;
    // A comment on the term's first row is fine, as it can wait for the end of the line. One on a
    // row of its own between the brackets of `[1, 2 ...]` has no line to go to and fails the
    // trial.
    size_t i = CommentAtOrAfter(loc.Offset() + 1, 0);
    for (; i < comments_.size() && comments_[i].loc.Offset() < loc.Offset() + loc.Length(); i++)
      if (comments_[i].loc.Row() > loc.Row()) bad_ = true;
  }

  void WriteTermValue(bool parens, const Term& t) {
    if (StackLow()) return OnNewStack([&] { WriteTermValue(parens, t); });
    const Value& v = t.value;
    switch (v.kind()) {
      case Kind::Ref: WriteRef(v.Elems()); break;
      case Kind::Object: WriteObject(v, t.loc); break;
      case Kind::Array: WriteArray(v, t.loc); break;
      case Kind::Set: WriteSet(v, t.loc); break;
      case Kind::ArrayComprehension:
        Write("[");
        WriteComprehension('[', ']', v.ComprTerm(), v.ComprBody(), t.loc);
        Write("]");
        break;
      case Kind::SetComprehension:
        Write("{");
        WriteComprehension('{', '}', v.ComprTerm(), v.ComprBody(), t.loc);
        Write("}");
        break;
      case Kind::ObjectComprehension: WriteObjectComprehension(v, t.loc); break;
      case Kind::String:
        // Literals keep their source spelling (escapes, raw strings).
        if (TextStartsWith(t.loc, '`') || TextStartsWith(t.loc, '"'))
          Write(t.loc.Text());
        else
          Write(QuoteString(v.Str()));
        break;
      case Kind::Var: Write(FormatVar(v)); break;
      case Kind::Call: WriteCall(parens, v, t.loc); break;
      case Kind::TemplateString: WriteTemplate(v, t.loc); break;
      default: Write(v.String()); break;
    }
    // Comments written near the end of the term may have closed the line, and the caller goes on
    // with a bracket or an operator.
    if (!inline_) StartLine();
  }

  static std::string FormatVar(const Value& v) {
    if (v.IsWildcard()) return "_";
    return v.Str();
  }

  void WriteCall(bool parens, const Value& call, const Location& loc) {
    auto ts = call.Elems();
    std::string op = OpName(ts[0]);
    const InfixOp* inf = FindInfix(op);
    // As terms, `=` and `:=` cannot be written between their operands, so these calls come out in
    // the form `eq(a, b)`, like calls to ordinary functions.
    if (!inf || (inf->symbol == std::string_view(":=")) || op == "eq") {
      if (!inf || op == "assign" || op == "eq") {
        if (inf && static_cast<int>(ts.size()) - 1 == inf->arity) {
          // eq/assign in term position cannot be written infix.
        }
        WriteFunctionCallPlain(ts);
        return;
      }
    }
    if (std::string_view(inf->symbol) == "in") {
      WriteInOperator(true, ts.subspan(1));
      return;
    }
    if (static_cast<int>(ts.size()) - 1 != inf->arity) {
      Fail(loc, tarqo::Sprintf("%s: arity mismatch", op));
      return;
    }
    // Operands that are calls get parentheses whatever their precedence, so the grouping stays
    // explicit: as a rule's value, `1 + 2 * 3` is written `1 + (2 * 3)`.
    if (parens) Write("(");
    for (int i = 1; i <= 2; i++) {
      if (i == 2) {
        Write(" ");
        Write(inf->symbol);
        Write(" ");
      }
      // The elements include the operator, so 3 means the form `x in xs`, which WriteInOperator
      // writes without parentheses. The longer `k, v in xs` has 4 and brings its own.
      bool paren = IsMembership(ts[i]) && ts[i].value.Elems().size() == 3;
      if (paren) Write("(");
      WriteTermParens(true, ts[i]);
      if (paren) Write(")");
    }
    if (parens) Write(")");
  }

  void WriteRef(std::span<const Term> ref) {
    if (ref.empty()) return;
    bool parens = false;
    // A call at the head of a ref keeps its parentheses only if the source had them.
    if (ref[0].value.Is(Kind::Call)) parens = TextStartsWith(ref[0].loc, '(');
    WriteTermParens(parens, ref[0]);
    for (size_t i = 1; i < ref.size(); i++) {
      const Term& t = ref[i];
      const Value& p = t.value;
      if (p.Is(Kind::String)) {
        if (ShouldBracket(p.Str(), t.loc)) {
          Write("[");
          Write(QuoteString(p.Str()));
          Write("]");
        } else {
          Write(".");
          Write(p.Str());
        }
      } else if (p.Is(Kind::Var)) {
        Write("[");
        Write(FormatVar(p));
        Write("]");
      } else {
        Write("[");
        WriteTerm(t);
        // After a key written as in the source over several rows (rule
        // heads), the bracket closes on a line of its own.
        if (verbatimRows_) {
          EndLine();
          StartLine();
        }
        Write("]");
      }
    }
  }

  bool ShouldBracket(const std::string& s, const Location& loc) const {
    // A name that is no plain identifier, such as `a-b`, can only be written in brackets. For
    // keywords it depends on the option, and on the source: one written there with quotes stays as
    // it was.
    if (!IsVarName(s)) return true;
    if (IsKeyword(s)) {
      if (!o_.keywordsInRefs) return true;
      // Written with brackets in the source: kept that way.
      if (TextStartsWith(loc, '"') || TextStartsWith(loc, '`')) return true;
    }
    return false;
  }

  // --- composites --------------------------------------------------------------
  void WriteObject(const Value& obj, const Location& loc) {
    Write("{");
    std::vector<Elem> items;
    for (const auto& [k, v] : obj.Items()) items.push_back(Elem{&k, &v});
    WriteIterable(items, loc, ClosingRow(0, 0, '{', '}', loc), true, true);
    Write("}");
  }

  void WriteArray(const Value& arr, const Location& loc) {
    Write("[");
    std::vector<Elem> elems;
    for (const auto& t : arr.Elems()) elems.push_back(Elem{&t});
    WriteIterable(elems, loc, ClosingRow(0, 0, '[', ']', loc), false, true);
    Write("]");
  }

  void WriteSet(const Value& set, const Location& loc) {
    // `{}` would be an empty object, so an empty set needs its own spelling.
    if (set.Len() == 0) {
      Write("set()");
      InsertComments(ClosingRow(0, 0, '(', ')', loc));
      return;
    }
    Write("{");
    std::vector<Elem> elems;
    for (const auto& t : set.Elems()) elems.push_back(Elem{&t});
    WriteIterable(elems, loc, ClosingRow(0, 0, '{', '}', loc), false, true);
    Write("}");
  }

  // Splits elements into lines by their source rows.
  std::vector<std::vector<Elem>> GroupIterable(std::vector<Elem> elems, int lastRow) {
    // Generated variables were never written in the source, so the rows say nothing about the
    // layout; such elements stay on one line in the order given.
    bool generated = false;
    for (const auto& e : elems) {
      if (e.expr) {
        for (const auto& t : e.expr->terms)
          if (HasGeneratedVar(t.value, &generated_)) generated = true;
      } else {
        if (HasGeneratedVar(e.term->value, &generated_) || (e.value && HasGeneratedVar(e.value->value, &generated_)))
          generated = true;
      }
      if (generated) break;
    }
    if (generated) return {elems};
    // A set or an object need not list its elements as they were written, so they are put back in
    // source order before their rows are compared.
    std::stable_sort(elems.begin(), elems.end(), [](const Elem& a, const Elem& b) {
      const Location& x = a.Loc();
      const Location& y = b.Loc();
      if (x.Row() != y.Row()) return x.Row() < y.Row();
      return x.Col() < y.Col();
    });
    std::vector<std::vector<Elem>> lines;
    std::vector<Elem> cur;
    for (size_t i = 0; i < elems.size(); i++) {
      int row = elems[i].Loc().Row();
      // With the bracket on row 3 and elements on rows 3, 3 and 5 this gives two lines, of two
      // elements and one. The first element never opens a new line here; WriteIterable handles one
      // that starts below the bracket. No elements at all give a single empty line.
      if (row - lastRow > 0 && i > 0) {
        lines.push_back(std::move(cur));
        cur.clear();
      }
      lastRow = row;
      cur.push_back(elems[i]);
    }
    lines.push_back(std::move(cur));
    return lines;
  }

  void WriteEntry(const Elem& e, bool object) {
    if (object) {
      bool paren = IsParenOr(*e.term);
      if (paren) Write("(");
      WriteTerm(*e.term);
      if (paren) Write(")");
      Write(": ");
      bool vparen = IsParenOr(*e.value);
      if (vparen) Write("(");
      WriteTerm(*e.value);
      if (vparen) Write(")");
      return;
    }
    bool paren = !plainArgs_ && IsParenOr(*e.term);
    if (paren) Write("(");
    // Terms nested in this entry are no longer direct call arguments, so an `a | b` inside them
    // needs its parentheses again.
    bool saved = plainArgs_;
    plainArgs_ = false;
    WriteTerm(*e.term);
    plainArgs_ = saved;
    if (paren) Write(")");
  }

  // `x | y` inside collections must stay parenthesised: a bare `|` there is
  // comprehension syntax.
  static bool IsParenOr(const Term& t) {
    if (!t.value.Is(Kind::Call)) return false;
    return OpName(t.value.Elems()[0]) == "or";
  }

  // `literal`: a collection literal, which also breaks when its first element
  // starts below the opening bracket (call arguments do not, rule parameters
  // do: `breakBelow`).
  void WriteIterable(const std::vector<Elem>& elems, const Location& last, int closeRow, bool object,
                     bool literal = false, bool breakBelow = false) {
    auto lines = GroupIterable(elems, last.Row());
    // Elements on one row hold no comment below the bracket, even when they
    // start below it.
    if (literal) CheckOneLine(last, lines.size());
    // The empty line in front makes the count at least two, which breaks the line after the
    // bracket even if all elements share one row. The loop below then skips it.
    if ((literal || breakBelow) && !lines.empty() && !lines[0].empty() && lines[0][0].Loc().Row() > last.Row() && last.Row() > 0)
      lines.insert(lines.begin(), std::vector<Elem>{});
    if (lines.size() > 1) {
      // A comment on the bracket's row moves down with the first element: `[1, # c` followed by 2
      // on the next row comes out with the comment behind `1,` and not behind the bracket.
      delay_ = true;
      EndLine();
      Up();
      StartLine();
    }
    size_t i = 0;
    if (lines.size() > 1 && lines[0].empty()) i = 1;
    for (; i + 1 < lines.size(); i++) {
      WriteIterableLine(lines[i], object);
      Write(",");
      EndLine();
      StartLine();
    }
    if (!lines.empty()) WriteIterableLine(lines[i], object);
    if (lines.size() > 1) {
      // The last line gets a comma as well when the elements are spread out. Comments above the
      // closing bracket are written before the indentation drops, so they line up with the
      // elements.
      Write(",");
      EndLine();
      InsertComments(closeRow);
      Down();
      StartLine();
    }
  }

  void WriteIterableLine(const std::vector<Elem>& elems, bool object) {
    for (size_t i = 0; i < elems.size(); i++) {
      if (i > 0) Write(", ");
      WriteEntry(elems[i], object);
    }
  }

  void WriteObjectComprehension(const Value& v, const Location& loc) {
    Write("{");
    const Term& key = v.ComprTerm();
    bool kparen = IsParenOr(key);
    if (kparen) Write("(");
    WriteTerm(key);
    if (kparen) Write(")");
    Write(": ");
    // The value counts as written on the opening brace's row.
    Term val = v.ComprValue();
    val.loc = Location(val.loc.Source(), loc.Row(), val.loc.Col(), val.loc.Offset(), val.loc.Length());
    WriteComprehension('{', '}', val, v.ComprBody(), loc, true);
    Write("}");
  }

  void WriteComprehension(char open, char close, const Term& term, const Body& body, const Location& loc,
                          bool objectValue = false) {
    // A term that stood below the opening bracket starts a new line, at the indentation of the
    // line it leaves.
    if (term.loc.Row() - loc.Row() >= 1 && !objectValue) {
      EndLine();
      StartLine();
    }
    bool parens = false;
    if (term.value.Is(Kind::Call)) parens = TextStartsWith(term.loc, '(');
    // Without parentheses the first `|` of `a | b | body` would be read as the one that separates
    // term and body.
    if (IsParenOr(term)) {
      Write("(");
      WriteTermParens(false, term);
      Write(")");
    } else {
      WriteTermParens(parens, term);
    }
    Write(" |");
    WriteComprehensionBody(open, close, body, term.loc, loc);
  }

  void WriteComprehensionBody(char open, char close, const Body& body, const Location& term, const Location& compr) {
    std::vector<Elem> exprs;
    for (const auto& e : body) exprs.push_back(Elem{nullptr, nullptr, &e});
    auto lines = GroupIterable(exprs, term.Row());
    int bodyRow = body.empty() ? 0 : body[0].loc.Row();
    // The body goes on lines of its own if it started below the term or if its expressions stood
    // on more than one row.
    if (bodyRow - term.Row() > 0 || lines.size() > 1) {
      EndLine();
      Up();
      WriteBody(body);
      InsertComments(ClosingRow(0, 0, open, close, compr));
      Down();
      StartLine();
      return;
    }
    Write(" ");
    for (size_t i = 0; i < body.size(); i++) {
      if (i > 0) Write("; ");
      WriteExpr(body[i]);
    }
    // Takes up the comments left before the closing bracket, so the one on its row ends the same
    // line.
    InsertComments(ClosingRow(0, 0, open, close, compr));
  }

  // Template strings: constant scalar expressions fold into the text;
  // comments inside an expression's braces stay with it.
  void WriteTemplate(const Value& v, const Location& loc) {
    bool raw = v.TemplateRaw();
    Write(raw ? "$`" : "$\"");
    std::string lit;
    // `lit` collects text and folded constants until an expression or the end of the template: the
    // parts `n=`, `{3}`, a space and `{x}` come out as `n=3 {x}`. QuoteString supplies the escapes
    // and its outer quotes are cut off; raw text is copied as it is. Each `{` is escaped, since it
    // would open an expression.
    auto flush = [&] {
      if (lit.empty()) return;
      std::string q = lit;
      if (!raw) {
        q = QuoteString(lit);
        q = q.substr(1, q.size() - 2);
      }
      for (char c : q) {
        if (c == '{') Write("\\{");
        else buf_.push_back(c);
      }
      lit.clear();
    };
    const TemplateComments* comments = nullptr;
    if (auto it = templateComments_.find(loc.Offset()); it != templateComments_.end() && loc.Source())
      comments = &it->second;
    for (const auto& part : v.TemplateParts()) {
      if (part.generated && part.type == Expr::Type::Term && part.terms[0].value.Is(Kind::String)) {
        lit += part.terms[0].value.Str();
        continue;
      }
      std::vector<const Comment*> leading, trailing;
      if (comments && part.loc.Valid()) {
        if (auto it = comments->leading.find(part.loc.Offset()); it != comments->leading.end())
          for (const auto& c : it->second) leading.push_back(&c);
        if (auto it = comments->trailing.find(part.loc.Offset()); it != comments->trailing.end())
          for (const auto& c : it->second) trailing.push_back(&c);
      }
      // A constant that has comments keeps its braces, as the comments can only stand inside them.
      if (leading.empty() && trailing.empty() && FoldsIntoText(part)) {
        const Value& x = part.terms[0].value;
        lit += x.Is(Kind::String) ? x.Str() : x.String();
        continue;
      }
      flush();
      Write("{");
      Up();
      if (!leading.empty()) {
        Write(" ");
        // The newlines are written directly and not through EndLine, which would also put out a
        // comment waiting for the end of the whole line, here in the middle of the template.
        for (size_t i = 0; i < leading.size(); i++) {
          if (i > 0) Indent();
          Write("#");
          Write(leading[i]->text);
          Write("\n");
        }
        Indent();
      }
      // The text up to here is part of a line whatever the flag says; setting it stops WriteExpr
      // from writing indentation of its own.
      bool savedInline = inline_;
      inline_ = true;
      WriteExpr(part);
      inline_ = savedInline;
      if (!trailing.empty()) {
        int endRow = part.loc.Row() + RowsIn(part.loc.Text());
        size_t i = 0;
        // Only the first comment can share the row on which the expression ends, because a comment
        // runs to the end of its row. The others each start a new one.
        if (trailing[0]->loc.Row() == endRow) {
          Write(" #");
          Write(trailing[0]->text);
          i = 1;
        }
        for (; i < trailing.size(); i++) {
          Write("\n");
          Indent();
          Write("#");
          Write(trailing[i]->text);
        }
        // The closing brace must go on a new row, or it would become part of the comment.
        Write("\n");
        Indent();
      }
      Down();
      Write("}");
    }
    flush();
    Write(raw ? "`" : "\"");
  }

  void Indent() {
    // Writes the tabs without marking a line as open, unlike StartLine; WriteTemplate uses it for
    // rows inside a template string.
    for (int i = 0; i < level_; i++) buf_ += '\t';
  }

  void SetTemplateComments(std::map<int, TemplateComments> m) { templateComments_ = std::move(m); }

  void Fail(const Location& loc, std::string msg) {
    // The first error wins. Writing carries on after it, and the entry functions return the error
    // in place of the text.
    if (!err_) err_ = tarqo::Error::New(std::move(msg));
  }

 private:
  // What HasGeneratedVar found for the composites it saw.
  std::unordered_map<const void*, bool> generated_;
  FmtOpts o_;
  std::vector<Comment> comments_;
  BracketRows rows_;
  // Index of the next comment not yet dealt with. A comment held in `beforeEnd_` is already behind
  // it.
  size_t ci_ = 0;
  std::string buf_;
  int level_ = 0;
  bool inline_ = false;
  const Comment* beforeEnd_ = nullptr;
  bool delay_ = false;
  // The first expression of the braces being written, compared by address; null when a leading `a
  // | b` needs no care.
  const Expr* parenOr_ = nullptr;
  bool plainArgs_ = false;
  // Set while writing the first operand of a body's leading expression: an
  // `a | b` there would turn the body braces into a set comprehension.
  bool wrapLeadingOr_ = false;
  // Indentation of the continuation lines of an and/or expression being
  // written; -1 outside one.
  int logicalCont_ = -1;
  std::map<int, TemplateComments> templateComments_;
  // Trial writing of an outermost term holding comments, and whether it
  // failed; whether the last term written as in the source spans rows.
  bool watching_ = false;
  bool bad_ = false;
  // Set while writing a term that holds no comments, so that the terms inside it skip the search
  // for them.
  bool clean_ = false;
  bool verbatimRows_ = false;
  tarqo::Error err_;
};

// Terms and bodies contain each other, so this is declared ahead of the body check, which calls
// it.
bool UsesMembership(const Value& v);
bool UsesMembershipBody(const Body& b) {
  for (const auto& e : b) {
    if (e.type == Expr::Type::Call) {
      std::string op = OpName(e.terms[0]);
      if (op == "internal.member_2" || op == "internal.member_3") return true;
    }
    // A call among the symbols is the form `some x in xs`, so its operator need not be looked at.
    if (e.type == Expr::Type::Some)
      for (const auto& t : e.some->symbols)
        if (t.value.Is(Kind::Call)) return true;
    for (const auto& t : e.terms)
      if (UsesMembership(t.value)) return true;
    for (const auto& w : e.with)
      if (UsesMembership(w.value.value)) return true;
  }
  return false;
}

bool UsesMembership(const Value& v) {
  if (StackLow()) return OnNewStack([&] { return UsesMembership(v); });
  switch (v.kind()) {
    case Kind::Call: {
      std::string op = OpName(v.Elems()[0]);
      if (op == "internal.member_2" || op == "internal.member_3") return true;
      for (const auto& t : v.Elems())
        if (UsesMembership(t.value)) return true;
      return false;
    }
    case Kind::Ref:
    case Kind::Array:
    case Kind::Set:
      for (const auto& t : v.Elems())
        if (UsesMembership(t.value)) return true;
      return false;
    case Kind::Object:
      for (const auto& [k, x] : v.Items())
        if (UsesMembership(k.value) || UsesMembership(x.value)) return true;
      return false;
    case Kind::ArrayComprehension:
    case Kind::SetComprehension: return UsesMembership(v.ComprTerm().value) || UsesMembershipBody(v.ComprBody());
    case Kind::ObjectComprehension:
      return UsesMembership(v.ComprTerm().value) || UsesMembership(v.ComprValue().value) ||
             UsesMembershipBody(v.ComprBody());
    default: return false;
  }
}

bool RuleUsesMembership(const Rule& rule) {
  // An `else` has a head value and a body of its own, so the whole chain is checked.
  for (const Rule* r = &rule; r; r = r->elseRule.get()) {
    if (r->head.value && UsesMembership(r->head.value->value)) return true;
    if (r->head.key && UsesMembership(r->head.key->value)) return true;
    if (UsesMembershipBody(r->body)) return true;
  }
  return false;
}

// `future.keywords` gives `*`, `future.keywords.in` gives `in`, and any other import gives an
// empty string, which callers take to mean that it names no future keyword.
std::string FutureKeyword(const Import& i) {
  auto es = i.path.value.Elems();
  if (es.size() >= 2 && es[0].value.Is(Kind::Var) && es[0].value.Str() == "future" && es[1].value.Is(Kind::String) &&
      es[1].value.Str() == "keywords") {
    if (es.size() == 2) return "*";
    if (es.size() == 3 && es[2].value.Is(Kind::String)) return es[2].value.Str();
  }
  return {};
}

// For v1 output the newer forms are all on. For v0 they are on only as far as the module's imports
// allow, so that the result can be read with the same imports. The rego.v1 import turns on `if`
// and `contains` but not `regoV1`, so a head written with `=` keeps it.
FmtOpts OptionsFor(const Module& m, const FormatOptions& opts) {
  FmtOpts o;
  o.keywordsInRefs = opts.keywordsInRefs;
  if (opts.version == RegoVersion::V1) {
    o.regoV1 = o.ifs = o.contains = true;
  }
  for (const auto& i : m.imports) {
    std::string k = FutureKeyword(i);
    if (k == "*") o.ifs = o.contains = true;
    if (k == "if") o.ifs = true;
    if (k == "contains") o.contains = true;
    if (IsRegoV1Import(i)) o.ifs = o.contains = true;
  }
  for (const auto& r : m.rules) {
    // Bracketed keys after a name cannot express a head such as `a.b.c`, nor `a.b contains x`,
    // where the path has two parts and the key stands apart. One such rule turns ref heads on for
    // the whole module.
    if (r.head.ref.size() > 2) o.refHeads = true;
    if (r.head.ref.size() == 2 && r.head.key && !r.head.value) o.refHeads = true;
  }
  return o;
}

}  // namespace

tarqo::Result<std::string> FormatModule(const Module& m, const FormatOptions& opts) {
  FmtOpts o = OptionsFor(m, opts);
  std::vector<Comment> comments = m.comments;
  for (auto& c : comments) {
    // Trailing blanks are dropped, and so is the carriage return left by Windows line ends, which
    // would otherwise land in the output.
    while (!c.text.empty() && (c.text.back() == ' ' || c.text.back() == '\t' || c.text.back() == '\r'))
      c.text.pop_back();
  }
  std::stable_sort(comments.begin(), comments.end(),
                   [](const Comment& a, const Comment& b) { return a.loc.Offset() < b.loc.Offset(); });
  // Comments inside template strings around an expression belong to it.
  std::map<int, TemplateComments> templateComments;
  // For each template string the comments within its text are cut out of the sorted list and
  // divided up. What TakeTemplateComments leaves goes back in at the same position, which keeps
  // the list in offset order for the searches that follow. The result is stored under the
  // template's offset, where WriteTemplate finds it.
  WalkTerms(m, [&](const Term& t) {
    if (t.value.Is(Kind::TemplateString) && t.loc.Valid() && t.loc.Source()) {
      int b = t.loc.Offset(), e = b + t.loc.Length();
      auto first = std::lower_bound(comments.begin(), comments.end(), b,
                                    [](const Comment& c, int off) { return c.loc.Offset() < off; });
      auto last = std::lower_bound(first, comments.end(), e,
                                   [](const Comment& c, int off) { return c.loc.Offset() < off; });
      if (first == last) return true;
      std::vector<Comment> inside(std::make_move_iterator(first), std::make_move_iterator(last));
      size_t at = static_cast<size_t>(first - comments.begin());
      comments.erase(first, last);
      templateComments[b] = TakeTemplateComments(t.value, t.loc, inside);
      comments.insert(comments.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(inside.begin()),
                      std::make_move_iterator(inside.end()));
    }
    return true;
  });
  Writer w(o, std::move(comments));
  // Must come before any writing, as WriteTemplate reads these while the rules are written.
  w.SetTemplateComments(std::move(templateComments));
  w.WritePackage(m.package);

  // Imports kept for the target syntax.
  std::vector<const Import*> imports;
  bool hasIn = false;
  bool regoV1Import = false;
  for (const auto& i : m.imports)
    if (IsRegoV1Import(i)) regoV1Import = true;
  for (const auto& i : m.imports) {
    std::string k = FutureKeyword(i);
    // rego.v1 covers the future keywords; without it they are kept.
    if (opts.version == RegoVersion::V1 && !k.empty() && regoV1Import) continue;
    // An import of `every` counts as providing `in` too, so no further import is added beside it.
    if (k == "*" || k == "in" || k == "every" || IsRegoV1Import(i)) hasIn = true;
    imports.push_back(&i);
  }
  std::vector<Import> extra;
  // In v0 the operator `in` needs an import. If a rule uses membership and none of the imports
  // kept provides it, `future.keywords.in` is added so that the output can be parsed.
  if (opts.version == RegoVersion::V0 && !hasIn) {
    bool uses = false;
    for (const auto& r : m.rules)
      if (RuleUsesMembership(r)) uses = true;
    if (uses) {
      Import im;
      im.path = RefFromPath("future.keywords.in");
      extra.push_back(std::move(im));
    }
  }
  // Statements in source order: runs of imports, then runs of rules.
  struct Stmt {
    int offset;
    const Import* imp;
    const Rule* rule;
  };
  // Each entry holds either an import or a rule. Sorting by offset matters beyond appearance: the
  // comment cursor only moves forward, so statements written out of order would take each other's
  // comments.
  std::vector<Stmt> stmts;
  for (const Import* i : imports) stmts.push_back({i->loc.Offset(), i, nullptr});
  for (const auto& r : m.rules) stmts.push_back({r.loc.Offset(), nullptr, &r});
  std::stable_sort(stmts.begin(), stmts.end(), [](const Stmt& a, const Stmt& b) { return a.offset < b.offset; });
  // The added import is written ahead of everything else and forms a group of its own.
  if (!extra.empty()) w.WriteImports({&extra[0]});
  size_t i = 0;
  while (i < stmts.size()) {
    std::vector<const Import*> imps;
    while (i < stmts.size() && stmts[i].imp) imps.push_back(stmts[i++].imp);
    if (!imps.empty()) w.WriteImports(imps);
    std::vector<const Rule*> rules;
    while (i < stmts.size() && stmts[i].rule) rules.push_back(stmts[i++].rule);
    if (!rules.empty()) w.WriteRules(rules);
  }
  w.WriteRemainingComments();
  if (auto err = w.Err()) return err;
  // Rules and imports leave a blank line behind them, so trailing newlines are cut and exactly one
  // is put back.
  std::string out = std::move(w.Buf());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out.push_back('\n');
  return out;
}

tarqo::Result<std::string> FormatSource(std::string_view filename, std::string_view src, RegoVersion version) {
  ParserOptions po;
  po.version = version;
  // Annotations are not processed, so a METADATA block is formatted like any other comment.
  po.processAnnotations = false;
  TARQO_ASSIGN_OR_RETURN(Module m, ParseModule(filename, src, po));
  // What v1 refuses is not formatted for it.
  if (version == RegoVersion::V1)
    if (AstErrors shadowed{ImportShadowing(m)}; !shadowed.errors.empty()) return shadowed.ToError();
  FormatOptions fo;
  fo.version = version;
  return FormatModule(m, fo);
}

// Works without a module, so there are no comments and no imports to consult: `if` and `contains`
// depend on the requested version alone. The text ends with a newline, unlike that of FormatTerm
// and FormatExpr, which never end their line.
tarqo::Result<std::string> FormatRule(const Rule& r, const FormatOptions& opts) {
  FmtOpts o;
  o.keywordsInRefs = opts.keywordsInRefs;
  if (opts.version == RegoVersion::V1) o.regoV1 = o.ifs = o.contains = true;
  if (r.head.ref.size() > 2) o.refHeads = true;
  Writer w(o, {});
  w.WriteRule(r, false);
  if (auto err = w.Err()) return err;
  return std::move(w.Buf());
}

tarqo::Result<std::string> FormatTerm(const Term& t, const FormatOptions& opts) {
  FmtOpts o;
  o.keywordsInRefs = opts.keywordsInRefs;
  if (opts.version == RegoVersion::V1) o.regoV1 = o.ifs = o.contains = true;
  Writer w(o, {});
  // Opens the line at level 0, which adds no tabs; terms spread over several lines are then
  // indented from the left margin.
  w.StartLine();
  w.WriteTerm(t);
  if (auto err = w.Err()) return err;
  return std::move(w.Buf());
}

tarqo::Result<std::string> FormatExpr(const Expr& e, const FormatOptions& opts) {
  FmtOpts o;
  o.keywordsInRefs = opts.keywordsInRefs;
  if (opts.version == RegoVersion::V1) o.regoV1 = o.ifs = o.contains = true;
  Writer w(o, {});
  w.StartLine();
  w.WriteExpr(e);
  if (auto err = w.Err()) return err;
  return std::move(w.Buf());
}

}  // namespace rego
