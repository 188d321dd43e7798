// Loading a schema: the built-in scalars, directives and introspection types
// merged with the user's definitions and extensions, then checked, with the
// reference library's rules and messages.
#include <algorithm>

#include "graphql/ast.h"

namespace graphql {

namespace {

// GraphQL source text that Prelude() parses into the same SchemaDocument form as a user's schema.
// LoadSchema loads it first, so its types and directives pass through the same merging and
// checking as user definitions and can be extended in the same way.
const char* kPrelude = R"(
scalar Int
scalar Float
scalar String
scalar Boolean
scalar ID

directive @defer(if: Boolean = true, label: String) on FRAGMENT_SPREAD | INLINE_FRAGMENT
directive @include(if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
directive @skip(if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
directive @deprecated(reason: String = "No longer supported") on FIELD_DEFINITION | ARGUMENT_DEFINITION | INPUT_FIELD_DEFINITION | ENUM_VALUE
directive @specifiedBy(url: String!) on SCALAR
directive @oneOf on INPUT_OBJECT

type __Schema {
  description: String
  types: [__Type!]!
  queryType: __Type!
  mutationType: __Type
  subscriptionType: __Type
  directives: [__Directive!]!
}

type __Type {
  kind: __TypeKind!
  name: String
  description: String
  fields(includeDeprecated: Boolean = false): [__Field!]
  interfaces: [__Type!]
  possibleTypes: [__Type!]
  enumValues(includeDeprecated: Boolean = false): [__EnumValue!]
  inputFields: [__InputValue!]
  ofType: __Type
  specifiedByURL: String
  isOneOf: Boolean
}

type __Field {
  name: String!
  description: String
  args: [__InputValue!]!
  type: __Type!
  isDeprecated: Boolean!
  deprecationReason: String
}

type __InputValue {
  name: String!
  description: String
  type: __Type!
  defaultValue: String
}

type __EnumValue {
  name: String!
  description: String
  isDeprecated: Boolean!
  deprecationReason: String
}

enum __TypeKind {
  SCALAR
  OBJECT
  INTERFACE
  UNION
  ENUM
  INPUT_OBJECT
  LIST
  NON_NULL
}

type __Directive {
  name: String!
  description: String
  locations: [__DirectiveLocation!]!
  args: [__InputValue!]!
  isRepeatable: Boolean!
}

enum __DirectiveLocation {
  QUERY
  MUTATION
  SUBSCRIPTION
  FIELD
  FRAGMENT_DEFINITION
  FRAGMENT_SPREAD
  INLINE_FRAGMENT
  VARIABLE_DEFINITION
  SCHEMA
  SCALAR
  OBJECT
  FIELD_DEFINITION
  ARGUMENT_DEFINITION
  INTERFACE
  UNION
  ENUM
  ENUM_VALUE
  INPUT_OBJECT
  INPUT_FIELD_DEFINITION
}
)";

// Parses kPrelude on the first call and keeps the result for the life of the process. The
// function-local static makes the initialisation happen once even with several threads, and the
// document is never deleted, so the returned reference stays valid. LoadSchema copies the
// definitions out of it instead of changing them.
const SchemaDocument& Prelude() {
  static const SchemaDocument* doc = [] {
    std::optional<Error> err;
    auto* d = new SchemaDocument(ParseSchema(kPrelude, &err));
    // The flag has to be set here, before LoadSchema copies the definitions, because the copies
    // carry it along. ValidateDefinition reads it to let type names such as __Schema pass the
    // reserved-prefix check.
    for (auto& def : d->definitions) def->builtIn = true;
    return d;
  }();
  return *doc;
}

// Wraps a message and position as an engaged optional, so a check can return its failure in one
// statement. In these functions an empty optional means success.
std::optional<Error> Fail(Position pos, std::string msg) { return Error{std::move(msg), pos}; }

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

std::optional<Error> ValidateName(Position pos, const std::string& name) {
  // rfind with start position 0 can match only at the beginning, so it works as a prefix test:
  // "__a" is rejected, while "_a" and "a__b" pass.
  if (name.rfind("__", 0) == 0)
    return Fail(pos, "Name \"" + name + "\" must not begin with \"__\", which is reserved by GraphQL introspection.");
  return std::nullopt;
}

// Checks the directives applied at one place and links each one to its definition. The location is
// one of the names used in directive definitions, such as "FIELD_DEFINITION". The current argument
// is non-null only while the arguments of a directive definition are being checked, and it names
// that definition. Checking stops at the first failure, and directives after it stay unlinked.
std::optional<Error> ValidateDirectives(Schema& schema, std::vector<Directive>& dirs, const std::string& location,
                                        const DirectiveDefinition* current) {
  for (auto& dir : dirs) {
    if (auto e = ValidateName(dir.pos, dir.name)) return e;
    // Catches a directive applied to one of its own arguments, as in directive @a(x: Int @a) on
    // FIELD.
    if (current && dir.name == current->name)
      return Fail(dir.pos, "Directive " + current->name + " cannot refer to itself.");
    auto it = schema.directives.find(dir.name);
    if (it == schema.directives.end()) return Fail(dir.pos, "Undefined directive " + dir.name + ".");
    const DirectiveDefinition& def = *it->second;
    if (std::find(def.locations.begin(), def.locations.end(), location) == def.locations.end())
      return Fail(dir.pos, "Directive " + dir.name + " is not applicable on " + location + ".");
    for (const auto& arg : dir.arguments)
      if (!def.Argument(arg.name))
        return Fail(arg.pos, "Undefined argument " + arg.name + " for directive " + dir.name + ".");
    // An argument is required when its type is non-null and it has no default. Leaving it out and
    // passing a literal null fail with the same message. For @deprecated nothing is required,
    // since reason is a nullable String with a default.
    for (const auto& sa : def.arguments) {
      if (sa.type->nonNull && !sa.defaultValue) {
        const Argument* given = nullptr;
        for (const auto& a : dir.arguments)
          if (a.name == sa.name) given = &a;
        if (!given || (given->value && given->value->kind == ValueKind::Null))
          return Fail(dir.pos, "Argument " + sa.name + " for directive " + dir.name + " cannot be null.");
      }
    }
    // The pointer refers to the definition held by schema.directives, so that map must be filled
    // before any call to this function.
    dir.definition = &def;
  }
  return std::nullopt;
}

// Looks up the named type inside any list wrappers, so [User!]! is checked as User.
std::optional<Error> ValidateTypeRef(const Schema& schema, const Type& t) {
  if (!schema.Type(t.Name())) return Fail(t.pos, "Undefined type " + t.Name() + ".");
  return std::nullopt;
}

// Checks the arguments of a field or of a directive definition. For a directive definition the
// caller passes it as current, so that ValidateDirectives can detect self-reference; for fields it
// is null.
std::optional<Error> ValidateArgs(Schema& schema, std::vector<ArgumentDefinition>& args,
                                  const DirectiveDefinition* current) {
  for (auto& arg : args) {
    if (auto e = ValidateName(arg.pos, arg.name)) return e;
    if (auto e = ValidateTypeRef(schema, *arg.type)) return e;
    // The lookup cannot give null here, because ValidateTypeRef has just succeeded for the same
    // name. Keep the two in this order, since the next line dereferences the result.
    const Definition* def = schema.Type(arg.type->Name());
    if (!def->IsInputType())
      return Fail(arg.pos, "cannot use " + arg.type->String() + " as argument " + arg.name + " because " + def->kind +
                               " is not a valid input type");
    if (auto e = ValidateDirectives(schema, arg.directives, "ARGUMENT_DEFINITION", current)) return e;
  }
  return std::nullopt;
}

// Tells whether a field of type actual may stand where an interface asks for required. Actual may
// be stricter about null, and may name a possible type of the required one. With User implementing
// Node, required [Node] accepts [User!]!: the list layers are peeled first, then User is found in
// possibleTypes["Node"]. The opposite, required [Node!] with actual [Node], fails at the inner
// null check.
bool IsCovariant(const Schema& schema, const Type& required, const Type& actual) {
  if (required.nonNull && !actual.nonNull) return false;
  // Required is a named type here. If actual is a list its namedType matches nothing, so the
  // result is false.
  if (!required.namedType.empty()) {
    if (required.namedType == actual.namedType) return true;
    // Depends on LoadSchema having filled possibleTypes before any definition is validated. For a
    // union this holds its members, for an interface the types that list it.
    auto it = schema.possibleTypes.find(required.namedType);
    if (it != schema.possibleTypes.end())
      for (const Definition* pt : it->second)
        if (pt->name == actual.namedType) return true;
    return false;
  }
  if (required.elem && !actual.elem) return false;
  if (!required.elem) return false;
  return IsCovariant(schema, *required.elem, *actual.elem);
}

// Checks one entry of a type's interface list: the interface must exist, be of kind INTERFACE, and
// have all its fields present with acceptable types and arguments. Arguments are looked up by
// name, so their order does not matter. Fields that only the implementing type has are not looked
// at here.
std::optional<Error> ValidateImplements(const Schema& schema, const Definition& def, const std::string& intfName) {
  const Definition* intf = schema.Type(intfName);
  if (!intf) return Fail(def.pos, "Undefined type " + Quote(intfName) + ".");
  if (intf->kind != "INTERFACE") return Fail(def.pos, Quote(intfName) + " is a non interface type " + intf->kind + ".");
  for (const auto& required : intf->fields) {
    const FieldDefinition* found = def.Field(required->name);
    if (!found)
      return Fail(def.pos, "For " + def.name + " to implement " + intf->name + " it must have a field called " +
                               required->name + ".");
    if (!IsCovariant(schema, *required->type, *found->type))
      return Fail(found->pos, "For " + def.name + " to implement " + intf->name + " the field " + required->name +
                                  " must have type " + required->type->String() + ".");
    for (const auto& ra : required->arguments) {
      const ArgumentDefinition* fa = found->Argument(ra.name);
      if (!fa)
        return Fail(found->pos, "For " + def.name + " to implement " + intf->name + " the field " + required->name +
                                    " must have the same arguments but it is missing " + ra.name + ".");
      if (!ra.type->IsCompatible(*fa->type))
        return Fail(fa->pos, "For " + def.name + " to implement " + intf->name + " the field " + required->name +
                                 " must have the same arguments but " + ra.name + " has the wrong type.");
    }
  }
  // What the interface implements, the type must name too (an interface may
  // name itself).
  for (const auto& i : intf->interfaces)
    if (std::find(def.interfaces.begin(), def.interfaces.end(), i) == def.interfaces.end())
      return Fail(def.pos, "Type " + def.name + " must implement " + i + " because it is implemented by " + intf->name +
                               ".");
  return std::nullopt;
}

bool KindIn(const std::string& k, std::initializer_list<const char*> kinds) {
  for (const char* x : kinds)
    if (k == x) return true;
  return false;
}

// Validates one merged definition, after extensions have been folded in, and returns the first
// problem found. It reads schema.types, schema.directives and schema.possibleTypes, so all three
// must be complete. References are resolved first, then come the checks specific to the kind, then
// duplicates, and last the definition's own name and directives.
std::optional<Error> ValidateDefinition(Schema& schema, Definition& def) {
  for (auto& field : def.fields) {
    if (auto e = ValidateName(field->pos, field->name)) return e;
    if (auto e = ValidateTypeRef(schema, *field->type)) return e;
    if (auto e = ValidateArgs(schema, field->arguments, nullptr)) return e;
    // Fields of input objects and fields of output types share one structure, but directives treat
    // them as different locations.
    std::string loc = def.kind == "INPUT_OBJECT" ? "INPUT_FIELD_DEFINITION" : "FIELD_DEFINITION";
    if (auto e = ValidateDirectives(schema, field->directives, loc, nullptr)) return e;
  }
  for (const auto& t : def.types) {
    const Definition* td = schema.Type(t);
    if (!td) return Fail(def.pos, "Undefined type " + Quote(t) + ".");
    if (td->kind != "OBJECT") return Fail(def.pos, def.kind + " type " + Quote(t) + " must be OBJECT.");
  }
  for (const auto& i : def.interfaces)
    if (auto e = ValidateImplements(schema, def, i)) return e;
  if (def.kind == "OBJECT" || def.kind == "INTERFACE") {
    if (def.fields.empty()) return Fail(def.pos, def.kind + " " + def.name + ": must define one or more fields.");
    for (const auto& f : def.fields) {
      // Output fields may not have an input object as their type. The name is already known to
      // exist from the loop at the top, and list wrappers are ignored, so [SomeInput] is refused
      // as well.
      const Definition* t = schema.Type(f->type->Name());
      if (t && !KindIn(t->kind, {"SCALAR", "OBJECT", "INTERFACE", "UNION", "ENUM"}))
        return Fail(f->pos, def.kind + " " + def.name + ": field must be one of SCALAR, OBJECT, INTERFACE, UNION, ENUM.");
    }
  } else if (def.kind == "ENUM") {
    if (def.enumValues.empty())
      return Fail(def.pos, def.kind + " " + def.name + ": must define one or more unique enum values.");
    for (auto& v : def.enumValues) {
      // These three words are literals in the query language, so an enum value with such a name
      // could not be told apart from a boolean or null.
      if (v.name == "true" || v.name == "false" || v.name == "null")
        return Fail(def.pos, def.kind + " " + def.name + ": non-enum value " + v.name + ".");
      if (auto e = ValidateDirectives(schema, v.directives, "ENUM_VALUE", nullptr)) return e;
    }
  } else if (def.kind == "INPUT_OBJECT") {
    if (def.fields.empty()) return Fail(def.pos, def.kind + " " + def.name + ": must define one or more input fields.");
    for (const auto& f : def.fields) {
      // The mirror of the output rule: objects, interfaces and unions cannot be passed in as
      // input.
      const Definition* t = schema.Type(f->type->Name());
      if (t && !KindIn(t->kind, {"SCALAR", "ENUM", "INPUT_OBJECT"}))
        return Fail(f->pos, t->kind + " " + f->name + ": field must be one of SCALAR, ENUM, INPUT_OBJECT.");
    }
  }
  // Each pair is compared once, and the error points at the later field. Because extensions are
  // already merged, a field repeated by an extension is caught here too.
  for (size_t i = 0; i < def.fields.size(); i++)
    for (size_t j = i + 1; j < def.fields.size(); j++)
      if (def.fields[i]->name == def.fields[j]->name)
        return Fail(def.fields[j]->pos, "Field " + def.name + "." + def.fields[j]->name + " can only be defined once.");
  // Built-in types are exempt because the introspection types start with the reserved prefix.
  // Field names are not exempt: the loop at the top checks them for built-in types as well.
  if (!def.builtIn)
    if (auto e = ValidateName(def.pos, def.name)) return e;
  // The kind can serve as the location because the type kinds and the matching directive locations
  // have the same spelling, for example "OBJECT" or "INPUT_OBJECT".
  return ValidateDirectives(schema, def.directives, def.kind, nullptr);
}

// Records def as a concrete or narrower form of the named type. Null is ignored, so LoadSchema can
// pass an unresolved lookup straight in; ValidateDefinition reports the undefined name later.
void AddPossibleType(Schema& s, const std::string& name, const Definition* def) {
  if (!def) return;
  s.possibleTypes[name].push_back(def);
}
// The reverse relation: the interfaces or unions that the named type belongs to. Null is ignored
// for the same reason as above.
void AddImplements(Schema& s, const std::string& name, const Definition* def) {
  if (!def) return;
  s.implements[name].push_back(def);
}

}  // namespace

// Builds the schema in a local object and moves it to out only on success, so a failed load leaves
// out untouched. The steps depend on each other: types are registered, extensions merged, type
// relations recorded, directives registered and roots resolved, and only then are definitions
// validated. Errors come back one at a time, the first one found.
std::optional<Error> LoadSchema(const SchemaDocument& user, Schema* out) {
  Schema schema;
  // The built-in definitions come first, then the user's; definitions are
  // copied since extensions and the introspection fields change them.
  std::vector<DefinitionPtr> defs;
  std::vector<DefinitionPtr> extensions;
  std::vector<std::shared_ptr<DirectiveDefinition>> directives;
  for (const SchemaDocument* d : {&Prelude(), &user}) {
    for (const auto& def : d->definitions) defs.push_back(std::make_shared<Definition>(*def));
    for (const auto& ext : d->extensions) extensions.push_back(std::make_shared<Definition>(*ext));
    for (const auto& dir : d->directives) directives.push_back(std::make_shared<DirectiveDefinition>(*dir));
  }
  for (const auto& def : defs) {
    if (schema.types.count(def->name)) return Fail(def->pos, "Cannot redeclare type " + def->name + ".");
    schema.types[def->name] = def;
  }
  // Keeps the order of definition, which then decides the order of entries in possibleTypes and
  // implements. Types that exist only through an extension are added at the end.
  std::vector<DefinitionPtr> all = defs;
  for (const auto& ext : extensions) {
    DefinitionPtr def;
    auto it = schema.types.find(ext->name);
    // Extending a type that was never defined creates it, empty and with the kind of the
    // extension. A second extension of the same name then finds it and adds to it. The merge must
    // finish before relations are built, or interfaces and union members added by extensions would
    // be missed.
    if (it == schema.types.end()) {
      def = std::make_shared<Definition>();
      def->kind = ext->kind;
      def->name = ext->name;
      def->pos = ext->pos;
      schema.types[ext->name] = def;
      all.push_back(def);
    } else {
      def = it->second;
    }
    if (def->kind != ext->kind)
      return Fail(ext->pos, "Cannot extend type " + ext->name + " because the base type is a " + def->kind + ", not " +
                                ext->kind + ".");
    def->directives.insert(def->directives.end(), ext->directives.begin(), ext->directives.end());
    def->interfaces.insert(def->interfaces.end(), ext->interfaces.begin(), ext->interfaces.end());
    def->fields.insert(def->fields.end(), ext->fields.begin(), ext->fields.end());
    def->types.insert(def->types.end(), ext->types.begin(), ext->types.end());
    def->enumValues.insert(def->enumValues.end(), ext->enumValues.begin(), ext->enumValues.end());
  }
  // Fills both directions of the type relations. For union Pet = Dog | Cat, possibleTypes["Pet"]
  // gets Dog and Cat, while implements["Dog"] and implements["Cat"] get Pet. For interfaces the
  // entry goes under the interface name, whether the implementing type is an object or another
  // interface.
  for (const auto& def : all) {
    if (def->kind == "UNION") {
      for (const auto& t : def->types) {
        AddPossibleType(schema, def->name, schema.Type(t));
        AddImplements(schema, t, def.get());
      }
    } else if (def->kind == "INPUT_OBJECT" || def->kind == "OBJECT") {
      for (const auto& i : def->interfaces) {
        AddPossibleType(schema, i, def.get());
        AddImplements(schema, def->name, schema.Type(i));
      }
      // An object also lists itself, so asking for the possible types of an object gives that
      // object and callers need no special case for it. Interfaces get no such entry for
      // themselves.
      AddPossibleType(schema, def->name, def.get());
    } else if (def->kind == "INTERFACE") {
      for (const auto& i : def->interfaces) {
        AddPossibleType(schema, i, def.get());
        AddImplements(schema, def->name, schema.Type(i));
      }
    }
  }
  // The prelude's directives come first in the list. When a schema declares one of the names below
  // again, the prelude's definition stays and the later one is dropped without an error; a
  // repeated name outside the list fails.
  for (const auto& dir : directives) {
    if (schema.directives.count(dir->name)) {
      static const char* builtins[] = {"include", "skip", "deprecated", "specifiedBy", "defer"};
      bool builtin = false;
      for (const char* b : builtins)
        if (dir->name == b) builtin = true;
      if (!builtin) return Fail(dir->pos, "Cannot redeclare directive " + dir->name + ".");
      continue;
    }
    schema.directives[dir->name] = dir;
  }
  // Points one root at a type by name. The root is a plain pointer to a Definition that
  // schema.types owns through a shared pointer, so moving the Schema into out later does not
  // invalidate it. Setting the same operation again replaces the earlier choice, so a schema
  // extension can override the schema block.
  auto setRoot = [&](const OperationTypeDefinition& ep) -> std::optional<Error> {
    auto it = schema.types.find(ep.type);
    if (it == schema.types.end())
      return Fail(ep.pos, "Schema root " + ep.operation + " refers to a type " + ep.type + " that does not exist.");
    if (ep.operation == "query") schema.query = it->second.get();
    else if (ep.operation == "mutation") schema.mutation = it->second.get();
    else if (ep.operation == "subscription") schema.subscription = it->second.get();
    return std::nullopt;
  };
  if (user.schema.size() > 1)
    return Fail(user.schema[1].pos, "Cannot have multiple schema entry points, consider schema extensions instead.");
  if (user.schema.size() == 1) {
    for (const auto& ep : user.schema[0].operationTypes)
      if (auto e = setRoot(ep)) return e;
    // Works on a copy because ValidateDirectives writes the definition link into each directive
    // and the user's document is const.
    std::vector<Directive> ds = user.schema[0].directives;
    if (auto e = ValidateDirectives(schema, ds, "SCHEMA", nullptr)) return e;
  }
  for (const auto& ext : user.schemaExtension) {
    for (const auto& ep : ext.operationTypes)
      if (auto e = setRoot(ep)) return e;
    std::vector<Directive> ds = ext.directives;
    if (auto e = ValidateDirectives(schema, ds, "SCHEMA", nullptr)) return e;
  }
  for (auto& [name, def] : schema.types)
    if (auto e = ValidateDefinition(schema, *def)) return e;
  // Directive definitions are checked after all of them are registered, so their arguments may use
  // directives declared further down. Passing the definition itself enables the self-reference
  // check.
  for (auto& [name, dir] : schema.directives) {
    if (auto e = ValidateName(dir->pos, dir->name)) return e;
    if (auto e = ValidateArgs(schema, dir->arguments, dir.get())) return e;
  }
  // Without a schema block the roots default to the types called Query, Mutation and Subscription,
  // where those exist. A root already set by a schema extension is kept: with extend schema {
  // query: Root }, query stays Root while mutation can still be found by name. With a schema
  // block, a root it does not mention stays null.
  if (user.schema.empty()) {
    if (!schema.query) schema.query = const_cast<Definition*>(schema.Type("Query"));
    if (!schema.mutation) schema.mutation = const_cast<Definition*>(schema.Type("Mutation"));
    if (!schema.subscription) schema.subscription = const_cast<Definition*>(schema.Type("Subscription"));
  }
  // Adds __schema: __Schema! and __type(name: String!): __Type to the query root. It must happen
  // after validation, since ValidateName would reject both names for their prefix. With no query
  // root, neither field is added.
  if (schema.query) {
    auto s = std::make_shared<FieldDefinition>();
    s->name = "__schema";
    s->type = std::make_shared<Type>();
    s->type->namedType = "__Schema";
    s->type->nonNull = true;
    auto t = std::make_shared<FieldDefinition>();
    t->name = "__type";
    t->type = std::make_shared<Type>();
    t->type->namedType = "__Type";
    ArgumentDefinition name;
    name.name = "name";
    name.type = std::make_shared<Type>();
    name.type->namedType = "String";
    name.type->nonNull = true;
    t->arguments.push_back(name);
    schema.query->fields.push_back(s);
    schema.query->fields.push_back(t);
  }
  *out = std::move(schema);
  return std::nullopt;
}

}  // namespace graphql
