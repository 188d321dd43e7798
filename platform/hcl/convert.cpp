/*
 * Turns HCL source text into JSON, as a value or as dumped text. The parser builds a syntax tree;
 * a converter then walks it recursively, body by body and expression by expression, using the
 * evaluator first when simplifying is asked for and otherwise writing unresolved expressions back
 * as template strings. Problems met in the walk are thrown as a byte offset with a message, caught
 * at the entry point and returned as an error with line and column.
 */
#include <map>
#include <memory>

#include "hcl/eval.h"
#include "hcl/hcl.h"
#include "hcl/syntax.h"

namespace hcl {

using syntax::Body;
using syntax::Expr;
using syntax::ExprKind;
using syntax::TemplateNode;

namespace {

// Thrown by Converter::fail and caught in Convert. It carries a plain byte offset, so line and
// column are worked out where the error is built.
struct Failure {
  uint32_t offset;
  std::string message;
};

struct Position {
  int line = 1;
  int column = 1;
};

// Lines and columns start at 1. UTF-8 continuation bytes (10xxxxxx) do not advance the column, so
// it counts code points: in "é=" the "=" is at byte offset 2 but column 2, not 3. An offset past
// the end gives the position of the end.
Position PositionOf(std::string_view src, size_t offset) {
  Position p;
  for (size_t i = 0; i < offset && i < src.size(); i++) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    if (c == '\n') {
      p.line++;
      p.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      p.column++;
    }
  }
  return p;
}

tarqo::Error MakeError(std::string_view src, std::string_view filename, size_t offset, std::string message) {
  Position p = PositionOf(src, offset);
  std::string text = filename.empty() ? "" : std::string(filename) + ":";
  // The text must be complete before the return, which moves message into the Diagnostic. With no
  // filename it starts at the line number, as in "3:5: ...".
  text += std::to_string(p.line) + ":" + std::to_string(p.column) + ": " + message;
  return tarqo::Error::WithPayload(std::move(text),
                                   Diagnostic{std::string(filename), p.line, p.column, offset, std::move(message)});
}

Json ToJson(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return Json();
    case Value::Kind::Bool: return Json::Bool(v.boolean);
    case Value::Kind::Number: return Json::Number(v.number.Text());
    case Value::Kind::String: return Json::String(v.str);
    case Value::Kind::Tuple: {
      std::vector<Json> items;
      items.reserve(v.items->size());
      for (const auto& i : *v.items) items.push_back(ToJson(i));
      return Json::Array(std::move(items));
    }
    case Value::Kind::Object: {
      std::map<std::string, Json> members;
      for (const auto& [k, i] : *v.attrs) members.emplace(k, ToJson(i));
      return Json::Object(std::move(members));
    }
  }
  return Json();
}

// Blocks of one type: for each label in turn a level of names, and at the
// end the bodies of the blocks with those labels, in source order.
struct BlockTree {
  // The label count is fixed per block type, so a node holds either children (labels still to
  // come) or bodies (last level), not both.
  std::map<std::string, std::unique_ptr<BlockTree>> children;
  std::vector<Json> bodies;
};

// labels is the number of levels still below t. A block a "x" "y" {} is stored with 2, giving
// {"x": {"y": [{}]}} under "a"; with 0 labels the array sits directly under the type name. The
// bodies are moved out, so a tree can be converted once.
Json TreeToJson(BlockTree& t, size_t labels) {
  if (labels == 0) return Json::Array(std::move(t.bodies));
  std::map<std::string, Json> members;
  for (auto& [name, child] : t.children) members.emplace(name, TreeToJson(*child, labels - 1));
  return Json::Object(std::move(members));
}

class Converter {
 public:
  // The evaluator's total work grows with the input, so that simplifying a
  // large file never runs out; one expression is capped on its own.
  Converter(std::string_view src, const Options& options)
      : src_(src), options_(options), eval_((size_t(1) << 22) + 64 * src.size()) {}

  Json body(const Body& b) {
    struct Entry {
      bool isBlock = false;
      uint32_t pos = 0;
      size_t labels = 0;
      Json value;
      std::unique_ptr<BlockTree> tree;
    };
    std::map<std::string, Entry> entries;
    for (const auto& item : b.items) {
      auto [it, fresh] = entries.try_emplace(item.name);
      Entry& entry = it->second;
      // A new entry still has isBlock false, so without the fresh test the first block of a type
      // would clash with itself.
      if (!fresh && entry.isBlock != item.isBlock) {
        fail(item.begin, "\"" + item.name + "\" is defined both as an attribute and as a block (see line " +
                             std::to_string(PositionOf(src_, entry.pos).line) + ")");
      }
      if (!item.isBlock) {
        if (!fresh)
          fail(item.begin, "attribute \"" + item.name + "\" redefined (first defined at line " +
                               std::to_string(PositionOf(src_, entry.pos).line) + ")");
        // Kept so that a later clash can name the line of the first definition.
        entry.pos = item.begin;
        entry.value = expr(*item.expr);
        continue;
      }
      if (fresh) {
        entry.isBlock = true;
        entry.pos = item.begin;
        // The first block sets the label count for its type in this body. TreeToJson descends
        // exactly that many levels, so bodies stored at another depth would be lost or misread;
        // hence the check below.
        entry.labels = item.labels.size();
        entry.tree = std::make_unique<BlockTree>();
      } else if (entry.labels != item.labels.size()) {
        fail(item.begin, "block \"" + item.name + "\" has " + std::to_string(item.labels.size()) +
                             " labels here but " + std::to_string(entry.labels) + " at line " +
                             std::to_string(PositionOf(src_, entry.pos).line));
      }
      BlockTree* t = entry.tree.get();
      for (const auto& label : item.labels) {
        // Indexing creates a null pointer for a new label, which the next line fills; a repeated
        // label reuses its node, so its bodies gather in one array.
        auto& child = t->children[label];
        if (!child) child = std::make_unique<BlockTree>();
        t = child.get();
      }
      t->bodies.push_back(body(*item.body));
    }
    std::map<std::string, Json> members;
    for (auto& [name, entry] : entries)
      members.emplace(name, entry.isBlock ? TreeToJson(*entry.tree, entry.labels) : std::move(entry.value));
    return Json::Object(std::move(members));
  }

 private:
  [[noreturn]] void fail(uint32_t at, std::string msg) { throw Failure{at, std::move(msg)}; }

  // Offsets are bytes into src_, with end exclusive. The text is taken verbatim, spacing included.
  std::string_view source(const Expr& e) const { return src_.substr(e.begin, e.end - e.begin); }

  std::string interpolation(const Expr& e) const { return "${" + std::string(source(e)) + "}"; }

  Json expr(const Expr& e) {
    if (options_.simplify) {
      // Without a result, conversion falls through to the syntax. Tuple and object elements then
      // get their own attempt, so [1 + 1, x] can become [2, "${x}"] when x has no value.
      if (auto v = eval_.Eval(e)) return ToJson(*v);
    }
    switch (e.kind) {
      case ExprKind::Literal:
        if (e.lit == syntax::LitKind::Null) return Json();
        if (e.lit == syntax::LitKind::Bool) return Json::Bool(e.boolean);
        return Json::Number(e.number.Text());
      case ExprKind::Template:
        return Json::String(templateText(e));
      case ExprKind::Tuple: {
        std::vector<Json> items;
        items.reserve(e.args.size());
        for (const auto& a : e.args) items.push_back(expr(*a));
        return Json::Array(std::move(items));
      }
      case ExprKind::Object: {
        std::map<std::string, Json> members;
        // args alternates key and value, so pair n sits at 2n and 2n + 1.
        for (size_t i = 0; i + 1 < e.args.size(); i += 2) {
          std::string name = key(*e.args[i]);
          // Compares final names, so a and "a" count as the same key.
          if (members.count(name)) fail(e.args[i]->begin, "duplicate object key \"" + name + "\"");
          members.emplace(std::move(name), expr(*e.args[i + 1]));
        }
        return Json::Object(std::move(members));
      }
      default:
        return Json::String(interpolation(e));
    }
  }

  // The member name that an object constructor's key gives.
  std::string key(const Expr& k) {
    switch (k.kind) {
      // A bare word names the member itself and is not a reference. It is settled before the
      // evaluator is tried, so simplifying cannot replace it.
      case ExprKind::Variable: return k.text;
      case ExprKind::Literal:
        if (k.lit == syntax::LitKind::Null) return "null";
        if (k.lit == syntax::LitKind::Bool) return k.boolean ? "true" : "false";
        return k.number.Text();
      default: break;
    }
    if (options_.simplify) {
      if (auto name = eval_.KeyName(k)) return *name;
    }
    if (k.kind == ExprKind::Template) return templateText(k);
    return interpolation(k);
  }

  // A literal template gives its text; any other its template text, which
  // reads back as the same template.
  std::string templateText(const Expr& e) {
    // An empty template has no parts. Reading just the first part relies on literalOnly meaning at
    // most one piece of text.
    if (e.literalOnly) return e.parts.empty() ? std::string() : e.parts[0].text;
    std::string out;
    render(e.parts, out);
    return out;
  }

  // Appends a sequence opener ("${" or "%{"). A literal "$" or "%" just
  // before it would read as an escape, so that character becomes an
  // interpolation of its own.
  void opener(std::string& out, char c) {
    // For the text "cost $" followed by the interpolation x, the "$" is popped and the output
    // becomes cost ${"$"}${x}; plain joining would give cost $${x}, an escape.
    if (!out.empty() && out.back() == c && literalEnd_ == out.size()) {
      out.pop_back();
      out += c == '$' ? "${\"$\"}" : "${\"%\"}";
    }
    out += c;
    out += '{';
  }

  void render(const std::vector<TemplateNode>& parts, std::string& out) {
    for (const auto& p : parts) {
      switch (p.kind) {
        case TemplateNode::Kind::Literal:
          for (size_t i = 0; i < p.text.size(); i++) {
            char c = p.text[i];
            out += c;
            // Doubles the sign before a brace so that literal text is not read as a sequence: a${b
            // is written a$${b. A sign at the end of the text is left for opener to handle.
            if ((c == '$' || c == '%') && i + 1 < p.text.size() && p.text[i + 1] == '{') out += c;
          }
          literalEnd_ = out.size();
          break;
        case TemplateNode::Kind::Interp:
          opener(out, '$');
          out += source(*p.expr);
          out += '}';
          break;
        case TemplateNode::Kind::If:
          opener(out, '%');
          out += "if ";
          out += source(*p.expr);
          out += '}';
          // Nested bodies append to the same string, so literalEnd_ stays comparable with its size
          // when the closing tag is opened.
          render(p.body, out);
          // Tests the flag and not elseBody, so an else with an empty body is still written.
          if (p.hasElse) {
            opener(out, '%');
            out += "else}";
            render(p.elseBody, out);
          }
          opener(out, '%');
          out += "endif}";
          break;
        case TemplateNode::Kind::For:
          opener(out, '%');
          out += "for ";
          // Gives "for k, v in" with a key variable and "for v in" without one.
          if (!p.keyVar.empty()) out += p.keyVar + ", ";
          out += p.valVar + " in ";
          out += source(*p.expr);
          out += '}';
          render(p.body, out);
          opener(out, '%');
          out += "endfor}";
          break;
      }
    }
  }

  // Not owned: the source must outlive the converter, since source() returns views into it.
  std::string_view src_;
  Options options_;
  Evaluator eval_;
  size_t literalEnd_ = std::string::npos;  // where the last literal text ended in the output
};

}  // namespace

tarqo::Result<Json> Convert(std::string_view src, std::string_view filename, const Options& options) {
  syntax::SyntaxError err;
  Body body = syntax::Parse(src, &err);
  // A non-empty message is the sign of a syntax error; the tree is then left unused.
  if (!err.message.empty()) return MakeError(src, filename, err.offset, std::move(err.message));
  try {
    return Converter(src, options).body(body);
  } catch (Failure& f) {
    // Only Failure becomes an error result; other exceptions, such as a failed allocation, pass on
    // to the caller.
    return MakeError(src, filename, f.offset, std::move(f.message));
  }
}

tarqo::Result<std::string> ConvertToJSON(std::string_view src, std::string_view filename, const Options& options) {
  // On an error this returns it to the caller at once, so Dump runs on a finished value.
  TARQO_ASSIGN_OR_RETURN(Json j, Convert(src, filename, options));
  return j.Dump();
}

}  // namespace hcl
