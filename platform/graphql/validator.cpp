// Query validation: a walk over the document that resolves every field,
// fragment, directive and value against the schema, and the standard rules
// observing it. Rules run in a fixed order and report errors in walk order
// with the reference library's messages, since callers print the first one.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <functional>
#include <map>
#include <set>

#include "graphql/ast.h"
#include "rego/value/stack.h"

namespace graphql {

namespace {

using AddError = std::function<void(std::string, Position)>;

struct Walker;

// One list of callbacks for each kind of node. AddRules fills the lists and Walker runs each in
// the order of registration, so that order decides which of several errors on the same node comes
// first. The directive list runs for each directive, directiveList once for the whole group at a
// place.
struct Events {
  std::vector<std::function<void(Walker&, OperationDefinition&)>> operation;
  std::vector<std::function<void(Walker&, FragmentDefinition&)>> fragment;
  std::vector<std::function<void(Walker&, Selection&)>> field, fragmentSpread, inlineFragment;
  std::vector<std::function<void(Walker&, Directive&)>> directive;
  std::vector<std::function<void(Walker&, std::vector<Directive>&)>> directiveList;
  std::vector<std::function<void(Walker&, Value&)>> value;
  std::vector<std::function<void(Walker&, VariableDefinition&)>> variable;
};

// Walks operations and then fragments, writing what it resolves into the document nodes
// (definitions, expected types, parent types) before it calls the rules. Rules for fields, values,
// fragments and operations run after the node's children, so they may rely on everything below
// being resolved. The schema, document and events are held by reference and must outlive the walk.
struct Walker {
  const Schema& schema;
  QueryDocument& doc;
  Events& events;
  // Set only while an operation is walked and null while fragments are walked by themselves. Rules
  // about variables test it, because a variable in a fragment has a meaning only in relation to
  // the operation that spreads it.
  OperationDefinition* currentOperation = nullptr;
  // Names of fragments whose bodies were already entered during the current operation or fragment.
  // It stops endless recursion on fragments that spread each other, and avoids repeated walks of
  // the same body.
  std::set<std::string> validatedSpreads;

  static TypePtr Named(const std::string& name) {
    auto t = std::make_shared<Type>();
    t->namedType = name;
    return t;
  }

  // Operations must come before fragments: the unused-fragment rule relies on having seen the
  // operations' spreads when the first fragment callback runs. The spread set is cleared each time
  // so that a fragment shared by two operations is walked under both, against the variables of
  // each.
  void Walk() {
    for (auto& op : doc.operations) {
      validatedSpreads.clear();
      WalkOperation(*op);
    }
    for (auto& f : doc.fragments) {
      validatedSpreads.clear();
      WalkFragment(*f);
    }
  }

  // Resolves variable types, then walks default values, directives and the selection set. The
  // operation callbacks come last, when uses of variables have been marked; the unused-variable
  // rule would otherwise report variables that are used further down.
  void WalkOperation(OperationDefinition& op) {
    currentOperation = &op;
    for (auto& v : op.variableDefinitions) {
      v->definition = schema.Type(v->type->Name());
      for (auto& cb : events.variable) cb(*this, *v);
      if (v->defaultValue) {
        // A default value is checked against the variable's own type. The links are set here, and
        // the value itself is walked in the second loop below.
        v->defaultValue->expectedType = v->type;
        v->defaultValue->definition = schema.Type(v->type->Name());
      }
    }
    const Definition* def = nullptr;
    std::string loc;
    if (op.operation == "mutation") {
      def = schema.mutation;
      loc = "MUTATION";
    } else if (op.operation == "subscription") {
      def = schema.subscription;
      loc = "SUBSCRIPTION";
    } else {
      // An operation that is neither a mutation nor a subscription is handled as a query. The root
      // may be null when the schema lacks that operation; the walk goes on with a null parent and
      // a separate rule reports the missing root.
      def = schema.query;
      loc = "QUERY";
    }
    for (auto& v : op.variableDefinitions) {
      if (v->defaultValue) WalkValue(*v->defaultValue);
      WalkDirectives(v->definition, v->directives, "VARIABLE_DEFINITION");
    }
    WalkDirectives(def, op.directives, loc);
    WalkSelectionSet(def, op.selectionSet);
    for (auto& cb : events.operation) cb(*this, op);
    currentOperation = nullptr;
  }

  // Walks a fragment on its own, without an operation. An unknown type condition gives a null
  // definition, which is passed down as the parent so that field rules stay silent below it.
  void WalkFragment(FragmentDefinition& f) {
    const Definition* def = schema.Type(f.typeCondition);
    f.definition = def;
    WalkDirectives(def, f.directives, "FRAGMENT_DEFINITION");
    WalkSelectionSet(def, f.selectionSet);
    for (auto& cb : events.fragment) cb(*this, f);
  }

  // Links each directive to its definition and its location before calling the rules. An unknown
  // directive gets a null definition, but its arguments are still walked, so variables inside them
  // count as used.
  void WalkDirectives(const Definition* parent, std::vector<Directive>& dirs, const std::string& location) {
    for (auto& dir : dirs) {
      auto it = schema.directives.find(dir.name);
      const DirectiveDefinition* def = it == schema.directives.end() ? nullptr : it->second.get();
      dir.definition = def;
      dir.location = location;
      for (auto& arg : dir.arguments) WalkArgument(def ? def->Argument(arg.name) : nullptr, arg);
      for (auto& cb : events.directive) cb(*this, dir);
    }
    for (auto& cb : events.directiveList) cb(*this, dirs);
    (void)parent;
  }

  // Passes the declared type down to the value before walking it. For an undeclared argument no
  // type is set, so type rules skip the value, yet the walk still marks variables in it.
  void WalkArgument(const ArgumentDefinition* argDef, Argument& arg) {
    if (!arg.value) return;
    if (argDef) {
      arg.value->expectedType = argDef->type;
      // A default of literal null does not count, because it could not fill in for a missing value
      // at a non-null position.
      arg.value->expectedTypeHasDefault = argDef->defaultValue && argDef->defaultValue->kind != ValueKind::Null;
      arg.value->definition = schema.Type(argDef->type->Name());
    }
    WalkValue(*arg.value);
  }

  void WalkValue(Value& v) {
    // Nesting depth is set by the query text. When StackLow reports true, the same call is started
    // again through OnNewStack instead of recursing further on the current stack. The other
    // recursive functions here begin with the same guard.
    if (rego::StackLow()) return rego::OnNewStack([&] { WalkValue(v); });
    if (v.kind == ValueKind::Variable && currentOperation) {
      // Cleared first because the same value node can be visited under several operations when it
      // sits in a shared fragment. Without this, a variable defined by the first operation would
      // still look defined in the second.
      v.variableDefinition = nullptr;
      for (auto& d : currentOperation->variableDefinitions)
        if (d->variable == v.raw) {
          v.variableDefinition = d.get();
          break;
        }
      // Read by the unused-variable rule once the whole operation has been walked.
      if (v.variableDefinition) v.variableDefinition->used = true;
    }
    if (v.kind == ValueKind::Object) {
      for (auto& c : v.children) {
        if (!c.value) continue;
        // A child takes its type from the input field of the same name. For an unknown field
        // nothing is set, and the value rule reports the name on the parent object.
        if (v.definition) {
          if (const FieldDefinition* fd = v.definition->Field(c.name)) {
            c.value->expectedType = fd->type;
            c.value->definition = schema.Type(fd->type->Name());
          }
        }
        WalkValue(*c.value);
      }
    }
    if (v.kind == ValueKind::List) {
      for (auto& c : v.children) {
        if (!c.value) continue;
        // Elements expect the inner type, while the definition stays the same because it already
        // is the named type inside the lists. For [[Int]] the elements expect [Int], and their
        // elements expect Int, all with the definition of Int.
        if (v.expectedType && v.expectedType->elem) {
          c.value->expectedType = v.expectedType->elem;
          c.value->definition = v.definition;
        }
        WalkValue(*c.value);
      }
    }
    for (auto& cb : events.value) cb(*this, v);
  }

  void WalkSelectionSet(const Definition* parent, SelectionSet& set) {
    for (auto& s : set) WalkSelection(parent, *s);
  }

  void WalkSelection(const Definition* parent, Selection& s) {
    if (rego::StackLow()) return rego::OnNewStack([&] { WalkSelection(parent, s); });
    switch (s.kind) {
      case Selection::Kind::Field: {
        // __typename can be selected on any type but is not among a type's fields, so it gets one
        // shared definition, created on first use and kept for the life of the process.
        static const FieldDefinition* typename_ = [] {
          auto* f = new FieldDefinition();
          f->name = "__typename";
          f->type = Named("String");
          return f;
        }();
        const FieldDefinition* def = nullptr;
        if (s.name == "__typename") def = typename_;
        else if (parent) def = parent->Field(s.name);
        s.fieldDefinition = def;
        s.objectDefinition = parent;
        // An unknown field leads to a null type for everything below it. The rules skip nodes with
        // a null parent, so one wrong name gives one error instead of one for each nested field.
        const Definition* next = def ? schema.Type(def->type->Name()) : nullptr;
        for (auto& arg : s.arguments) WalkArgument(def ? def->Argument(arg.name) : nullptr, arg);
        WalkDirectives(next, s.directives, "FIELD");
        WalkSelectionSet(next, s.selectionSet);
        for (auto& cb : events.field) cb(*this, s);
        break;
      }
      case Selection::Kind::InlineFragment: {
        s.objectDefinition = parent;
        // An inline fragment without a type condition keeps the type of its surroundings.
        const Definition* next = parent;
        if (!s.typeCondition.empty()) next = schema.Type(s.typeCondition);
        WalkDirectives(next, s.directives, "INLINE_FRAGMENT");
        WalkSelectionSet(next, s.selectionSet);
        for (auto& cb : events.inlineFragment) cb(*this, s);
        break;
      }
      case Selection::Kind::FragmentSpread: {
        FragmentDefinition* def = doc.Fragment(s.name);
        s.fragment = def;
        s.objectDefinition = parent;
        const Definition* next = def ? schema.Type(def->typeCondition) : nullptr;
        WalkDirectives(next, s.directives, "FRAGMENT_SPREAD");
        // The name is recorded before the body is entered, so a fragment that spreads itself,
        // directly or through others, is not entered again. The callbacks below still run for each
        // spread that is reached, including spreads of a body already walked. Directives on the
        // fragment definition itself are left to WalkFragment.
        if (def && !validatedSpreads.count(def->name)) {
          validatedSpreads.insert(def->name);
          WalkSelectionSet(next, def->selectionSet);
        }
        for (auto& cb : events.fragmentSpread) cb(*this, s);
        break;
      }
    }
  }
};

// --- suggestions ---------------------------------------------------------------

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Damerau-Levenshtein distance (optimal string alignment), a case change
// counting as one edit.
int LexicalDistance(const std::string& a0, const std::string& b0) {
  if (a0 == b0) return 0;
  // From here on case is ignored. "Name" against "name" has already given 1, and "Name" against
  // "names" gives 1 as well, for the added letter only.
  std::string a = Lower(a0), b = Lower(b0);
  if (a == b) return 1;
  size_t n = a.size(), m = b.size();
  // d[i][j] is the distance between the first i letters of a and the first j letters of b. The
  // first row and column hold the cost of inserting or deleting a whole prefix.
  std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1, 0));
  for (size_t i = 0; i <= n; i++) d[i][0] = static_cast<int>(i);
  for (size_t j = 0; j <= m; j++) d[0][j] = static_cast<int>(j);
  for (size_t i = 1; i <= n; i++) {
    for (size_t j = 1; j <= m; j++) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbouring letters in swapped order count as one edit. For "nmae" against "name" at
      // i = j = 3, the swap takes d[1][1] = 0 plus a cost of 1, where plain replacements would
      // need 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + cost);
    }
  }
  return d[n][m];
}

// Picks the options close enough to the input, nearest first. The limit is half the longer length,
// rounded down, but at least 1: for "nam" and "name" the limit is 4 / 2 = 2 and the distance 1, so
// the option is kept. The minimum matters for one-letter names, whose limit would otherwise be 0.
std::vector<std::string> SuggestionList(const std::string& input, const std::vector<std::string>& options) {
  std::vector<std::pair<std::string, int>> found;
  for (const auto& o : options) {
    int distance = LexicalDistance(input, o);
    int threshold = static_cast<int>(std::max(input.size(), o.size()) / 2);
    if (threshold < 1) threshold = 1;
    if (distance <= threshold) found.emplace_back(o, distance);
  }
  // The sort is stable, so options at the same distance keep the order in which the caller listed
  // them, and the message text does not vary.
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
  std::vector<std::string> out;
  for (auto& [o, d] : found) out.push_back(o);
  return out;
}

// Joins at most five items: "a", "a or b", "a, b, or c". Items beyond the fifth are dropped, so
// callers should put the best ones first, as SuggestionList does. An empty list gives an empty
// string.
std::string OrList(std::vector<std::string> items) {
  if (items.size() > 5) items.resize(5);
  if (items.size() == 2) return items[0] + " or " + items[1];
  std::string s;
  for (size_t i = 0; i < items.size(); i++) {
    if (i != 0) s += i == items.size() - 1 ? ", or " : ", ";
    s += items[i];
  }
  return s;
}

std::string QuotedOrList(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  for (const auto& i : items) q.push_back("\"" + i + "\"");
  return OrList(q);
}

// Builds a suffix to append to a finished sentence. It brings its own leading space and question
// mark, or is empty if nothing is close, so callers can add it without a test.
std::string SuggestQuoted(const std::string& prefix, const std::string& typed, const std::vector<std::string>& options) {
  auto s = SuggestionList(typed, options);
  if (s.empty()) return "";
  return " " + prefix + " " + QuotedOrList(s) + "?";
}

std::string SuggestUnquoted(const std::string& prefix, const std::string& typed, const std::vector<std::string>& options) {
  auto s = SuggestionList(typed, options);
  if (s.empty()) return "";
  return " " + prefix + " " + OrList(s) + "?";
}

// --- overlapping fields -------------------------------------------------------------

struct Conflict {
  // A conflict is either a leaf with a message, or a parent with an empty message whose reasons
  // are in sub. Write decides by whether sub is empty.
  std::string responseName, message;
  std::vector<Conflict> sub;
  // Position of the second of the two fields compared, which is where the error is reported.
  Position pos;

  Conflict(std::string responseName, std::string message, std::vector<Conflict> sub, Position pos)
      : responseName(std::move(responseName)), message(std::move(message)), sub(std::move(sub)), pos(pos) {}
  // The class declares a destructor, so the compiler would not provide moves by itself. Declaring
  // them also removes copying, and conflicts are passed around by move only.
  Conflict(Conflict&&) noexcept = default;
  Conflict& operator=(Conflict&&) noexcept = default;
  // Conflicts nest as deep as the fields: freed level by level.
  ~Conflict() {
    std::vector<Conflict> doomed = std::move(sub);
    while (!doomed.empty()) {
      Conflict c = std::move(doomed.back());
      doomed.pop_back();
      // The children move to the work list before c goes out of scope, so the destructor of c
      // finds nothing left and does not recurse.
      for (auto& x : c.sub) doomed.push_back(std::move(x));
      c.sub.clear();
    }
  }

  // Spells out the reasons of a nested conflict. If a.b differs in its arguments, the text for a
  // is: subfields "b" conflict because they have differing arguments. Several reasons are joined
  // with "and".
  void Write(std::string* out) const {
    if (rego::StackLow()) return rego::OnNewStack([&] { Write(out); });
    if (sub.empty()) {
      *out += message;
      return;
    }
    for (size_t i = 0; i < sub.size(); i++) {
      *out += "subfields \"" + sub[i].responseName + "\" conflict because ";
      sub[i].Write(out);
      if (i + 1 != sub.size()) *out += " and ";
    }
  }
};

// Groups fields by the name they will have in the response. The map sorts by name, so order
// separately records the first appearance of each name; comparisons follow it and errors come out
// in query order.
struct FieldsMap {
  std::vector<std::string> order;
  std::map<std::string, std::vector<Selection*>> data;
  void Push(const std::string& k, Selection* f) {
    if (!data.count(k)) order.push_back(k);
    data[k].push_back(f);
  }
  // The vectors hold pointers, so two maps are equal only when they refer to the same field nodes,
  // not merely to fields that look alike.
  bool operator==(const FieldsMap& o) const { return order == o.order && data == o.data; }
};

// Gathers the fields of one level. Inline fragments are flattened into it, since their fields land
// in the same response object; each field still knows its own parent type through
// objectDefinition. Named spreads are only listed, and the caller expands them when comparing.
// Fields are keyed by alias, or by name when there is none.
void CollectFields(SelectionSet& set, FieldsMap* fields, std::vector<Selection*>* spreads) {
  if (rego::StackLow()) return rego::OnNewStack([&] { CollectFields(set, fields, spreads); });
  for (auto& s : set) {
    switch (s->kind) {
      case Selection::Kind::Field: fields->Push(s->alias.empty() ? s->name : s->alias, s.get()); break;
      case Selection::Kind::InlineFragment: CollectFields(s->selectionSet, fields, spreads); break;
      case Selection::Kind::FragmentSpread: spreads->push_back(s.get()); break;
    }
  }
}

// Order does not matter: (a: 1, b: 2) equals (b: 2, a: 1). Values are compared by their printed
// form, and a missing value counts as empty text.
bool SameArguments(const std::vector<Argument>& a, const std::vector<Argument>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& x : a) {
    bool found = false;
    for (const auto& y : b) {
      if (x.name != y.name) continue;
      if ((x.value ? x.value->String() : "") != (y.value ? y.value->String() : "")) return false;
      found = true;
    }
    if (!found) return false;
  }
  return true;
}

// Finds fields that share a response name but cannot be merged. Find compares two fields and goes
// down into their selections through BetweenSubSelectionSets, which uses Between for plain fields
// and FieldsAndFragment and Fragments for spreads. It relies on the parent types, field
// definitions and fragment links set by Walker, so it may run only on selections already walked.
struct Overlap {
  const Schema& schema;
  // Fragments already compared with the current set of fields. It is cleared before a different
  // comparison starts, unlike comparedPairs, which lasts as long as the object.
  std::set<std::string> comparedFragments;
  std::set<std::tuple<std::string, std::string, bool>> comparedPairs;

  // Decides whether two results could have different shapes. Matching list layers are removed
  // together; a list against a non-list conflicts, as do Int! and Int, and two leaf types with
  // different names. Two composite types do not conflict at this point, because their subfields
  // are compared one by one later.
  bool TypesConflict(const Type& t1, const Type& t2) {
    const Type *a = &t1, *b = &t2;
    while (a->elem && b->elem) {
      a = a->elem.get();
      b = b->elem.get();
    }
    if (a->elem || b->elem) return true;
    if (a->nonNull != b->nonNull) return true;
    const Definition* d1 = schema.Type(a->namedType);
    const Definition* d2 = schema.Type(b->namedType);
    if (d1 && d2 && d1->IsLeafType() && d2->IsLeafType()) return d1->name != d2->name;
    return false;
  }

  std::optional<Conflict> Find(bool parentExclusive, Selection* a, Selection* b) {
    if (rego::StackLow()) return rego::OnNewStack([&] { return Find(parentExclusive, a, b); });
    // A field whose parent type is unknown cannot be judged, and the unknown name is reported by
    // other rules.
    if (!a->objectDefinition || !b->objectDefinition) return std::nullopt;
    bool exclusive = parentExclusive;
    if (!exclusive)
      exclusive = a->objectDefinition->name != b->objectDefinition->name && a->objectDefinition->kind == "OBJECT" &&
                  b->objectDefinition->kind == "OBJECT" && a->fieldDefinition && b->fieldDefinition;
    std::string responseName = a->alias.empty() ? a->name : a->alias;
    if (!exclusive) {
      if (a->name != b->name)
        return Conflict{responseName, "\"" + a->name + "\" and \"" + b->name + "\" are different fields", {}, b->pos};
      if (!SameArguments(a->arguments, b->arguments))
        return Conflict{responseName, "they have differing arguments", {}, b->pos};
    }
    if (a->fieldDefinition && b->fieldDefinition && TypesConflict(*a->fieldDefinition->type, *b->fieldDefinition->type))
      return Conflict{responseName,
                      "they return conflicting types \"" + a->fieldDefinition->type->String() + "\" and \"" +
                          b->fieldDefinition->type->String() + "\"",
                      {},
                      b->pos};
    // Reached only if the two fields themselves agree. Conflicts found below are wrapped under
    // this response name, and Write later turns the nesting into text.
    auto sub = BetweenSubSelectionSets(exclusive, a->selectionSet, b->selectionSet);
    if (sub.empty()) return std::nullopt;
    return Conflict{responseName, "", std::move(sub), b->pos};
  }

  // Compares fields within one set. Starting j at i + 1 handles each pair once and never compares
  // a field with itself.
  void Within(std::vector<Conflict>* out, FieldsMap& fields) {
    for (const auto& k : fields.order) {
      auto& fs = fields.data[k];
      for (size_t i = 0; i < fs.size(); i++)
        for (size_t j = i + 1; j < fs.size(); j++)
          if (auto c = Find(false, fs[i], fs[j])) out->push_back(std::move(*c));
    }
  }

  // Compares fields from two sets, only where both have the response name. Results follow the
  // order of the first set.
  void Between(std::vector<Conflict>* out, bool exclusive, FieldsMap& a, FieldsMap& b) {
    for (const auto& k : a.order) {
      auto it = b.data.find(k);
      if (it == b.data.end()) continue;
      for (Selection* x : a.data[k])
        for (Selection* y : it->second)
          if (auto c = Find(exclusive, x, y)) out->push_back(std::move(*c));
    }
  }

  // Compares a set of fields with the contents of a spread fragment, including the fragments it
  // spreads in turn. The name is recorded before descending, so fragments that refer to each other
  // end the recursion.
  void FieldsAndFragment(std::vector<Conflict>* out, bool exclusive, FieldsMap& fields, Selection* spread) {
    if (rego::StackLow()) return rego::OnNewStack([&] { FieldsAndFragment(out, exclusive, fields, spread); });
    if (comparedFragments.count(spread->name)) return;
    comparedFragments.insert(spread->name);
    if (!spread->fragment) return;
    FieldsMap b;
    std::vector<Selection*> spreads;
    CollectFields(spread->fragment->selectionSet, &b, &spreads);
    // The fragment holds the very same nodes as the set being compared, so comparing would only
    // set the fields against themselves.
    if (fields == b) return;
    Between(out, exclusive, fields, b);
    for (Selection* s : spreads) {
      if (s->name == spread->name) continue;
      FieldsAndFragment(out, exclusive, fields, s);
    }
  }

  // Compares the contents of two fragments with each other, then each one with the fragments
  // nested in the other. A fragment paired with itself is skipped.
  void Fragments(std::vector<Conflict>* out, bool exclusive, Selection* a, Selection* b) {
    if (rego::StackLow()) return rego::OnNewStack([&] { Fragments(out, exclusive, a, b); });
    if (a->name == b->name) return;
    // The smaller name goes first, so (A, B) and (B, A) share one entry. The exclusive flag is
    // part of the key because the exclusive check is more lenient: a pair that passed it must
    // still be compared when the fields can occur together.
    auto key = std::make_tuple(std::min(a->name, b->name), std::max(a->name, b->name), exclusive);
    if (comparedPairs.count(key)) return;
    comparedPairs.insert(key);
    if (!a->fragment || !b->fragment) return;
    FieldsMap fa, fb;
    std::vector<Selection*> sa, sb;
    CollectFields(a->fragment->selectionSet, &fa, &sa);
    CollectFields(b->fragment->selectionSet, &fb, &sb);
    Between(out, exclusive, fa, fb);
    for (Selection* s : sb) Fragments(out, exclusive, a, s);
    for (Selection* s : sa) Fragments(out, exclusive, s, b);
  }

  // Compares two selections in four parts: the fields of both, the fields of a with the fragments
  // of b, the fields of b with the fragments of a, and the fragments with each other.
  std::vector<Conflict> BetweenSubSelectionSets(bool exclusive, SelectionSet& a, SelectionSet& b) {
    std::vector<Conflict> out;
    FieldsMap fa, fb;
    std::vector<Selection*> sa, sb;
    CollectFields(a, &fa, &sa);
    CollectFields(b, &fb, &sb);
    Between(&out, exclusive, fa, fb);
    for (Selection* s : sb) {
      // The set only has meaning for one group of fields and one starting spread, so each new
      // start begins empty.
      comparedFragments.clear();
      FieldsAndFragment(&out, exclusive, fa, s);
    }
    for (Selection* s : sa) {
      comparedFragments.clear();
      FieldsAndFragment(&out, exclusive, fb, s);
    }
    for (Selection* x : sa)
      for (Selection* y : sb) Fragments(&out, exclusive, x, y);
    return out;
  }

  // Entry point for the rules. It checks one selection set for conflicts between its own fields,
  // between fields and spread fragments, and between each pair of spreads. Selections nested below
  // are searched only where two fields share a response name; the rules call it again for deeper
  // sets.
  std::vector<Conflict> WithinSelectionSet(SelectionSet& set) {
    std::vector<Conflict> out;
    if (set.empty()) return out;
    FieldsMap fields;
    std::vector<Selection*> spreads;
    CollectFields(set, &fields, &spreads);
    Within(&out, fields);
    comparedFragments.clear();
    for (size_t i = 0; i < spreads.size(); i++) {
      FieldsAndFragment(&out, false, fields, spreads[i]);
      for (size_t j = i + 1; j < spreads.size(); j++) Fragments(&out, false, spreads[i], spreads[j]);
    }
    return out;
  }
};

void ReportConflicts(const std::vector<Conflict>& cs, const AddError& add) {
  for (const auto& c : cs) {
    std::string why;
    c.Write(&why);
    add("Fields \"" + c.responseName + "\" conflict because " + why +
            ". Use different aliases on the fields to fetch both if this was intentional.",
        c.pos);
  }
}

// --- the rules ------------------------------------------------------------------------


void AddRules(Events& ev, const AddError& add, const Schema& schema, QueryDocument& doc) {
  // FieldsOnCorrectType
  ev.field.push_back([&schema, add](Walker&, Selection& f) {
    // A missing parent means something further up was already unknown, so nothing is reported
    // here.
    if (!f.objectDefinition || f.fieldDefinition) return;
    const Definition& parent = *f.objectDefinition;
    std::string msg = "Cannot query field \"" + f.name + "\" on type \"" + parent.name + "\".";
    std::vector<std::string> typeNames;
    // For an interface or union, looks for possible types that do have the field. If Pet lacks
    // barks but Dog has it, the message proposes an inline fragment on "Dog" in place of similar
    // field names.
    if (parent.IsAbstractType()) {
      std::vector<std::string> objects, interfaces;
      std::map<std::string, int> usage;
      for (const Definition* pt : schema.PossibleTypes(parent)) {
        if (!pt->Field(f.name)) continue;
        objects.push_back(pt->name);
        for (const auto& i : pt->interfaces) {
          const Definition* id = schema.Type(i);
          if (id && id->Field(f.name)) {
            // The count is tested before it is raised, so each interface enters the list once
            // while usage counts the possible types that share it.
            if (usage[i] == 0) interfaces.push_back(i);
            usage[i]++;
          }
        }
      }
      typeNames = interfaces;
      typeNames.insert(typeNames.end(), objects.begin(), objects.end());
      std::stable_sort(typeNames.begin(), typeNames.end(), [&](const std::string& a, const std::string& b) {
        // Higher counts come first, then names in alphabetical order. Object types were never
        // counted, so operator[] gives them 0 and they follow the interfaces. With Node used twice
        // and Named once, the order is Node, Named, then the objects.
        int diff = usage[b] - usage[a];
        if (diff != 0) return diff < 0;
        return a < b;
      });
    }
    if (!typeNames.empty()) {
      msg += " Did you mean to use an inline fragment on " + QuotedOrList(typeNames) + "?";
    } else if (parent.kind == "OBJECT" || parent.kind == "INTERFACE") {
      std::vector<std::string> names;
      for (const auto& fd : parent.fields) names.push_back(fd->name);
      auto s = SuggestionList(f.name, names);
      if (!s.empty()) msg += " Did you mean " + QuotedOrList(s) + "?";
    }
    add(msg, f.pos);
  });
  // FragmentsOnCompositeTypes
  ev.inlineFragment.push_back([&schema, add](Walker&, Selection& s) {
    const Definition* t = schema.Type(s.typeCondition);
    // An unknown type is left to the KnownTypeNames rule, so that one mistake does not give two
    // messages.
    if (!t || t->IsCompositeType()) return;
    add("Fragment cannot condition on non composite type \"" + s.typeCondition + "\".", s.pos);
  });
  ev.fragment.push_back([add](Walker&, FragmentDefinition& f) {
    // An unknown type condition is skipped here too, and reported by KnownTypeNames.
    if (!f.definition || f.typeCondition.empty() || f.definition->IsCompositeType()) return;
    add("Fragment \"" + f.name + "\" cannot condition on non composite type \"" + f.typeCondition + "\".", f.pos);
  });
  // KnownArgumentNames
  ev.field.push_back([add](Walker&, Selection& f) {
    if (!f.fieldDefinition || !f.objectDefinition) return;
    for (const auto& arg : f.arguments) {
      // The error is placed at the field, not at the argument. Suggestions come from the arguments
      // the field does declare.
      if (f.fieldDefinition->Argument(arg.name)) continue;
      std::vector<std::string> names;
      for (const auto& a : f.fieldDefinition->arguments) names.push_back(a.name);
      add("Unknown argument \"" + arg.name + "\" on field \"" + f.objectDefinition->name + "." + f.name + "\"." +
              SuggestQuoted("Did you mean", arg.name, names),
          f.pos);
    }
  });
  ev.directive.push_back([add](Walker&, Directive& d) {
    if (!d.definition) return;
    for (const auto& arg : d.arguments) {
      if (d.definition->Argument(arg.name)) continue;
      std::vector<std::string> names;
      for (const auto& a : d.definition->arguments) names.push_back(a.name);
      add("Unknown argument \"" + arg.name + "\" on directive \"@" + d.name + "\"." +
              SuggestQuoted("Did you mean", arg.name, names),
          d.pos);
    }
  });
  // KnownDirectives
  auto seenMisplaced = std::make_shared<std::set<std::tuple<std::string, int, int>>>();
  // The set is behind a shared pointer because AddRules returns before the walk begins, so
  // callbacks cannot refer to its local variables. The other rules that keep state between
  // callbacks do the same.
  ev.directive.push_back([add, seenMisplaced](Walker&, Directive& d) {
    if (!d.definition) {
      add("Unknown directive \"@" + d.name + "\".", d.pos);
      return;
    }
    for (const auto& l : d.definition->locations)
      if (l == d.location) return;
    // A directive inside a fragment body is visited once for each operation that spreads it and
    // again when the fragment is walked alone. Name, line and column identify the place, so a
    // misplaced directive is reported once.
    auto key = std::make_tuple(d.name, d.pos.line, d.pos.column);
    if (seenMisplaced->count(key)) return;
    seenMisplaced->insert(key);
    add("Directive \"@" + d.name + "\" may not be used on " + d.location + ".", d.pos);
  });
  // KnownFragmentNames
  ev.fragmentSpread.push_back([add](Walker&, Selection& s) {
    if (!s.fragment) add("Unknown fragment \"" + s.name + "\".", s.pos);
  });
  // KnownRootType
  ev.operation.push_back([&schema, add](Walker&, OperationDefinition& op) {
    // Must choose the root in the same way as Walker::WalkOperation, with anything other than the
    // two named operations meaning query.
    const Definition* def = op.operation == "mutation"       ? schema.mutation
                            : op.operation == "subscription" ? schema.subscription
                                                             : schema.query;
    if (!def) add("Schema does not support operation type \"" + op.operation + "\"", op.pos);
  });
  // KnownTypeNames
  ev.variable.push_back([&schema, add](Walker&, VariableDefinition& v) {
    if (schema.Type(v.type->Name())) return;
    add("Unknown type \"" + v.type->Name() + "\".", v.pos);
  });
  ev.inlineFragment.push_back([&schema, add](Walker&, Selection& s) {
    if (s.typeCondition.empty() || schema.Type(s.typeCondition)) return;
    add("Unknown type \"" + s.typeCondition + "\".", s.pos);
  });
  ev.fragment.push_back([&schema, add](Walker&, FragmentDefinition& f) {
    if (schema.Type(f.typeCondition)) return;
    std::vector<std::string> names;
    // Candidates include all types in the schema, built-in and introspection types as well.
    for (const auto& [n, t] : schema.types) names.push_back(n);
    add("Unknown type \"" + f.typeCondition + "\"." + SuggestQuoted("Did you mean", f.typeCondition, names), f.pos);
  });
  // LoneAnonymousOperation
  ev.operation.push_back([&doc, add](Walker&, OperationDefinition& op) {
    if (op.name.empty() && doc.operations.size() > 1)
      add("This anonymous operation must be the only defined operation.", op.pos);
  });
  // NoFragmentCycles
  auto visited = std::make_shared<std::set<std::string>>();
  ev.fragment.push_back([&doc, add, visited](Walker&, FragmentDefinition& frag) {
    // The chain of spreads followed from the starting fragment, used to name the fragments in
    // between when a cycle is found.
    std::vector<Selection*> path;
    // For each fragment being expanded, the length of path when it was entered. Finding a spread's
    // name here means the chain has come back to it.
    std::map<std::string, size_t> indexByName;
    std::function<void(FragmentDefinition&)> rec = [&](FragmentDefinition& f) {
      if (rego::StackLow()) return rego::OnNewStack([&] { rec(f); });
      // The set is shared by all fragment callbacks, so each fragment is expanded once in the
      // whole document and the same cycle is not reported again from another member.
      if (visited->count(f.name)) return;
      visited->insert(f.name);
      std::vector<Selection*> spreads;
      // Nested selections are searched with an explicit list instead of recursion; only the step
      // from one fragment to another recurses. Sets are taken from the end, so spreads in the last
      // nested selection are found before those in earlier ones.
      std::vector<SelectionSet*> toVisit{&f.selectionSet};
      while (!toVisit.empty()) {
        SelectionSet* set = toVisit.back();
        toVisit.pop_back();
        for (auto& s : *set) {
          if (s->kind == Selection::Kind::FragmentSpread) spreads.push_back(s.get());
          else toVisit.push_back(&s->selectionSet);
        }
      }
      if (spreads.empty()) return;
      indexByName[f.name] = path.size();
      for (Selection* sp : spreads) {
        auto it = indexByName.find(sp->name);
        path.push_back(sp);
        if (it == indexByName.end()) {
          if (FragmentDefinition* next = doc.Fragment(sp->name)) rec(*next);
        } else {
          std::vector<std::string> names;
          // Names the spreads from the cycle's start up to, but not including, the closing one.
          // With A spreading B and B spreading A, path is [B, A] and A was entered at 0, giving:
          // Cannot spread fragment "A" within itself via "B". A fragment that spreads itself
          // directly has no names in between, and the via part is left out.
          for (size_t i = it->second; i + 1 < path.size(); i++) names.push_back("\"" + path[i]->name + "\"");
          std::string via;
          if (!names.empty()) {
            via = " via ";
            for (size_t i = 0; i < names.size(); i++) via += (i ? ", " : "") + names[i];
          }
          add("Cannot spread fragment \"" + sp->name + "\" within itself" + via + ".", sp->pos);
        }
        path.pop_back();
      }
      // The fragment is no longer on the chain. If it stayed listed, a later sibling spread of it
      // would look like a cycle.
      indexByName.erase(f.name);
    };
    rec(frag);
  });
  // NoUndefinedVariables
  ev.value.push_back([add](Walker& w, Value& v) {
    // Only checked under an operation, where WalkValue has just tried to find the variable. A
    // fragment used by two operations is checked against both, and the message names the operation
    // that lacks the definition.
    if (!w.currentOperation || v.kind != ValueKind::Variable || v.variableDefinition) return;
    if (!w.currentOperation->name.empty())
      add("Variable \"" + v.String() + "\" is not defined by operation \"" + w.currentOperation->name + "\".", v.pos);
    else
      add("Variable \"" + v.String() + "\" is not defined.", v.pos);
  });
  // NoUnusedFragments
  auto inFragment = std::make_shared<bool>(false);
  auto usedFragments = std::make_shared<std::set<std::string>>();
  // Operations are walked first and their spreads are followed into fragment bodies, so a fragment
  // reached through another fragment counts as used. Once a fragment callback has set inFragment,
  // further spreads are not recorded.
  ev.fragmentSpread.push_back([inFragment, usedFragments](Walker&, Selection& s) {
    if (!*inFragment) usedFragments->insert(s.name);
  });
  ev.fragment.push_back([add, inFragment, usedFragments](Walker&, FragmentDefinition& f) {
    *inFragment = true;
    if (!usedFragments->count(f.name)) add("Fragment \"" + f.name + "\" is never used.", f.pos);
  });
  // NoUnusedVariables
  ev.operation.push_back([add](Walker&, OperationDefinition& op) {
    for (auto& v : op.variableDefinitions) {
      // The flag is final here, because operation callbacks run after defaults, directives and
      // selections have been walked.
      if (v->used) continue;
      if (!op.name.empty())
        add("Variable \"$" + v->variable + "\" is never used in operation \"" + op.name + "\".", v->pos);
      else
        add("Variable \"$" + v->variable + "\" is never used.", v->pos);
    }
  });
  // OverlappingFieldsCanBeMerged
  ev.operation.push_back([&schema, add](Walker&, OperationDefinition& op) {
    // A new Overlap for each selection set, so the records of compared fragments do not carry over
    // from one set to the next.
    Overlap o{schema, {}, {}};
    ReportConflicts(o.WithinSelectionSet(op.selectionSet), add);
  });
  ev.field.push_back([&schema, add](Walker& w, Selection& f) {
    // While a fragment is walked on its own its fields are skipped; when an operation spreads the
    // fragment, they are checked during that operation.
    if (!w.currentOperation) return;
    Overlap o{schema, {}, {}};
    ReportConflicts(o.WithinSelectionSet(f.selectionSet), add);
  });
  ev.inlineFragment.push_back([&schema, add](Walker&, Selection& s) {
    Overlap o{schema, {}, {}};
    ReportConflicts(o.WithinSelectionSet(s.selectionSet), add);
  });
  ev.fragment.push_back([&schema, add](Walker&, FragmentDefinition& f) {
    Overlap o{schema, {}, {}};
    ReportConflicts(o.WithinSelectionSet(f.selectionSet), add);
  });
  // PossibleFragmentSpreads
  auto possible = [&schema](const Definition* parent, const std::string& fragType) {
    if (!parent) return true;
    std::vector<const Definition*> parents;
    if (parent->kind == "OBJECT") parents = {parent};
    else if (parent->kind == "INTERFACE" || parent->kind == "UNION") parents = schema.PossibleTypes(*parent);
    else return true;
    const Definition* ft = schema.Type(fragType);
    if (!ft || !ft->IsCompositeType()) return true;
    for (const Definition* f : schema.PossibleTypes(*ft))
      for (const Definition* p : parents)
        if (p->name == f->name) return true;
    return false;
  };
  ev.inlineFragment.push_back([possible, add](Walker&, Selection& s) {
    // A null parent gives true, so after this line objectDefinition is known to be set and can be
    // used in the message.
    if (possible(s.objectDefinition, s.typeCondition)) return;
    add("Fragment cannot be spread here as objects of type \"" + s.objectDefinition->name +
            "\" can never be of type \"" + s.typeCondition + "\".",
        s.pos);
  });
  ev.fragmentSpread.push_back([possible, add](Walker&, Selection& s) {
    // The test for a missing fragment must come first, since the call reads the fragment's type
    // condition.
    if (!s.fragment || possible(s.objectDefinition, s.fragment->typeCondition)) return;
    add("Fragment \"" + s.name + "\" cannot be spread here as objects of type \"" + s.objectDefinition->name +
            "\" can never be of type \"" + s.fragment->typeCondition + "\".",
        s.pos);
  });
  // ProvidedRequiredArguments
  ev.field.push_back([add](Walker&, Selection& f) {
    if (!f.fieldDefinition) return;
    for (const auto& ad : f.fieldDefinition->arguments) {
      // Required means a non-null type without a default. Only the presence of the name is tested:
      // an explicit null passes here and is reported by the ValuesOfCorrectType rule.
      if (!ad.type->nonNull || ad.defaultValue) continue;
      bool given = false;
      for (const auto& a : f.arguments)
        if (a.name == ad.name) given = true;
      if (!given)
        add("Field \"" + f.name + "\" argument \"" + ad.name + "\" of type \"" + ad.type->String() +
                "\" is required, but it was not provided.",
            f.pos);
    }
  });
  ev.directive.push_back([add](Walker&, Directive& d) {
    if (!d.definition) return;
    for (const auto& ad : d.definition->arguments) {
      // The same test as for fields, applied to the arguments of a directive's definition.
      if (!ad.type->nonNull || ad.defaultValue) continue;
      bool given = false;
      for (const auto& a : d.arguments)
        if (a.name == ad.name) given = true;
      if (!given)
        add("Directive \"@" + d.definition->name + "\" argument \"" + ad.name + "\" of type \"" + ad.type->String() +
                "\" is required, but it was not provided.",
            d.pos);
    }
  });
  // ScalarLeafs
  ev.field.push_back([&schema, add](Walker&, Selection& f) {
    if (!f.fieldDefinition) return;
    const Definition* t = schema.Type(f.fieldDefinition->type->Name());
    if (!t) return;
    // Leaf types must have no selection and all other types must have one, so at most one of the
    // two messages applies to a field.
    if (t->IsLeafType() && !f.selectionSet.empty())
      add("Field \"" + f.name + "\" must not have a selection since type \"" + t->name + "\" has no subfields.", f.pos);
    if (!t->IsLeafType() && f.selectionSet.empty())
      add("Field \"" + f.name + "\" of type \"" + f.fieldDefinition->type->String() +
              "\" must have a selection of subfields. Did you mean \"" + f.name + " { ... }\"?",
          f.pos);
  });
  // SingleFieldSubscriptions
  ev.operation.push_back([&schema, add](Walker&, OperationDefinition& op) {
    // If the schema has no subscription root, KnownRootType has the say and nothing more is added.
    if (!schema.subscription || op.operation != "subscription") return;
    std::vector<std::pair<std::string, Position>> fields;
    std::set<std::string> inFrag;
    // Collects the top-level fields as the server would see them, looking through inline fragments
    // and spreads. Selections below a field are not entered.
    std::function<void(SelectionSet&)> walk = [&](SelectionSet& set) {
      if (rego::StackLow()) return rego::OnNewStack([&] { walk(set); });
      for (auto& s : set) {
        if (s->kind == Selection::Kind::Field) {
          fields.emplace_back(s->name, s->pos);
        } else if (s->kind == Selection::Kind::InlineFragment) {
          walk(s->selectionSet);
        } else {
          if (!s->fragment) return;
          // Each fragment is entered once, which also ends the recursion when fragments spread
          // each other.
          if (!inFrag.count(s->fragment->name)) {
            inFrag.insert(s->fragment->name);
            walk(s->fragment->selectionSet);
          }
        }
      }
    };
    walk(op.selectionSet);
    // Keeps the first occurrence of each field name, so unique[1] is the second distinct field and
    // the error points at it. Selecting the same field twice is not an error by this rule.
    std::vector<std::pair<std::string, Position>> unique;
    std::set<std::string> seen;
    for (auto& f : fields) {
      if (!seen.count(f.first)) unique.push_back(f);
      seen.insert(f.first);
    }
    std::string name = op.name.empty() ? "Anonymous Subscription" : "Subscription \"" + op.name + "\"";
    if (unique.size() > 1) add(name + " must select only one top level field.", unique[1].second);
    for (auto& f : unique)
      if (f.first.rfind("__", 0) == 0) add(name + " must not select an introspection top level field.", f.second);
  });
  // UniqueArgumentNames
  auto uniqueArgs = [add](const std::vector<Argument>& args) {
    // Reports at the second occurrence only: for (a: 1, a: 2, a: 3) the count is 1 at the second a
    // and 2 at the third, so there is one error.
    std::map<std::string, int> known;
    for (const auto& a : args) {
      if (known[a.name] == 1) add("There can be only one argument named \"" + a.name + "\".", a.pos);
      known[a.name]++;
    }
  };
  ev.field.push_back([uniqueArgs](Walker&, Selection& f) { uniqueArgs(f.arguments); });
  ev.directive.push_back([uniqueArgs](Walker&, Directive& d) { uniqueArgs(d.arguments); });
  // UniqueDirectivesPerLocation
  ev.directiveList.push_back([add](Walker&, std::vector<Directive>& ds) {
    std::set<std::string> seen;
    for (const auto& d : ds) {
      // A directive without a definition counts as not repeatable. Each use after the first gives
      // its own error, unlike the rule for arguments.
      bool repeatable = d.definition && d.definition->isRepeatable;
      if (!repeatable && seen.count(d.name))
        add("The directive \"@" + d.name + "\" can only be used once at this location.", d.pos);
      seen.insert(d.name);
    }
  });
  // UniqueFragmentNames
  auto seenFragments = std::make_shared<std::set<std::string>>();
  ev.fragment.push_back([add, seenFragments](Walker&, FragmentDefinition& f) {
    if (seenFragments->count(f.name)) add("There can be only one fragment named \"" + f.name + "\".", f.pos);
    seenFragments->insert(f.name);
  });
  // UniqueInputFieldNames
  ev.value.push_back([add](Walker&, Value& v) {
    if (v.kind != ValueKind::Object) return;
    std::set<std::string> seen;
    // Only the names at this level are compared. Nested objects have callbacks of their own, and
    // those run earlier because children are walked first.
    for (const auto& c : v.children) {
      if (seen.count(c.name)) add("There can be only one input field named \"" + c.name + "\".", c.pos);
      seen.insert(c.name);
    }
  });
  // UniqueOperationNames
  auto seenOps = std::make_shared<std::set<std::string>>();
  ev.operation.push_back([add, seenOps](Walker&, OperationDefinition& op) {
    if (seenOps->count(op.name)) add("There can be only one operation named \"" + op.name + "\".", op.pos);
    seenOps->insert(op.name);
  });
  // UniqueVariableNames
  ev.operation.push_back([add](Walker&, OperationDefinition& op) {
    std::map<std::string, int> seen;
    for (const auto& v : op.variableDefinitions) {
      // As with arguments, a name used three times is reported once, at its second occurrence.
      if (seen[v->variable] == 1) add("There can be only one variable named \"$" + v->variable + "\".", v->pos);
      seen[v->variable]++;
    }
  });
  // ValuesOfCorrectType
  ev.value.push_back([add](Walker&, Value& v) {
    // Both links are set by the walker from the declared type. They are missing for unknown
    // arguments, fields and types, which other rules report.
    if (!v.definition || !v.expectedType) return;
    const Definition& def = *v.definition;
    const Type& et = *v.expectedType;
    // Tested before custom scalars are let through below, so null for a non-null custom scalar is
    // still an error.
    if (v.kind == ValueKind::Null && et.nonNull)
      add("Expected value of type \"" + et.String() + "\", found " + v.String() + ".", v.pos);
    auto oneOf = [&](std::initializer_list<const char*> names) {
      for (const char* n : names)
        if (def.name == n) return true;
      return false;
    };
    // The accepted forms of a custom scalar are not known here, so any literal is let through.
    if (def.kind == "SCALAR" && !oneOf({"Int", "Float", "String", "Boolean", "ID"})) return;
    std::vector<std::string> enums;
    if (def.kind == "ENUM")
      for (const auto& e : def.enumValues) enums.push_back(e.name);
    // Builds the message from the printed expected type, with separate wording for each built-in
    // scalar. It only makes the text; the cases below decide whether there is an error.
    auto unexpected = [&]() -> std::string {
      std::string t = et.String();
      if (t == "Int" || t == "Int!") {
        // strtoll sets errno on overflow but does not reset it on success, so an old value must be
        // cleared first or it could be taken for a range error.
        errno = 0;
        char* end = nullptr;
        long long n = std::strtoll(v.raw.c_str(), &end, 10);
        bool range = v.kind == ValueKind::Int && (errno == ERANGE || n > INT32_MAX || n < INT32_MIN);
        if (range) return "Int cannot represent non 32-bit signed integer value: " + v.String();
        return "Int cannot represent non-integer value: " + v.String();
      }
      if (t == "String" || t == "String!" || t == "[String]") return "String cannot represent a non string value: " + v.String();
      if (t == "Boolean" || t == "Boolean!") return "Boolean cannot represent a non boolean value: " + v.String();
      if (t == "Float" || t == "Float!") return "Float cannot represent non numeric value: " + v.String();
      if (t == "ID" || t == "ID!") return "ID cannot represent a non-string and non-integer value: " + v.String();
      if (def.kind == "ENUM") return "Enum \"" + t + "\" cannot represent non-enum value: " + v.String() + ".";
      return "Expected value of type \"" + t + "\", found " + v.String() + ".";
    };
    if (v.kind == ValueKind::Int) {
      errno = 0;
      // Called only for its effect on errno; the number itself is not used. ERANGE appears when
      // the literal does not fit long long, as with 9223372036854775808, one above the 64-bit
      // maximum.
      std::strtoll(v.raw.c_str(), nullptr, 10);
      if (errno == ERANGE) add(unexpected(), v.pos);
    }
    // Apart from the list case, the tests use def, the named type inside any lists. A single value
    // for a list type therefore passes: 5 given for [Int] is compared with Int.
    switch (v.kind) {
      case ValueKind::Null: return;
      case ValueKind::List:
        if (!et.elem) add(unexpected(), v.pos);
        return;
      case ValueKind::Int:
        // An integer literal is also accepted for Float and ID, while a literal with a fraction is
        // accepted for Float only.
        if (!oneOf({"Int", "Float", "ID"})) add(unexpected(), v.pos);
        return;
      case ValueKind::Float:
        if (!oneOf({"Float"})) add(unexpected(), v.pos);
        return;
      case ValueKind::String:
      case ValueKind::Block:
        // A quoted string is never an enum value, even if the text matches. For "RED" the message
        // suggests the enum value "RED", as the distance is 0.
        if (def.kind == "ENUM")
          add("Enum \"" + et.String() + "\" cannot represent non-enum value: " + v.String() + "." +
                  SuggestQuoted("Did you mean the enum value", v.raw, enums),
              v.pos);
        else if (!oneOf({"String", "ID"}))
          add(unexpected(), v.pos);
        return;
      case ValueKind::Enum: {
        // The list of enum names is empty for other kinds, so the suggestion part adds nothing
        // here.
        if (def.kind != "ENUM") {
          add(unexpected() + SuggestUnquoted("Did you mean the enum value", v.raw, enums), v.pos);
        } else {
          bool found = false;
          for (const auto& e : def.enumValues)
            if (e.name == v.raw) found = true;
          if (!found)
            add("Value \"" + v.String() + "\" does not exist in \"" + et.String() + "\" enum." +
                    SuggestQuoted("Did you mean the enum value", v.raw, enums),
                v.pos);
        }
        return;
      }
      case ValueKind::Boolean:
        if (!oneOf({"Boolean"})) add(unexpected(), v.pos);
        return;
      case ValueKind::Object: {
        for (const auto& fd : def.fields) {
          if (!fd->type->nonNull) continue;
          bool given = false;
          for (const auto& c : v.children)
            if (c.name == fd->name) given = true;
          // A required input field may be left out when it has a default. A null given explicitly
          // counts as given here, and is reported when the callback runs for that child value.
          if (!given && !fd->defaultValue)
            add("Field \"" + def.name + "." + fd->name + "\" of required type \"" + fd->type->String() +
                    "\" was not provided.",
                v.pos);
        }
        // Finds names the input type does not declare. It is independent of the loop above, so a
        // misspelled required field gives two errors: one for the missing field and one for the
        // unknown name.
        for (const auto& c : v.children) {
          if (def.Field(c.name)) continue;
          std::vector<std::string> names;
          for (const auto& fd : def.fields) names.push_back(fd->name);
          add("Field \"" + c.name + "\" is not defined by type \"" + def.name + "\"." +
                  SuggestQuoted("Did you mean", c.name, names),
              c.pos);
        }
        return;
      }
      // A variable's value is not known during validation; its declared type is compared by
      // VariablesInAllowedPosition instead.
      case ValueKind::Variable: return;
    }
  });
  // VariablesAreInputTypes
  ev.operation.push_back([add](Walker&, OperationDefinition& op) {
    for (const auto& v : op.variableDefinitions) {
      // An unknown type was already reported by KnownTypeNames.
      if (!v->definition) continue;
      if (!v->definition->IsInputType())
        add("Variable \"$" + v->variable + "\" cannot be non-input type \"" + v->type->String() + "\".", v->pos);
    }
  });
  // VariablesInAllowedPosition
  ev.value.push_back([add](Walker& w, Value& v) {
    if (v.kind != ValueKind::Variable || !v.expectedType || !v.variableDefinition || !w.currentOperation) return;
    // A copy, because the expected type is shared with the schema and must not be changed by the
    // adjustments below.
    Type tmp = *v.expectedType;
    const VariableDefinition& vd = *v.variableDefinition;
    // A variable with a usable default may stand at a non-null position, since leaving it out
    // still gives a value. With $n: Int = 5 at a position of type Int!, the comparison is made
    // against Int. A default of literal null does not allow this.
    if (vd.defaultValue && vd.defaultValue->kind != ValueKind::Null && v.expectedType->nonNull) tmp.nonNull = false;
    // The position's own default fills in for a missing variable in the same way. The message
    // below still prints the original expected type, not the relaxed copy.
    if (v.expectedTypeHasDefault) tmp.nonNull = false;
    if (!vd.type->IsCompatible(tmp))
      add("Variable \"" + v.String() + "\" of type \"" + vd.type->String() + "\" used in position expecting type \"" +
              v.expectedType->String() + "\".",
          v.pos);
  });
}

}  // namespace

// Runs the rules over the document and returns the errors in the order they were found; an empty
// list means that no rule objected. The document is changed on the way: its nodes receive pointers
// into the schema, so the schema must stay alive for as long as those links are used. The
// callbacks refer to the local error list and are discarded with it on return.
std::vector<Error> Validate(const Schema& schema, QueryDocument& doc) {
  std::vector<Error> errs;
  AddError add = [&errs](std::string msg, Position pos) { errs.push_back(Error{std::move(msg), pos}); };
  Events ev;
  // The rules must be registered before Walk starts, as the walker only calls what is in the
  // lists.
  AddRules(ev, add, schema, doc);
  Walker w{schema, doc, ev, nullptr, {}};
  w.Walk();
  return errs;
}

}  // namespace graphql
