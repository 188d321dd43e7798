// Kubernetes-style JSONPath templates over JSON document values, as
// `kubectl -o jsonpath=...` reads them.
//
// A template is text with actions in braces: "{.items[*].metadata.name}".
// Inside an action: "$" (the root) or "@" (the current value), ".name" or
// "['name']" (a member; "['a','b']" several), ".*" or "[*]" (every member
// or element), "..name" (that member at any depth), "[i]" (negative counts
// from the end), "[start:end:step]", "[i,j]", filters "[?(@.x == 'y')]"
// with == != < <= > >= or a path alone (it exists), and quoted text
// ({"\n"}). "{range <path>}...{end}" repeats its body for every value the
// path gives, with that value as "@".
//
// Results of one action are written separated by blanks: texts as they are,
// numbers in their shortest form, booleans, "null", and objects and arrays
// as compact JSON. A member that none of the values has is an error
// ("%s is not found") unless missing keys are allowed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "json/value.h"
#include "utils/ferrors/error.h"

namespace jsonpath {

class JSONPath {
 public:
  explicit JSONPath(std::string name);
  ~JSONPath();
  JSONPath(const JSONPath&) = delete;
  JSONPath& operator=(const JSONPath&) = delete;

  // Reads a template; a malformed one fails with the reason.
  tarqo::Error Parse(std::string_view text);
  // Runs the parsed template over data and appends the output to out.
  tarqo::Error Execute(std::string& out, const tarqo::json::Json& data) const;
  void AllowMissingKeys(bool allow) { allowMissingKeys_ = allow; }
  const std::string& Name() const { return name_; }

  struct Template;

 private:
  std::string name_;
  bool allowMissingKeys_ = false;
  std::unique_ptr<Template> tmpl_;
};

}  // namespace jsonpath
