// Reading Rego values from JSON and YAML text and writing them as JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "rego/value/value.h"
#include "utils/ferrors/result.h"

namespace rego {

// Parses one JSON document into a value (numbers keep their text) as the
// reference engine reads data files and json.unmarshal's argument: a byte
// that is not UTF-8 inside a string reads as U+FFFD (one per byte), so do
// unpaired surrogate escapes; errors are Go's texts ("unexpected EOF",
// "invalid character 'ï' looking for beginning of value", ...). A number
// the reference refuses to read (num::ReadRefusal) makes valid JSON an
// error too: "invalid number: number too big". With a budget, every value
// read takes its share, and the read stops once it is spent.
tarqo::Result<Value> ParseJSONValue(std::string_view text, ValueBudget* budget = nullptr);
// The error of a read that spent its budget: "document exceeds N bytes of values".
tarqo::Error ValueBudgetError(const ValueBudget& budget);
// "invalid number: <why>" for a non-empty num::ReadRefusal.
tarqo::Error RefusedNumberError(std::string_view refusal);
// True for the errors of RefusedNumberError: the text is valid JSON.
bool IsRefusedNumber(const tarqo::Error& err);
// An input document (`-i`): as ParseJSONValue, after a byte-order mark at
// the start, which the reference skips there (a data file with one is
// refused).
tarqo::Result<Value> ParseJSONInput(std::string_view text);
// Parses a YAML data or input file (JSON is YAML too) as the reference
// engine reads one: YAMLRules::Files of value_yaml.h (a budget as above).
tarqo::Result<Value> ParseYAMLValue(std::string_view text, ValueBudget* budget = nullptr);

struct JSONOptions {
  // Indent per level; 0 writes compact JSON.
  int indent = 0;
  // Escape <, > and & as \u003c ... (Go's encoding/json default).
  bool escapeHTML = true;
  // Write object keys in sorted order (Go's maps) instead of insertion order.
  bool sortKeys = true;
};

// Writes `v` as JSON: sets become arrays in sorted order, non-string object
// keys become their JSON text. Values that are not JSON (vars, refs,
// comprehensions) are written as their Rego text in a string.
std::string ToJSON(const Value& v, const JSONOptions& opts = {});
void AppendJSON(std::string* out, const Value& v, const JSONOptions& opts = {}, int depth = 0);

// Bounds for JSON texts of values from outside. An object keyed by objects
// has each key's JSON text escaped in its own: the texts double with each
// level, and thirty levels written in a few hundred bytes of Rego take
// gigabytes.
inline constexpr size_t kMaxJSONKeyText = size_t(1) << 20;
inline constexpr size_t kMaxJSONText = size_t(1) << 30;
// As AppendJSON and ToJSON, or an error naming the limit passed: the text
// longer than `limit` bytes, or a key's text longer than kMaxJSONKeyText.
// On error nothing is appended.
tarqo::Error AppendJSONWithin(std::string* out, const Value& v, size_t limit, const JSONOptions& opts = {},
                              int depth = 0);
tarqo::Result<std::string> ToJSONWithin(const Value& v, size_t limit, const JSONOptions& opts = {});
// A Go-style JSON string literal.
void AppendJSONString(std::string* out, std::string_view s, bool escapeHTML = true);

}  // namespace rego
