// graphql.*: parsing queries and schemas into AST objects (null and empty
// members and positions left out, as the reference returns them), reading
// such objects back, and validating queries against schemas.
#include "graphql/ast.h"
#include "rego/builtins/builtins.h"
#include "rego/builtins/crypto_util.h"
#include "rego/value/stack.h"

namespace rego {
namespace {

using Args = std::span<const Value>;
using Out = std::optional<Value>*;
using tarqo::Error;
using cryptoutil::ObjBuilder;

// --- AST to values ---------------------------------------------------------------

// Builds an object, leaving out empty arrays and objects as the reference does.
class AstObj {
 public:
  // Null is dropped as well, so callers can pass the result for an absent pointer straight in.
  // Empty strings and false are kept: their keys are present in every object that sets them, and
  // SelectionsR relies on that to tell selections apart.
  AstObj& Add(const char* k, Value v) {
    if ((v.Is(Kind::Array) || v.Is(Kind::Object)) && v.Len() == 0) return *this;
    if (v.Is(Kind::Null)) return *this;
    b_.Add(k, std::move(v));
    return *this;
  }
  AstObj& Str(const char* k, const std::string& s) { return Add(k, Value::String(s)); }
  AstObj& Bool(const char* k, bool v) { return Add(k, Value::Bool(v)); }
  Value Build() { return b_.Build(); }

 private:
  ObjBuilder b_;
};

// Applies f to each item and drops null and empty results, so the array can be shorter than the
// input. If nothing is left, the empty array is itself dropped once it is passed to AstObj::Add.
template <class T, class F>
Value List(const std::vector<T>& items, F f) {
  std::vector<Term> out;
  for (const auto& i : items) {
    Value v = f(i);
    if (v.Is(Kind::Null) || ((v.Is(Kind::Array) || v.Is(Kind::Object)) && v.Len() == 0)) continue;
    out.emplace_back(std::move(v));
  }
  return Value::Array(std::move(out));
}

Value StrList(const std::vector<std::string>& items) {
  return List(items, [](const std::string& s) { return Value::String(s); });
}

// Follows elem inwards until it is null. A nameless node whose elem is a non-null Int becomes
// {"Elem": {"NamedType": "Int", "NonNull": true}, "NamedType": "", "NonNull": false}; the
// innermost object has no Elem key because Add drops the null.
Value TypeV(const graphql::TypePtr& t) {
  if (!t) return Value::Null();
  // Nesting depth comes from the document, so the recursion moves to a new stack when the current
  // one runs low. The call starts over with the same argument, and nothing has been built yet that
  // could be lost. The other recursive converters and readers here do the same.
  if (StackLow()) return OnNewStack([&] { return TypeV(t); });
  return AstObj().Add("Elem", TypeV(t->elem)).Str("NamedType", t->namedType).Bool("NonNull", t->nonNull).Build();
}

// Kind is written as the enum's number, which ValueR reads back. ExpectedTypeHasDefault is a
// constant, not taken from the node.
Value ValueV(const graphql::ValuePtr& v) {
  if (!v) return Value::Null();
  if (StackLow()) return OnNewStack([&] { return ValueV(v); });
  return AstObj()
      .Add("Children", List(v->children,
                            [](const graphql::ChildValue& c) {
                              // Name is written even when empty, so a child object is not empty
                              // and List keeps it; a child without a value just lacks the Value
                              // key.
                              return AstObj().Str("Name", c.name).Add("Value", ValueV(c.value)).Build();
                            }))
      .Bool("ExpectedTypeHasDefault", false)
      .Add("Kind", Value::Int(static_cast<int>(v->kind)))
      .Str("Raw", v->raw)
      .Build();
}

Value ArgumentsV(const std::vector<graphql::Argument>& args) {
  return List(args, [](const graphql::Argument& a) { return AstObj().Str("Name", a.name).Add("Value", ValueV(a.value)).Build(); });
}

// Location is a fixed empty string, present only so that the object has the key. DirectivesR does
// not read it.
Value DirectivesV(const std::vector<graphql::Directive>& ds) {
  return List(ds, [](const graphql::Directive& d) {
    return AstObj().Add("Arguments", ArgumentsV(d.arguments)).Str("Location", "").Str("Name", d.name).Build();
  });
}

// Declared ahead because SelectionV and SelectionsV call each other: a selection holds a set, and
// a set holds selections.
Value SelectionsV(const graphql::SelectionSet& set);

// The objects carry no tag for their kind; the keys tell them apart. A field has Alias and an
// inline fragment has TypeCondition, even when these are empty strings, and a spread has neither.
// SelectionsR decides by the same keys, so a key added or removed here must be matched there.
Value SelectionV(const std::shared_ptr<graphql::Selection>& s) {
  if (StackLow()) return OnNewStack([&] { return SelectionV(s); });
  using K = graphql::Selection::Kind;
  switch (s->kind) {
    case K::Field:
      return AstObj()
          .Str("Alias", s->alias)
          .Add("Arguments", ArgumentsV(s->arguments))
          .Add("Directives", DirectivesV(s->directives))
          .Str("Name", s->name)
          .Add("SelectionSet", SelectionsV(s->selectionSet))
          .Build();
    case K::FragmentSpread:
      return AstObj().Add("Directives", DirectivesV(s->directives)).Str("Name", s->name).Build();
    case K::InlineFragment:
      return AstObj()
          .Add("Directives", DirectivesV(s->directives))
          .Add("SelectionSet", SelectionsV(s->selectionSet))
          .Str("TypeCondition", s->typeCondition)
          .Build();
  }
  // Reached only for a kind outside the three cases; List then drops the null.
  return Value::Null();
}

Value SelectionsV(const graphql::SelectionSet& set) { return List(set, SelectionV); }

// Used is written as false whatever the query does with the variable, and VariablesR ignores it.
Value VariablesV(const std::vector<std::shared_ptr<graphql::VariableDefinition>>& vs) {
  return List(vs, [](const std::shared_ptr<graphql::VariableDefinition>& v) {
    return AstObj()
        .Add("DefaultValue", ValueV(v->defaultValue))
        .Add("Directives", DirectivesV(v->directives))
        .Add("Type", TypeV(v->type))
        .Bool("Used", false)
        .Str("Variable", v->variable)
        .Build();
  });
}

// The key for variables differs by parent: "VariableDefinition" in a fragment,
// "VariableDefinitions" in an operation. QueryR passes the matching key to VariablesR. A document
// with neither fragments nor operations gives an empty object.
Value QueryV(const graphql::QueryDocument& doc) {
  return AstObj()
      .Add("Fragments", List(doc.fragments,
                             [](const std::shared_ptr<graphql::FragmentDefinition>& f) {
                               return AstObj()
                                   .Add("Directives", DirectivesV(f->directives))
                                   .Str("Name", f->name)
                                   .Add("SelectionSet", SelectionsV(f->selectionSet))
                                   .Str("TypeCondition", f->typeCondition)
                                   .Add("VariableDefinition", VariablesV(f->variableDefinition))
                                   .Build();
                             }))
      .Add("Operations", List(doc.operations,
                              [](const std::shared_ptr<graphql::OperationDefinition>& o) {
                                return AstObj()
                                    .Add("Directives", DirectivesV(o->directives))
                                    .Str("Name", o->name)
                                    .Str("Operation", o->operation)
                                    .Add("SelectionSet", SelectionsV(o->selectionSet))
                                    .Add("VariableDefinitions", VariablesV(o->variableDefinitions))
                                    .Build();
                              }))
      .Build();
}

Value ArgDefsV(const std::vector<graphql::ArgumentDefinition>& args) {
  return List(args, [](const graphql::ArgumentDefinition& a) {
    return AstObj()
        .Add("DefaultValue", ValueV(a.defaultValue))
        .Str("Description", a.description)
        .Add("Directives", DirectivesV(a.directives))
        .Str("Name", a.name)
        .Add("Type", TypeV(a.type))
        .Build();
  });
}

// Serves both definitions and extensions, and writes the same keys whatever the kind of type,
// leaving out the lists that are empty. Kind is a string here, unlike the number in ValueV.
Value DefinitionV(const graphql::DefinitionPtr& d) {
  return AstObj()
      .Bool("BuiltIn", d->builtIn)
      .Str("Description", d->description)
      .Add("Directives", DirectivesV(d->directives))
      .Add("EnumValues", List(d->enumValues,
                              [](const graphql::EnumValueDefinition& e) {
                                return AstObj()
                                    .Str("Description", e.description)
                                    .Add("Directives", DirectivesV(e.directives))
                                    .Str("Name", e.name)
                                    .Build();
                              }))
      .Add("Fields", List(d->fields,
                          [](const std::shared_ptr<graphql::FieldDefinition>& f) {
                            return AstObj()
                                .Add("Arguments", ArgDefsV(f->arguments))
                                .Add("DefaultValue", ValueV(f->defaultValue))
                                .Str("Description", f->description)
                                .Add("Directives", DirectivesV(f->directives))
                                .Str("Name", f->name)
                                .Add("Type", TypeV(f->type))
                                .Build();
                          }))
      .Add("Interfaces", StrList(d->interfaces))
      .Str("Kind", d->kind)
      .Str("Name", d->name)
      .Add("Types", StrList(d->types))
      .Build();
}

// Shared by the schema blocks and their extensions, which SchemaV stores under separate keys. Each
// operation type becomes a pair such as {"Operation": "query", "Type": "Query"}.
Value SchemaDefsV(const std::vector<graphql::SchemaDefinition>& ss) {
  return List(ss, [](const graphql::SchemaDefinition& s) {
    return AstObj()
        .Str("Description", s.description)
        .Add("Directives", DirectivesV(s.directives))
        .Add("OperationTypes", List(s.operationTypes,
                                    [](const graphql::OperationTypeDefinition& o) {
                                      return AstObj().Str("Operation", o.operation).Str("Type", o.type).Build();
                                    }))
        .Build();
  });
}

// The two kinds of extension stay in lists of their own and are not merged into what they extend.
// Reading the object back with SchemaR therefore gives Load the same split it would get from
// parsed text.
Value SchemaV(const graphql::SchemaDocument& doc) {
  return AstObj()
      .Add("Definitions", List(doc.definitions, DefinitionV))
      .Add("Directives", List(doc.directives,
                              [](const std::shared_ptr<graphql::DirectiveDefinition>& d) {
                                return AstObj()
                                    .Add("Arguments", ArgDefsV(d->arguments))
                                    .Str("Description", d->description)
                                    .Bool("IsRepeatable", d->isRepeatable)
                                    .Add("Locations", StrList(d->locations))
                                    .Str("Name", d->name)
                                    .Build();
                              }))
      .Add("Extensions", List(doc.extensions, DefinitionV))
      .Add("Schema", SchemaDefsV(doc.schema))
      .Add("SchemaExtension", SchemaDefsV(doc.schemaExtension))
      .Build();
}

// The reference hands the AST over as JSON, whose reader refuses to nest
// more than 10,000 levels deep: its error, naming the bracket that opens the
// first level too deep, for a document whose object nests deeper.
Error TooDeep(const Value& doc) {
  // The document itself counts as level 1, so 10,000 nested levels pass and the 10,001st fails.
  constexpr size_t kMaxDepth = 10000;
  // An explicit work list replaces recursion, so a very deep document costs heap and not stack.
  // The pointers lead into doc, which must stay unchanged during the walk.
  std::vector<std::pair<const Value*, size_t>> todo{{&doc, 1}};
  while (!todo.empty()) {
    // Both parts are copied out before pop_back, which destroys the entry they are read from.
    const Value* v = todo.back().first;
    const size_t depth = todo.back().second;
    todo.pop_back();
    if (depth > kMaxDepth)
      return BuiltinError(std::string("ast: interface conversion: invalid character '") +
                          (v->Is(Kind::Object) ? '{' : '[') + "' exceeded max depth");
    // Members in reverse, so that the first is looked at first.
    auto push = [&](const Value& x) {
      if (x.Is(Kind::Object) || x.Is(Kind::Array)) todo.emplace_back(&x, depth + 1);
    };
    // Only objects and arrays are pushed, so whatever is not an object here is an array. Taking
    // entries from the back visits a container's whole subtree before its next sibling, in the
    // order a reader going left to right meets the brackets. That order decides whether the error
    // names '{' or '['.
    if (v->Is(Kind::Object)) {
      auto items = v->Items();
      for (auto it = items.rbegin(); it != items.rend(); ++it) push(it->second.value);
    } else {
      auto elems = v->Elems();
      for (auto it = elems.rbegin(); it != elems.rend(); ++it) push(it->value);
    }
  }
  return {};
}

// --- values to AST (documents given as objects) ------------------------------------------

struct Reader {
  // The first failure. Reading goes on after it with default values, so the returned document
  // means nothing until this has been found empty.
  std::string err;

  // Returns null when the key is missing and also when o is not an object, so a stray number in a
  // list reads like an object without members. A key holding JSON null gives a pointer to that
  // null, which counts as present.
  const Value* Get(const Value& o, const char* k) {
    if (!o.Is(Kind::Object)) return nullptr;
    const Term* t = o.Get(Value::String(k));
    return t ? &t->value : nullptr;
  }
  // A missing key and a null both read as "" without complaint, as Go's JSON decoder leaves a
  // field at its zero value. Any other type is recorded through Fail and also gives "". Bool and
  // Arr follow the same pattern.
  std::string Str(const Value& o, const char* k) {
    const Value* v = Get(o, k);
    if (!v || v->Is(Kind::Null)) return "";
    if (!v->Is(Kind::String)) {
      Fail(std::string("json: cannot unmarshal ") + std::string(TypeNameOf(*v)) + " into Go struct field ." + k +
           " of type string");
      return "";
    }
    return v->Str();
  }
  bool Bool(const Value& o, const char* k) {
    const Value* v = Get(o, k);
    if (!v || v->Is(Kind::Null)) return false;
    if (!v->Is(Kind::Boolean)) {
      Fail(std::string("json: cannot unmarshal ") + std::string(TypeNameOf(*v)) + " into Go struct field ." + k +
           " of type bool");
      return false;
    }
    return v->AsBool();
  }
  // The span points into o, so it is valid only as long as that value lives. goType serves only as
  // text for the error message.
  std::span<const Term> Arr(const Value& o, const char* k, const char* goType) {
    const Value* v = Get(o, k);
    if (!v || v->Is(Kind::Null)) return {};
    if (!v->Is(Kind::Array)) {
      Fail(std::string("json: cannot unmarshal ") + std::string(TypeNameOf(*v)) + " into Go struct field ." + k +
           " of type " + goType);
      return {};
    }
    return v->Elems();
  }
  // Later failures are ignored, so the reported error depends on the order in which the readers
  // visit the members.
  void Fail(std::string m) {
    if (err.empty()) err = std::move(m);
  }

  // Elements that are not strings are skipped without an error, whereas a value that is not an
  // array at all does fail through Arr.
  std::vector<std::string> Strings(const Value& o, const char* k) {
    std::vector<std::string> out;
    for (const Term& t : Arr(o, k, "[]string"))
      if (t.value.Is(Kind::String)) out.push_back(t.value.Str());
    return out;
  }

  // Gives null for anything but an object, which also ends the recursion at the innermost Elem.
  // Where a type is required, as for variables, arguments and fields, the caller puts an empty
  // Type in place of the null.
  graphql::TypePtr TypeR(const Value* v) {
    if (!v || !v->Is(Kind::Object)) return nullptr;
    if (StackLow()) return OnNewStack([&] { return TypeR(v); });
    auto t = std::make_shared<graphql::Type>();
    t->namedType = Str(*v, "NamedType");
    t->nonNull = Bool(*v, "NonNull");
    t->elem = TypeR(Get(*v, "Elem"));
    return t;
  }

  graphql::ValuePtr ValueR(const Value* v) {
    if (!v || !v->Is(Kind::Object)) return nullptr;
    if (StackLow()) return OnNewStack([&] { return ValueR(v); });
    auto out = std::make_shared<graphql::Value>();
    out->raw = Str(*v, "Raw");
    const Value* k = Get(*v, "Kind");
    // Only whole numbers from 0 to 9 are cast to the enum. A Kind of 12, or one that is not a
    // number, is passed over and leaves the default of graphql::Value.
    if (k && k->Is(Kind::Number))
      if (auto i = k->AsInt64(); i && *i >= 0 && *i <= 9) out->kind = static_cast<graphql::ValueKind>(*i);
    // A missing Kind is set apart from an unusable one and reads as a variable.
    if (!k) out->kind = graphql::ValueKind::Variable;
    for (const Term& c : Arr(*v, "Children", "ast.ChildValueList")) {
      graphql::ChildValue cv;
      cv.name = Str(c.value, "Name");
      cv.value = ValueR(Get(c.value, "Value"));
      out->children.push_back(std::move(cv));
    }
    return out;
  }

  std::vector<graphql::Argument> ArgumentsR(const Value& o) {
    std::vector<graphql::Argument> out;
    for (const Term& a : Arr(o, "Arguments", "ast.ArgumentList")) {
      graphql::Argument arg;
      arg.name = Str(a.value, "Name");
      arg.value = ValueR(Get(a.value, "Value"));
      // An argument read here has a non-null value even if the object gave none, so code that
      // follows the pointer needs no test for it.
      if (!arg.value) arg.value = std::make_shared<graphql::Value>();
      out.push_back(std::move(arg));
    }
    return out;
  }

  std::vector<graphql::Directive> DirectivesR(const Value& o) {
    std::vector<graphql::Directive> out;
    for (const Term& d : Arr(o, "Directives", "ast.DirectiveList")) {
      graphql::Directive dir;
      dir.name = Str(d.value, "Name");
      dir.arguments = ArgumentsR(d.value);
      out.push_back(std::move(dir));
    }
    return out;
  }

  // Rebuilds each selection's kind from the keys present, then its directives and nested set.
  // Presence is what counts: a key holding null or an empty string still selects its branch.
  graphql::SelectionSet SelectionsR(const Value& o) {
    if (StackLow()) return OnNewStack([&] { return SelectionsR(o); });
    graphql::SelectionSet out;
    for (const Term& t : Arr(o, "SelectionSet", "ast.SelectionSet")) {
      const Value& s = t.value;
      auto sel = std::make_shared<graphql::Selection>();
      using K = graphql::Selection::Kind;
      // Tested first because an inline fragment can also have a SelectionSet, which the next test
      // would take for a field. With no TypeCondition, {"Alias": "a", "Name": "a"} is a field and
      // {"Name": "F"} a fragment spread.
      if (Get(s, "TypeCondition")) {
        sel->kind = K::InlineFragment;
        sel->typeCondition = Str(s, "TypeCondition");
      } else if (Get(s, "Alias") || Get(s, "Arguments") || Get(s, "SelectionSet")) {
        sel->kind = K::Field;
        sel->alias = Str(s, "Alias");
        sel->name = Str(s, "Name");
        // A field given without an alias, or with an empty one, answers to its own name.
        if (sel->alias.empty()) sel->alias = sel->name;
        sel->arguments = ArgumentsR(s);
      } else {
        sel->kind = K::FragmentSpread;
        sel->name = Str(s, "Name");
      }
      sel->directives = DirectivesR(s);
      // Runs for all three kinds. A spread gets an empty set, since a SelectionSet key would
      // already have made it a field.
      sel->selectionSet = SelectionsR(s);
      out.push_back(std::move(sel));
    }
    return out;
  }

  // The key is a parameter because operations and fragments store their variables under different
  // names.
  std::vector<std::shared_ptr<graphql::VariableDefinition>> VariablesR(const Value& o, const char* k) {
    std::vector<std::shared_ptr<graphql::VariableDefinition>> out;
    for (const Term& t : Arr(o, k, "ast.VariableDefinitionList")) {
      auto v = std::make_shared<graphql::VariableDefinition>();
      v->variable = Str(t.value, "Variable");
      v->type = TypeR(Get(t.value, "Type"));
      // Keeps the type pointer non-null when the object has no usable Type; defaultValue may stay
      // null, meaning that there is no default.
      if (!v->type) v->type = std::make_shared<graphql::Type>();
      v->defaultValue = ValueR(Get(t.value, "DefaultValue"));
      v->directives = DirectivesR(t.value);
      out.push_back(std::move(v));
    }
    return out;
  }

  // Does not stop at a failure: the document is always returned, and the caller must look at err.
  graphql::QueryDocument QueryR(const Value& o) {
    graphql::QueryDocument doc;
    const Value* ops = Get(o, "Operations");
    // Comes before the Arr call so that the message names QueryDocument.Operations. Arr then fails
    // on the same member, but Fail keeps the first message.
    if (ops && !ops->Is(Kind::Array) && !ops->Is(Kind::Null))
      Fail("json: cannot unmarshal " + std::string(TypeNameOf(*ops)) +
           " into Go struct field QueryDocument.Operations of type ast.OperationList");
    for (const Term& t : Arr(o, "Operations", "ast.OperationList")) {
      auto op = std::make_shared<graphql::OperationDefinition>();
      op->operation = Str(t.value, "Operation");
      op->name = Str(t.value, "Name");
      op->variableDefinitions = VariablesR(t.value, "VariableDefinitions");
      op->directives = DirectivesR(t.value);
      op->selectionSet = SelectionsR(t.value);
      doc.operations.push_back(std::move(op));
    }
    for (const Term& t : Arr(o, "Fragments", "ast.FragmentDefinitionList")) {
      auto f = std::make_shared<graphql::FragmentDefinition>();
      f->name = Str(t.value, "Name");
      f->typeCondition = Str(t.value, "TypeCondition");
      f->variableDefinition = VariablesR(t.value, "VariableDefinition");
      f->directives = DirectivesR(t.value);
      f->selectionSet = SelectionsR(t.value);
      doc.fragments.push_back(std::move(f));
    }
    return doc;
  }

  std::vector<graphql::ArgumentDefinition> ArgDefsR(const Value& o) {
    std::vector<graphql::ArgumentDefinition> out;
    for (const Term& t : Arr(o, "Arguments", "ast.ArgumentDefinitionList")) {
      graphql::ArgumentDefinition a;
      a.description = Str(t.value, "Description");
      a.name = Str(t.value, "Name");
      a.type = TypeR(Get(t.value, "Type"));
      if (!a.type) a.type = std::make_shared<graphql::Type>();
      a.defaultValue = ValueR(Get(t.value, "DefaultValue"));
      a.directives = DirectivesR(t.value);
      out.push_back(std::move(a));
    }
    return out;
  }

  // Reads definitions and extensions alike. It does not check that the members fit the Kind, so an
  // object with both Fields and EnumValues fills both lists.
  graphql::DefinitionPtr DefinitionR(const Value& o) {
    auto d = std::make_shared<graphql::Definition>();
    d->kind = Str(o, "Kind");
    d->description = Str(o, "Description");
    d->name = Str(o, "Name");
    d->builtIn = Bool(o, "BuiltIn");
    d->directives = DirectivesR(o);
    d->interfaces = Strings(o, "Interfaces");
    d->types = Strings(o, "Types");
    for (const Term& t : Arr(o, "Fields", "ast.FieldList")) {
      auto f = std::make_shared<graphql::FieldDefinition>();
      f->description = Str(t.value, "Description");
      f->name = Str(t.value, "Name");
      f->arguments = ArgDefsR(t.value);
      f->defaultValue = ValueR(Get(t.value, "DefaultValue"));
      f->type = TypeR(Get(t.value, "Type"));
      // As with variables and arguments, a field's type is an empty Type when none was given, not
      // null.
      if (!f->type) f->type = std::make_shared<graphql::Type>();
      f->directives = DirectivesR(t.value);
      d->fields.push_back(std::move(f));
    }
    for (const Term& t : Arr(o, "EnumValues", "ast.EnumValueList")) {
      graphql::EnumValueDefinition e;
      e.description = Str(t.value, "Description");
      e.name = Str(t.value, "Name");
      e.directives = DirectivesR(t.value);
      d->enumValues.push_back(std::move(e));
    }
    return d;
  }

  std::vector<graphql::SchemaDefinition> SchemaDefsR(const Value& o, const char* k) {
    std::vector<graphql::SchemaDefinition> out;
    for (const Term& t : Arr(o, k, "ast.SchemaDefinitionList")) {
      graphql::SchemaDefinition s;
      s.description = Str(t.value, "Description");
      s.directives = DirectivesR(t.value);
      for (const Term& op : Arr(t.value, "OperationTypes", "ast.OperationTypeDefinitionList"))
        s.operationTypes.push_back({Str(op.value, "Operation"), Str(op.value, "Type"), {}});
      out.push_back(std::move(s));
    }
    return out;
  }

  // The counterpart of SchemaV, reading the same keys. It only rebuilds the document; whether the
  // types fit together is decided when Load turns it into a schema.
  graphql::SchemaDocument SchemaR(const Value& o) {
    graphql::SchemaDocument doc;
    for (const Term& t : Arr(o, "Definitions", "ast.DefinitionList")) doc.definitions.push_back(DefinitionR(t.value));
    for (const Term& t : Arr(o, "Extensions", "ast.DefinitionList")) doc.extensions.push_back(DefinitionR(t.value));
    for (const Term& t : Arr(o, "Directives", "ast.DirectiveDefinitionList")) {
      auto d = std::make_shared<graphql::DirectiveDefinition>();
      d->description = Str(t.value, "Description");
      d->name = Str(t.value, "Name");
      d->arguments = ArgDefsR(t.value);
      d->locations = Strings(t.value, "Locations");
      d->isRepeatable = Bool(t.value, "IsRepeatable");
      doc.directives.push_back(std::move(d));
    }
    doc.schema = SchemaDefsR(o, "Schema");
    doc.schemaExtension = SchemaDefsR(o, "SchemaExtension");
    return doc;
  }
};

// --- the built-ins --------------------------------------------------------------------

std::string At(const graphql::Error& e) {
  // Gives text such as " in GraphQL string at location 2:7", to be appended straight to a message
  // without a further space.
  return " in GraphQL string at location " + std::to_string(e.pos.line) + ":" + std::to_string(e.pos.column);
}

// Accepts source text or an AST object. Text errors carry their location; errors from an object
// are the Reader's JSON messages, which have none.
tarqo::Result<graphql::QueryDocument> Query(const Value& v) {
  if (v.Is(Kind::String)) {
    std::optional<graphql::Error> err;
    auto doc = graphql::ParseQuery(v.Str(), &err);
    if (err) return BuiltinError(err->message + At(*err));
    return doc;
  }
  if (v.Is(Kind::Object)) {
    Reader r;
    auto doc = r.QueryR(v);
    // Must come before the document is returned, since QueryR gives one even after a failure.
    if (!r.err.empty()) return BuiltinError(r.err);
    return doc;
  }
  return BuiltinError("invalid argument(s)");
}

// Works as Query does, but for schemas. Success means only that the text parsed or the object
// could be read; callers still need Load.
tarqo::Result<graphql::SchemaDocument> SchemaDoc(const Value& v) {
  if (v.Is(Kind::String)) {
    std::optional<graphql::Error> err;
    auto doc = graphql::ParseSchema(v.Str(), &err);
    if (err) return BuiltinError(err->message + At(*err));
    return doc;
  }
  if (v.Is(Kind::Object)) {
    Reader r;
    auto doc = r.SchemaR(v);
    if (!r.err.empty()) return BuiltinError(r.err);
    return doc;
  }
  return BuiltinError("invalid argument(s)");
}

tarqo::Error Load(const graphql::SchemaDocument& doc, graphql::Schema* schema) {
  // LoadSchema fills schema and returns an error only on failure. An error at 2:7 is shown as
  // "input:2:7: ..."; one whose line is not positive is shown as "input:-1:-1: ...".
  if (auto e = graphql::LoadSchema(doc, schema)) {
    graphql::Error shown = *e;
    std::string where = shown.pos.line > 0
                            ? ":" + std::to_string(shown.pos.line) + ":" + std::to_string(shown.pos.column)
                            : ":-1:-1";
    return BuiltinError("Error in gqlparser SchemaDocument to Schema conversion: input" + where + ": " + shown.message);
  }
  return {};
}

// Folds all validation errors into one message, one per line, with the position of the first moved
// to the end.
tarqo::Error Check(const graphql::Schema& schema, graphql::QueryDocument& doc) {
  auto errs = graphql::Validate(schema, doc);
  if (errs.empty()) return {};
  std::string list;
  for (const auto& e : errs) list += e.String() + "\n";
  const graphql::Error& first = errs[0];
  // Without a usable position there is no location to append, so the list is returned whole, with
  // its final newline.
  if (first.pos.line <= 0 || first.pos.column <= 0) return BuiltinError("GraphQL parse error: " + list);
  // Given the single line "input:1:3: bad field." and an error at 1:3, the prefix goes, then the
  // final period and newline, leaving "bad field in GraphQL string at location 1:3". With several
  // errors, only the first loses its prefix.
  std::string prefix = "input:" + std::to_string(first.pos.line) + ":" + std::to_string(first.pos.column) + ": ";
  if (list.starts_with(prefix)) list = list.substr(prefix.size());
  if (list.ends_with(".\n")) list.resize(list.size() - 2);
  return BuiltinError(list + At(first));
}

Error ParseQueryB(BuiltinContext&, Args a, Out out) {
  // Query would also take an object, so this test is what limits the built-in to source text.
  if (!a[0].Is(Kind::String)) return BuiltinError("invalid argument(s)");
  auto doc = Query(a[0]);
  if (!doc.ok()) return doc.error();
  Value v = QueryV(*doc);
  // Checked before out is set, so a document that is too deep gives an error and no result.
  if (Error e = TooDeep(v)) return e;
  *out = std::move(v);
  return {};
}

Error ParseSchemaB(BuiltinContext&, Args a, Out out) {
  if (!a[0].Is(Kind::String)) return BuiltinError("invalid argument(s)");
  auto doc = SchemaDoc(a[0]);
  if (!doc.ok()) return doc.error();
  Value v = SchemaV(*doc);
  if (Error e = TooDeep(v)) return e;
  *out = std::move(v);
  return {};
}

// Parses and checks both; gives their AST objects unless asked for none
// (is_valid, which the reference answers for documents of any depth).
tarqo::Error ParseBoth(Args a, Value* query, Value* schemaV) {
  // The order fixes which error wins: reading the query, reading the schema, the depth of each
  // object, loading the schema, and last validation. A bad query therefore hides a bad schema.
  auto q = Query(a[0]);
  if (!q.ok()) return q.error();
  auto s = SchemaDoc(a[1]);
  if (!s.ok()) return s.error();
  // Only query is tested, so pass both pointers or neither. The objects are built before Check
  // hands the query to Validate by non-const reference, so they show the documents as read.
  if (query) {
    *query = QueryV(*q);
    if (Error e = TooDeep(*query)) return e;
    *schemaV = SchemaV(*s);
    if (Error e = TooDeep(*schemaV)) return e;
  }
  graphql::Schema schema;
  if (Error e = Load(*s, &schema)) return e;
  return Check(schema, *q);
}

// Any failure in reading, loading or validating becomes the built-in's error; the pair is returned
// only for a query valid against the schema.
Error ParseB(BuiltinContext&, Args a, Out out) {
  Value q, s;
  if (Error e = ParseBoth(a, &q, &s)) return e;
  *out = Value::Array({Term(q), Term(s)});
  return {};
}

Error ParseAndVerifyB(BuiltinContext&, Args a, Out out) {
  Value q, s;
  // Every error ends as [false, {}, {}], including an operand of the wrong type and a document
  // nested too deep. The message is dropped, so the built-in itself does not fail.
  if (ParseBoth(a, &q, &s)) {
    *out = Value::Array({Term(Value::Bool(false)), Term(Value::Object({})), Term(Value::Object({}))});
    return {};
  }
  *out = Value::Array({Term(Value::Bool(true)), Term(q), Term(s)});
  return {};
}

Error IsValidB(BuiltinContext&, Args a, Out out) {
  // An operand that is neither a string nor an object is an error, not false. A string that does
  // not parse gets past this test and gives false.
  if (!(a[0].Is(Kind::String) || a[0].Is(Kind::Object)) || !(a[1].Is(Kind::String) || a[1].Is(Kind::Object)))
    return BuiltinError("invalid argument(s)");
  *out = Value::Bool(!ParseBoth(a, nullptr, nullptr));
  return {};
}

Error SchemaIsValidB(BuiltinContext&, Args a, Out out) {
  if (!(a[0].Is(Kind::String) || a[0].Is(Kind::Object))) return BuiltinError("invalid argument(s)");
  // The result is tested with ok() before it is dereferenced; a schema that cannot be read gives
  // false without reaching Load. The loaded schema is needed only for the check and is then
  // discarded.
  auto s = SchemaDoc(a[0]);
  graphql::Schema schema;
  *out = Value::Bool(s.ok() && !Load(*s, &schema));
  return {};
}

}  // namespace

void RegisterGraphQLBuiltins(BuiltinRegistry& r) {
  using namespace types;
  // Fills in the Builtin by hand so that each one registered here gets the "graphql" category.
  auto add = [&](std::string name, TypeRef decl, BuiltinFunc fn) {
    Builtin b;
    b.name = std::move(name);
    b.decl = std::move(decl);
    b.fn = std::move(fn);
    b.categories = {"graphql"};
    r.Register(std::move(b));
  };
  auto anyObj = Obj(Any(), Any());
  // Operands declared with this type take source text or an AST object. The two single parse
  // functions are declared with a plain string instead, matching the tests at their start.
  auto doc = AnyOf({S(), anyObj});
  add("graphql.parse_query", Fn({Named(S(), "query")}, Named(anyObj, "output")), ParseQueryB);
  add("graphql.parse_schema", Fn({Named(S(), "schema")}, Named(anyObj, "output")), ParseSchemaB);
  add("graphql.parse", Fn({Named(doc, "query"), Named(doc, "schema")}, Named(ArrOf({anyObj, anyObj}), "output")),
      ParseB);
  add("graphql.parse_and_verify",
      Fn({Named(doc, "query"), Named(doc, "schema")}, Named(ArrOf({B(), anyObj, anyObj}), "output")), ParseAndVerifyB);
  add("graphql.is_valid", Fn({Named(doc, "query"), Named(doc, "schema")}, Named(B(), "output")), IsValidB);
  add("graphql.schema_is_valid", Fn({Named(doc, "schema")}, Named(B(), "output")), SchemaIsValidB);
}

}  // namespace rego
