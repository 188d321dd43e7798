// YAML for the system: reading into the JSON document model, and writing in
// the block form that every YAML output of the system shares.
//
// Reading (on libyaml's event parser, see stream.h) follows YAML 1.1 as Go's YAML tools read it: plain
// scalars resolve to null ("~", "null", ""), booleans ("true", "yes", "on"
// and their negatives, in three spellings; "y" and "n" stay texts, as in
// most readers other than Go's yaml.v2), integers (decimal, "0x",
// "0o", "0b", a leading "0" for octal, "_" between digits), floats and texts;
// quoted and block scalars are texts. Numbers keep their text when it is a
// JSON number ("1.50" stays 1.50); other spellings become the decimal text of
// their value ("0x1F" is 31, ".5" is 0.5). Timestamps stay texts. Mapping
// keys become texts the same way ("1" for the key 1, "true" for yes). Merge
// keys ("<<") copy the members of the merged mappings that the mapping does
// not set itself. Aliases are expanded; the expanded size of a document is
// bounded, as is its nesting, so hostile input fails instead of exhausting
// memory or time. Infinities and NaN have no JSON form and fail.
//
// Writing produces block-style YAML: mapping keys in natural order
// (`NaturalLess`), "- " of sequence items at the indentation of their parent
// key, nested mappings indented by two blanks, texts plain where YAML reads
// them back as the same text and quoted where it does not, texts with line
// breaks as literal blocks, long texts folded at blanks past a line width of
// 80, empty mappings as {} and empty sequences as [], and a final line end.
// Texts are quoted when a common reader, YAML 1.1 or 1.2, would read them
// plain as something else or refuse them, so "yes", "on", "true", "null",
// "1e3", "2001-12-14", "<<" and "=" (merge and value keys of YAML 1.1), dates
// that do not exist ("2001-02-30") and numbers beyond any range ("1.0e+400",
// hexadecimal beyond 64 bits) are quoted while "y" and "n" are written plain.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "utils/ferrors/result.h"

namespace yaml {

// ---- Reading ----------------------------------------------------------------

// A mapping key given more than once in one mapping.
struct RepeatedKey {
  std::string path;  // the mapping's place: "" for the top, "checks", "a.b[2]"
  std::string key;
  int line = 0;       // of the repeat, counted from 1
  int firstLine = 0;  // of the first occurrence
};

struct ReadOptions {
  // Refuse mapping keys that are not texts (numbers, booleans, null,
  // collections) instead of writing them as texts; the error carries a
  // NonTextKey.
  bool textKeysOnly = false;
  // The most values a document may expand to (aliases counted at every use);
  // 0 means 1000000 plus 20 per byte of input. The error carries a
  // TooManyValues.
  int64_t maxValues = 0;
  // Every scalar is the text as written, but for plain null ("", "~",
  // "null" in three spellings); no merge keys.
  bool textScalars = false;
  // When set, receives every key given again in the same mapping, in the
  // order met (keys taken over with "<<" do not count). The document is
  // still read, the last of the repeats winning, as it does without.
  std::vector<RepeatedKey>* repeatedKeys = nullptr;
};

struct TooManyValues {};

// The payload of the error for a refused mapping key: the key as Go's %v
// shows a scalar ("1", "true", "<nil>"), or the compact JSON of a collection.
struct NonTextKey {
  std::string key;
};

// The first document of the text as a JSON value; an empty document (or
// none) is null. Later documents are not read.
tarqo::Result<tarqo::json::Json> Parse(std::string_view text, const ReadOptions& options = {});

// Every document of the text, in order (none for an empty text).
tarqo::Result<std::vector<tarqo::json::Json>> ParseAll(std::string_view text, const ReadOptions& options = {});

// ---- Writing ----------------------------------------------------------------

// A value to write. Mapping members keep the order they are given in, so a
// record's fields can be written in their own order; `FromJson` sorts keys.
class Node {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Plain, Sequence, Mapping };

  Node() = default;  // null
  static Node Bool(bool v);
  // A number written as the given text.
  static Node Number(std::string text);
  // A text: written plain when YAML reads it back as this text, else quoted
  // (or as a literal block when it holds line breaks).
  static Node String(std::string text);
  // A text written plain as long as YAML syntax allows it, even when it
  // reads back as something else (points in time: 2020-01-02T03:04:05Z).
  static Node Plain(std::string text);
  static Node Sequence(std::vector<Node> items = {});
  static Node Mapping(std::vector<std::pair<std::string, Node>> members = {});

  Kind kind() const { return kind_; }
  bool BoolValue() const { return bool_; }
  const std::string& Text() const { return text_; }
  const std::vector<Node>& Items() const { return items_; }
  // Keys of a mapping, parallel to Items().
  const std::vector<std::string>& Keys() const { return keys_; }

  void Append(Node item);
  void Add(std::string key, Node value);

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Node> items_;
  std::vector<std::string> keys_;
};

struct WriteOptions {
  // Numbers as 64-bit floating-point values (written in their shortest form,
  // 1e+06 for a million), as when JSON was first decoded into doubles.
  // Otherwise a number that is an integer of 64 bits is written in decimal
  // and any other in the shortest floating-point form.
  bool numbersAsDoubles = false;
  // With numbersAsDoubles: integers beyond 2^53, which a double cannot hold
  // exactly, keep their text (as the command line's JSON output keeps them).
  bool exactBigIntegers = false;
  // Numbers as YAML 1.1 readers read them back, which take "1e+06" for a
  // text: an integer keeps its digits whatever its size, and any other
  // number written in exponent form has a "." in its mantissa and a sign in
  // its exponent (1.0e-07, 1.5e+06). A number no double holds (beyond the
  // range, or too small to be anything but zero) keeps its own digits in
  // that form (1.0e+400). Other numbers read as numbersAsDoubles says.
  bool yaml11Numbers = false;
};

// A document value as a node, mapping keys in natural order.
Node FromJson(const tarqo::json::Json& value, const WriteOptions& options = {});

// The YAML text of a node, ending in a line end.
std::string Write(const Node& node);

// Write(FromJson(value, options)), written straight from the value.
std::string Marshal(const tarqo::json::Json& value, const WriteOptions& options = {});
// The same text handed to out in pieces as it is made.
void Marshal(const tarqo::json::Json& value, const WriteOptions& options, std::ostream& out);

// The order of mapping keys: at the first differing character two letters
// compare by code point, a letter sorts after any other character, and runs
// of digits compare by their numeric value; a key that is a prefix of
// another comes first.
bool NaturalLess(std::string_view a, std::string_view b);

// True when a plain scalar of this text reads back as this text in the
// common readers (not as null, a boolean, a number or a timestamp, and is
// not refused).
bool ResolvesToText(std::string_view plain);

}  // namespace yaml
