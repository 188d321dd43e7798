// The general renderer of type package templates with its built-in
// functions, the conversions between template values and JSON values, and
// the converters of typed settings values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "services/systems/system-types/records.h"
#include "template/template.h"
#include "utils/ferrors/result.h"
#include "utils/types/convert.h"

namespace tarqo::systemtypes::utils {

// Renders text with values as data, the built-in functions below and funcs
// over them (a given name replaces a built-in):
//   b64enc     standard base64 with padding
//   quote      each non-null argument as a double-quoted literal of its
//              default text form, joined with blanks
//   indent     n blanks, then the text with every line break followed by them
//   nindent    a line break, then indent
//   int        a lenient integer (lenientInt), never an error
//   toYaml     the value as block YAML, keys sorted, ending in a line break
//   include    ignores its arguments: partial rendered with the same values
//              and functions (no partial of its own), or "" without one
//   sha256sum  hexadecimal SHA-256 of the text
// A key missing from a map prints "<no value>". Parse and execution
// failures, a function's error among them, come back as the engine's errors.
// A budget, when given, is charged with the execution's steps and output
// beside the engine's bounds of one template.
Result<std::string> RenderTemplate(std::string_view text, const tmpl::Value& values, const tmpl::FuncMap& funcs,
                                   std::optional<std::string_view> partial = std::nullopt,
                                   tmpl::Budget* budget = nullptr);

// The lenient integer of "int": numbers (fractions cut off), booleans (1, 0),
// texts and number texts with an optional base prefix and an optional
// fraction of zeros ("10.0"); anything else 0.
int64_t lenientInt(const tmpl::Value& v);

// A JSON value as templates see it: numbers keep their text (json.Number).
tmpl::Value FromJson(const json::Json& v);
// A template value as JSON: integers and floats as numbers, times as RFC 3339
// texts with nanoseconds; functions and non-finite floats fail as the JSON
// encoder fails on them.
Result<json::Json> ToJson(const tmpl::Value& v);
// A template value as the value conversions take it: texts, native numbers,
// booleans and times as they are, number texts as JSON numbers, lists and
// maps as JSON values, nil as nothing.
Result<tarqo::utils::types::Value> ToConvertible(const tmpl::Value& v);
// A converted value as a template value (nothing is null).
tmpl::Value FromConverted(const tarqo::utils::types::Value& v);

// Converters of typed settings values. Failures are invalid-parameter
// errors: "Invalid parameters: " and the cause.
//   StringParameter: null is ""; else the "string" conversion.
//   BooleanParameter: null and "" are false; else the "boolean" conversion.
//   IntParameter: null and "" are 0; else the "integer" conversion.
//   SecondsRangeParameter: null and "" are 0-0; an integer n is n-n; else the
//     text split at ",", "-", ";" and blanks into at most two decimal numbers
//     below 2^62 ("there can be at most 2 numbers in seconds range"), one
//     giving both ends, none 0-0.
//   LabelsParameter: null and "" give no map; else the text split at blanks,
//     ",", ":", ";" and "=" into key and value pairs ("odd number of
//     elements in map string"), a later key winning.
Result<std::string> StringParameter(const json::Json& v);
Result<bool> BooleanParameter(const json::Json& v);
Result<int64_t> IntParameter(const json::Json& v);
Result<SecondsRange> SecondsRangeParameter(const json::Json& v);
Result<std::optional<std::map<std::string, std::string>>> LabelsParameter(const json::Json& v);

}  // namespace tarqo::systemtypes::utils
