// GraphQL documents: queries and schemas (SDL), after the reference engine's
// GraphQL library, whose record layout the graphql.* built-ins return.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace graphql {

struct Position {
  int line = 0;
  int column = 0;
};

// An error with where it was found (line 0 when unknown).
struct Error {
  std::string message;
  Position pos;
  // "input:1:2: message", as the library prints one error.
  std::string String() const;
};

enum class ValueKind { Variable = 0, Int, Float, String, Block, Boolean, Null, Enum, List, Object };

struct Definition;
struct FieldDefinition;
struct VariableDefinition;

// Documents nest as deep as their text: the recursive nodes below (Type,
// Value, Selection) free their descendants one after the other, not with a
// call per level, and the passes over them recurse on stack segments
// (rego/value/stack.h), which throw rego::StackExhausted past their bound.
struct Type {
  std::string namedType;
  std::shared_ptr<Type> elem;
  bool nonNull = false;
  Position pos;

  Type() = default;
  Type(const Type&) = default;
  Type(Type&&) noexcept = default;
  Type& operator=(const Type&) = default;
  Type& operator=(Type&&) noexcept = default;
  ~Type();

  // "[String!]!"
  std::string String() const;
  // The named type at the bottom of lists.
  const std::string& Name() const;
  bool IsCompatible(const Type& other) const;
};
using TypePtr = std::shared_ptr<Type>;

struct Value;
using ValuePtr = std::shared_ptr<Value>;

struct ChildValue {
  std::string name;
  ValuePtr value;
  Position pos;
};

struct Value {
  ValueKind kind = ValueKind::Null;
  std::string raw;
  std::vector<ChildValue> children;
  Position pos;

  // Filled while validating.
  TypePtr expectedType;
  const Definition* definition = nullptr;
  VariableDefinition* variableDefinition = nullptr;
  bool expectedTypeHasDefault = false;

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();
  // "$x", "1", "\"s\"", "[1,2]", "{a:1}".
  std::string String() const;
  void AppendTo(std::string* out) const;
};

struct Argument {
  std::string name;
  ValuePtr value;
  Position pos;
};

struct DirectiveDefinition;

struct Directive {
  std::string name;
  std::vector<Argument> arguments;
  Position pos;
  // Filled while validating.
  std::string location;
  const DirectiveDefinition* definition = nullptr;
};

struct Selection;
using SelectionSet = std::vector<std::shared_ptr<Selection>>;

// A field, a fragment spread or an inline fragment.
struct Selection {
  enum class Kind { Field, FragmentSpread, InlineFragment } kind = Kind::Field;
  std::string alias, name;  // fields; spreads use name
  std::vector<Argument> arguments;
  std::vector<Directive> directives;
  SelectionSet selectionSet;
  std::string typeCondition;  // inline fragments
  Position pos;

  // Filled while validating.
  const FieldDefinition* fieldDefinition = nullptr;
  const Definition* objectDefinition = nullptr;
  struct FragmentDefinition* fragment = nullptr;

  Selection() = default;
  Selection(const Selection&) = default;
  Selection(Selection&&) noexcept = default;
  Selection& operator=(const Selection&) = default;
  Selection& operator=(Selection&&) noexcept = default;
  ~Selection();
};

struct VariableDefinition {
  std::string variable;
  TypePtr type;
  ValuePtr defaultValue;
  std::vector<Directive> directives;
  Position pos;
  // Filled while validating.
  const Definition* definition = nullptr;
  bool used = false;
};

struct OperationDefinition {
  std::string operation;  // "query", "mutation", "subscription"
  std::string name;
  std::vector<std::shared_ptr<VariableDefinition>> variableDefinitions;
  std::vector<Directive> directives;
  SelectionSet selectionSet;
  Position pos;
};

struct FragmentDefinition {
  std::string name;
  std::vector<std::shared_ptr<VariableDefinition>> variableDefinition;
  std::string typeCondition;
  std::vector<Directive> directives;
  SelectionSet selectionSet;
  Position pos;
  const Definition* definition = nullptr;
};

struct QueryDocument {
  std::vector<std::shared_ptr<OperationDefinition>> operations;
  std::vector<std::shared_ptr<FragmentDefinition>> fragments;
  FragmentDefinition* Fragment(const std::string& name) const;
};

// --- schemas ---------------------------------------------------------------------

struct ArgumentDefinition {
  std::string description, name;
  ValuePtr defaultValue;
  TypePtr type;
  std::vector<Directive> directives;
  Position pos;
};

struct FieldDefinition {
  std::string description, name;
  std::vector<ArgumentDefinition> arguments;
  ValuePtr defaultValue;  // input fields
  TypePtr type;
  std::vector<Directive> directives;
  Position pos;
  const ArgumentDefinition* Argument(const std::string& n) const;
};

struct EnumValueDefinition {
  std::string description, name;
  std::vector<Directive> directives;
  Position pos;
};

struct Definition {
  std::string kind;  // "SCALAR", "OBJECT", "INTERFACE", "UNION", "ENUM", "INPUT_OBJECT"
  std::string description, name;
  std::vector<Directive> directives;
  std::vector<std::string> interfaces;
  std::vector<std::shared_ptr<FieldDefinition>> fields;
  std::vector<std::string> types;
  std::vector<EnumValueDefinition> enumValues;
  Position pos;
  bool builtIn = false;

  const FieldDefinition* Field(const std::string& n) const;
  bool IsLeafType() const { return kind == "ENUM" || kind == "SCALAR"; }
  bool IsAbstractType() const { return kind == "INTERFACE" || kind == "UNION"; }
  bool IsCompositeType() const { return kind == "OBJECT" || kind == "INTERFACE" || kind == "UNION"; }
  bool IsInputType() const { return kind == "SCALAR" || kind == "ENUM" || kind == "INPUT_OBJECT"; }
};
using DefinitionPtr = std::shared_ptr<Definition>;

struct DirectiveDefinition {
  std::string description, name;
  std::vector<ArgumentDefinition> arguments;
  std::vector<std::string> locations;
  bool isRepeatable = false;
  Position pos;
  const ArgumentDefinition* Argument(const std::string& n) const;
};

struct OperationTypeDefinition {
  std::string operation, type;
  Position pos;
};

struct SchemaDefinition {
  std::string description;
  std::vector<Directive> directives;
  std::vector<OperationTypeDefinition> operationTypes;
  Position pos;
};

struct SchemaDocument {
  std::vector<SchemaDefinition> schema;
  std::vector<SchemaDefinition> schemaExtension;
  std::vector<std::shared_ptr<DirectiveDefinition>> directives;
  std::vector<DefinitionPtr> definitions;
  std::vector<DefinitionPtr> extensions;
};

// A loaded schema: the user's definitions merged with the built-in ones.
struct Schema {
  std::map<std::string, DefinitionPtr> types;
  std::map<std::string, std::shared_ptr<DirectiveDefinition>> directives;
  std::map<std::string, std::vector<const Definition*>> possibleTypes;
  std::map<std::string, std::vector<const Definition*>> implements;
  Definition* query = nullptr;
  Definition* mutation = nullptr;
  Definition* subscription = nullptr;

  const Definition* Type(const std::string& name) const;
  std::vector<const Definition*> PossibleTypes(const Definition& def) const;
};

// Parsing. On failure `err` is set and the document is partial.
QueryDocument ParseQuery(std::string_view source, std::optional<Error>* err);
SchemaDocument ParseSchema(std::string_view source, std::optional<Error>* err);

// Merges the built-in definitions with `doc` and checks the schema; on
// failure returns the first error.
std::optional<Error> LoadSchema(const SchemaDocument& doc, Schema* out);

// Checks a query against a schema with the standard validation rules; the
// errors in the order the rules find them. The document's validation fields
// are filled in.
std::vector<Error> Validate(const Schema& schema, QueryDocument& doc);

// A deep copy (documents handed to Validate are changed by it).
QueryDocument Clone(const QueryDocument& doc);
SchemaDocument Clone(const SchemaDocument& doc);

}  // namespace graphql
