/*
 * Gives the syntax-tree nodes their teardown, text form and name lookups. Types, values and
 * selections hold their children through shared pointers, and their destructors share one worklist
 * routine, so deep nesting costs heap rather than call stack. Printing a value recurses into one
 * output string, while type operations loop down the list wrappers. The lookups hand out raw
 * pointers that the document or schema still owns.
 */
#include "graphql/ast.h"

#include "rego/value/stack.h"
#include "utils/sprintf.h"

namespace graphql {

namespace {
// Frees the nodes below `node` that it alone holds one after the other:
// each is detached from its parent before it goes, so that no destructor
// goes down more than one level. `each(n, f)` calls f on n's children.
template <class N, class Each>
void FreeBelow(N& node, Each each) {
  std::vector<std::shared_ptr<N>> doomed;
  auto detach = [&](N& n) {
    each(n, [&](std::shared_ptr<N>& child) {
      // A count of one means the parent is the sole holder. A child that something else also holds
      // stays in place, and its parent's end merely lowers the count.
      if (child.use_count() == 1) doomed.push_back(std::move(child));
    });
  };
  detach(node);
  while (!doomed.empty()) {
    std::shared_ptr<N> n = std::move(doomed.back());
    doomed.pop_back();
    // Must run before n goes out of scope: n's own destructor calls this routine again and then
    // finds no child that it alone holds.
    detach(*n);
  }
}
}  // namespace

Type::~Type() {
  FreeBelow(*this, [](Type& t, auto f) {
    if (t.elem) f(t.elem);
  });
}

Value::~Value() {
  FreeBelow(*this, [](Value& v, auto f) {
    for (auto& c : v.children)
      if (c.value) f(c.value);
  });
}

Selection::~Selection() {
  FreeBelow(*this, [](Selection& s, auto f) {
    for (auto& c : s.selectionSet)
      if (c) f(c);
  });
}

std::string Error::String() const {
  std::string s = "input";
  if (pos.line > 0) s += ":" + std::to_string(pos.line) + ":" + std::to_string(pos.column);
  return s + ": " + message;
}

std::string Type::String() const {
  std::vector<const Type*> levels;
  for (const Type* t = this; t; t = t->elem.get()) levels.push_back(t);
  // One bracket for each list level, so the last entry is the named type. For [String!]! there are
  // two levels: "[", then "String!", then the loop closes level 0 with "]!".
  std::string s(levels.size() - 1, '[');
  s += levels.back()->namedType;
  if (levels.back()->nonNull) s += '!';
  for (size_t i = levels.size() - 1; i-- > 0;) s += levels[i]->nonNull ? "]!" : "]";
  return s;
}

const std::string& Type::Name() const {
  const Type* t = this;
  while (t->elem) t = t->elem.get();
  return t->namedType;
}

bool Type::IsCompatible(const Type& other) const {
  for (const Type *a = this, *b = &other; a; a = a->elem.get(), b = b->elem.get()) {
    if (a->namedType != b->namedType) return false;
    // Keeps b from becoming null while a still has a level to compare.
    if (a->elem && !b->elem) return false;
    // Strictness goes one way: String! fits where String is expected, but String does not fit
    // String!.
    if (b->nonNull && !a->nonNull) return false;
  }
  return true;
}

std::string Value::String() const {
  std::string s;
  AppendTo(&s);
  return s;
}

void Value::AppendTo(std::string* out) const {
  // Checked before anything is appended, so starting over on the new stack repeats no output.
  if (rego::StackLow()) return rego::OnNewStack([&] { AppendTo(out); });
  switch (kind) {
    case ValueKind::Variable: *out += "$" + raw; return;
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Enum:
    case ValueKind::Boolean:
    case ValueKind::Null: *out += raw; return;
    case ValueKind::String:
    case ValueKind::Block: *out += tarqo::Quote(raw); return;
    case ValueKind::List:
    case ValueKind::Object: {
      const bool object = kind == ValueKind::Object;
      *out += object ? '{' : '[';
      for (size_t i = 0; i < children.size(); i++) {
        if (i) *out += ',';
        if (object) *out += children[i].name + ":";
        if (children[i].value) children[i].value->AppendTo(out);
        else *out += "<nil>";
      }
      *out += object ? '}' : ']';
      return;
    }
  }
  *out += raw;
}

FragmentDefinition* QueryDocument::Fragment(const std::string& name) const {
  // The first match wins if a name occurs twice.
  for (const auto& f : fragments)
    if (f->name == name) return f.get();
  return nullptr;
}

const ArgumentDefinition* FieldDefinition::Argument(const std::string& n) const {
  for (const auto& a : arguments)
    if (a.name == n) return &a;
  return nullptr;
}

const ArgumentDefinition* DirectiveDefinition::Argument(const std::string& n) const {
  for (const auto& a : arguments)
    if (a.name == n) return &a;
  return nullptr;
}

const FieldDefinition* Definition::Field(const std::string& n) const {
  for (const auto& f : fields)
    if (f->name == n) return f.get();
  return nullptr;
}

const Definition* Schema::Type(const std::string& name) const {
  auto it = types.find(name);
  return it == types.end() ? nullptr : it->second.get();
}

std::vector<const Definition*> Schema::PossibleTypes(const Definition& def) const {
  // An object type stands only for itself; other kinds use the table, and a name without an entry
  // gives an empty list.
  if (def.kind == "OBJECT") return {&def};
  auto it = possibleTypes.find(def.name);
  return it == possibleTypes.end() ? std::vector<const Definition*>{} : it->second;
}

}  // namespace graphql
