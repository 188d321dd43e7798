/*
 * Turns JSON parameter descriptions into Parameter objects, which then produce, check or ask for
 * Rego terms. NewParameter picks the constructor function by kind, and ParameterList runs the same
 * operation over its entries and joins the results into one object term keyed by name. Object
 * parameters reuse the other kinds twice: as a list of default members and as an unnamed prototype
 * for member values. Numbers stay text until a term is built, with IsNumberText as the gate.
 * Parameters are held as pointers to const, so gathering answers never alters the defaults.
 */
#include "services/tarqo-cli/api/rules/parameters.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "rego/syntax/format.h"
#include "services/tarqo-cli/api/rules/prompts.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace tarqo::rules {

namespace {

using Ctor = std::shared_ptr<const Parameter> (*)(std::string_view, std::string, std::string, std::string, bool);

// The separator goes between items only, so one item comes back unchanged and an empty list gives
// an empty text.
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out.append(sep);
    out += items[i];
  }
  return out;
}

// The default of a number parameter: its text when it is a number, else "0".
std::string safeNumberString(const std::string& text) { return IsNumberText(text) ? text : "0"; }

rego::Term StringSet(const std::vector<std::string>& values) {
  std::vector<rego::Term> elems;
  for (const auto& v : values) elems.push_back(rego::StringTerm(v));
  return rego::SetTerm(std::move(elems));
}

// Expects texts that IsNumberText has accepted; NewSetOfNumbersParameter and the interactive entry
// both filter before values get here.
rego::Term NumberSet(const std::vector<std::string>& values) {
  std::vector<rego::Term> elems;
  for (const auto& v : values) elems.push_back(rego::NumberTerm(v));
  return rego::SetTerm(std::move(elems));
}

// Checks that the term is a set whose elements are all of one kind.
Error ValidateSet(const std::string& name, const rego::Term& term, rego::Kind elemKind, std::string_view what) {
  // A wrong outer kind ends the check, as there are no elements to look at. Wrong elements are
  // collected instead, so one call reports them all. An empty set passes.
  if (term.kind() != rego::Kind::Set) return Errorf("%s should be a set", name);
  Error errs;
  for (const rego::Term& e : term.value.Elems()) {
    if (e.kind() != elemKind) errs = Append(errs, Errorf("%s set item %v is not a %s", name, e, what));
  }
  return errs;
}

}  // namespace

// One scan from left to right: optional minus, integer part, optional fraction, optional exponent.
// Each stage moves i past what it accepts, and the text is a number only if nothing is left over.
bool IsNumberText(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') i++;
  if (i >= t.size()) return false;
  if (t[i] == '0') {
    // Takes a single zero and no further digits, so "01" stops at index 1 of 2 and fails the final
    // length test.
    i++;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
  } else {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    i++;
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    // A point needs at least one digit after it: "1." is refused, "1.0" is not.
    if (i == start) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    // The exponent needs digits too, so "1e" and "1e+" are refused while "1e+3" passes.
    if (i == start) return false;
  }
  return i == t.size();
}

std::vector<std::string> extractStringList(const std::vector<jsonquery::Result>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string s = v.String();
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// ---- reading ----

Result<ParameterList> NewParameterList(const std::vector<std::string>& descriptions) {
  // Stops at the first description that cannot be read, so the caller gets either the full list in
  // its given order or an error.
  ParameterList out;
  for (const auto& d : descriptions) {
    auto p = NewParameter(d);
    if (!p.ok()) return Errorf("parsing parameter list: %w", p.error());
    out.push_back(*p);
  }
  return out;
}

// Reads the members common to all kinds and passes the whole description on, from which each
// constructor function takes its own default and items. The kind set_of_numbers has no case here;
// NewObjectParameter selects it for member values.
Result<std::shared_ptr<const Parameter>> NewParameter(std::string_view description) {
  jsonquery::Result d = jsonquery::Parse(description);
  std::string name = d.Get("name").String();
  std::string kind = d.Get("type").String();
  std::string label = d.Get("label").String();
  bool required = d.Get("required").Bool();
  if (kind == "string") return NewStringParameter(description, kind, label, name, required);
  if (kind == "number") return NewNumberParameter(description, kind, label, name, required);
  if (kind == "set_of_strings") return NewSetOfStringsParameter(description, kind, label, name, required);
  if (kind == "object") return NewObjectParameter(description, kind, label, name, required);
  return Errorf("unknown parameter type %q", kind);
}

std::shared_ptr<const Parameter> NewStringParameter(std::string_view description, std::string kind,
                                                    std::string label, std::string name, bool required) {
  jsonquery::Result d = jsonquery::Parse(description);
  std::string def;
  // "default" is preferred whenever it is present, even as an empty string; "defaultValue" is read
  // only without it. {"default":"a","defaultValue":"b"} gives a.
  if (auto v = d.Get("default"); v.Exists()) {
    def = v.String();
  } else if (auto dv = d.Get("defaultValue"); dv.Exists()) {
    def = dv.String();
  }
  return std::make_shared<StringParameter>(std::move(kind), std::move(label), std::move(name), required,
                                           std::move(def), extractStringList(d.Get("items").Array()));
}

std::shared_ptr<const Parameter> NewNumberParameter(std::string_view description, std::string kind,
                                                    std::string label, std::string name, bool required) {
  // Replacing unusable text with "0" here means that ToAstTerm and the interactive entry always
  // start from valid number text.
  std::string def = safeNumberString(jsonquery::Get(description, "defaultValue").String());
  return std::make_shared<NumberParameter>(std::move(kind), std::move(label), std::move(name), required,
                                           std::move(def));
}

std::shared_ptr<const Parameter> NewSetOfStringsParameter(std::string_view description, std::string kind,
                                                          std::string label, std::string name, bool required) {
  jsonquery::Result d = jsonquery::Parse(description);
  return std::make_shared<SetOfStringsParameter>(std::move(kind), std::move(label), std::move(name), required,
                                                 extractStringList(d.Get("defaultValue").Array()),
                                                 extractStringList(d.Get("items").Array()));
}

// Default entries that are not number text are dropped without an error: [1, "x", 2.5] leaves 1
// and 2.5. A quoted "2" is kept, since only its contents are tested.
std::shared_ptr<const Parameter> NewSetOfNumbersParameter(std::string_view description, std::string kind,
                                                          std::string label, std::string name, bool required) {
  jsonquery::Result d = jsonquery::Parse(description);
  std::vector<std::string> def;
  for (const auto& v : d.Get("defaultValue").Array()) {
    std::string s = v.String();
    if (IsNumberText(s)) def.push_back(std::move(s));
  }
  return std::make_shared<SetOfNumbersParameter>(std::move(kind), std::move(label), std::move(name), required,
                                                 std::move(def), extractStringList(d.Get("items").Array()));
}

// The member kind selects one constructor function, used both for the prototype and for each
// default member, so that both have the same kind.
std::shared_ptr<const Parameter> NewObjectParameter(std::string_view description, std::string kind,
                                                    std::string label, std::string name, bool required) {
  jsonquery::Result d = jsonquery::Parse(description);
  std::string valueKind = d.Get("value.type").String();
  Ctor ctor = &NewStringParameter;
  if (valueKind == "set_of_numbers") {
    ctor = &NewSetOfNumbersParameter;
  } else if (valueKind == "set_of_strings") {
    ctor = &NewSetOfStringsParameter;
  } else if (valueKind != "string") {
    std::cerr << Sprintf("Warning: %q has an unknown value type %q", name, valueKind) << "\n";
  }
  // Built from an empty description, without a name or label. It stands for any member, whatever
  // its key, when values are validated or entered.
  std::shared_ptr<const Parameter> prototype = ctor("", "", "", "", false);
  ParameterList defaults;
  if (jsonquery::Result dv = d.Get("defaultValue"); dv.IsObject()) {
    dv.ForEach([&](const jsonquery::Result& key, const jsonquery::Result& value) {
      // Wraps the member's raw JSON in a small description, so the ordinary constructor can read
      // it. For set_of_strings, the member "team":["a","b"] becomes {"defaultValue":["a","b"]}
      // with "team" as the parameter name.
      defaults.push_back(ctor(Sprintf("{\"defaultValue\":%s}", value.raw), "", "", key.str, false));
      return true;
    });
  }
  return std::make_shared<ObjectParameter>(std::move(kind), std::move(label), std::move(name), required,
                                           d.Get("description").String(), std::move(defaults), std::move(prototype));
}

// ---- defaults ----

Result<rego::Term> ParameterList::ToAstTerm() const {
  std::vector<std::pair<rego::Term, rego::Term>> items;
  for (const auto& p : *this) {
    auto t = p->ToAstTerm();
    // The first default that cannot be built ends the loop; the message names its key.
    if (!t.ok()) return Errorf("unable to get value term for key %q: %w", p->Name(), t.error());
    items.emplace_back(rego::StringTerm(p->Name()), *t);
  }
  return rego::ObjectTerm(std::move(items));
}

Result<rego::Term> StringParameter::ToAstTerm() const { return rego::StringTerm(defaultValue_); }
Result<rego::Term> NumberParameter::ToAstTerm() const { return rego::NumberTerm(defaultValue_); }
Result<rego::Term> SetOfStringsParameter::ToAstTerm() const { return StringSet(defaultValue_); }
Result<rego::Term> SetOfNumbersParameter::ToAstTerm() const { return NumberSet(defaultValue_); }
// The default members form a ParameterList, so its ToAstTerm already builds the object, with
// member names as keys.
Result<rego::Term> ObjectParameter::ToAstTerm() const { return defaultValue_.ToAstTerm(); }

// ---- validation ----

Error ParameterList::Validate(const rego::Term& term) const {
  // Returns at once because only an object has items to walk; problems found after this point are
  // collected.
  if (term.kind() != rego::Kind::Object) return Error::New("parameters should be an object");
  Error errs;
  // Names from the term that the list knows, used after the loop to find required parameters that
  // were left out.
  std::set<std::string> seen;
  for (const auto& [key, value] : term.value.Items()) {
    if (key.kind() != rego::Kind::String) {
      errs = Append(errs, Errorf("could not convert key %v into a string", key));
      continue;
    }
    const std::string& name = key.value.Str();
    auto it = std::find_if(begin(), end(), [&](const auto& p) { return p->Name() == name; });
    if (it == end()) {
      errs = Append(errs, Errorf("unknown parameter %q", name));
      continue;
    }
    // Recorded before the value is checked, so a required parameter with a bad value is reported
    // for that value only and not as missing too.
    seen.insert(name);
    if (Error e = (*it)->Validate(value)) errs = Append(errs, e);
  }
  // A second pass over the list is needed, since the loop above sees only what the term contains.
  // For a required "a", the term {} yields just the missing-parameter error.
  for (const auto& p : *this) {
    if (p->Required() && !seen.contains(p->Name())) errs = Append(errs, Errorf("%q is a required parameter", p->Name()));
  }
  return errs;
}

Error StringParameter::Validate(const rego::Term& term) const {
  if (term.kind() != rego::Kind::String) return Errorf("%s should be a string", Name());
  const std::string& v = term.value.Str();
  // An empty items_ switches the check off; otherwise the value must equal one of the items
  // exactly.
  if (!items_.empty() && std::find(items_.begin(), items_.end(), v) == items_.end()) {
    return Errorf("parameter %q was set to %q but must be one of {%s}", Name(), v, Join(items_, ", "));
  }
  return {};
}

Error NumberParameter::Validate(const rego::Term& term) const {
  if (term.kind() != rego::Kind::Number) return Errorf("%s should be a number", Name());
  return {};
}

Error SetOfStringsParameter::Validate(const rego::Term& term) const {
  return ValidateSet(Name(), term, rego::Kind::String, "string");
}

Error SetOfNumbersParameter::Validate(const rego::Term& term) const {
  return ValidateSet(Name(), term, rego::Kind::Number, "number");
}

Error ObjectParameter::Validate(const rego::Term& term) const {
  if (term.kind() != rego::Kind::Object) return Errorf("%q should be an object", Name());
  Error errs;
  for (const auto& [key, value] : term.value.Items()) {
    if (key.kind() != rego::Kind::String) {
      errs = Append(errs, Errorf("could not convert key %v into a string", key));
      continue;
    }
    // The prototype has an empty name, so its error alone would not say where the problem is; the
    // wrapper adds the object's name and the member key.
    if (Error e = value_->Validate(value)) errs = Append(errs, Errorf("%q at key %q: %w", Name(), key.value.Str(), e));
  }
  return errs;
}

// ---- interactive entry ----

Result<rego::Term> ParameterList::Interactive() const {
  // Headings and notices go to stderr, which keeps them out of anything written to stdout.
  std::cerr << "\nGathering parameters...\n";
  std::vector<std::pair<rego::Term, rego::Term>> items;
  for (const auto& p : *this) {
    std::cerr << "\n" << Sprintf("%s: %s\n", p->Name(), p->Label());
    auto t = p->Interactive();
    // A failed entry abandons the whole round, and the answers given so far are not returned.
    if (!t.ok()) return Errorf("unable to get value interactively for key %q: %w", p->Name(), t.error());
    items.emplace_back(rego::StringTerm(p->Name()), *t);
  }
  return rego::ObjectTerm(std::move(items));
}

Result<rego::Term> StringParameter::Interactive() const {
  // Offers the same list that Validate tests against, in place of free text.
  if (!items_.empty()) return rego::StringTerm(Prompts().Select("choose one:", items_));
  cmdutil::PromptInput in;
  in.Label = "string:";
  in.Default = defaultValue_;
  std::string answer = Prompts().Input(in);
  // A blank answer stands for the default.
  return rego::StringTerm(answer.empty() ? defaultValue_ : answer);
}

Result<rego::Term> NumberParameter::Interactive() const {
  cmdutil::PromptInput in;
  in.Label = "number:";
  in.Default = defaultValue_;
  while (true) {
    std::string answer = Prompts().Input(in);
    // The default is filled in before the test, so a blank answer passes whenever the default is
    // number text, which NewNumberParameter ensures. Other bad input is reported and asked for
    // again.
    if (answer.empty()) answer = defaultValue_;
    if (IsNumberText(answer)) return rego::NumberTerm(answer);
    std::cerr << Sprintf("%q is not a number\n", answer);
  }
}

Result<rego::Term> SetOfStringsParameter::Interactive() const {
  // The question is skipped when there is no default to offer. The separator supplies the inner
  // quotes and the format text the outer ones, so a and b are shown as {"a", "b"}.
  if (!defaultValue_.empty() &&
      Prompts().Confirm(Sprintf("Use the default value ({\"%s\"})?", Join(defaultValue_, "\", \"")))) {
    return StringSet(defaultValue_);
  }
  std::vector<std::string> given;
  while (true) {
    // Made anew in each round, so that the suggestions leave out items already given.
    cmdutil::PromptInput in;
    in.Label = "add string (leave blank to stop):";
    for (const auto& item : items_) {
      if (std::find(given.begin(), given.end(), item) == given.end()) in.Suggest.push_back(item);
    }
    std::string answer = Prompts().Input(in);
    if (answer.empty()) break;
    // A repeated answer is passed over and the entry goes on. Answers outside items_ are accepted.
    if (std::find(given.begin(), given.end(), answer) == given.end()) given.push_back(std::move(answer));
  }
  // A blank first answer gives an empty set, not the default that was declined above.
  return StringSet(given);
}

Result<rego::Term> SetOfNumbersParameter::Interactive() const {
  if (!defaultValue_.empty() && Prompts().Confirm(Sprintf("Use the default value ({%s})?", Join(defaultValue_, ", ")))) {
    return NumberSet(defaultValue_);
  }
  std::vector<std::string> given;
  while (true) {
    cmdutil::PromptInput in;
    in.Label = "add number (leave blank to stop):";
    std::string answer = Prompts().Input(in);
    if (answer.empty()) break;
    if (!IsNumberText(answer)) {
      std::cerr << Sprintf("%q is not a number\n", answer);
      // Asks again without ending the entry or losing the numbers given so far.
      continue;
    }
    given.push_back(std::move(answer));
  }
  // Set() drops repeated numbers (1 and 1.0 count as one).
  return NumberSet(given);
}

Result<rego::Term> ObjectParameter::Interactive() const {
  if (!defaultValue_.empty()) {
    // The term is built once, shown as formatted Rego, and that same term is returned on a yes, so
    // the user gets what was displayed.
    auto def = defaultValue_.ToAstTerm();
    if (!def.ok()) return Errorf("could not get default AST: %w", def.error());
    rego::FormatOptions fo;
    fo.version = rego::RegoVersion::V0;
    auto text = rego::FormatTerm(*def, fo);
    if (!text.ok()) return Errorf("could not format object default AST: %w", text.error());
    if (Prompts().Confirm(Sprintf("Use the default value (%s)?", *text))) return *def;
  }
  std::vector<std::pair<rego::Term, rego::Term>> items;
  while (true) {
    if (!description_.empty()) std::cerr << description_ << "\n";
    cmdutil::PromptInput in;
    in.Label = "add new object key (leave blank to stop):";
    std::string key = Prompts().Input(in);
    // A blank key ends the entry before any value is asked for; with no keys at all the result is
    // an empty object.
    if (key.empty()) break;
    // Every member is asked for through the one prototype, so a set-valued member runs its own
    // add-until-blank loop before the next key is requested.
    auto v = value_->Interactive();
    if (!v.ok()) return Errorf("unable to get value term: %w", v.error());
    items.emplace_back(rego::StringTerm(key), *v);
  }
  return rego::ObjectTerm(std::move(items));
}

}  // namespace tarqo::rules
