// Errors the engine reports about policies: a code, a message and a location,
// printed as the reference engine prints them ("file:row: code: message").
#pragma once

#include <string>
#include <vector>

#include "rego/value/location.h"
#include "rego/value/value.h"
#include "utils/ferrors/error.h"

namespace rego {

inline constexpr const char* kParseErr = "rego_parse_error";
inline constexpr const char* kCompileErr = "rego_compile_error";
inline constexpr const char* kTypeErr = "rego_type_error";
inline constexpr const char* kUnsafeVarErr = "rego_unsafe_var_error";
inline constexpr const char* kRecursionErr = "rego_recursion_error";

struct AstError {
  std::string code;
  std::string message;
  Location loc;
  // The offending source line and the caret index in it; empty when the
  // error has no details.
  std::string detailLine;
  int detailIdx = -1;
  // What the reference reports beside the message of type errors (the
  // types it had and wanted, ...); null when nothing.
  Value details;

  // "file:row: code: message" plus the detail lines.
  std::string String() const;
};

// A list of AstErrors; the payload of the tarqo::Error that parse and compile
// steps return, so callers find the positions with tarqo::As<AstErrors>.
struct AstErrors {
  std::vector<AstError> errors;
  // "1 error occurred: ..." / "N errors occurred:\n..."
  std::string String() const;
  tarqo::Error ToError() const;
};

AstError NewAstError(std::string code, const Location& loc, std::string message);

}  // namespace rego
