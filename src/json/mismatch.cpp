/*
 * Turns a decoder's type mismatch into a sentence by translating its two terms, the type wanted
 * and the value met, and wrapping the original error under the new message.
 */
#include "json/mismatch.h"

#include <string>

#include "json/record.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace tarqo::json {

namespace {

// What a Go type name of the decoder stands for, in words.
std::string_view ExpectedInWords(std::string_view goType) {
  if (goType.starts_with("[]")) return "a list";
  if (goType == "string") return "a string";
  if (goType == "bool") return "a boolean";
  if (goType == "time.Time") return "an RFC 3339 time";
  if (goType == "time.Duration") return "an integer of nanoseconds";
  // Prefixes take in the sized types too, such as int64 and uint8.
  for (std::string_view integer : {"int", "uint"}) {
    if (goType.starts_with(integer)) return "an integer";
  }
  for (std::string_view number : {"float", "json.Number"}) {
    if (goType.starts_with(number)) return "a number";
  }
  // Whatever is left, such as a record's type name, counts as an object.
  return "an object";
}

// What the decoder found ("array", "number 1.5", "string \"x\""), in words.
std::string FoundInWords(std::string_view value) {
  // The 7 skips "number " with its space, so "number 1.5" gives "the number 1.5".
  if (value.starts_with("number ")) return "the number " + std::string(value.substr(7));
  if (value == "bool") return "a boolean";
  if (value == "null") return "null";
  // Other words keep their detail: string "x" becomes a string "x".
  std::string_view article = value == "array" || value == "object" ? "an " : "a ";
  return std::string(article) + std::string(value);
}

}  // namespace

Error MismatchInWords(const Error& decodeErr, std::string_view whole) {
  const auto* mismatch = As<UnmarshalTypeError>(decodeErr);
  if (!mismatch) return decodeErr;
  std::string where = mismatch->Field.empty() ? std::string(whole) : Sprintf("%q", mismatch->Field);
  return Error::Wrap(
      Sprintf("%s is %s, expected %s", where, FoundInWords(mismatch->Value), ExpectedInWords(mismatch->Type)),
      decodeErr);
}

}  // namespace tarqo::json
