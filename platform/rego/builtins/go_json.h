// JSON syntax checks that report errors in the words of the libraries the
// reference engine uses, since those texts are part of built-in results:
// Go's encoding/json scanner, and the fast JSON parser of its JWS layer.
#pragma once

#include <string>
#include <string_view>

namespace rego::gojson {

// Go's json.Valid.
bool Valid(std::string_view s);

// The error of decoding one value with Go's json.Decoder and then asking for
// the next token (how the reference reads JSON documents): empty when `s` is
// one JSON value; "EOF" for blank input; "unexpected EOF" for a cut value;
// "invalid character 'x' looking for beginning of value" and the like.
std::string DecodeError(std::string_view s);

// The error of Go's json.Unmarshal ("unexpected end of JSON input", ...);
// empty when valid.
std::string UnmarshalError(std::string_view s);

// Looks up a top-level string member as the reference's JWS layer does. On
// failure returns its message ("jwsbb: header \"alg\" not found", "cannot
// parse JSON: ...", "value doesn't contain string; it contains number").
std::string LookupHeaderString(std::string_view json, std::string_view key, std::string* out);

}  // namespace rego::gojson
