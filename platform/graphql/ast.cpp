#include "graphql/ast.h"

#include "utils/sprintf.h"

namespace graphql {

std::string Error::String() const {
  std::string s = "input";
  if (pos.line > 0) s += ":" + std::to_string(pos.line) + ":" + std::to_string(pos.column);
  return s + ": " + message;
}

std::string Type::String() const {
  std::string s = elem ? "[" + elem->String() + "]" : namedType;
  if (nonNull) s += "!";
  return s;
}

const std::string& Type::Name() const { return elem ? elem->Name() : namedType; }

bool Type::IsCompatible(const Type& other) const {
  if (namedType != other.namedType) return false;
  if (elem && !other.elem) return false;
  if (elem && !elem->IsCompatible(*other.elem)) return false;
  if (other.nonNull) return nonNull;
  return true;
}

std::string Value::String() const {
  switch (kind) {
    case ValueKind::Variable: return "$" + raw;
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Enum:
    case ValueKind::Boolean:
    case ValueKind::Null: return raw;
    case ValueKind::String:
    case ValueKind::Block: return tarqo::Quote(raw);
    case ValueKind::List: {
      std::string s = "[";
      for (size_t i = 0; i < children.size(); i++)
        s += (i ? "," : "") + (children[i].value ? children[i].value->String() : "<nil>");
      return s + "]";
    }
    case ValueKind::Object: {
      std::string s = "{";
      for (size_t i = 0; i < children.size(); i++)
        s += (i ? "," : "") + children[i].name + ":" + (children[i].value ? children[i].value->String() : "<nil>");
      return s + "}";
    }
  }
  return raw;
}

FragmentDefinition* QueryDocument::Fragment(const std::string& name) const {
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
  if (def.kind == "OBJECT") return {&def};
  auto it = possibleTypes.find(def.name);
  return it == possibleTypes.end() ? std::vector<const Definition*>{} : it->second;
}

}  // namespace graphql
