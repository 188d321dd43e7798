// Arrays read as sets where a rule's schema asks for a set: JSON parameters
// can give no set otherwise.
#include <functional>

#include "services/tarqo-cli/api/rules/parameters.h"
#include "services/tarqo-cli/api/rules/properties.h"

namespace tarqo::rules {

namespace {

using MemberFn = std::function<rego::Term(const rego::Term& key, const rego::Term& value)>;

// An object with each member's value replaced by fn's; other terms as they are.
rego::Term WithMembers(const rego::Term& term, const MemberFn& fn) {
  // A term of another kind comes back as given, so the validation that Rule::Snippet runs
  // afterwards sees the value that was passed in.
  if (term.kind() != rego::Kind::Object) return term;
  std::vector<std::pair<rego::Term, rego::Term>> items;
  for (const auto& [key, value] : term.value.Items()) items.emplace_back(key, fn(key, value));
  // The rebuilt object keeps the source location of the term it replaces.
  return rego::Term(rego::ObjectTerm(std::move(items)).value, term.loc);
}

// Elements mapped by fn; an array becomes a set when asked.
rego::Term WithElems(const rego::Term& term, bool toSet, const std::function<rego::Term(const rego::Term&)>& fn) {
  if (term.kind() != rego::Kind::Array && term.kind() != rego::Kind::Set) return term;
  std::vector<rego::Term> elems;
  // Elements are converted before the collection is built, so a set is made from members already
  // in their final form, nested sets included.
  for (const rego::Term& e : term.value.Elems()) elems.push_back(fn(e));
  // The flag only ever turns arrays into sets: with toSet false an array stays an array, and a set
  // stays a set.
  bool set = toSet || term.kind() == rego::Kind::Set;
  return rego::Term((set ? rego::SetTerm(std::move(elems)) : rego::ArrayTerm(std::move(elems))).value, term.loc);
}

rego::Term Same(const rego::Term& t) { return t; }

// Converts one parameter's value by the dynamic type of its schema, recursing through objects that
// declare a value schema. With string sets as values, {"a": ["x"]} becomes {"a": {"x"}}.
rego::Term ParameterSets(const Parameter& p, const rego::Term& term) {
  if (dynamic_cast<const SetOfStringsParameter*>(&p) || dynamic_cast<const SetOfNumbersParameter*>(&p)) {
    return term.kind() == rego::Kind::Array ? WithElems(term, true, Same) : term;
  }
  if (const auto* object = dynamic_cast<const ObjectParameter*>(&p); object && object->Value()) {
    return WithMembers(term, [&](const rego::Term&, const rego::Term& v) { return ParameterSets(*object->Value(), v); });
  }
  return term;
}

}  // namespace

// Looks up each top-level member by name in the list; a key that is not a string or matches no
// parameter keeps its value unchanged.
rego::Term SetsFromArrays(const ParameterList& list, const rego::Term& term) {
  return WithMembers(term, [&](const rego::Term& key, const rego::Term& value) {
    if (key.kind() != rego::Kind::String) return value;
    for (const auto& p : list) {
      if (p->Name() == key.value.Str()) return ParameterSets(*p, value);
    }
    return value;
  });
}

rego::Term SetsFromArrays(const Property& property, const rego::Term& term) {
  // The returned function captures the shared pointer by value, since it outlives this call's
  // argument. A null item schema leaves the elements as they are.
  auto items = [](const std::shared_ptr<const Property>& of) {
    return [of](const rego::Term& e) { return of ? SetsFromArrays(*of, e) : e; };
  };
  if (const auto* set = dynamic_cast<const SetProperty*>(&property)) {
    return WithElems(term, true, items(set->Items()));
  }
  if (const auto* array = dynamic_cast<const ArrayProperty*>(&property)) {
    return WithElems(term, false, items(array->Items()));
  }
  if (const auto* object = dynamic_cast<const ObjectProperty*>(&property)) {
    return WithMembers(term, [&](const rego::Term& key, const rego::Term& value) {
      if (key.kind() != rego::Kind::String) return value;
      for (const auto& [name, member] : object->Properties()) {
        // A declared name settles the matter: even when its schema is null the value is returned
        // as is, and the schema for additional properties is not tried.
        if (name == key.value.Str()) return member ? SetsFromArrays(*member, value) : value;
      }
      const auto& more = object->AdditionalProperties();
      return more ? SetsFromArrays(*more, value) : value;
    });
  }
  return term;
}

}  // namespace tarqo::rules
