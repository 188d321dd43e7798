/*
 * Turns update expression text into clause actions and runs them against an item.
 * parseUpdateExpression peeks at the clause word, lets UpdateParser consume that clause's tokens,
 * and looks for overlapping targets once the whole text is parsed. Execute then runs the clauses
 * in order over one ExecState: values are read from the unmodified input item, writes gather in
 * changed and removed, and member edits go through mapCopies. The new item is built only after the
 * last clause succeeds, so a failure yields an error and no partial result.
 */
#include "aws/dynamodb/update.h"

#include <algorithm>

#include "awssdk/awserr.h"
#include "utils/paths.h"
#include "utils/sprintf.h"

namespace tarqo::aws::dynamodb {

namespace {

Error NoAttributeName() { return Error::New("no attribute name"); }

Error InvalidDocumentPath() {
  return awssdk::NewError("ValidationException", "The document path provided in the update expression is invalid for update");
}

// The copy of the map attribute a of the item as read that every "#a.#x"
// action of one execution works on; null when the item lacks a or a is no map.
AttributeValue* MapCopy(ExecState& st, const std::string& name) {
  auto it = st.item.find(name);
  if (it == st.item.end() || !it->second.M) return nullptr;
  // try_emplace copies the attribute on the first call only; later calls get the same copy with
  // the earlier edits in it. std::map does not move its nodes, so the pointer survives later
  // insertions.
  return &st.mapCopies.try_emplace(name, it->second).first->second;
}

// Assigns v to the path: a name, or a member of a map attribute of the item
// as read. A member of a missing or non-map attribute cannot be set, and
// refusing it keeps the update from reporting a write it never made.
Error Assign(ExecState& st, const Path& path, AttributeValue v) {
  if (!path.IsAttributeName()) return NoAttributeName();
  if (path.fieldName.empty()) {
    st.changed[path.name] = std::move(v);
    return {};
  }
  AttributeValue* copy = MapCopy(st, path.name);
  if (!copy) return InvalidDocumentPath();
  (*copy->M)[path.fieldName] = std::move(v);
  // The edited map is recorded again after each member. With SET #m.#a = :x, #m.#b = :y the second
  // write leaves both members in changed; starting again from the item's own map would lose the
  // first.
  st.changed[path.name] = *copy;
  return {};
}

// The value to assign; an absent one (a missing attribute read without an
// operator) cannot be stored.
Result<AttributeValue> Present(Result<std::optional<AttributeValue>> v) {
  if (!v.ok()) return v.error();
  if (!*v)
    return awssdk::NewError("ValidationException",
                            "The provided expression refers to an attribute that does not exist in the item");
  return std::move(**v);
}

}  // namespace

// A path that leads to nothing gives an empty optional, not an error, so the caller decides:
// Evaluate can count it as zero, Present refuses it.
Result<std::optional<AttributeValue>> PathOperand::Value(const AttributeMap& item) const {
  const AttributeValue* v = path.Value(item);
  if (!v) return std::optional<AttributeValue>();
  return std::optional<AttributeValue>(*v);
}

// The fallback is evaluated only when the path is absent, so an error in it, such as a sum of
// non-numbers, does not surface while the path has a value.
Result<std::optional<AttributeValue>> IfNotExists::Value(const AttributeMap& item) const {
  if (const AttributeValue* v = path.Value(item)) return std::optional<AttributeValue>(*v);
  return value.Evaluate(item);
}

// Without an operator the first operand passes through with whatever type it has, or absent. With
// one, the second must be a number and a missing first operand counts as 0: if #n is absent and :d
// is 5, #n + :d gives 5 and #n - :d gives -5.
Result<std::optional<AttributeValue>> Value::Evaluate(const AttributeMap& item) const {
  TARQO_ASSIGN_OR_RETURN(std::optional<AttributeValue> a, operand1->Value(item));
  if (!operand2) return a;
  TARQO_ASSIGN_OR_RETURN(std::optional<AttributeValue> b, operand2->Value(item));
  // Null when operand2 has no value. The type checks below have to turn that case away before *b
  // is read.
  const AttributeValue* bp = b ? &*b : nullptr;
  if (a) {
    if (attributeTypeName(*a) != "Number" || attributeTypeName(bp) != "Number")
      return Errorf("plus/minus allowed only with numbers (%s, %s)", attributeTypeName(*a), attributeTypeName(bp));
    TARQO_ASSIGN_OR_RETURN(int64_t x, integerValue(*a));
    TARQO_ASSIGN_OR_RETURN(int64_t y, integerValue(*b));
    int64_t r = 0;
    // The builtins report overflow instead of wrapping: 9223372036854775807 + 1 is refused.
    bool overflow = plus ? __builtin_add_overflow(x, y, &r) : __builtin_sub_overflow(x, y, &r);
    if (overflow) return Error::New("number overflow");
    return std::optional<AttributeValue>(dynamoDBValue(Arg(r)));
  }
  if (attributeTypeName(bp) != "Number") return Errorf("plus/minus allowed only with numbers (%s)", attributeTypeName(bp));
  if (plus) return b;
  TARQO_ASSIGN_OR_RETURN(int64_t y, integerValue(*b));
  int64_t r = 0;
  // Fails only for the smallest int64, whose negation 9223372036854775808 does not fit.
  if (__builtin_sub_overflow(int64_t{0}, y, &r)) return Error::New("number overflow");
  return std::optional<AttributeValue>(dynamoDBValue(Arg(r)));
}

namespace {

// SET and ADD: each action's value assigned to its path.
template <class A>
Error AssignAll(ExecState& st, const std::vector<A>& actions) {
  // Values come from st.item, not from st.changed, so SET #a = #b, #b = #a swaps the two: 1 and 2
  // become 2 and 1.
  for (const auto& a : actions) {
    TARQO_ASSIGN_OR_RETURN(AttributeValue v, Present(a.value.Evaluate(st.item)));
    TARQO_RETURN_IF_ERROR(Assign(st, a.path, std::move(v)));
  }
  return {};
}

}  // namespace

Error Set::Execute(ExecState& st) const { return AssignAll(st, actions); }
Error Add::Execute(ExecState& st) const { return AssignAll(st, actions); }

Error Remove::Execute(ExecState& st) const {
  for (const auto& a : actions) {
    if (!a.path.IsAttributeName()) return NoAttributeName();
    if (a.path.fieldName.empty()) {
      // Only a name the item has is recorded, so removing a missing attribute succeeds and is not
      // reported as removed.
      if (st.item.count(a.path.name)) st.removed.insert(a.path.name);
      continue;
    }
    // "#m.#k" removes the member k only, from the same copy of m that
    // "SET #m.#x" writes; a missing member or map changes nothing.
    AttributeValue* copy = MapCopy(st, a.path.name);
    if (copy && copy->M->erase(a.path.fieldName)) st.changed[a.path.name] = *copy;
  }
  return {};
}

// The pointers refer into this clause's own list, so they hold only while the clause lives and the
// list is not altered.
void Set::Targets(std::vector<const Path*>& paths) const {
  for (const auto& a : actions) paths.push_back(&a.path);
}
void Add::Targets(std::vector<const Path*>& paths) const {
  for (const auto& a : actions) paths.push_back(&a.path);
}
void Remove::Targets(std::vector<const Path*>& paths) const {
  for (const auto& a : actions) paths.push_back(&a.path);
}

Result<UpdateResult> UpdateExpression::Execute(const AttributeMap& item) const {
  ExecState st{item, {}, {}, {}};
  for (const auto& a : actions) TARQO_RETURN_IF_ERROR(a->Execute(st));
  UpdateResult r;
  r.item = item;
  // For a parsed expression no name is in both changed and removed, because CheckOverlaps refuses
  // such targets. The order of these two loops therefore does not affect the result.
  for (const auto& [k, v] : st.changed) r.item[k] = v;
  for (const auto& k : st.removed) r.item.erase(k);
  // Moved only now, as the merge above still reads both containers.
  r.changed = std::move(st.changed);
  r.removed = std::move(st.removed);
  return r;
}

// Gives one entry per target in clause order, so a name can repeat: #m.#a and #m.#b give the name
// of #m twice.
std::vector<std::string> UpdateExpression::Targets() const {
  std::vector<const Path*> paths;
  for (const auto& a : actions) a->Targets(paths);
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const Path* p : paths) names.push_back(p->name);
  return names;
}

namespace {

// The document path of a target: [a] or [a, b].
std::vector<std::string> Elements(const Path& p) {
  std::vector<std::string> out{p.name};
  if (!p.fieldName.empty()) out.push_back(p.fieldName);
  return out;
}

// Refuses two targets of which one equals the other or is a prefix of it.
Error CheckOverlaps(const UpdateExpression& expr) {
  std::vector<const Path*> paths;
  for (const auto& a : expr.actions) a->Targets(paths);
  for (size_t j = 1; j < paths.size(); j++) {
    // Paths that name no attribute are passed over here; Execute refuses them.
    if (!paths[j]->IsAttributeName()) continue;
    std::vector<std::string> later = Elements(*paths[j]);
    for (size_t i = 0; i < j; i++) {
      if (!paths[i]->IsAttributeName()) continue;
      std::vector<std::string> earlier = Elements(*paths[i]);
      // Comparing only the shorter length covers both equality and prefixes. [m] against [m, k]
      // compares one element and overlaps; [m, a] against [m, b] compares two and differs at the
      // second.
      size_t common = std::min(earlier.size(), later.size());
      if (!std::equal(earlier.begin(), earlier.begin() + common, later.begin())) continue;
      return awssdk::NewError(
          "ValidationException",
          Sprintf("Invalid UpdateExpression: Two document paths overlap with each other; must remove or rewrite one "
                  "of these paths; path one: [%s], path two: [%s]",
                  JoinNonEmpty(", ", earlier), JoinNonEmpty(", ", later)));
    }
  }
  return {};
}

}  // namespace

namespace {

// Recursive descent over one token stream. A clause method must be called while its clause word is
// still the next token, as Items drops that word without looking at it. Names, values and tokens
// are held by reference and must outlive the parser.
class UpdateParser {
 public:
  UpdateParser(const NameMap& names, const AttributeMap& values, Tokens& tokens)
      : names_(names), values_(values), tokens_(tokens) {}

  Result<ActionPtr> SetClause() {
    auto set = std::make_shared<Set>();
    TARQO_RETURN_IF_ERROR(Items([&]() -> Error {
      TARQO_ASSIGN_OR_RETURN(Path p, newPath(names_, values_, tokens_));
      if (!tokens_.PeekIs("=")) return Error::New("illegal set action");
      tokens_.Next();
      TARQO_ASSIGN_OR_RETURN(Value v, NewValue());
      set->actions.push_back({std::move(p), std::move(v)});
      return {};
    }));
    return ActionPtr(set);
  }

  Result<ActionPtr> AddClause() {
    auto add = std::make_shared<Add>();
    TARQO_RETURN_IF_ERROR(Items([&]() -> Error {
      TARQO_ASSIGN_OR_RETURN(Path p, newPath(names_, values_, tokens_));
      TARQO_ASSIGN_OR_RETURN(Value written, NewValue());
      // ADD is stored as target plus operand: with #n at 3, ADD #n 4 written through a placeholder
      // gives 7, and a missing #n takes the operand. p is copied here, before the next line moves
      // it.
      Value v{std::make_shared<PathOperand>(p), true, written.operand1};
      add->actions.push_back({std::move(p), std::move(v)});
      return {};
    }));
    return ActionPtr(add);
  }

  Result<ActionPtr> RemoveClause() {
    auto remove = std::make_shared<Remove>();
    TARQO_RETURN_IF_ERROR(Items([&]() -> Error {
      TARQO_ASSIGN_OR_RETURN(Path p, newPath(names_, values_, tokens_));
      remove->actions.push_back({std::move(p)});
      return {};
    }));
    return ActionPtr(remove);
  }

 private:
  // Limit on open if_not_exists calls: 100 nested calls parse, the 101st is refused.
  static constexpr int kMaxDepth = 100;

  // The clause word, then items separated by ",".
  template <class F>
  Error Items(F item) {
    tokens_.Next();
    while (true) {
      TARQO_RETURN_IF_ERROR(item());
      // The first token that is not a comma stays in the stream for the caller, which expects a
      // clause word or the end.
      if (!tokens_.PeekIs(",")) return {};
      tokens_.Next();
    }
  }

  // Takes at most one operator. In SET #x = #a + :b + :c the second + stays unread, and the loop
  // in parseUpdateExpression refuses it as no clause word.
  Result<Value> NewValue() {
    Value v;
    TARQO_ASSIGN_OR_RETURN(v.operand1, NewOperand());
    if (tokens_.PeekIs("+") || tokens_.PeekIs("-")) {
      v.plus = tokens_.Next() == "+";
      TARQO_ASSIGN_OR_RETURN(v.operand2, NewOperand());
    }
    return v;
  }

  Result<OperandPtr> NewOperand() {
    if (!tokens_.PeekIs("if_not_exists")) {
      TARQO_ASSIGN_OR_RETURN(Path p, newPath(names_, values_, tokens_));
      return OperandPtr(std::make_shared<PathOperand>(std::move(p)));
    }
    // Fallback values nest; a bound keeps the recursion within the stack.
    if (depth_ >= kMaxDepth) return Error::New("illegal function call (nested too deeply)");
    depth_++;
    // The result is held until depth_ is lowered again, so the count stays right when the call
    // fails too.
    auto r = IfNotExistsCall();
    depth_--;
    return r;
  }

  Result<OperandPtr> IfNotExistsCall() {
    tokens_.Next();
    TARQO_RETURN_IF_ERROR(tokens_.Expect("(", "illegal function call (missing '(')"));
    TARQO_ASSIGN_OR_RETURN(Path p, newPath(names_, values_, tokens_));
    TARQO_RETURN_IF_ERROR(tokens_.Expect(",", "illegal function call (missing ',')"));
    TARQO_ASSIGN_OR_RETURN(Value v, NewValue());
    TARQO_RETURN_IF_ERROR(tokens_.Expect(")", "illegal function call (missing ')')"));
    return OperandPtr(std::make_shared<IfNotExists>(std::move(p), std::move(v)));
  }

  const NameMap& names_;
  const AttributeMap& values_;
  Tokens& tokens_;
  int depth_ = 0;
};

}  // namespace

Result<UpdateExpression> parseUpdateExpression(const std::optional<std::string>& text, const NameMap& names,
                                               const AttributeMap& values) {
  UpdateExpression out;
  if (!text) return out;
  Tokens tokens(tokenize(*text));
  UpdateParser parser(names, values, tokens);
  while (!tokens.Empty()) {
    bool set = tokens.PeekIs("SET"), remove = tokens.PeekIs("REMOVE");
    if (!set && !remove && !tokens.PeekIs("ADD")) {
      return Errorf("Invalid or unsupported update expression: %s. Expected SET, ADD or REMOVE.", *text);
    }
    Result<ActionPtr> action = set ? parser.SetClause() : remove ? parser.RemoveClause() : parser.AddClause();
    if (!action.ok()) return action.error();
    out.actions.push_back(std::move(*action));
  }
  // Runs after the loop because targets of different clauses can clash, as in SET #a = :x REMOVE
  // #a.
  TARQO_RETURN_IF_ERROR(CheckOverlaps(out));
  return out;
}

}  // namespace tarqo::aws::dynamodb
