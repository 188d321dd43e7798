// Lookups of values in JSON text by dotted paths, without building a
// document: the value found keeps its raw text and its position, so that a
// caller can print it as it stands or replace it in place.
//
// Paths: member names separated by "."; "\" takes the next character
// literally ("a\.b" is the member "a.b"); "*" (any run) and "?" (one
// character) match member names, the first match wins; on an array a
// decimal segment selects an element; "#" alone gives the number of
// elements and "#.rest" the values of "rest" in every element, as an array;
// "#(cond)" gives the first element that meets a condition and "#(cond)#"
// all of them, where cond is "path op value" (op one of == != < <= > >= %
// !%, % matching a pattern with * and ?) or a path alone (the element has
// it). Text that is not JSON is read as far as it goes; nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ferrors/result.h"

namespace jsonquery {

enum class Type { Absent, Null, False, True, Number, String, JSON };

struct Result {
  static constexpr size_t npos = static_cast<size_t>(-1);

  Type type = Type::Absent;
  std::string raw;  // the value's text exactly as in the source
  std::string str;  // the decoded text of a string
  double num = 0;   // the value of a number
  // Offset of raw in the source text; npos for a value made up by the path ("#").
  size_t index = npos;

  bool Exists() const { return type != Type::Absent; }
  bool IsArray() const { return type == Type::JSON && !raw.empty() && raw[0] == '['; }
  bool IsObject() const { return type == Type::JSON && !raw.empty() && raw[0] == '{'; }

  // The text form: a string's text; "true"/"false"; a number's raw text when
  // it is an integer or no double holds it (1e400), else its shortest plain
  // decimal form; the raw text of
  // an object or array; "" for null or absent.
  std::string String() const;
  // True, a number other than 0, or a string that reads as true (Go's ParseBool).
  bool Bool() const;
  // A number (exact for integer texts within 64 bits, else truncated), a
  // string of an integer, 1 for true; otherwise 0.
  int64_t Int() const;
  double Float() const;

  // The elements of an array; no items for null or absent; the value itself
  // for anything else.
  std::vector<Result> Array() const;
  // Members of an object (key, value) or elements of an array (key absent);
  // fn returns false to stop.
  void ForEach(const std::function<bool(const Result& key, const Result& value)>& fn) const;
  // A lookup inside this value (positions stay relative to the source text).
  Result Get(std::string_view path) const;
};

// The value at path; the whole text for an empty path.
Result Get(std::string_view json, std::string_view path);
// The first value of the text.
Result Parse(std::string_view json);
// The raw text of the value at path as it stands in json, without a copy;
// empty when nothing is there, none when the path makes the value up ("#"
// steps), which only Get gives.
std::optional<std::string_view> RawAt(std::string_view json, std::string_view path);

// Replaces the existing value at a plain path (names and indexes only) with
// raw JSON text. Fails when the path holds "#", "*" or "?" or leads nowhere.
tarqo::Result<std::string> SetRaw(std::string_view json, std::string_view path, std::string_view raw);

// "*" matches any run of characters and "?" one character (UTF-8 aware).
bool Match(std::string_view text, std::string_view pattern);

}  // namespace jsonquery
