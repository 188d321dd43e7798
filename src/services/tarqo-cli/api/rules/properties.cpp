/*
 * Turns the JSON text of a schema into a tree of read-only property nodes, which callers then walk
 * for a default term, a check of a given term, or a value entered at the prompts. NewProperty
 * reads the common fields, picks the node by type and is called again for items, members and
 * additional properties, so building recurses as deep as the schema nests. The walks recurse the
 * same way and add a label or member path to the errors they pass up. A child pointer may be null,
 * when its description is absent or gives no type, so a walk has to test it before use.
 */
#include "services/tarqo-cli/api/rules/properties.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "jsonquery/jsonquery.h"
#include "services/tarqo-cli/api/rules/parameters.h"
#include "services/tarqo-cli/api/rules/prompts.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace tarqo::rules {

namespace {

// The separator goes between items only: {"a", "b"} with ", " gives "a, b", and an empty list
// gives an empty string.
std::string JoinItems(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out.append(sep);
    out += items[i];
  }
  return out;
}

// An empty label counts as no label, since the fields do not record whether the schema had one.
std::string LabelOr(const Property& p, const std::string& fallback) {
  std::string label = p.Label();
  return label.empty() ? fallback : label;
}

// The top level has an empty path, so its members get no leading dot: "" and "a" give "a", then
// "a" and "b" give "a.b".
std::string MemberPath(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

using Gather = Result<std::optional<rego::Term>>;

// Elements asked for one by one while the user wants more.
Result<std::vector<rego::Term>> GatherElements(const Property& self, const std::shared_ptr<const Property>& items,
                                               std::string_view failure) {
  std::vector<rego::Term> out;
  if (!items) return out;
  // The index counts the elements asked for and serves only the label shown, such as "ports[0]"
  // and then "ports[1]".
  for (int i = 0;; i++) {
    if (!Prompts().Confirm(Sprintf("Add an element to %s?", self.Label()))) break;
    auto v = items->Interactive(Sprintf("%s[%d]", self.Label(), i));
    // The failure text is a format that must take the label first and the wrapped error second.
    if (!v.ok()) return Errorf(failure, self.Label(), v.error());
    // An item of an unhandled type answers without a value and adds nothing, though the index
    // still moves on.
    if (*v) out.push_back(**v);
  }
  return out;
}

}  // namespace

// ---- reading ----

std::shared_ptr<const Property> NewProperty(std::string_view description) {
  jsonquery::Result d = jsonquery::Parse(description);
  BaseProperty::Fields f;
  f.propType = d.Get("type").String();
  f.name = d.Get("name").String();
  f.description = d.Get("description").String();
  jsonquery::Result label = d.Get("label");
  // The title is read only when "label" is absent; a label that is present but empty is kept as
  // empty.
  f.label = label.Exists() ? label.String() : d.Get("title").String();
  if (f.propType.empty()) {
    // Null is an ordinary result here, not a failure: an object keeps such a member and accepts
    // whatever value it has.
    if (!d.Get("parameters").Exists()) return nullptr;
    f.propType = "object";
  }
  // From here on the fields are const and shared, so a factory that needs another value has to
  // copy them first.
  auto base = std::make_shared<const BaseProperty::Fields>(std::move(f));
  if (base->propType == "array") return NewArrayProperty(description, base);
  if (base->propType == "number") return NewNumberProperty(base);
  if (base->propType == "object") return NewObjectProperty(description, base);
  if (base->propType == "string") return NewStringProperty(description, base);
  // Any other type, "boolean" for example, ends up here: its node fails on default and validation
  // and yields no value at the prompts.
  return std::make_shared<BaseProperty>(base);
}

std::shared_ptr<const Property> NewStringProperty(std::string_view description,
                                                  std::shared_ptr<const BaseProperty::Fields> base) {
  // The values keep the schema's order because the first one becomes the default. An empty list
  // leaves the string unrestricted.
  std::vector<std::string> values;
  for (const auto& v : jsonquery::Get(description, "enum").Array()) values.push_back(v.String());
  return std::make_shared<StringProperty>(std::move(base), std::move(values));
}

std::shared_ptr<const Property> NewNumberProperty(std::shared_ptr<const BaseProperty::Fields> base) {
  return std::make_shared<NumberProperty>(std::move(base));
}

std::shared_ptr<const Property> NewArrayProperty(std::string_view description,
                                                 std::shared_ptr<const BaseProperty::Fields> base) {
  jsonquery::Result d = jsonquery::Parse(description);
  std::shared_ptr<const Property> items;
  if (jsonquery::Result it = d.Get("items"); it.Exists()) items = NewProperty(it.raw);
  // Only the JSON literal true makes a set; the string "true" does not.
  bool unique = d.Get("uniqueItems").type == jsonquery::Type::True;
  if (unique && base->propType == "array") {
    // The fields are shared and const, so the type is changed on a copy. SetProperty reports the
    // type of the array it wraps, which is why the change has to happen before the array is built.
    BaseProperty::Fields f = *base;
    f.propType = "set";
    base = std::make_shared<const BaseProperty::Fields>(std::move(f));
  }
  auto array = std::make_shared<const ArrayProperty>(std::move(base), std::move(items));
  if (unique) return NewSetProperty(array);
  return array;
}

std::shared_ptr<const Property> NewSetProperty(std::shared_ptr<const ArrayProperty> array) {
  return std::make_shared<SetProperty>(std::move(array));
}

std::shared_ptr<const Property> NewObjectProperty(std::string_view description,
                                                  std::shared_ptr<const BaseProperty::Fields> base) {
  jsonquery::Result d = jsonquery::Parse(description);
  std::shared_ptr<const Property> additional;
  // true and false are no description: no further members are described.
  if (jsonquery::Result ap = d.Get("additionalProperties"); ap.type == jsonquery::Type::JSON) {
    additional = NewProperty(ap.raw);
  }
  ObjectProperty::Members members;
  if (jsonquery::Result props = d.Get("properties"); props.IsObject()) {
    props.ForEach([&](const jsonquery::Result& key, const jsonquery::Result& value) {
      auto p = NewProperty(value.raw);
      // A member listed twice keeps its first position but takes its last description: "a" as
      // string, "b", then "a" as number gives a number "a" followed by "b". The linear search is
      // the price of keeping schema order in a vector.
      auto at = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key.str; });
      if (at != members.end()) {
        at->second = std::move(p);
      } else {
        members.emplace_back(key.str, std::move(p));
      }
      return true;
    });
  }
  std::vector<std::string> required;
  for (const auto& v : d.Get("required").Array()) required.push_back(v.String());
  return std::make_shared<ObjectProperty>(std::move(base), std::move(additional), std::move(members),
                                          std::move(required));
}

// ---- defaults ----

Result<rego::Term> BaseProperty::ToAstTerm() const {
  // Arrays, sets and objects pass this error up, so a single member of an unhandled type leaves
  // the whole schema without a default.
  return Errorf("%q is an unknown basic property type: %s", Label(), Type());
}

// Taking the first enum value makes the default pass this property's own Validate: {"low", "high"}
// gives "low".
Result<rego::Term> StringProperty::ToAstTerm() const {
  return rego::StringTerm(enum_.empty() ? std::string() : enum_.front());
}

Result<rego::Term> NumberProperty::ToAstTerm() const { return rego::IntTerm(0); }

// One seed element shows the shape of the items: an array of numbers gives [0], an array of such
// arrays [[0]].
Result<rego::Term> ArrayProperty::ToAstTerm() const {
  if (!items_) return rego::ArrayTerm({});
  auto seed = items_->ToAstTerm();
  if (!seed.ok()) return Errorf("could not get seed item for %q: %w", Label(), seed.error());
  return rego::ArrayTerm({*seed});
}

// Works as for arrays, with the single seed as the only member of the set.
Result<rego::Term> SetProperty::ToAstTerm() const {
  if (!Items()) return rego::SetTerm({});
  auto seed = Items()->ToAstTerm();
  if (!seed.ok()) return Errorf("could not get seed item for %q: %w", Label(), seed.error());
  return rego::SetTerm({*seed});
}

Result<rego::Term> ObjectProperty::ToAstTerm() const {
  std::vector<std::pair<rego::Term, rego::Term>> items;
  for (const auto& [name, prop] : properties_) {
    // A member without a type has no seed, so its key is left out altogether.
    if (!prop) continue;
    auto t = prop->ToAstTerm();
    if (!t.ok()) return Errorf("unable to get value term for key %q in %q: %w", name, Label(), t.error());
    items.emplace_back(rego::StringTerm(name), *t);
  }
  return rego::ObjectTerm(std::move(items));
}

// ---- validation ----

Error BaseProperty::Validate(const rego::Term&, const std::string&) const {
  // The term is not looked at: with an unhandled type, whatever value is given is an error.
  return Errorf("%q is an unknown basic property type: %s", Label(), Type());
}

Error StringProperty::Validate(const rego::Term& term, const std::string& path) const {
  if (term.kind() != rego::Kind::String) return Errorf("%s should be a string", path);
  const std::string& v = term.value.Str();
  // The comparison is exact, so case matters: "Low" is refused where the enum has "low".
  if (!enum_.empty() && std::find(enum_.begin(), enum_.end(), v) == enum_.end()) {
    // Schemas seldom name their properties: the member path names it then.
    std::string name = !Name().empty() ? Name() : !path.empty() ? path : "parameters";
    // With the enum {low, high}, the value "mid" at path "a.level" reads: parameter "a.level" was
    // set to "mid" but must be one of {low, high}.
    return Errorf("parameter %q was set to %q but must be one of {%s}", name, v, JoinItems(enum_, ", "));
  }
  return {};
}

Error NumberProperty::Validate(const rego::Term& term, const std::string& path) const {
  if (term.kind() != rego::Kind::Number) return Errorf("%s should be a number", path);
  return {};
}

Error ArrayProperty::Validate(const rego::Term& term, const std::string& path) const {
  // A term of another kind ends the check at once, as it has no elements to go through.
  if (term.kind() != rego::Kind::Array) return Errorf("%s should be an array", path);
  if (!items_) return {};
  Error errs;
  auto elems = term.value.Elems();
  for (size_t i = 0; i < elems.size(); i++) {
    // Errors are collected instead of stopping at the first, and the index is part of the path:
    // the second element of "ports" is reported as "ports[1]".
    if (Error e = items_->Validate(elems[i], Sprintf("%s[%d]", path, i))) errs = Append(errs, e);
  }
  return errs;
}

Error SetProperty::Validate(const rego::Term& term, const std::string& path) const {
  if (term.kind() != rego::Kind::Set) return Errorf("%s should be a set", path);
  if (!Items()) return {};
  Error errs;
  for (const rego::Term& e : term.value.Elems()) {
    // Set members have no index, so they are checked under the path of the set itself and the
    // message prints the member to tell which one failed.
    if (Error err = Items()->Validate(e, path)) errs = Append(errs, Errorf("%s set item %v: %w", path, e, err));
  }
  return errs;
}

Error ObjectProperty::Validate(const rego::Term& term, const std::string& path) const {
  // This name is for messages only. Member paths are built from the unchanged path, so a top-level
  // member is "a" and not "parameters.a".
  const std::string self = path.empty() ? "parameters" : path;
  if (term.kind() != rego::Kind::Object) return Errorf("%s should be an object", self);
  Error errs;
  std::set<std::string> seen;
  for (const auto& [key, value] : term.value.Items()) {
    // Such a key cannot match a member name, so it is reported and the remaining members are still
    // checked.
    if (key.kind() != rego::Kind::String) {
      errs = Append(errs, Errorf("could not convert key %v into a string", key));
      continue;
    }
    const std::string& name = key.value.Str();
    // Recorded before the value is checked, so a member that is present but wrong is not reported
    // as missing too.
    seen.insert(name);
    std::string memberPath = MemberPath(path, name);
    // A described member is checked by its own description only; the additional one applies just
    // to names not found here.
    auto at = std::find_if(properties_.begin(), properties_.end(), [&](const auto& m) { return m.first == name; });
    if (at != properties_.end()) {
      if (!at->second) continue;  // described without a type: anything goes
      if (Error e = at->second->Validate(value, memberPath)) errs = Append(errs, e);
    } else if (additionalProperties_) {
      if (Error e = additionalProperties_->Validate(value, memberPath)) errs = Append(errs, e);
    } else {
      errs = Append(errs, Errorf("found %q, but %q does not support additional properties", memberPath, self));
    }
  }
  // Runs after the loop above because it needs the full set of names seen. A missing "b" under
  // path "a" gives "a.b is a required property".
  for (const auto& name : required_) {
    if (!seen.contains(name)) errs = Append(errs, Errorf("%s is a required property", MemberPath(path, name)));
  }
  return errs;
}

// ---- interactive entry ----

Gather BaseProperty::Interactive(const std::string&) const { return std::optional<rego::Term>(); }

Gather StringProperty::Interactive(const std::string& fallbackLabel) const {
  std::string label = LabelOr(*this, fallbackLabel);
  // With an enum the user picks from the list; the choice is used as the prompt returns it,
  // without a further check.
  if (!enum_.empty()) return std::optional(rego::StringTerm(Prompts().Select(label, enum_)));
  cmdutil::PromptInput in;
  in.Label = label;
  return std::optional(rego::StringTerm(Prompts().Input(in)));
}

Gather NumberProperty::Interactive(const std::string& fallbackLabel) const {
  cmdutil::PromptInput in;
  in.Label = LabelOr(*this, fallbackLabel);
  in.Default = "0";
  while (true) {
    std::string answer = Prompts().Input(in);
    // An empty answer stands for the default, so just pressing Enter gives 0.
    if (answer.empty()) answer = in.Default;
    if (IsNumberText(answer)) return std::optional(rego::NumberTerm(answer));
    // The loop ends only on text that reads as a number, so prompts installed by a test must
    // supply one sooner or later.
    std::cerr << Sprintf("%q is not a number\n", answer);
  }
}

Gather ArrayProperty::Interactive(const std::string&) const {
  auto elems = GatherElements(*this, items_, "could not gather array value for %q: %w");
  if (!elems.ok()) return elems.error();
  return std::optional(rego::ArrayTerm(std::move(*elems)));
}

Gather SetProperty::Interactive(const std::string&) const {
  auto elems = GatherElements(*this, Items(), "could not gather set value for %q: %w");
  if (!elems.ok()) return elems.error();
  return std::optional(rego::SetTerm(std::move(*elems)));
}

Gather ObjectProperty::Interactive(const std::string&) const {
  std::vector<std::pair<rego::Term, rego::Term>> items;
  for (const auto& [name, prop] : properties_) {
    if (!prop) continue;
    // The member name is the fallback label, which matters because schemas seldom label their
    // members.
    auto v = prop->Interactive(name);
    if (!v.ok()) return Errorf("could not gather object property for %q at %s: %w", Label(), name, v.error());
    // A member that yields no value is left out of the object instead of being set to null.
    if (*v) items.emplace_back(rego::StringTerm(name), **v);
  }
  if (additionalProperties_) {
    while (Prompts().Confirm(Sprintf("Add an additional property: %s?", additionalProperties_->Label()))) {
      cmdutil::PromptInput in;
      in.Label = "Key:";
      std::string key = Prompts().Input(in);
      // "Value:" is shown only where the additional property has no label of its own.
      auto v = additionalProperties_->Interactive("Value:");
      if (!v.ok()) {
        return Errorf("could not gather additional property value for %q at %q: %w", Label(),
                      additionalProperties_->Label(), v.error());
      }
      // Without a value the key just entered is dropped as well.
      if (*v) items.emplace_back(rego::StringTerm(key), **v);
    }
  }
  return std::optional(rego::ObjectTerm(std::move(items)));
}

}  // namespace tarqo::rules
