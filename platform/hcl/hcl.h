// HCL2 to JSON: converts a file of HCL's native syntax (Terraform's .tf,
// .tfvars, .hcl) into JSON in the shape that Terraform policy tools read:
//
//   - the body becomes an object; an attribute becomes a member holding its value;
//   - a block becomes a member named by its type holding, for each label in
//     turn, an object keyed by that label, and finally a list of the bodies of
//     all blocks with that type and those labels, in source order:
//       resource "aws_instance" "web" {...}  ->  {"resource": {"aws_instance": {"web": [{...}]}}}
//       terraform {...}                      ->  {"terraform": [{...}]}
//   - literals become JSON values, tuple and object constructors arrays and
//     objects (member by member), a string template without interpolation its
//     text; every other expression becomes its interpolation text: "${" + the
//     expression's source + "}", and a template with interpolations or
//     directives its template text ("web-${var.env}", literal "${" written "$${").
//
// With Options::simplify, every expression that needs no variables and no
// functions (literals, operators, conditionals, collections, for expressions
// and templates over them) is evaluated and written as its value.
//
// The converter reads nothing but its input: no files, no environment. Its
// work and nesting are bounded, so hostile input gives an error, not a crash.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ferrors/result.h"

namespace hcl {

// A JSON value: the result of a conversion. Object members are kept in
// ascending byte order of their names; numbers keep their decimal text.
class Json {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  Json() = default;  // null
  static Json Bool(bool v);
  static Json Number(std::string text);
  static Json String(std::string text);
  static Json Array(std::vector<Json> items = {});
  static Json Object(std::map<std::string, Json> members = {});

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool BoolValue() const { return bool_; }
  // The text of a number or a string.
  const std::string& Text() const { return text_; }

  // Elements of an array, values of an object's members (in name order).
  size_t size() const { return items_.size(); }
  const Json& operator[](size_t i) const { return items_[i]; }
  const std::vector<Json>& Items() const { return items_; }
  // Names of an object's members, parallel to Items().
  const std::vector<std::string>& Keys() const { return keys_; }
  // The member with the given name, or null when absent or not an object.
  const Json* Find(std::string_view name) const;

  // JSON text: compact, or indented by two spaces with a final newline.
  std::string Dump(bool indent = false) const;

  friend bool operator==(const Json& a, const Json& b);

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Json> items_;
  std::vector<std::string> keys_;
};

struct Options {
  // Evaluate the expressions that need no variables and no functions.
  bool simplify = false;
};

// The payload of a syntax or conversion error: where in the input it lies.
// Line and column count from 1; the column counts characters.
struct Diagnostic {
  std::string filename;
  int line = 0;
  int column = 0;
  size_t offset = 0;
  std::string message;  // without the position
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// Converts HCL native syntax to JSON. The file name only labels error
// messages ("main.tf:3:7: ..."; without a name "3:7: ...").
tarqo::Result<Json> Convert(std::string_view src, std::string_view filename = {},
                            const Options& options = {});

// The same, as compact JSON text.
tarqo::Result<std::string> ConvertToJSON(std::string_view src, std::string_view filename = {},
                                         const Options& options = {});

}  // namespace hcl
