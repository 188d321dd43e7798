// json.verify_schema and json.match_schema: our own JSON Schema validator
// (drafts 4, 6 and 7) with the reference's error kinds, descriptions and
// order of checks. Only local references ("#/...") are resolved: a policy
// never makes the engine fetch a schema from the network.
#include <gmp.h>
#include <re2/re2.h>

#include <map>
#include <mutex>
#include <memory>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "rego/value/number.h"
#include "rego/value/value_json.h"
#include "utils/time.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

// The names a "type" keyword may use. TypeOf returns names from this same set, and the error text
// for an unknown type in Fill repeats the list in this order, so a change here has to be made in
// all three places.
const char* kTypes[] = {"array", "boolean", "integer", "number", "null", "object", "string"};

// One compiled schema. Child pointers are plain and don't own: the Compiler's node list holds
// every Node, and a CompiledSchema takes the list over. Because a reference may point back to an
// enclosing schema, nodes can form a cycle, so code that walks them needs a depth limit.
struct Node {
  bool isBool = false;  // true/false schemas
  bool boolValue = true;
  // When set, Check follows this target and looks at nothing else in the node, though Fill still
  // compiles the keywords beside "$ref".
  Node* ref = nullptr;
  // Empty means that values of every type are accepted.
  std::vector<std::string> types;
  std::vector<std::pair<std::string, Node*>> properties;  // sorted by name
  // Separates an absent keyword from a given one. With false the flag is true, the boolean is
  // false and the pointer stays null; with a schema the pointer is set and decides instead of the
  // boolean. The additionalItems trio below works the same way.
  bool hasAdditionalProps = false;
  bool additionalPropsBool = true;
  Node* additionalProps = nullptr;
  std::vector<std::pair<std::string, Node*>> patternProps;
  Node* propertyNames = nullptr;
  std::vector<std::pair<std::string, std::vector<std::string>>> depArrays;
  std::vector<std::pair<std::string, Node*>> depSchemas;
  Node* itemsSingle = nullptr;
  std::vector<Node*> itemsList;
  bool itemsIsList = false;
  bool hasAdditionalItems = false;
  bool additionalItemsBool = true;
  Node* additionalItems = nullptr;
  std::optional<Value> multipleOf, minimum, maximum;
  // Say whether the bound itself is excluded. They have no effect without a minimum or maximum,
  // since Number looks at the bound first.
  bool exclusiveMin = false, exclusiveMax = false;
  std::optional<int64_t> minLength, maxLength, minProps, maxProps, minItems, maxItems;
  // Keeps the RE2 alive that the plain pointer below refers to; the two must be set together.
  std::shared_ptr<const void> patternHolder;
  const RE2* pattern = nullptr;
  std::string patternText;
  std::string format;
  std::vector<std::string> required;
  bool uniqueItems = false;
  Node* contains = nullptr;
  // Optional, so that a schema with "const": null differs from one without the keyword.
  std::optional<Value> constValue;
  std::vector<Value> enumValues;
  std::vector<Node*> anyOf, oneOf, allOf;
  Node* notSchema = nullptr;
  Node *ifSchema = nullptr, *thenSchema = nullptr, *elseSchema = nullptr;
};

// Turns a schema value into a graph of Nodes, checking each keyword on the way. CompileAt makes
// and registers a node, Fill reads the keywords into it and calls back into CompileAt for
// subschemas, and Resolve follows references into the same registry. The first error ends the
// whole compile.
class Compiler {
 public:
  explicit Compiler(Value root) : root_(std::move(root)) {}

  Error Compile(Node** out) { return CompileAt(root_, "#", out); }
  // Hands over ownership. Moving the unique_ptrs leaves each Node at its address, so the pointers
  // between nodes and the root pointer stay valid. The Compiler is of no further use afterwards.
  std::vector<std::unique_ptr<Node>> TakeNodes() { return std::move(nodes_); }

 private:
  // Each Node is allocated on its own, so growth of the vector never moves one. Fill relies on
  // this: it holds n, and addresses of fields inside n, while nested compiles add more nodes.
  Node* NewNode() {
    nodes_.push_back(std::make_unique<Node>());
    return nodes_.back().get();
  }

  // Finds the node for a reference, first by its text in the registry, otherwise by walking the
  // JSON Pointer down from the root and compiling what it finds there. A reference to "#" is
  // served from the registry, because the root is registered before its keywords are read.
  Error Resolve(const std::string& ref, Node** out) {
    auto it = byPointer_.find(ref);
    if (it != byPointer_.end()) {
      *out = it->second;
      return {};
    }
    if (ref.empty() || ref[0] != '#')
      return BuiltinError("remote schema references are not supported: " + ref);
    std::string_view p(ref);
    p.remove_prefix(1);
    Value cur = root_;
    if (!p.empty()) {
      if (p[0] != '/') return BuiltinError("Object has no key '" + std::string(p) + "'");
      p.remove_prefix(1);
      for (;;) {
        // On the last segment this is npos, which the min below cuts to the rest of the text and
        // the check at the end of the loop uses to stop.
        size_t s = p.find('/');
        std::string seg;
        for (size_t i = 0; i < std::min(s, p.size()); i++) {
          // Decodes ~0 to ~ and ~1 to / in one pass from left to right. "a~1b" becomes "a/b", and
          // "~01" becomes "~1", not "/", because the 0 is consumed together with its tilde.
          if (p[i] == '~' && i + 1 < p.size() && (p[i + 1] == '0' || p[i + 1] == '1')) {
            seg += p[i + 1] == '0' ? '~' : '/';
            i++;
          } else {
            seg += p[i];
          }
        }
        if (cur.Is(Kind::Object)) {
          const Term* t = cur.Get(Value::String(seg));
          if (!t) return BuiltinError("Object has no key '" + seg + "'");
          cur = t->value;
        } else if (cur.Is(Kind::Array)) {
          size_t i = 0;
          bool ok = !seg.empty();
          for (char c : seg) ok = ok && std::isdigit(static_cast<unsigned char>(c));
          if (ok) i = std::stoul(seg);
          if (!ok || i >= cur.Len()) return BuiltinError("Array has no index '" + seg + "'");
          cur = cur.Elems()[i].value;
        } else {
          return BuiltinError("Object has no key '" + seg + "'");
        }
        if (s == std::string_view::npos) break;
        p = p.substr(s + 1);
      }
    }
    // The target is registered under the reference text, so a second reference spelled the same
    // way, even one inside the target, gets this node. A target that is neither an object nor a
    // boolean is refused by Fill.
    return CompileAt(cur, ref, out);
  }

  // Compiles a child after checking that it can be a schema at all, so that a wrong kind gets this
  // wording instead of Fill's more general message.
  Error Sub(const Value& v, const std::string& ptr, Node** out, const char* invalidKind = nullptr) {
    if (!v.Is(Kind::Object) && !v.Is(Kind::Boolean)) {
      if (invalidKind) return BuiltinError(invalidKind);
      return BuiltinError("Expected: Valid Schema, given: Invalid JSON");
    }
    return CompileAt(v, ptr, out);
  }

  // For many keywords the callers pass the keyword's name as the second argument, so a numeric
  // "$ref" reads "Invalid type. Expected: string, given: $ref".
  static Error InvalidType(const std::string& expected, const std::string& given) {
    return BuiltinError("Invalid type. Expected: " + expected + ", given: " + given);
  }

  static bool IsInt(const Value& v) { return v.Is(Kind::Number) && num::IsInteger(v); }

  // Returns the node registered for a pointer, or makes one. The pointer text is the identity of a
  // schema here, so each location must be spelled the way a local reference would spell it.
  Error CompileAt(const Value& v, const std::string& ptr, Node** out) {
    auto it = byPointer_.find(ptr);
    if (it != byPointer_.end()) {
      *out = it->second;
      return {};
    }
    // Counts the compiles now open, through children and references alike; the 201st nested one
    // fails. The early return leaves the counter raised, which does no harm because an error ends
    // the compile.
    if (++depth_ > 200) return BuiltinError("schema nesting is too deep");
    Node* n = NewNode();
    // Must come before Fill. With {"properties": {"next": {"$ref": "#"}}}, the child's reference
    // looks up "#" while the root is still being filled; without the entry it would compile the
    // root again, and so on down to the depth limit.
    byPointer_[ptr] = n;
    *out = n;
    Error e = Fill(v, ptr, n);
    depth_--;
    return e;
  }

  // Reads the keywords in a fixed order and stops at the first error, so moving a block changes
  // which message a schema with several mistakes gets. Keywords not looked up here are ignored.
  Error Fill(const Value& v, const std::string& ptr, Node* n) {
    if (v.Is(Kind::Boolean)) {
      n->isBool = true;
      n->boolValue = v.AsBool();
      return {};
    }
    if (!v.Is(Kind::Object)) return BuiltinError("schema is invalid");
    // The result points into v, so it may be used only while v is alive.
    auto get = [&](const char* k) -> const Value* {
      const Term* t = v.Get(Value::String(k));
      return t ? &t->value : nullptr;
    };
    // Builds the pointer of a subschema: "#" and "definitions/a" give "#/definitions/a", the same
    // text a "$ref" to it uses, which is how Resolve finds nodes that were reached from their
    // parent.
    auto child = [&](const std::string& k) { return ptr + "/" + k; };
    if (const Value* x = get("$schema"); x && !x->Is(Kind::String)) return BuiltinError("$schema must be of type string");
    for (const char* k : {"$id", "id"})
      if (const Value* x = get(k); x && !x->Is(Kind::String)) return InvalidType("string", k);
    // Filling goes on after this, so a mistake in a keyword beside "$ref" still makes the schema
    // invalid even though validation won't look at that keyword.
    if (const Value* x = get("$ref")) {
      if (!x->Is(Kind::String)) return InvalidType("string", "$ref");
      Node* target;
      REGO_BI_TRY(Resolve(x->Str(), &target));
      n->ref = target;
    }
    // Definitions are compiled even if nothing refers to them, so a bad one fails the schema. The
    // node isn't linked from here; it stays in the registry for references, and one that "$ref"
    // has already reached is simply found again.
    if (const Value* x = get("definitions")) {
      if (!x->Is(Kind::Object)) return InvalidType("Array Of Schemas", "definitions");
      for (const auto& [k, d] : x->Items()) {
        if (!d.value.Is(Kind::Object) && !d.value.Is(Kind::Boolean)) return InvalidType("Array Of Schemas", "definitions");
        Node* ignored;
        REGO_BI_TRY(CompileAt(d.value, child("definitions/" + (k.value.Is(Kind::String) ? k.value.Str() : k.value.String())), &ignored));
      }
    }
    for (const char* k : {"title", "description"})
      if (const Value* x = get(k); x && !x->Is(Kind::String)) return InvalidType("string", k);
    if (const Value* x = get("type")) {
      // A single name is handled as a list of one. An empty array passes and leaves the node
      // without types, which means no type restriction.
      std::vector<Value> ts;
      if (x->Is(Kind::String)) ts.push_back(*x);
      else if (x->Is(Kind::Array))
        for (const auto& t : x->Elems()) ts.push_back(t.value);
      else
        return InvalidType("type", "string/Array Of Strings");
      for (const auto& t : ts) {
        if (!t.Is(Kind::String)) return InvalidType("type", "string/Array Of Strings");
        bool known = false;
        for (const char* k : kTypes) known = known || t.Str() == k;
        if (!known)
          return BuiltinError("has a primitive type that is NOT VALID -- given: /" + t.Str() +
                              "/ Expected valid values are:[array boolean integer number null object string]");
        if (std::find(n->types.begin(), n->types.end(), t.Str()) != n->types.end())
          return BuiltinError(t.Str() + " type is duplicated");
        n->types.push_back(t.Str());
      }
    }
    if (const Value* x = get("properties")) {
      if (!x->Is(Kind::Object)) return BuiltinError("Properties must be of type object");
      // Sorted order makes both the first compile error and the order of validation errors
      // independent of how the object stores its keys.
      for (const auto* kv : x->SortedItems()) {
        // A key of a Rego object needn't be a string; for other kinds its text form serves as the
        // name.
        std::string name = kv->first.value.Is(Kind::String) ? kv->first.value.Str() : kv->first.value.String();
        Node* c;
        REGO_BI_TRY(Sub(kv->second.value, child("properties/" + name), &c));
        n->properties.emplace_back(name, c);
      }
    }
    if (const Value* x = get("additionalProperties")) {
      n->hasAdditionalProps = true;
      if (x->Is(Kind::Boolean)) n->additionalPropsBool = x->AsBool();
      else if (x->Is(Kind::Object)) REGO_BI_TRY(CompileAt(*x, child("additionalProperties"), &n->additionalProps));
      else return InvalidType("boolean/Valid Schema", "additionalProperties");
    }
    if (const Value* x = get("patternProperties")) {
      if (!x->Is(Kind::Object)) return InvalidType("Valid Schema", "patternProperties");
      for (const auto* kv : x->SortedItems()) {
        std::string pat = kv->first.value.Is(Kind::String) ? kv->first.value.Str() : kv->first.value.String();
        // This regex only tests the pattern and is dropped at the end of the step. The node keeps
        // the text, and Object builds the regex from it again when it matches keys.
        RE2 re(pat, RE2::Quiet);
        if (!re.ok()) return BuiltinError("Invalid regex pattern '" + pat + "'");
        Node* c;
        REGO_BI_TRY(Sub(kv->second.value, child("patternProperties/" + pat), &c));
        n->patternProps.emplace_back(pat, c);
      }
    }
    if (const Value* x = get("propertyNames")) {
      if (!x->Is(Kind::Object) && !x->Is(Kind::Boolean)) return InvalidType("Valid Schema", "patternProperties");
      REGO_BI_TRY(CompileAt(*x, child("propertyNames"), &n->propertyNames));
    }
    // Each entry takes one of two forms: an array names properties that must also be present,
    // while a schema must hold for the whole object. Both apply only when the object has the
    // property the entry is named after.
    if (const Value* x = get("dependencies")) {
      if (!x->Is(Kind::Object)) return InvalidType("object", "dependencies");
      for (const auto* kv : x->SortedItems()) {
        std::string name = kv->first.value.Is(Kind::String) ? kv->first.value.Str() : kv->first.value.String();
        const Value& d = kv->second.value;
        if (d.Is(Kind::Array)) {
          std::vector<std::string> keys;
          for (const auto& t : d.Elems()) {
            if (!t.value.Is(Kind::String)) return BuiltinError("Dependency must be of type Schema Or Array Of Strings");
            keys.push_back(t.value.Str());
          }
          n->depArrays.emplace_back(name, keys);
        } else if (d.Is(Kind::Object) || d.Is(Kind::Boolean)) {
          Node* c;
          REGO_BI_TRY(CompileAt(d, child("dependencies/" + name), &c));
          n->depSchemas.emplace_back(name, c);
        } else {
          return BuiltinError("Dependency must be of type Schema Or Array Of Strings");
        }
      }
    }
    // One schema applies to all elements; an array of schemas applies by position, and only with
    // that form does additionalItems matter.
    if (const Value* x = get("items")) {
      if (x->Is(Kind::Object) || x->Is(Kind::Boolean)) {
        REGO_BI_TRY(CompileAt(*x, child("items"), &n->itemsSingle));
      } else if (x->Is(Kind::Array)) {
        n->itemsIsList = true;
        size_t i = 0;
        for (const auto& t : x->Elems()) {
          if (!t.value.Is(Kind::Object) && !t.value.Is(Kind::Boolean))
            return InvalidType("Valid Schema/Array Of Schemas", "items");
          Node* c;
          REGO_BI_TRY(CompileAt(t.value, child("items/" + std::to_string(i++)), &c));
          n->itemsList.push_back(c);
        }
      } else {
        return InvalidType("Valid Schema/Array Of Schemas", "items");
      }
    }
    if (const Value* x = get("additionalItems")) {
      n->hasAdditionalItems = true;
      if (x->Is(Kind::Boolean)) n->additionalItemsBool = x->AsBool();
      else if (x->Is(Kind::Object)) REGO_BI_TRY(CompileAt(*x, child("additionalItems"), &n->additionalItems));
      else return InvalidType("boolean/Valid Schema", "additionalItems");
    }
    if (const Value* x = get("multipleOf")) {
      if (!x->Is(Kind::Number)) return InvalidType("Number", "multipleOf");
      // Zero must not get through: MultipleOf divides by this value, and GMP aborts the process on
      // a division by zero.
      if (num::ToDouble(*x) <= 0) return BuiltinError("multipleOf must be strictly greater than 0");
      n->multipleOf = *x;
    }
    if (const Value* x = get("minimum")) {
      if (!x->Is(Kind::Number)) return BuiltinError("minimum must be of a Number");
      n->minimum = *x;
    }
    // Read after "minimum" because it has two forms. As a boolean, from draft 4, it only changes
    // how the stored minimum is judged; as a number, from draft 6 on, it is a bound itself and
    // goes into the same field with the flag on. exclusiveMaximum mirrors this.
    if (const Value* x = get("exclusiveMinimum")) {
      if (x->Is(Kind::Boolean)) {
        n->exclusiveMin = x->AsBool();
      } else if (x->Is(Kind::Number)) {
        n->minimum = *x;
        n->exclusiveMin = true;
      } else {
        return InvalidType("boolean/number", "exclusiveMinimum");
      }
    }
    if (const Value* x = get("maximum")) {
      if (!x->Is(Kind::Number)) return BuiltinError("maximum must be of a Number");
      n->maximum = *x;
    }
    if (const Value* x = get("exclusiveMaximum")) {
      if (x->Is(Kind::Boolean)) {
        n->exclusiveMax = x->AsBool();
      } else if (x->Is(Kind::Number)) {
        n->maximum = *x;
        n->exclusiveMax = true;
      } else {
        return InvalidType("boolean/number", "exclusiveMaximum");
      }
    }
    // Reads an optional size keyword. An absent one leaves the field empty, meaning no limit, and
    // an integer that doesn't fit in 64 bits gets the same message as a non-integer.
    auto count = [&](const char* k, std::optional<int64_t>* out) -> Error {
      const Value* x = get(k);
      if (!x) return {};
      if (!IsInt(*x)) return BuiltinError(std::string(k) + " must be of an integer");
      auto i = x->AsInt64();
      if (!i) return BuiltinError(std::string(k) + " must be of an integer");
      if (*i < 0) return BuiltinError(std::string(k) + " must be greater than or equal to 0");
      *out = *i;
      return {};
    };
    REGO_BI_TRY(count("minLength", &n->minLength));
    REGO_BI_TRY(count("maxLength", &n->maxLength));
    // Equal bounds are allowed and demand an exact length.
    if (n->minLength && n->maxLength && *n->minLength > *n->maxLength)
      return BuiltinError("minLength cannot be greater than maxLength");
    if (const Value* x = get("pattern")) {
      if (!x->Is(Kind::String)) return InvalidType("string", "pattern");
      // Compiled once here and reused for every string. The node gets the raw pointer for matching
      // and the shared_ptr for ownership, and the source text is kept for the error message.
      auto re = std::make_shared<RE2>(x->Str(), RE2::Quiet);
      if (!re->ok()) return BuiltinError("pattern must be a valid regex");
      n->pattern = re.get();
      n->patternHolder = re;
      n->patternText = x->Str();
    }
    // Unknown format names are accepted here, and IsFormat later lets every string pass for them.
    if (const Value* x = get("format")) {
      if (!x->Is(Kind::String)) return InvalidType("string", "format");
      n->format = x->Str();
    }
    REGO_BI_TRY(count("minProperties", &n->minProps));
    REGO_BI_TRY(count("maxProperties", &n->maxProps));
    if (n->minProps && n->maxProps && *n->minProps > *n->maxProps)
      return BuiltinError("minProperties cannot be greater than maxProperties");
    if (const Value* x = get("required")) {
      if (!x->Is(Kind::Array)) return BuiltinError("required must be of an array");
      for (const auto& t : x->Elems()) {
        if (!t.value.Is(Kind::String)) return InvalidType("string", "required");
        if (std::find(n->required.begin(), n->required.end(), t.value.Str()) != n->required.end())
          return BuiltinError("required items must be unique");
        n->required.push_back(t.value.Str());
      }
    }
    REGO_BI_TRY(count("minItems", &n->minItems));
    REGO_BI_TRY(count("maxItems", &n->maxItems));
    if (const Value* x = get("uniqueItems")) {
      if (!x->Is(Kind::Boolean)) return BuiltinError("uniqueItems must be of a boolean");
      n->uniqueItems = x->AsBool();
    }
    if (const Value* x = get("contains")) REGO_BI_TRY(Sub(*x, child("contains"), &n->contains));
    if (const Value* x = get("const")) n->constValue = *x;
    if (const Value* x = get("enum")) {
      if (!x->Is(Kind::Array)) return BuiltinError("enum must be of an array");
      for (const auto& t : x->Elems()) {
        // Compares by value with all earlier entries, so the cost grows with the square of the
        // list. An empty enum passes and leaves Common with nothing to check.
        for (const auto& e : n->enumValues)
          if (e.Equal(t.value)) return BuiltinError("enum items must be unique");
        n->enumValues.push_back(t.value);
      }
    }
    // The order of the pairs decides which of the three reports its error first. An empty array is
    // accepted and then treated by Combinators like an absent keyword.
    for (auto [k, list] : {std::pair{"oneOf", &n->oneOf}, std::pair{"anyOf", &n->anyOf}, std::pair{"allOf", &n->allOf}}) {
      const Value* x = get(k);
      if (!x) continue;
      if (!x->Is(Kind::Array)) return BuiltinError(std::string(k) + " must be of an array");
      size_t i = 0;
      for (const auto& t : x->Elems()) {
        Node* c;
        REGO_BI_TRY(Sub(t.value, child(std::string(k) + "/" + std::to_string(i++)), &c));
        list->push_back(c);
      }
    }
    // The slot is a field of the node itself, and CompileAt writes the child pointer straight into
    // it. "then" and "else" are compiled even without "if", but Combinators reads them only when
    // "if" is present.
    for (auto [k, slot] : {std::pair{"not", &n->notSchema}, std::pair{"if", &n->ifSchema},
                           std::pair{"then", &n->thenSchema}, std::pair{"else", &n->elseSchema}}) {
      const Value* x = get(k);
      if (!x) continue;
      if (!x->Is(Kind::Object) && !x->Is(Kind::Boolean)) return BuiltinError(std::string(k) + " must be of an object");
      REGO_BI_TRY(CompileAt(*x, child(k), slot));
    }
    return {};
  }

  // Kept whole for the length of the compile, because Resolve starts each walk from the top.
  Value root_;
  std::vector<std::unique_ptr<Node>> nodes_;
  // Pointer text to node. It saves compiling a location twice and also lets recursive references
  // end.
  std::map<std::string, Node*> byPointer_;
  int depth_ = 0;
};

// --- validation -----------------------------------------------------------

struct OutcomeError {
  std::string type, field, desc;
};

// The errors of one validation run and a score of how far it got. Only errors decide validity; the
// score just picks which failed alternative to report. For the value 5, {"type": "string"} stops
// at the type with score 0, while {"type": "integer", "minimum": 10} fails too but collects 4
// points: one each from Combinators, Number, Common and Check. anyOf would therefore show the
// error about the minimum.
struct Outcome {
  std::vector<OutcomeError> errors;
  int score = 0;
  bool Valid() const { return errors.empty(); }
  void Merge(const Outcome& o) {
    errors.insert(errors.end(), o.errors.begin(), o.errors.end());
    score += o.score;
  }
};

// Joins the path with dots, so the steps "a" and "0" give "a.0"; an empty path is the document
// itself.
std::string FieldOf(const std::vector<std::string>& ctx) {
  if (ctx.empty()) return "(Root)";
  std::string s;
  for (const auto& c : ctx) {
    if (!s.empty()) s += '.';
    s += c;
  }
  return s;
}

std::string NumText(const Value& v) { return v.NumberText(); }

// A whole number is named "integer", which Check also accepts where "number" is asked for. A Rego
// set counts as an array.
std::string TypeOf(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Number: return num::IsInteger(v) ? "integer" : "number";
    case Kind::String: return "string";
    case Kind::Array:
    case Kind::Set: return "array";
    default: return "object";
  }
}

// Go's JSON text of a value as the schema gives it.
std::string JSONText(const Value& v) {
  JSONOptions o;
  o.escapeHTML = false;
  return ToJSON(v, o);
}

// Divides as exact fractions and tests whether the result is whole. For 0.3 and 0.1 that is 3/10
// over 1/10, or 3/1, so true; in doubles the quotient would be 2.9999999999999996. The divisor
// must not be zero, which Fill ensures.
bool MultipleOf(const Value& v, const Value& m) {
  // The value of a Decimal is its digits times ten to the power exp minus the number of digits.
  // For 1.25 the digits are 125 and exp is 1, so the shift is -2 and the fraction 125/100, reduced
  // to 5/4.
  auto toQ = [](const Value& x, mpq_t q) {
    const Decimal& d = x.AsDecimal();
    mpz_t n, p;
    mpz_inits(n, p, nullptr);
    // For zero, n keeps the 0 that mpz_inits gave it.
    if (!d.IsZero()) mpz_set_str(n, d.digits.c_str(), 10);
    if (d.negative) mpz_neg(n, n);
    int64_t shift = d.exp - static_cast<int64_t>(d.digits.size());
    // Bounds the power of ten, and with it the memory, that an extreme exponent can ask for.
    if (std::abs(shift) > 100000) shift = shift > 0 ? 100000 : -100000;
    mpz_ui_pow_ui(p, 10, static_cast<unsigned long>(std::abs(shift)));
    if (shift >= 0) {
      mpz_mul(n, n, p);
      mpq_set_z(q, n);
    } else {
      mpq_set_num(q, n);
      mpq_set_den(q, p);
      // GMP's rational arithmetic requires operands in lowest terms with a positive denominator,
      // and setting the two parts by hand doesn't reduce them.
      mpq_canonicalize(q);
    }
    mpz_clears(n, p, nullptr);
  };
  mpq_t a, b;
  mpq_inits(a, b, nullptr);
  toQ(v, a);
  toQ(m, b);
  mpq_div(a, a, b);
  // mpq_div leaves its result in lowest terms, so a denominator of 1 means exactly that the
  // quotient is an integer.
  bool r = mpz_cmp_ui(mpq_denref(a), 1) == 0;
  mpq_clears(a, b, nullptr);
  return r;
}

// Tells whether a string fits a named format. A name not handled here returns true, so an unknown
// format never makes a value fail.
bool IsFormat(const std::string& format, const std::string& s) {
  // Matches the whole string, which is why the patterns below carry no anchors. Each regex is
  // compiled on first use and cached by its text for all threads; the mutex guards the map and
  // stays held during the match.
  auto matches = [&](const char* re) {
    static std::mutex mu;
    // Never deleted, so no static destructor can remove the cache while another thread still uses
    // it at exit.
    static auto* cache = new std::map<std::string, std::unique_ptr<RE2>>();
    std::lock_guard<std::mutex> l(mu);
    auto& p = (*cache)[re];
    if (!p) p = std::make_unique<RE2>(re);
    return RE2::FullMatch(s, *p);
  };
  // The layouts are written in Go's style, where the date 2006-01-02 and the time 15:04:05 stand
  // for the fields to parse.
  if (format == "date-time") return tarqo::Time::Parse(tarqo::Time::RFC3339, s).ok();
  if (format == "date") return tarqo::Time::Parse("2006-01-02", s).ok();
  if (format == "time") return tarqo::Time::Parse("15:04:05Z07:00", s).ok() || tarqo::Time::Parse("15:04:05.999999999Z07:00", s).ok();
  if (format == "email") return matches(R"([^@\s]+@[^@\s]+)");
  // A label has 1 to 63 characters, from one at each end and up to 61 between, and can't begin or
  // end with a hyphen. One trailing dot is allowed.
  if (format == "hostname")
    return s.size() <= 255 && matches(R"([a-zA-Z0-9]([a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])?(\.[a-zA-Z0-9]([a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])?)*\.?)");
  // Each part runs from 0 to 255 without leading zeros: 255 matches through 25[0-5], while 256 and
  // 01 fit no alternative.
  if (format == "ipv4") return matches(R"(((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\.){3}(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9]))");
  if (format == "ipv6") return s.find(':') != std::string::npos && matches(R"([0-9a-fA-F:.]+)");
  if (format == "uri") return matches(R"([a-zA-Z][a-zA-Z0-9+.\-]*:[^\s]*)");
  if (format == "uri-reference") return matches(R"([^\s]*)");
  if (format == "uuid") return matches(R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})");
  if (format == "regex") return RE2(s, RE2::Quiet).ok();
  // The empty pointer is valid and means the whole document. In other pointers a tilde must be
  // followed by 0 or 1.
  if (format == "json-pointer") return s.empty() || (s[0] == '/' && matches(R"((/([^~/]|~[01])*)*)"));
  return true;
}

// Walks a value along the Node graph and collects errors. There are two ways down: Validate
// returns a separate Outcome that the caller may merge, compare or drop, while Recursive writes
// straight into the caller's. The path in ctx is shared by all levels, so each push needs its pop
// before anything else is reported.
class Validator {
 public:
  Outcome Validate(const Node* n, const Value& v, std::vector<std::string>& ctx) {
    Outcome r;
    Recursive(n, v, ctx, &r);
    return r;
  }

 private:
  void Add(Outcome* r, const std::vector<std::string>& ctx, std::string type, std::string desc) {
    r->errors.push_back({std::move(type), FieldOf(ctx), std::move(desc)});
  }

  // The limit ends schemas that refer to themselves without moving into the value, such as
  // {"$ref": "#"}, which would otherwise exhaust the stack. Reaching it is recorded as an error,
  // so that branch counts as invalid.
  void Recursive(const Node* n, const Value& v, std::vector<std::string>& ctx, Outcome* r) {
    if (++depth_ > 500) {
      depth_--;
      Add(r, ctx, "internal", "Internal Error maximum recursion depth reached");
      return;
    }
    Check(n, v, ctx, r);
    depth_--;
  }

  bool Typed(const Node* n, const std::string& t) const {
    return std::find(n->types.begin(), n->types.end(), t) != n->types.end();
  }

  // A single type stands bare, as in "string"; several are shown in schema order, as in
  // "[string,null]".
  std::string Expected(const Node* n) const {
    if (n->types.size() == 1) return n->types[0];
    std::string s = "[";
    for (size_t i = 0; i < n->types.size(); i++) s += (i ? "," : "") + n->types[i];
    return s + "]";
  }

  // Applies one node to one value. The order of the steps is the order of errors in the result:
  // combinators, then checks for the value's kind, then const and enum, and last the named
  // properties.
  void Check(const Node* n, const Value& v, std::vector<std::string>& ctx, Outcome* r) {
    if (n->isBool) {
      if (!n->boolValue) Add(r, ctx, "false", "False always fails validation");
      return;
    }
    if (n->ref) {
      Recursive(n->ref, v, ctx, r);
      return;
    }
    if (!n->types.empty()) {
      std::string given = TypeOf(v);
      // An integer satisfies "number", but a fraction doesn't satisfy "integer".
      bool ok = Typed(n, given) || (given == "integer" && Typed(n, "number"));
      if (!ok) {
        Add(r, ctx, "invalid_type", "Invalid type. Expected: " + Expected(n) + ", given: " + given);
        // With the wrong type nothing else is checked, which leaves one clear error and no points,
        // so this alternative loses to one that got further.
        return;
      }
    }
    Combinators(n, v, ctx, r);
    switch (v.kind()) {
      case Kind::Number: Number(n, v, ctx, r); break;
      case Kind::String: String(n, v, ctx, r); break;
      case Kind::Array:
      case Kind::Set: Array(n, v, ctx, r); break;
      case Kind::Object: Object(n, v, ctx, r); break;
      default: break;
    }
    Common(n, v, ctx, r);
    if (v.Is(Kind::Object)) {
      for (const auto& [name, c] : n->properties) {
        const Term* t = v.Get(Value::String(name));
        // A missing property is no error here; that is for "required" in Object to report.
        if (!t) continue;
        ctx.push_back(name);
        Recursive(c, t->value, ctx, r);
        ctx.pop_back();
      }
    }
    r->score++;
  }

  // Applies the keywords that combine schemas. They all judge the same value at the same path, so
  // ctx isn't changed here.
  void Combinators(const Node* n, const Value& v, std::vector<std::string>& ctx, Outcome* r) {
    if (!n->anyOf.empty()) {
      bool ok = false;
      std::optional<Outcome> best;
      // Stops at the first schema that accepts the value. If none does, the general error comes
      // first, followed by the errors of the alternative with the highest score; on a tie the
      // earlier one stays.
      for (const Node* s : n->anyOf) {
        Outcome sub = Validate(s, v, ctx);
        if (sub.Valid()) {
          ok = true;
          break;
        }
        if (!best || sub.score > best->score) best = std::move(sub);
      }
      if (!ok) {
        Add(r, ctx, "number_any_of", "Must validate at least one schema (anyOf)");
        if (best) r->Merge(*best);
      }
    }
    if (!n->oneOf.empty()) {
      int valid = 0;
      std::optional<Outcome> best;
      // Can't stop at a match, since a second one makes the value invalid. If several match, only
      // the general error is added, because there is no failed alternative to explain it.
      for (const Node* s : n->oneOf) {
        Outcome sub = Validate(s, v, ctx);
        if (sub.Valid()) valid++;
        else if (valid == 0 && (!best || sub.score > best->score)) best = std::move(sub);
      }
      if (valid != 1) {
        Add(r, ctx, "number_one_of", "Must validate one and only one schema (oneOf)");
        if (valid == 0 && best) r->Merge(*best);
      }
    }
    if (!n->allOf.empty()) {
      size_t valid = 0;
      for (const Node* s : n->allOf) {
        Outcome sub = Validate(s, v, ctx);
        if (sub.Valid()) valid++;
        // Merged whether valid or not, so the errors of the parts stand before the summary error,
        // and points are counted from all parts.
        r->Merge(sub);
      }
      if (valid != n->allOf.size()) Add(r, ctx, "number_all_of", "Must validate all the schemas (allOf)");
    }
    // Only the verdict of the inner schema counts; its errors explain nothing, as failing is
    // what's wanted.
    if (n->notSchema && Validate(n->notSchema, v, ctx).Valid()) Add(r, ctx, "number_not", "Must not validate the schema (not)");
    if (v.Is(Kind::Object)) {
      // Goes by the document's keys in sorted order, so errors follow the document and not the
      // schema.
      for (const auto* kv : v.SortedItems()) {
        if (!kv->first.value.Is(Kind::String)) continue;
        const std::string& key = kv->first.value.Str();
        for (const auto& [name, keys] : n->depArrays)
          if (name == key)
            for (const auto& k : keys)
              if (!v.Get(Value::String(k))) Add(r, ctx, "missing_dependency", "Has a dependency on " + k);
        for (const auto& [name, s] : n->depSchemas)
          if (name == key) Recursive(s, v, ctx, r);
      }
    }
    if (n->ifSchema) {
      // The errors of "if" are dropped: a failed condition selects "else" and isn't a failure
      // itself.
      bool ifValid = Validate(n->ifSchema, v, ctx).Valid();
      if (n->thenSchema && ifValid) {
        Outcome sub = Validate(n->thenSchema, v, ctx);
        if (!sub.Valid()) {
          Add(r, ctx, "condition_then", "Must validate \"then\" as \"if\" was valid");
          r->Merge(sub);
        }
      }
      if (n->elseSchema && !ifValid) {
        Outcome sub = Validate(n->elseSchema, v, ctx);
        if (!sub.Valid()) {
          Add(r, ctx, "condition_else", "Must validate \"else\" as \"if\" was not valid");
          r->Merge(sub);
        }
      }
    }
    r->score++;
  }

  void Number(const Node* n, const Value& v, std::vector<std::string>& ctx, Outcome* r) {
    if (n->multipleOf && !MultipleOf(v, *n->multipleOf))
      Add(r, ctx, "multiple_of", "Must be a multiple of " + NumText(*n->multipleOf));
    if (n->maximum) {
      // Compare gives the sign of value minus bound. With a maximum of 10 and the value 10 it is
      // 0, which fails only when the bound is exclusive.
      int c = v.Compare(*n->maximum);
      if (n->exclusiveMax && c >= 0) Add(r, ctx, "number_lt", "Must be less than " + NumText(*n->maximum));
      if (!n->exclusiveMax && c > 0) Add(r, ctx, "number_lte", "Must be less than or equal to " + NumText(*n->maximum));
    }
    if (n->minimum) {
      int c = v.Compare(*n->minimum);
      if (n->exclusiveMin && c <= 0) Add(r, ctx, "number_gt", "Must be greater than " + NumText(*n->minimum));
      if (!n->exclusiveMin && c < 0) Add(r, ctx, "number_gte", "Must be greater than or equal to " + NumText(*n->minimum));
    }
    r->score++;
  }

  void String(const Node* n, const Value& v, std::vector<std::string>& ctx, Outcome* r) {
    const std::string& s = v.Str();
    // Lengths count characters, not bytes: "é" takes two bytes in UTF-8 but counts as one.
    int64_t len = static_cast<int64_t>(RuneCount(s));
    if (n->minLength && len < *n->minLength)
      Add(r, ctx, "string_gte", "String length must be greater than or equal to " + std::to_string(*n->minLength));
    if (n->maxLength && len > *n->maxLength)
      Add(r, ctx, "string_lte", "String length must be less than or equal to " + std::to_string(*n->maxLength));
    // The pattern may match anywhere in the string, so "b" accepts "abc"; a schema that means the
    // whole string has to write ^ and $.
    if (n->pattern && !RE2::PartialMatch(s, *n->pattern))
      Add(r, ctx, "pattern", "Does not match pattern '" + n->patternText + "'");
    if (!n->format.empty() && !IsFormat(n->format, s))
      Add(r, ctx, "format", "Does not match format '" + n->format + "'");
    r->score++;
  }

  void Array(const Node* n, const Value& v, std::vector<std::string>& ctx, Outcome* r) {
    // Gives arrays and sets the same indexed view. A set has no positions of its own, so its
    // sorted order supplies the indexes used in paths and messages.
    std::vector<const Term*> items;
    if (v.Is(Kind::Set)) {
      for (const Term* t : v.SortedElems()) items.push_back(t);
    } else {
      for (const auto& t : v.Elems()) items.push_back(&t);
    }
    auto at = [&](size_t i, const Node* s) {
      ctx.push_back(std::to_string(i));
      r->Merge(Validate(s, items[i]->value, ctx));
      ctx.pop_back();
    };
    if (n->itemsSingle) {
      for (size_t i = 0; i < items.size(); i++) at(i, n->itemsSingle);
    } else if (n->itemsIsList && !n->itemsList.empty()) {
      size_t k = n->itemsList.size();
      for (size_t i = 0; i < k && i < items.size(); i++) at(i, n->itemsList[i]);
      // With two schemas and four elements, elements 2 and 3 go to the additionalItems schema. If
      // it is false, the array gets one error, however many elements are too many.
      if (k < items.size() && n->hasAdditionalItems) {
        if (n->additionalItems) {
          for (size_t i = k; i < items.size(); i++) at(i, n->additionalItems);
        } else if (!n->additionalItemsBool) {
          Add(r, ctx, "array_no_additional_items", "No additional items allowed on array");
        }
      }
    }
    int64_t count = static_cast<int64_t>(items.size());
    if (n->minItems && count < *n->minItems)
      Add(r, ctx, "array_min_items", "Array must have at least " + std::to_string(*n->minItems) + " items");
    if (n->maxItems && count > *n->maxItems)
      Add(r, ctx, "array_max_items", "Array must have at most " + std::to_string(*n->maxItems) + " items");
    if (n->uniqueItems) {
      // Compares each element with the earlier ones, nearest first, and reports at most one pair
      // per element. For [1,1,1] that gives items[0,1] and items[1,2], but not items[0,2].
      for (size_t j = 0; j < items.size(); j++)
        for (size_t i = j; i-- > 0;)
          if (items[i]->value.Equal(items[j]->value)) {
            Add(r, ctx, "unique", "array items[" + std::to_string(i) + "," + std::to_string(j) + "] must be unique");
            break;
          }
    }
    if (n->contains) {
      bool ok = false;
      std::optional<Outcome> best;
      // One matching element is enough. An empty array has none, so it fails with the general
      // error alone.
      for (size_t i = 0; i < items.size(); i++) {
        ctx.push_back(std::to_string(i));
        Outcome sub = Validate(n->contains, items[i]->value, ctx);
        ctx.pop_back();
        if (sub.Valid()) {
          ok = true;
          break;
        }
        if (!best || sub.score > best->score) best = std::move(sub);
      }
      if (!ok) {
        Add(r, ctx, "contains", "At least one of the items must match");
        if (best) r->Merge(*best);
      }
    }
    r->score++;
  }

  void Object(const Node* n, const Value& v, std::vector<std::string>& ctx, Outcome* r) {
    int64_t count = static_cast<int64_t>(v.Len());
    if (n->minProps && count < *n->minProps)
      Add(r, ctx, "array_min_properties", "Must have at least " + std::to_string(*n->minProps) + " properties");
    if (n->maxProps && count > *n->maxProps)
      Add(r, ctx, "array_max_properties", "Must have at most " + std::to_string(*n->maxProps) + " properties");
    for (const auto& req : n->required) {
      // Each required property that is present earns a point, so among failed alternatives the one
      // sharing more properties with the object tends to be reported.
      if (v.Get(Value::String(req))) r->score++;
      else Add(r, ctx, "required", req + " is required");
    }
    for (const auto* kv : v.SortedItems()) {
      std::string key = kv->first.value.Is(Kind::String) ? kv->first.value.Str() : kv->first.value.String();
      bool found = false;
      // A named property only exempts its key from additionalProperties here; its value is checked
      // later, at the end of Check.
      for (const auto& [name, c] : n->properties) found = found || name == key;
      bool pp = false;
      // No break after a match: a key may fit several patterns, and its value must satisfy the
      // schema of each one. The regex is known to compile, since Fill has tested it.
      for (const auto& [pat, c] : n->patternProps) {
        RE2 re(pat, RE2::Quiet);
        if (!RE2::PartialMatch(key, re)) continue;
        pp = true;
        ctx.push_back(key);
        r->Merge(Validate(c, kv->second.value, ctx));
        ctx.pop_back();
      }
      if (pp) r->score++;
      // Applies only to keys that are neither named in "properties" nor matched by a pattern. When
      // they are forbidden, the error is placed on the object and names the key in its text.
      if (!found && !pp && n->hasAdditionalProps) {
        if (n->additionalProps) {
          ctx.push_back(key);
          r->Merge(Validate(n->additionalProps, kv->second.value, ctx));
          ctx.pop_back();
        } else if (!n->additionalPropsBool) {
          Add(r, ctx, "additional_property_not_allowed", "Additional property " + key + " is not allowed");
        }
      }
    }
    if (n->propertyNames) {
      for (const auto* kv : v.SortedItems()) {
        std::string key = kv->first.value.Is(Kind::String) ? kv->first.value.Str() : kv->first.value.String();
        // The key itself is validated as a string value. The path stays that of the object, as a
        // name has no path of its own.
        Outcome sub = Validate(n->propertyNames, Value::String(key), ctx);
        if (!sub.Valid()) {
          Add(r, ctx, "invalid_property_name", "Property name of \"" + key + "\" does not match");
          r->Merge(sub);
        }
      }
    }
    r->score++;
  }

  // Checks that apply to every kind of value. These messages name the field themselves, and
  // MatchSchema puts it in front again, so a failed const reads "a: a does not match: 1".
  void Common(const Node* n, const Value& v, std::vector<std::string>& ctx, Outcome* r) {
    std::string field = FieldOf(ctx);
    if (n->constValue && !n->constValue->Equal(v))
      Add(r, ctx, "const", field + " does not match: " + JSONText(*n->constValue));
    if (!n->enumValues.empty()) {
      bool ok = false;
      for (const auto& e : n->enumValues) ok = ok || e.Equal(v);
      if (!ok) {
        std::string allowed;
        for (size_t i = 0; i < n->enumValues.size(); i++) allowed += (i ? ", " : "") + JSONText(n->enumValues[i]);
        Add(r, ctx, "enum", field + " must be one of the following: " + allowed);
      }
    }
    r->score++;
  }

  int depth_ = 0;
};

// A schema or document operand: an object (or boolean schema), or its JSON text.
Error Parse(const Value& v, Value* out) {
  // A string is always read as JSON text, so a document that is itself a string needs its own
  // quotes. The text may hold any JSON value: "true" gives a boolean schema, which can't be passed
  // as a plain operand.
  if (v.Is(Kind::String)) {
    auto r = ParseJSONValue(v.Str());
    if (!r.ok()) return BuiltinError("invalid JSON string");
    *out = *r;
    return {};
  }
  *out = v;
  return {};
}

// Owns the nodes that root points into, so it must outlive every use of root.
struct CompiledSchema {
  std::vector<std::unique_ptr<Node>> nodes;
  Node* root = nullptr;
};

Error CompileSchema(const Value& operand, CompiledSchema* c) {
  Value schema;
  REGO_BI_TRY(Parse(operand, &schema));
  Compiler comp(schema);
  Error e = comp.Compile(&c->root);
  // Has to happen before comp goes out of scope, or root would point to freed nodes. After an
  // error the nodes may be only partly filled and must not be used for validation.
  c->nodes = comp.TakeNodes();
  return e;
}

Error VerifySchema(BuiltinContext&, Args a, Out out) {
  if (!a[0].Is(Kind::String) && !a[0].Is(Kind::Object)) return OperandTypeError(1, a[0], "one of {string, object}");
  CompiledSchema c;
  // A schema that doesn't compile, or text that isn't JSON, is an answer here and not a failure of
  // the call: the result is [false, message]. Only an operand of the wrong kind is returned as an
  // error.
  if (Error e = CompileSchema(a[0], &c)) {
    *out = Value::Array({Term(Value::Bool(false)), Term(Value::String("jsonschema: " + e.Message()))});
    return {};
  }
  *out = Value::Array({Term(Value::Bool(true)), Term(Value::Null())});
  return {};
}

// Takes the document first and the schema second. Unlike VerifySchema it returns an invalid schema
// or unreadable text as an error, since there is no verdict to give; [false, errors] means that a
// valid schema rejected the document.
Error MatchSchema(BuiltinContext&, Args a, Out out) {
  if (!a[0].Is(Kind::String) && !a[0].Is(Kind::Object)) return OperandTypeError(1, a[0], "one of {string, object}");
  if (!a[1].Is(Kind::String) && !a[1].Is(Kind::Object)) return OperandTypeError(2, a[1], "one of {string, object}");
  Value doc;
  REGO_BI_TRY(Parse(a[0], &doc));
  CompiledSchema c;
  REGO_BI_TRY(CompileSchema(a[1], &c));
  // Starts empty, so errors on the document itself carry the field "(Root)".
  std::vector<std::string> ctx;
  Outcome r = Validator().Validate(c.root, doc, ctx);
  std::vector<Term> errs;
  // Keeps the order in which the Validator found the errors. "error" holds field and description
  // together, so a missing property reads "(Root): name is required".
  for (const auto& e : r.errors) {
    std::string full = e.field + ": " + e.desc;
    errs.emplace_back(Value::Object({{Term(Value::String("error")), Term(Value::String(full))},
                                     {Term(Value::String("type")), Term(Value::String(e.type))},
                                     {Term(Value::String("field")), Term(Value::String(e.field))},
                                     {Term(Value::String("desc")), Term(Value::String(e.desc))}}));
  }
  *out = Value::Array({Term(Value::Bool(r.Valid())), Term(Value::Array(std::move(errs)))});
  return {};
}

}  // namespace

void RegisterJSONSchemaBuiltins(BuiltinRegistry& r) {
  using namespace types;
  // Matches the operand kinds that both functions test for at run time. The result types declared
  // below must be kept in step with the arrays and object keys those functions build.
  TypeRef strOrObj = AnyOf({S(), Obj(Any(), Any())});
  Add(r, "json.verify_schema", Fn({strOrObj}, ArrOf({B(), AnyOf({Null(), S()})})), VerifySchema, true);
  Add(r, "json.match_schema", Fn({strOrObj, strOrObj}, ArrOf({B(), Arr(ObjProps({{"desc", S()}, {"error", S()}, {"field", S()}, {"type", S()}}))})),
      MatchSchema, true);
}

}  // namespace rego
