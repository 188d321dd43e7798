// The documentation of the standard built-ins, as the reference engine
// publishes it. Written by builtin_docs.py; do not edit.
#include "rego/builtins/builtin_docs.h"

namespace rego::bi {

namespace {

const ArgDoc kArgs0[] = {{"x", "the number to take the absolute value of"}};
const ArgDoc kArgs1[] = {{"x", "the first set"}, {"y", "the second set"}};
const ArgDoc kArgs2[] = {{"x", "the first array"}, {"y", "the second array"}};
const ArgDoc kArgs3[] = {{"arr", "the array to be flattened"}};
const ArgDoc kArgs4[] = {{"arr", "the array to be reversed"}};
const ArgDoc kArgs5[] = {{"arr", "the array to be sliced"}, {"start", "the start index of the returned slice; if less than zero, it's clamped to 0"}, {"stop", "the stop index of the returned slice; if larger than `count(arr)`, it's clamped to `count(arr)`"}};
const ArgDoc kArgs6[] = {{"x", "string to decode"}};
const ArgDoc kArgs7[] = {{"x", "string to encode"}};
const ArgDoc kArgs8[] = {{"x", "string to check"}};
const ArgDoc kArgs9[] = {{"x", "string to decode"}};
const ArgDoc kArgs10[] = {{"x", "string to encode"}};
const ArgDoc kArgs11[] = {{"x", "string to encode"}};
const ArgDoc kArgs12[] = {{"x", "the first integer"}, {"y", "the second integer"}};
const ArgDoc kArgs13[] = {{"x", "the integer to shift"}, {"s", "the number of bits to shift"}};
const ArgDoc kArgs14[] = {{"x", "the integer to negate"}};
const ArgDoc kArgs15[] = {{"x", "the first integer"}, {"y", "the second integer"}};
const ArgDoc kArgs16[] = {{"x", "the integer to shift"}, {"s", "the number of bits to shift"}};
const ArgDoc kArgs17[] = {{"x", "the first integer"}, {"y", "the second integer"}};
const ArgDoc kArgs18[] = {{"x", "the number to round"}};
const ArgDoc kArgs19[] = {{"delimiter", "string to use as a delimiter"}, {"collection", "strings to join"}};
const ArgDoc kArgs20[] = {{"haystack", "string to search in"}, {"needle", "substring to look for"}};
const ArgDoc kArgs21[] = {{"collection", "the set/array/object/string to be counted"}};
const ArgDoc kArgs22[] = {{"mac1", "mac1 to compare"}, {"mac2", "mac2 to compare"}};
const ArgDoc kArgs23[] = {{"x", "input string"}, {"key", "key to use"}};
const ArgDoc kArgs24[] = {{"x", "input string"}, {"key", "key to use"}};
const ArgDoc kArgs25[] = {{"x", "input string"}, {"key", "key to use"}};
const ArgDoc kArgs26[] = {{"x", "input string"}, {"key", "key to use"}};
const ArgDoc kArgs27[] = {{"x", "input string"}};
const ArgDoc kArgs28[] = {{"keys", "PEM encoded data containing one or more private keys as concatenated blocks. Optionally Base64 encoded."}};
const ArgDoc kArgs29[] = {{"x", "input string"}};
const ArgDoc kArgs30[] = {{"x", "input string"}};
const ArgDoc kArgs31[] = {{"certs", "base64 encoded DER or PEM data containing two or more certificates where the first is a root CA, the last is a leaf certificate, and all others are intermediate CAs"}};
const ArgDoc kArgs32[] = {{"certs", "base64 encoded DER or PEM data containing two or more certificates where the first is a root CA, the last is a leaf certificate, and all others are intermediate CAs"}, {"options", "object containing extra configs to verify the validity of certificates. `options` object supports four fields which maps to same fields in [x509.VerifyOptions struct](https://pkg.go.dev/crypto/x509#VerifyOptions). `DNSName`, `CurrentTime`: Nanoseconds since the Unix Epoch as a number, `MaxConstraintComparisons` and `KeyUsages`. `KeyUsages` is list and can have possible values as in: `\"KeyUsageAny\"`, `\"KeyUsageServerAuth\"`, `\"KeyUsageClientAuth\"`, `\"KeyUsageCodeSigning\"`, `\"KeyUsageEmailProtection\"`, `\"KeyUsageIPSECEndSystem\"`, `\"KeyUsageIPSECTunnel\"`, `\"KeyUsageIPSECUser\"`, `\"KeyUsageTimeStamping\"`, `\"KeyUsageOCSPSigning\"`, `\"KeyUsageMicrosoftServerGatedCrypto\"`, `\"KeyUsageNetscapeServerGatedCrypto\"`, `\"KeyUsageMicrosoftCommercialCodeSigning\"`, `\"KeyUsageMicrosoftKernelCodeSigning\"` "}};
const ArgDoc kArgs33[] = {{"csr", "base64 string containing either a PEM encoded or DER CSR or a string containing a PEM CSR"}};
const ArgDoc kArgs34[] = {{"certs", "base64 encoded DER or PEM data containing one or more certificates or a PEM string of one or more certificates"}};
const ArgDoc kArgs35[] = {{"cert", "string containing PEM or base64 encoded DER certificates"}, {"pem", "string containing PEM or base64 encoded DER keys"}};
const ArgDoc kArgs36[] = {{"pem", "base64 string containing a PEM encoded RSA private key"}};
const ArgDoc kArgs37[] = {{"x", "the dividend"}, {"y", "the divisor"}};
const ArgDoc kArgs38[] = {{"search", "search string"}, {"base", "base string"}};
const ArgDoc kArgs39[] = {{"x", ""}, {"y", ""}};
const ArgDoc kArgs40[] = {{"x", "the number to round"}};
const ArgDoc kArgs41[] = {{"number", "number to format"}, {"base", "base of number representation to use"}};
const ArgDoc kArgs42[] = {{"pattern", "glob pattern"}, {"delimiters", "glob pattern delimiters, e.g. `[\".\", \":\"]`, defaults to `[\".\"]` if unset. If `delimiters` is `null`, glob match without delimiter."}, {"match", "string to match against `pattern`"}};
const ArgDoc kArgs43[] = {{"pattern", "glob pattern"}};
const ArgDoc kArgs44[] = {{"graph", "object containing a set or array of neighboring vertices"}, {"initial", "set or array of root vertices"}};
const ArgDoc kArgs45[] = {{"graph", "object containing a set or array of root vertices"}, {"initial", "initial paths"}};
const ArgDoc kArgs46[] = {{"query", "the GraphQL query"}, {"schema", "the GraphQL schema"}};
const ArgDoc kArgs47[] = {{"query", "the GraphQL query"}, {"schema", "the GraphQL schema"}};
const ArgDoc kArgs48[] = {{"query", "the GraphQL query"}, {"schema", "the GraphQL schema"}};
const ArgDoc kArgs49[] = {{"query", "GraphQL query string"}};
const ArgDoc kArgs50[] = {{"schema", "GraphQL schema string"}};
const ArgDoc kArgs51[] = {{"schema", "the schema to verify"}};
const ArgDoc kArgs52[] = {{"x", ""}, {"y", ""}};
const ArgDoc kArgs53[] = {{"x", ""}, {"y", ""}};
const ArgDoc kArgs54[] = {{"x", "a hex-encoded string"}};
const ArgDoc kArgs55[] = {{"x", "string to encode"}};
const ArgDoc kArgs56[] = {{"request", "the HTTP request object"}};
const ArgDoc kArgs57[] = {{"haystack", "string to search in"}, {"needle", "substring to look for"}};
const ArgDoc kArgs58[] = {{"haystack", "string to search in"}, {"needle", "substring to look for"}};
const ArgDoc kArgs59[] = {{"xs", "set of sets to intersect"}};
const ArgDoc kArgs60[] = {{"jwt", "JWT token to decode"}};
const ArgDoc kArgs61[] = {{"jwt", "JWT token whose signature is to be verified and whose claims are to be checked"}, {"constraints", "claim verification constraints"}};
const ArgDoc kArgs62[] = {{"headers", "JWS Protected Header"}, {"payload", "JWS Payload"}, {"key", "JSON Web Key (RFC7517)"}};
const ArgDoc kArgs63[] = {{"headers", "JWS Protected Header"}, {"payload", "JWS Payload"}, {"key", "JSON Web Key (RFC7517)"}};
const ArgDoc kArgs64[] = {{"jwt", "JWT token whose signature is to be verified"}, {"certificate", "PEM encoded certificate, PEM encoded public key, or the JWK key (set) used to verify the signature"}};
const ArgDoc kArgs65[] = {{"jwt", "JWT token whose signature is to be verified"}, {"certificate", "PEM encoded certificate, PEM encoded public key, or the JWK key (set) used to verify the signature"}};
const ArgDoc kArgs66[] = {{"jwt", "JWT token whose signature is to be verified"}, {"certificate", "PEM encoded certificate, PEM encoded public key, or the JWK key (set) used to verify the signature"}};
const ArgDoc kArgs67[] = {{"jwt", "JWT token whose signature is to be verified"}, {"certificate", "PEM encoded certificate, PEM encoded public key, or the JWK key (set) used to verify the signature"}};
const ArgDoc kArgs68[] = {{"jwt", "JWT token whose signature is to be verified"}, {"secret", "plain text secret used to verify the signature"}};
const ArgDoc kArgs69[] = {{"jwt", "JWT token whose signature is to be verified"}, {"secret", "plain text secret used to verify the signature"}};
const ArgDoc kArgs70[] = {{"jwt", "JWT token whose signature is to be verified"}, {"secret", "plain text secret used to verify the signature"}};
const ArgDoc kArgs71[] = {{"jwt", "JWT token whose signature is to be verified"}, {"certificate", "PEM encoded certificate, PEM encoded public key, or the JWK key (set) used to verify the signature"}};
const ArgDoc kArgs72[] = {{"jwt", "JWT token whose signature is to be verified"}, {"certificate", "PEM encoded certificate, PEM encoded public key, or the JWK key (set) used to verify the signature"}};
const ArgDoc kArgs73[] = {{"jwt", "JWT token whose signature is to be verified"}, {"certificate", "PEM encoded certificate, PEM encoded public key, or the JWK key (set) used to verify the signature"}};
const ArgDoc kArgs74[] = {{"jwt", "JWT token whose signature is to be verified"}, {"certificate", "PEM encoded certificate, PEM encoded public key, or the JWK key (set) used to verify the signature"}};
const ArgDoc kArgs75[] = {{"jwt", "JWT token whose signature is to be verified"}, {"certificate", "PEM encoded certificate, PEM encoded public key, or the JWK key (set) used to verify the signature"}};
const ArgDoc kArgs76[] = {{"jwt", "JWT token whose signature is to be verified"}, {"certificate", "PEM encoded certificate, PEM encoded public key, or the JWK key (set) used to verify the signature"}};
const ArgDoc kArgs77[] = {{"x", "input value"}};
const ArgDoc kArgs78[] = {{"x", "input value"}};
const ArgDoc kArgs79[] = {{"x", "input value"}};
const ArgDoc kArgs80[] = {{"x", "input value"}};
const ArgDoc kArgs81[] = {{"x", "input value"}};
const ArgDoc kArgs82[] = {{"x", "input value"}};
const ArgDoc kArgs83[] = {{"x", "input value"}};
const ArgDoc kArgs84[] = {{"object", "object to filter"}, {"paths", "JSON string paths"}};
const ArgDoc kArgs85[] = {{"x", "a JSON string"}};
const ArgDoc kArgs86[] = {{"x", "the term to serialize"}};
const ArgDoc kArgs87[] = {{"x", "the term to serialize"}, {"opts", "encoding options"}};
const ArgDoc kArgs88[] = {{"document", "document to verify by schema"}, {"schema", "schema to verify document by"}};
const ArgDoc kArgs89[] = {{"target", "the object, array or set to patch"}, {"patches", "the JSON patches to apply"}};
const ArgDoc kArgs90[] = {{"object", "object to remove paths from"}, {"paths", "JSON string paths"}};
const ArgDoc kArgs91[] = {{"x", "a JSON string"}};
const ArgDoc kArgs92[] = {{"schema", "the schema to verify"}};
const ArgDoc kArgs93[] = {{"x", "string that is converted to lower-case"}};
const ArgDoc kArgs94[] = {{"x", ""}, {"y", ""}};
const ArgDoc kArgs95[] = {{"x", ""}, {"y", ""}};
const ArgDoc kArgs96[] = {{"collection", "the set or array to be searched"}};
const ArgDoc kArgs97[] = {{"collection", "the set or array to be searched"}};
const ArgDoc kArgs98[] = {{"x", ""}, {"y", ""}};
const ArgDoc kArgs99[] = {{"x", ""}, {"y", ""}};
const ArgDoc kArgs100[] = {{"x", ""}, {"y", ""}};
const ArgDoc kArgs101[] = {{"cidr", "CIDR to check against"}, {"cidr_or_ip", "CIDR or IP to check"}};
const ArgDoc kArgs102[] = {{"cidrs", "CIDRs to check against"}, {"cidrs_or_ips", "CIDRs or IPs to check"}};
const ArgDoc kArgs103[] = {{"cidr", "CIDR to expand"}};
const ArgDoc kArgs104[] = {{"cidr1", "first CIDR"}, {"cidr2", "second CIDR"}};
const ArgDoc kArgs105[] = {{"cidr", "CIDR to validate"}};
const ArgDoc kArgs106[] = {{"addrs", "CIDRs or IP addresses"}};
const ArgDoc kArgs107[] = {{"name", "domain name to resolve"}};
const ArgDoc kArgs108[] = {{"a", "the start of the range"}, {"b", "the end of the range (inclusive)"}};
const ArgDoc kArgs109[] = {{"a", "the start of the range"}, {"b", "the end of the range (inclusive)"}, {"step", "the step between numbers in the range"}};
const ArgDoc kArgs110[] = {{"object", "object to filter keys"}, {"keys", "keys to keep in `object`"}};
const ArgDoc kArgs111[] = {{"object", "object to get `key` from"}, {"key", "key to lookup in `object`"}, {"default", "default to use when lookup fails"}};
const ArgDoc kArgs112[] = {{"object", "object to get keys from"}};
const ArgDoc kArgs113[] = {{"object", "object to remove keys from"}, {"keys", "keys to remove from x"}};
const ArgDoc kArgs114[] = {{"super", "object to test if sub is a subset of"}, {"sub", "object to test if super is a superset of"}};
const ArgDoc kArgs115[] = {{"a", "left-hand object"}, {"b", "right-hand object"}};
const ArgDoc kArgs116[] = {{"objects", "list of objects to merge"}};
const ArgDoc kArgs117[] = {{nullptr, nullptr}};
const ArgDoc kArgs118[] = {{"x", ""}, {"y", ""}};
const ArgDoc kArgs119[] = {{"x", ""}, {"y", ""}};
const ArgDoc kArgs120[] = {{"collection", "the set or array of numbers to multiply"}};
const ArgDoc kArgs121[] = {{"request", "HTTP request object"}, {"aws_config", "AWS configuration object"}, {"time_ns", "nanoseconds since the epoch"}};
const ArgDoc kArgs122[] = {{"str", "seed string for the random number"}, {"n", "upper bound of the random number (exclusive)"}};
const ArgDoc kArgs123[] = {{"pattern", "regular expression"}, {"value", "string to match"}, {"number", "number of matches to return; `-1` means all matches"}};
const ArgDoc kArgs124[] = {{"pattern", "regular expression"}, {"value", "string to match"}, {"number", "number of matches to return, if `-1`, returns all matches"}};
const ArgDoc kArgs125[] = {{"glob1", "first glob-style regular expression"}, {"glob2", "second glob-style regular expression"}};
const ArgDoc kArgs126[] = {{"pattern", "regular expression"}};
const ArgDoc kArgs127[] = {{"pattern", "regular expression"}, {"value", "value to match against `pattern`"}};
const ArgDoc kArgs128[] = {{"s", "string being processed"}, {"pattern", "regex pattern to be applied"}, {"value", "regex value"}};
const ArgDoc kArgs129[] = {{"pattern", "regular expression"}, {"value", "string to match"}};
const ArgDoc kArgs130[] = {{"template", "template expression containing `0..n` regular expressions"}, {"value", "string to match"}, {"delimiter_start", "start delimiter of the regular expression in `template`"}, {"delimiter_end", "end delimiter of the regular expression in `template`"}};
const ArgDoc kArgs131[] = {{nullptr, nullptr}};
const ArgDoc kArgs132[] = {{nullptr, nullptr}};
const ArgDoc kArgs133[] = {{"filename", "file name to attach to AST nodes' locations"}, {"rego", "Rego module"}};
const ArgDoc kArgs134[] = {{"x", ""}, {"y", ""}};
const ArgDoc kArgs135[] = {{"x", "string being processed"}, {"old", "substring to replace"}, {"new", "string to replace `old` with"}};
const ArgDoc kArgs136[] = {{"x", "the number to round"}};
const ArgDoc kArgs137[] = {{"a", "first version string"}, {"b", "second version string"}};
const ArgDoc kArgs138[] = {{"vsn", "input to validate"}};
const ArgDoc kArgs139[] = {{"collection", "the array or set to be sorted"}};
const ArgDoc kArgs140[] = {{"x", "string that is split"}, {"delimiter", "delimiter used for splitting"}};
const ArgDoc kArgs141[] = {{"format", "string with formatting verbs"}, {"values", "arguments to format into formatting verbs"}};
const ArgDoc kArgs142[] = {{"search", "search string"}, {"base", "base string"}};
const ArgDoc kArgs143[] = {{"search", "search string(s)"}, {"base", "base string(s)"}};
const ArgDoc kArgs144[] = {{"search", "search string(s)"}, {"base", "base string(s)"}};
const ArgDoc kArgs145[] = {{"search", "string to search in"}, {"substring", "substring to look for"}};
const ArgDoc kArgs146[] = {{"value", "a templated string"}, {"vars", "a mapping of template variable keys to values"}};
const ArgDoc kArgs147[] = {{"patterns", "replacement pairs"}, {"value", "string to replace substring matches in"}};
const ArgDoc kArgs148[] = {{"x", "string to reverse"}};
const ArgDoc kArgs149[] = {{"x", "string that is split"}, {"delimiter", "delimiter used for splitting"}, {"n", "number of parts to return; positive selects from the left, negative from the right, zero returns an empty array"}};
const ArgDoc kArgs150[] = {{"value", "string to extract substring from"}, {"offset", "offset, must be positive"}, {"length", "length of the substring starting from `offset`"}};
const ArgDoc kArgs151[] = {{"collection", "the set or array of numbers to sum"}};
const ArgDoc kArgs152[] = {{"ns", "nanoseconds since the epoch"}, {"years", "number of years to add"}, {"months", "number of months to add"}, {"days", "number of days to add"}};
const ArgDoc kArgs153[] = {{"x", "a number representing the nanoseconds since the epoch (UTC); or a two-element array of the nanoseconds, and a timezone string"}};
const ArgDoc kArgs154[] = {{"x", "a number representing the nanoseconds since the epoch (UTC); or a two-element array of the nanoseconds, and a timezone string"}};
const ArgDoc kArgs155[] = {{"ns1", "nanoseconds since the epoch; or a two-element array of the nanoseconds, and a timezone string"}, {"ns2", "nanoseconds since the epoch; or a two-element array of the nanoseconds, and a timezone string"}};
const ArgDoc kArgs156[] = {{"x", "a number representing the nanoseconds since the epoch (UTC); or a two-element array of the nanoseconds, and a timezone string; or a three-element array of ns, timezone string and a layout string or golang defined formatting constant (see golang supported time formats)"}};
const ArgDoc kArgs157[] = {{nullptr, nullptr}};
const ArgDoc kArgs158[] = {{"duration", "a duration like \"3m\"; see the [OPA `Duration Parsing` documentation](https://www.openpolicyagent.org/docs/latest/policy-reference/builtins/time#duration-parsing) for more details"}};
const ArgDoc kArgs159[] = {{"layout", "format used for parsing, see the [Go `time` package documentation](https://golang.org/pkg/time/#Parse) for more details"}, {"value", "input to parse according to `layout`"}};
const ArgDoc kArgs160[] = {{"value", "input string to parse in RFC3339 format"}};
const ArgDoc kArgs161[] = {{"x", "a number representing the nanoseconds since the epoch (UTC); or a two-element array of the nanoseconds, and a timezone string"}};
const ArgDoc kArgs162[] = {{"value", "value to convert"}};
const ArgDoc kArgs163[] = {{"note", "the note to include"}};
const ArgDoc kArgs164[] = {{"value", "string to trim"}, {"cutset", "string of characters that are cut off"}};
const ArgDoc kArgs165[] = {{"value", "string to trim"}, {"cutset", "string of characters that are cut off on the left"}};
const ArgDoc kArgs166[] = {{"value", "string to trim"}, {"prefix", "prefix to cut off"}};
const ArgDoc kArgs167[] = {{"value", "string to trim"}, {"cutset", "string of characters that are cut off on the right"}};
const ArgDoc kArgs168[] = {{"value", "string to trim"}};
const ArgDoc kArgs169[] = {{"value", "string to trim"}, {"suffix", "suffix to cut off"}};
const ArgDoc kArgs170[] = {{"x", "input value"}};
const ArgDoc kArgs171[] = {{"xs", "set of sets to merge"}};
const ArgDoc kArgs172[] = {{"x", "the unit to parse"}};
const ArgDoc kArgs173[] = {{"x", "the byte unit to parse"}};
const ArgDoc kArgs174[] = {{"x", "string that is converted to upper-case"}};
const ArgDoc kArgs175[] = {{"uri", "the URI string to validate"}};
const ArgDoc kArgs176[] = {{"uri", "the URI string to parse"}};
const ArgDoc kArgs177[] = {{"x", "the URL-encoded string"}};
const ArgDoc kArgs178[] = {{"x", "the query string"}};
const ArgDoc kArgs179[] = {{"x", "the string to encode"}};
const ArgDoc kArgs180[] = {{"object", "the object to encode"}};
const ArgDoc kArgs181[] = {{"uuid", "UUID string to parse"}};
const ArgDoc kArgs182[] = {{"k", "seed string"}};
const ArgDoc kArgs183[] = {{"x", "value to walk"}};
const ArgDoc kArgs184[] = {{"x", "a YAML string"}};
const ArgDoc kArgs185[] = {{"x", "the term to serialize"}};
const ArgDoc kArgs186[] = {{"x", "a YAML string"}};

}  // namespace

const std::vector<BuiltinDoc>& BuiltinDocs() {
  static const auto* docs = new std::vector<BuiltinDoc>{
      {"abs", "Returns the number without its sign.", "numbers", kArgs0, 1, {"y", "the absolute value of `x`"}},
      {"and", "Returns the intersection of two sets.", "sets", kArgs1, 2, {"z", "the intersection of `x` and `y`"}},
      {"array.concat", "Concatenates two arrays.", "", kArgs2, 2, {"z", "the concatenation of `x` and `y`"}},
      {"array.flatten", "Non-recursively unpacks array items in arr into the flattened array. Other types are appended as-is.", "", kArgs3, 1, {"flattened", "array flattened one level"}},
      {"array.reverse", "Returns the reverse of a given array.", "", kArgs4, 1, {"rev", "an array containing the elements of `arr` in reverse order"}},
      {"array.slice", "Returns a slice of a given array. If `start` is greater or equal than `stop`, `slice` is `[]`.", "", kArgs5, 3, {"slice", "the subslice of `array`, from `start` to `end`, including `arr[start]`, but excluding `arr[end]`"}},
      {"base64.decode", "Deserializes the base64 encoded input string.", "encoding", kArgs6, 1, {"y", "base64 deserialization of `x`"}},
      {"base64.encode", "Serializes the input string into base64 encoding.", "encoding", kArgs7, 1, {"y", "base64 serialization of `x`"}},
      {"base64.is_valid", "Verifies the input string is base64 encoded.", "encoding", kArgs8, 1, {"result", "`true` if `x` is valid base64 encoded value, `false` otherwise"}},
      {"base64url.decode", "Deserializes the base64url encoded input string.", "encoding", kArgs9, 1, {"y", "base64url deserialization of `x`"}},
      {"base64url.encode", "Serializes the input string into base64url encoding.", "encoding", kArgs10, 1, {"y", "base64url serialization of `x`"}},
      {"base64url.encode_no_pad", "Serializes the input string into base64url encoding without padding.", "encoding", kArgs11, 1, {"y", "base64url serialization of `x`"}},
      {"bits.and", "Returns the bitwise \"AND\" of two integers.", "", kArgs12, 2, {"z", "the bitwise AND of `x` and `y`"}},
      {"bits.lsh", "Returns a new integer with its bits shifted `s` bits to the left.", "", kArgs13, 2, {"z", "the result of shifting `x` `s` bits to the left"}},
      {"bits.negate", "Returns the bitwise negation (flip) of an integer.", "", kArgs14, 1, {"z", "the bitwise negation of `x`"}},
      {"bits.or", "Returns the bitwise \"OR\" of two integers.", "", kArgs15, 2, {"z", "the bitwise OR of `x` and `y`"}},
      {"bits.rsh", "Returns a new integer with its bits shifted `s` bits to the right.", "", kArgs16, 2, {"z", "the result of shifting `x` `s` bits to the right"}},
      {"bits.xor", "Returns the bitwise \"XOR\" (exclusive-or) of two integers.", "", kArgs17, 2, {"z", "the bitwise XOR of `x` and `y`"}},
      {"ceil", "Rounds the number _up_ to the nearest integer.", "numbers", kArgs18, 1, {"y", "the result of rounding `x` _up_"}},
      {"concat", "Joins a set or array of strings with a delimiter.", "strings", kArgs19, 2, {"output", "the joined string"}},
      {"contains", "Returns `true` if the search string is included in the base string", "strings", kArgs20, 2, {"result", "result of the containment check"}},
      {"count", "Count takes a collection or string and returns the number of elements (or characters) in it.", "aggregates", kArgs21, 1, {"n", "the count of elements, key/val pairs, or characters, respectively."}},
      {"crypto.hmac.equal", "Returns a boolean representing the result of comparing two MACs for equality without leaking timing information.", "", kArgs22, 2, {"result", "`true` if the MACs are equals, `false` otherwise"}},
      {"crypto.hmac.md5", "Returns a string representing the MD5 HMAC of the input message using the input key.", "", kArgs23, 2, {"y", "MD5-HMAC of `x`"}},
      {"crypto.hmac.sha1", "Returns a string representing the SHA1 HMAC of the input message using the input key.", "", kArgs24, 2, {"y", "SHA1-HMAC of `x`"}},
      {"crypto.hmac.sha256", "Returns a string representing the SHA256 HMAC of the input message using the input key.", "", kArgs25, 2, {"y", "SHA256-HMAC of `x`"}},
      {"crypto.hmac.sha512", "Returns a string representing the SHA512 HMAC of the input message using the input key.", "", kArgs26, 2, {"y", "SHA512-HMAC of `x`"}},
      {"crypto.md5", "Returns a string representing the input string hashed with the MD5 function", "", kArgs27, 1, {"y", "MD5-hash of `x`"}},
      {"crypto.parse_private_keys", "Returns zero or more private keys from the given encoded string containing DER certificate data.\n\nIf the input is empty, the function will return null. The input string should be a list of one or more concatenated PEM blocks. The whole input of concatenated PEM blocks can optionally be Base64 encoded.", "", kArgs28, 1, {"output", "parsed private keys represented as objects"}},
      {"crypto.sha1", "Returns a string representing the input string hashed with the SHA1 function", "", kArgs29, 1, {"y", "SHA1-hash of `x`"}},
      {"crypto.sha256", "Returns a string representing the input string hashed with the SHA256 function", "", kArgs30, 1, {"y", "SHA256-hash of `x`"}},
      {"crypto.x509.parse_and_verify_certificates", "Returns one or more certificates from the given string containing PEM\nor base64 encoded DER certificates after verifying the supplied certificates form a complete\ncertificate chain back to a trusted root.\n\nThe first certificate is treated as the root and the last is treated as the leaf,\nwith all others being treated as intermediates.", "", kArgs31, 1, {"output", "array of `[valid, certs]`: if the input certificate chain could be verified then `valid` is `true` and `certs` is an array of X.509 certificates represented as objects; if the input certificate chain could not be verified then `valid` is `false` and `certs` is `[]`"}},
      {"crypto.x509.parse_and_verify_certificates_with_options", "Returns one or more certificates from the given string containing PEM\nor base64 encoded DER certificates after verifying the supplied certificates form a complete\ncertificate chain back to a trusted root. A config option passed as the second argument can\nbe used to configure the validation options used.\n\nThe first certificate is treated as the root and the last is treated as the leaf,\nwith all others being treated as intermediates.", "", kArgs32, 2, {"output", "array of `[valid, certs]`: if the input certificate chain could be verified then `valid` is `true` and `certs` is an array of X.509 certificates represented as objects; if the input certificate chain could not be verified then `valid` is `false` and `certs` is `[]`"}},
      {"crypto.x509.parse_certificate_request", "Returns a PKCS #10 certificate signing request from the given PEM-encoded PKCS#10 certificate signing request.", "", kArgs33, 1, {"output", "X.509 CSR represented as an object"}},
      {"crypto.x509.parse_certificates", "Returns zero or more certificates from the given encoded string containing\nDER certificate data.\n\nIf the input is empty, the function will return null. The input string should be a list of one or more\nconcatenated PEM blocks. The whole input of concatenated PEM blocks can optionally be Base64 encoded.", "", kArgs34, 1, {"output", "parsed X.509 certificates represented as objects"}},
      {"crypto.x509.parse_keypair", "Returns a valid key pair", "", kArgs35, 2, {"output", "if key pair is valid, returns the tls.certificate(https://pkg.go.dev/crypto/tls#Certificate) as an object. If the key pair is invalid, nil and an error are returned."}},
      {"crypto.x509.parse_rsa_private_key", "Returns a JWK for signing a JWT from the given PEM-encoded RSA private key.", "", kArgs36, 1, {"output", "JWK as an object"}},
      {"div", "Divides the first number by the second number.", "numbers", kArgs37, 2, {"z", "the result of `x` divided by `y`"}},
      {"endswith", "Returns true if the search string ends with the base string.", "strings", kArgs38, 2, {"result", "result of the suffix check"}},
      {"equal", "", "comparison", kArgs39, 2, {"result", "true if `x` is equal to `y`; false otherwise"}},
      {"floor", "Rounds the number _down_ to the nearest integer.", "numbers", kArgs40, 1, {"y", "the result of rounding `x` _down_"}},
      {"format_int", "Returns the string representation of the number in the given base after rounding it down to an integer value.", "strings", kArgs41, 2, {"output", "formatted number"}},
      {"glob.match", "Parses and matches strings against the glob notation. Not to be confused with `regex.globs_match`.", "", kArgs42, 3, {"result", "true if `match` can be found in `pattern` which is separated by `delimiters`"}},
      {"glob.quote_meta", "Returns a string which represents a version of the pattern where all asterisks have been escaped.", "", kArgs43, 1, {"output", "the escaped string of `pattern`"}},
      {"graph.reachable", "Computes the set of reachable nodes in the graph from a set of starting nodes.", "", kArgs44, 2, {"output", "set of vertices reachable from the `initial` vertices in the directed `graph`"}},
      {"graph.reachable_paths", "Computes the set of reachable paths in the graph from a set of starting nodes.", "", kArgs45, 2, {"output", "paths reachable from the `initial` vertices in the directed `graph`"}},
      {"graphql.is_valid", "Checks that a GraphQL query is valid against a given schema. The query and/or schema can be either GraphQL strings or AST objects from the other GraphQL builtin functions.", "", kArgs46, 2, {"output", "`true` if the query is valid under the given schema. `false` otherwise."}},
      {"graphql.parse", "Returns AST objects for a given GraphQL query and schema after validating the query against the schema. Returns undefined if errors were encountered during parsing or validation. The query and/or schema can be either GraphQL strings or AST objects from the other GraphQL builtin functions.", "", kArgs47, 2, {"output", "`output` is of the form `[query_ast, schema_ast]`. If the GraphQL query is valid given the provided schema, then `query_ast` and `schema_ast` are objects describing the ASTs for the query and schema."}},
      {"graphql.parse_and_verify", "Returns a boolean indicating success or failure alongside the parsed ASTs for a given GraphQL query and schema after validating the query against the schema. The query and/or schema can be either GraphQL strings or AST objects from the other GraphQL builtin functions.", "", kArgs48, 2, {"output", " `output` is of the form `[valid, query_ast, schema_ast]`. If the query is valid given the provided schema, then `valid` is `true`, and `query_ast` and `schema_ast` are objects describing the ASTs for the GraphQL query and schema. Otherwise, `valid` is `false` and `query_ast` and `schema_ast` are `{}`."}},
      {"graphql.parse_query", "Returns an AST object for a GraphQL query.", "", kArgs49, 1, {"output", "AST object for the GraphQL query."}},
      {"graphql.parse_schema", "Returns an AST object for a GraphQL schema.", "", kArgs50, 1, {"output", "AST object for the GraphQL schema."}},
      {"graphql.schema_is_valid", "Checks that the input is a valid GraphQL schema. The schema can be either a GraphQL string or an AST object from the other GraphQL builtin functions.", "", kArgs51, 1, {"output", "`true` if the schema is a valid GraphQL schema. `false` otherwise."}},
      {"gt", "", "comparison", kArgs52, 2, {"result", "true if `x` is greater than `y`; false otherwise"}},
      {"gte", "", "comparison", kArgs53, 2, {"result", "true if `x` is greater or equal to `y`; false otherwise"}},
      {"hex.decode", "Deserializes the hex-encoded input string.", "encoding", kArgs54, 1, {"y", "deserialized from `x`"}},
      {"hex.encode", "Serializes the input string using hex-encoding.", "encoding", kArgs55, 1, {"y", "serialization of `x` using hex-encoding"}},
      {"http.send", "Returns a HTTP response to the given HTTP request.", "", kArgs56, 1, {"response", "the HTTP response object"}},
      {"indexof", "Returns the index of a substring contained inside a string.", "strings", kArgs57, 2, {"output", "index of first occurrence, `-1` if not found"}},
      {"indexof_n", "Returns a list of all the indexes of a substring contained inside a string.", "strings", kArgs58, 2, {"output", "all indices at which `needle` occurs in `haystack`, may be empty"}},
      {"intersection", "Returns the intersection of the given input sets.", "sets", kArgs59, 1, {"y", "the intersection of all `xs` sets"}},
      {"io.jwt.decode", "Decodes a JSON Web Token and outputs it as an object.", "tokens", kArgs60, 1, {"output", "`[header, payload, sig]`, where `header` and `payload` are objects; `sig` is the hexadecimal representation of the signature on the token."}},
      {"io.jwt.decode_verify", "Verifies a JWT signature under parameterized constraints and decodes the claims if it is valid.\nSupports the following algorithms: HS256, HS384, HS512, RS256, RS384, RS512, ES256, ES384, ES512, PS256, PS384, PS512, and EdDSA.", "tokens", kArgs61, 2, {"output", "`[valid, header, payload]`:  if the input token is verified and meets the requirements of `constraints` then `valid` is `true`; `header` and `payload` are objects containing the JOSE header and the JWT claim set; otherwise, `valid` is `false`, `header` and `payload` are `{}`"}},
      {"io.jwt.encode_sign", "Encodes and optionally signs a JSON Web Token. Inputs are taken as objects, not encoded strings (see `io.jwt.encode_sign_raw`).", "tokensign", kArgs62, 3, {"output", "signed JWT"}},
      {"io.jwt.encode_sign_raw", "Encodes and optionally signs a JSON Web Token.", "tokensign", kArgs63, 3, {"output", "signed JWT"}},
      {"io.jwt.verify_eddsa", "Verifies if an EdDSA JWT signature is valid.", "tokens", kArgs64, 2, {"result", "`true` if the signature is valid, `false` otherwise"}},
      {"io.jwt.verify_es256", "Verifies if a ES256 JWT signature is valid.", "tokens", kArgs65, 2, {"result", "`true` if the signature is valid, `false` otherwise"}},
      {"io.jwt.verify_es384", "Verifies if a ES384 JWT signature is valid.", "tokens", kArgs66, 2, {"result", "`true` if the signature is valid, `false` otherwise"}},
      {"io.jwt.verify_es512", "Verifies if a ES512 JWT signature is valid.", "tokens", kArgs67, 2, {"result", "`true` if the signature is valid, `false` otherwise"}},
      {"io.jwt.verify_hs256", "Verifies if a HS256 (secret) JWT signature is valid.", "tokens", kArgs68, 2, {"result", "`true` if the signature is valid, `false` otherwise"}},
      {"io.jwt.verify_hs384", "Verifies if a HS384 (secret) JWT signature is valid.", "tokens", kArgs69, 2, {"result", "`true` if the signature is valid, `false` otherwise"}},
      {"io.jwt.verify_hs512", "Verifies if a HS512 (secret) JWT signature is valid.", "tokens", kArgs70, 2, {"result", "`true` if the signature is valid, `false` otherwise"}},
      {"io.jwt.verify_ps256", "Verifies if a PS256 JWT signature is valid.", "tokens", kArgs71, 2, {"result", "`true` if the signature is valid, `false` otherwise"}},
      {"io.jwt.verify_ps384", "Verifies if a PS384 JWT signature is valid.", "tokens", kArgs72, 2, {"result", "`true` if the signature is valid, `false` otherwise"}},
      {"io.jwt.verify_ps512", "Verifies if a PS512 JWT signature is valid.", "tokens", kArgs73, 2, {"result", "`true` if the signature is valid, `false` otherwise"}},
      {"io.jwt.verify_rs256", "Verifies if a RS256 JWT signature is valid.", "tokens", kArgs74, 2, {"result", "`true` if the signature is valid, `false` otherwise"}},
      {"io.jwt.verify_rs384", "Verifies if a RS384 JWT signature is valid.", "tokens", kArgs75, 2, {"result", "`true` if the signature is valid, `false` otherwise"}},
      {"io.jwt.verify_rs512", "Verifies if a RS512 JWT signature is valid.", "tokens", kArgs76, 2, {"result", "`true` if the signature is valid, `false` otherwise"}},
      {"is_array", "Returns `true` if the input value is an array.", "types", kArgs77, 1, {"result", "`true` if `x` is an array, `false` otherwise."}},
      {"is_boolean", "Returns `true` if the input value is a boolean.", "types", kArgs78, 1, {"result", "`true` if `x` is an boolean, `false` otherwise."}},
      {"is_null", "Returns `true` if the input value is null.", "types", kArgs79, 1, {"result", "`true` if `x` is null, `false` otherwise."}},
      {"is_number", "Returns `true` if the input value is a number.", "types", kArgs80, 1, {"result", "`true` if `x` is a number, `false` otherwise."}},
      {"is_object", "Returns true if the input value is an object", "types", kArgs81, 1, {"result", "`true` if `x` is an object, `false` otherwise."}},
      {"is_set", "Returns `true` if the input value is a set.", "types", kArgs82, 1, {"result", "`true` if `x` is a set, `false` otherwise."}},
      {"is_string", "Returns `true` if the input value is a string.", "types", kArgs83, 1, {"result", "`true` if `x` is a string, `false` otherwise."}},
      {"json.filter", "Filters the object. For example: `json.filter({\"a\": {\"b\": \"x\", \"c\": \"y\"}}, [\"a/b\"])` will result in `{\"a\": {\"b\": \"x\"}}`). Paths are not filtered in-order and are deduplicated before being evaluated.", "object", kArgs84, 2, {"filtered", "remaining data from `object` with only keys specified in `paths`"}},
      {"json.is_valid", "Verifies the input string is a valid JSON document.", "encoding", kArgs85, 1, {"result", "`true` if `x` is valid JSON, `false` otherwise"}},
      {"json.marshal", "Serializes the input term to JSON.", "encoding", kArgs86, 1, {"y", "the JSON string representation of `x`"}},
      {"json.marshal_with_options", "Serializes the input term JSON, with additional formatting options via the `opts` parameter. `opts` accepts keys `pretty` (enable multi-line/formatted JSON), `prefix` (string to prefix lines with, default empty string) and `indent` (string to indent with, default `\\t`).", "encoding", kArgs87, 2, {"y", "the JSON string representation of `x`, with configured prefix/indent string(s) as appropriate"}},
      {"json.match_schema", "Checks that the document matches the JSON schema. The `pattern` keyword is enforced using Go's RE2 regex dialect; schemas relying on ECMA-262 features that RE2 does not support (e.g. negative lookahead) will be rejected.", "object", kArgs88, 2, {"output", "`output` is of the form `[match, errors]`. If the document is valid given the schema, then `match` is `true`, and `errors` is an empty array. Otherwise, `match` is `false` and `errors` is an array of objects describing the error(s)."}},
      {"json.patch", "Patches an object according to RFC6902. For example: `json.patch({\"a\": {\"foo\": 1}}, [{\"op\": \"add\", \"path\": \"/a/bar\", \"value\": 2}])` results in `{\"a\": {\"foo\": 1, \"bar\": 2}`. The patches are applied atomically: if any of them fails, the result will be undefined. Additionally works on sets, where a value contained in the set is considered to be its path.", "object", kArgs89, 2, {"output", "result obtained after consecutively applying all patch operations in `patches`"}},
      {"json.remove", "Removes paths from an object. For example: `json.remove({\"a\": {\"b\": \"x\", \"c\": \"y\"}}, [\"a/b\"])` will result in `{\"a\": {\"c\": \"y\"}}`. Paths are not removed in-order and are deduplicated before being evaluated.", "object", kArgs90, 2, {"output", "result of removing all keys specified in `paths`"}},
      {"json.unmarshal", "Deserializes the input string.", "encoding", kArgs91, 1, {"y", "the term deserialized from `x`"}},
      {"json.verify_schema", "Checks that the input is a valid JSON schema object. The schema can be either a JSON string or an JSON object. The `pattern` keyword, if present, is compiled using Go's RE2 regex dialect; schemas relying on ECMA-262 features that RE2 does not support (e.g. negative lookahead) will be rejected.", "object", kArgs92, 1, {"output", "`output` is of the form `[valid, error]`. If the schema is valid, then `valid` is `true`, and `error` is `null`. Otherwise, `valid` is `false` and `error` is a string describing the error."}},
      {"lower", "Returns the input string but with all characters in lower-case.", "strings", kArgs93, 1, {"y", "lower-case of x"}},
      {"lt", "", "comparison", kArgs94, 2, {"result", "true if `x` is less than `y`; false otherwise"}},
      {"lte", "", "comparison", kArgs95, 2, {"result", "true if `x` is less than or equal to `y`; false otherwise"}},
      {"max", "Returns the maximum value in a collection.", "aggregates", kArgs96, 1, {"n", "the maximum of all elements"}},
      {"min", "Returns the minimum value in a collection.", "aggregates", kArgs97, 1, {"n", "the minimum of all elements"}},
      {"minus", "Minus subtracts the second number from the first number or computes the difference between two sets.", "sets,numbers", kArgs98, 2, {"z", "the difference of `x` and `y`"}},
      {"mul", "Multiplies two numbers.", "numbers", kArgs99, 2, {"z", "the product of `x` and `y`"}},
      {"neq", "", "comparison", kArgs100, 2, {"result", "true if `x` is not equal to `y`; false otherwise"}},
      {"net.cidr_contains", "Checks if a CIDR or IP is contained within another CIDR. `output` is `true` if `cidr_or_ip` (e.g. `127.0.0.64/26` or `127.0.0.1`) is contained within `cidr` (e.g. `127.0.0.1/24`) and `false` otherwise. Supports both IPv4 and IPv6 notations.", "", kArgs101, 2, {"result", "`true` if `cidr_or_ip` is contained within `cidr`"}},
      {"net.cidr_contains_matches", "Checks if collections of cidrs or ips are contained within another collection of cidrs and returns matches. This function is similar to `net.cidr_contains` except it allows callers to pass collections of CIDRs or IPs as arguments and returns the matches (as opposed to a boolean result indicating a match between two CIDRs/IPs).", "", kArgs102, 2, {"output", "tuples identifying matches where `cidrs_or_ips` are contained within `cidrs`"}},
      {"net.cidr_expand", "Expands CIDR to set of hosts  (e.g., `net.cidr_expand(\"192.168.0.0/30\")` generates 4 hosts: `{\"192.168.0.0\", \"192.168.0.1\", \"192.168.0.2\", \"192.168.0.3\"}`).", "", kArgs103, 1, {"hosts", "set of IP addresses the CIDR `cidr` expands to"}},
      {"net.cidr_intersects", "Checks if a CIDR intersects with another CIDR (e.g. `192.168.0.0/16` overlaps with `192.168.1.0/24`). Supports both IPv4 and IPv6 notations.", "", kArgs104, 2, {"result", "`true` if `cidr1` intersects with `cidr2`"}},
      {"net.cidr_is_valid", "Parses an IPv4/IPv6 CIDR and returns a boolean indicating if the provided CIDR is valid.", "", kArgs105, 1, {"result", "`true` if `cidr` is a valid CIDR"}},
      {"net.cidr_merge", "Merges IP addresses and subnets into the smallest possible list of CIDRs (e.g., `net.cidr_merge([\"192.0.128.0/24\", \"192.0.129.0/24\"])` generates `{\"192.0.128.0/23\"}`.This function merges adjacent subnets where possible, those contained within others and also removes any duplicates.\nSupports both IPv4 and IPv6 notations. IPv6 inputs need a prefix length (e.g. \"/128\").", "", kArgs106, 1, {"output", "smallest possible set of CIDRs obtained after merging the provided list of IP addresses and subnets in `addrs`"}},
      {"net.lookup_ip_addr", "Returns the set of IP addresses (both v4 and v6) that the passed-in `name` resolves to using the standard name resolution mechanisms available.", "", kArgs107, 1, {"addrs", "IP addresses (v4 and v6) that `name` resolves to"}},
      {"numbers.range", "Returns an array of numbers in the given (inclusive) range. If `a==b`, then `range == [a]`; if `a > b`, then `range` is in descending order.", "", kArgs108, 2, {"range", "the range between `a` and `b`"}},
      {"numbers.range_step", "Returns an array of numbers in the given (inclusive) range incremented by a positive step.\n\tIf \"a==b\", then \"range == [a]\"; if \"a > b\", then \"range\" is in descending order.\n\tIf the provided \"step\" is less then 1, an error will be thrown.\n\tIf \"b\" is not in the range of the provided \"step\", \"b\" won't be included in the result.\n\t", "", kArgs109, 3, {"range", "the range between `a` and `b` in `step` increments"}},
      {"object.filter", "Filters the object by keeping only specified keys. For example: `object.filter({\"a\": {\"b\": \"x\", \"c\": \"y\"}, \"d\": \"z\"}, [\"a\"])` will result in `{\"a\": {\"b\": \"x\", \"c\": \"y\"}}`).", "", kArgs110, 2, {"filtered", "remaining data from `object` with only keys specified in `keys`"}},
      {"object.get", "Returns value of an object's key if present, otherwise a default. If the supplied `key` is an `array`, then `object.get` will search through a nested object or array using each key in turn. For example: `object.get({\"a\": [{ \"b\": true }]}, [\"a\", 0, \"b\"], false)` results in `true`.", "", kArgs111, 3, {"value", "`object[key]` if present, otherwise `default`"}},
      {"object.keys", "Returns a set of an object's keys. For example: `object.keys({\"a\": 1, \"b\": true, \"c\": \"d\")` results in `{\"a\", \"b\", \"c\"}`.", "", kArgs112, 1, {"value", "set of `object`'s keys"}},
      {"object.remove", "Removes specified keys from an object.", "", kArgs113, 2, {"output", "result of removing the specified `keys` from `object`"}},
      {"object.subset", "Determines if an object `sub` is a subset of another object `super`.Object `sub` is a subset of object `super` if and only if every key in `sub` is also in `super`, **and** for all keys which `sub` and `super` share, they have the same value. This function works with objects, sets, arrays and a set of array and set.If both arguments are objects, then the operation is recursive, e.g. `{\"c\": {\"x\": {10, 15, 20}}` is a subset of `{\"a\": \"b\", \"c\": {\"x\": {10, 15, 20, 25}, \"y\": \"z\"}`. If both arguments are sets, then this function checks if every element of `sub` is a member of `super`, but does not attempt to recurse. If both arguments are arrays, then this function checks if `sub` appears contiguously in order within `super`, and also does not attempt to recurse. If `super` is array and `sub` is set, then this function checks if `super` contains every element of `sub` with no consideration of ordering, and also does not attempt to recurse.", "", kArgs114, 2, {"result", "`true` if `sub` is a subset of `super`, otherwise undefined"}},
      {"object.union", "Creates a new object of the asymmetric union of two objects. For example: `object.union({\"a\": 1, \"b\": 2, \"c\": {\"d\": 3}}, {\"a\": 7, \"c\": {\"d\": 4, \"e\": 5}})` will result in `{\"a\": 7, \"b\": 2, \"c\": {\"d\": 4, \"e\": 5}}`.", "", kArgs115, 2, {"output", "a new object which is the result of an asymmetric recursive union of two objects where conflicts are resolved by choosing the key from the right-hand object `b`"}},
      {"object.union_n", "Creates a new object that is the asymmetric union of all objects merged from left to right. For example: `object.union_n([{\"a\": 1}, {\"b\": 2}, {\"a\": 3}])` will result in `{\"b\": 2, \"a\": 3}`.", "", kArgs116, 1, {"output", "asymmetric recursive union of all objects in `objects`, merged from left to right, where conflicts are resolved by choosing the key from the right-hand object"}},
      {"opa.runtime", "Returns an object that describes the runtime environment where OPA is deployed.", "", kArgs117, 0, {"output", "includes a `config` key if OPA was started with a configuration file; an `env` key containing the environment variables that the OPA process was started with; includes `version` and `commit` keys containing the version and build commit of OPA."}},
      {"or", "Returns the union of two sets.", "sets", kArgs118, 2, {"z", "the union of `x` and `y`"}},
      {"plus", "Plus adds two numbers together.", "numbers", kArgs119, 2, {"z", "the sum of `x` and `y`"}},
      {"product", "Multiplies elements of an array or set of numbers", "aggregates", kArgs120, 1, {"n", "the product of all elements"}},
      {"providers.aws.sign_req", "Signs an HTTP request object for Amazon Web Services. Currently implements [AWS Signature Version 4 request signing](https://docs.aws.amazon.com/AmazonS3/latest/API/sig-v4-authenticating-requests.html) by the `Authorization` header method.", "providers.aws", kArgs121, 3, {"signed_request", "HTTP request object with `Authorization` header"}},
      {"rand.intn", "Returns a random integer between `0` and `n` (`n` exclusive). If `n` is `0`, then `y` is always `0`. For any given argument pair (`str`, `n`), the output will be consistent throughout a query evaluation.", "numbers", kArgs122, 2, {"y", "random integer in the range `[0, abs(n))`"}},
      {"regex.find_all_string_submatch_n", "Returns all successive matches of the expression.", "", kArgs123, 3, {"output", "array of all matches"}},
      {"regex.find_n", "Returns the specified number of matches when matching the input against the pattern.", "", kArgs124, 3, {"output", "collected matches"}},
      {"regex.globs_match", "Checks if the intersection of two glob-style regular expressions matches a non-empty set of non-empty strings.\nThe set of regex symbols is limited for this builtin: only `.`, `*`, `+`, `[`, `-`, `]` and `\\` are treated as special symbols.", "", kArgs125, 2, {"result", "true if the intersection of `glob1` and `glob2` matches a non-empty set of non-empty strings"}},
      {"regex.is_valid", "Checks if a string is a valid regular expression: the detailed syntax for patterns is defined by https://github.com/google/re2/wiki/Syntax.", "", kArgs126, 1, {"result", "true if `pattern` is a valid regular expression"}},
      {"regex.match", "Matches a string against a regular expression.", "", kArgs127, 2, {"result", "true if `value` matches `pattern`"}},
      {"regex.replace", "Find and replaces the text using the regular expression pattern.", "", kArgs128, 3, {"output", "string with replaced substrings"}},
      {"regex.split", "Splits the input string by the occurrences of the given pattern.", "", kArgs129, 2, {"output", "the parts obtained by splitting `value`"}},
      {"regex.template_match", "Matches a string against a pattern, where the pattern may be glob-like", "", kArgs130, 4, {"result", "true if `value` matches the `template`"}},
      {"rego.metadata.chain", "Returns the chain of metadata for the active rule.\nOrdered starting at the active rule, going outward to the most distant node in its package ancestry.\nA chain entry is a JSON document with two members: \"path\", an array representing the path of the node; and \"annotations\", a JSON document containing the annotations declared for the node.\nThe first entry in the chain always points to the active rule, even if it has no declared annotations (in which case the \"annotations\" member is not present).", "", kArgs131, 0, {"chain", "each array entry represents a node in the path ancestry (chain) of the active rule that also has declared annotations"}},
      {"rego.metadata.rule", "Returns annotations declared for the active rule and using the _rule_ scope.", "", kArgs132, 0, {"output", "\"rule\" scope annotations for this rule; empty object if no annotations exist"}},
      {"rego.parse_module", "Parses the input Rego string and returns an object representation of the AST.", "", kArgs133, 2, {"output", "AST object for the Rego module"}},
      {"rem", "Returns the remainder for of `x` divided by `y`, for `y != 0`.", "numbers", kArgs134, 2, {"z", "the remainder"}},
      {"replace", "Replace replaces all instances of a sub-string.", "strings", kArgs135, 3, {"y", "string with replaced substrings"}},
      {"round", "Rounds the number to the nearest integer.", "numbers", kArgs136, 1, {"y", "the result of rounding `x`"}},
      {"semver.compare", "Compares valid SemVer formatted version strings.", "", kArgs137, 2, {"result", "`-1` if `a < b`; `1` if `a > b`; `0` if `a == b`"}},
      {"semver.is_valid", "Validates that the input is a valid SemVer string.", "", kArgs138, 1, {"result", "`true` if `vsn` is a valid SemVer; `false` otherwise"}},
      {"sort", "Returns a sorted array.", "aggregates", kArgs139, 1, {"n", "the sorted array"}},
      {"split", "Split returns an array containing elements of the input string split on a delimiter.", "strings", kArgs140, 2, {"ys", "split parts"}},
      {"sprintf", "Returns the given string, formatted.", "strings", kArgs141, 2, {"output", "`format` formatted by the values in `values`"}},
      {"startswith", "Returns true if the search string begins with the base string.", "strings", kArgs142, 2, {"result", "result of the prefix check"}},
      {"strings.any_prefix_match", "Returns true if any of the search strings begins with any of the base strings.", "strings", kArgs143, 2, {"result", "result of the prefix check"}},
      {"strings.any_suffix_match", "Returns true if any of the search strings ends with any of the base strings.", "strings", kArgs144, 2, {"result", "result of the suffix check"}},
      {"strings.count", "Returns the number of non-overlapping instances of a substring in a string.", "strings", kArgs145, 2, {"output", "count of occurrences, `0` if not found"}},
      {"strings.render_template", "Renders a templated string with given template variables injected. For a given templated string and key/value mapping, values will be injected into the template where they are referenced by key.\n\tFor examples of templating syntax, see https://pkg.go.dev/text/template", "strings", kArgs146, 2, {"result", "rendered template with template variables injected"}},
      {"strings.replace_n", "Replaces a string from a list of old, new string pairs.\nReplacements are performed in the order they appear in the target string, without overlapping matches.\nThe old string comparisons are done in argument order.", "", kArgs147, 2, {"output", "string with replaced substrings"}},
      {"strings.reverse", "Reverses a given string.", "strings", kArgs148, 1, {"y", "reversed string"}},
      {"strings.split_n", "Returns an array of at most `n` parts of `x` split on `delimiter`. If `n` is positive, returns the first `n` parts. If `n` is negative, returns the last `abs(n)` parts. If `n` is zero, returns an empty array. If `abs(n)` exceeds the number of parts, all parts are returned.", "strings", kArgs149, 3, {"ys", "split parts"}},
      {"substring", "Returns the  portion of a string for a given `offset` and a `length`.  If `length < 0`, `output` is the remainder of the string.", "strings", kArgs150, 3, {"output", "substring of `value` from `offset`, of length `length`"}},
      {"sum", "Sums elements of an array or set of numbers.", "aggregates", kArgs151, 1, {"n", "the sum of all elements"}},
      {"time.add_date", "Returns the nanoseconds since epoch after adding years, months and days to nanoseconds. Month & day values outside their usual ranges after the operation and will be normalized - for example, October 32 would become November 1. `undefined` if the result would be outside the valid time range that can fit within an `int64`.", "", kArgs152, 4, {"output", "nanoseconds since the epoch representing the input time, with years, months and days added"}},
      {"time.clock", "Returns the `[hour, minute, second]` of the day for the nanoseconds since epoch.", "", kArgs153, 1, {"output", "the `hour`, `minute` (0-59), and `second` (0-59) representing the time of day for the nanoseconds since epoch in the supplied timezone (or UTC)"}},
      {"time.date", "Returns the `[year, month, day]` for the nanoseconds since epoch.", "", kArgs154, 1, {"date", "an array of `year`, `month` (1-12), and `day` (1-31)"}},
      {"time.diff", "Returns the difference between two unix timestamps in nanoseconds (with optional timezone strings).", "", kArgs155, 2, {"output", "difference between `ns1` and `ns2` (in their supplied timezones, if supplied, or UTC) as array of numbers: `[years, months, days, hours, minutes, seconds]`"}},
      {"time.format", "Returns the formatted timestamp for the nanoseconds since epoch.", "", kArgs156, 1, {"formatted timestamp", "the formatted timestamp represented for the nanoseconds since the epoch in the supplied timezone (or UTC)"}},
      {"time.now_ns", "Returns the current time since epoch in nanoseconds.", "", kArgs157, 0, {"now", "nanoseconds since epoch"}},
      {"time.parse_duration_ns", "Returns the duration in nanoseconds represented by a string.", "", kArgs158, 1, {"ns", "the `duration` in nanoseconds"}},
      {"time.parse_ns", "Returns the time in nanoseconds parsed from the string in the given format. `undefined` if the result would be outside the valid time range that can fit within an `int64`.", "", kArgs159, 2, {"ns", "`value` in nanoseconds since epoch"}},
      {"time.parse_rfc3339_ns", "Returns the time in nanoseconds parsed from the string in RFC3339 format. `undefined` if the result would be outside the valid time range that can fit within an `int64`.", "", kArgs160, 1, {"ns", "`value` in nanoseconds since epoch"}},
      {"time.weekday", "Returns the day of the week (Monday, Tuesday, ...) for the nanoseconds since epoch.", "", kArgs161, 1, {"day", "the weekday represented by `ns` nanoseconds since the epoch in the supplied timezone (or UTC)"}},
      {"to_number", "Converts value of type string, null or boolean to number. Numeric strings converts to the corresponding number when possible. Null and boolean `false` converts to 0 and boolean `true` to 1. Numbers are returned without conversion.", "conversions", kArgs162, 1, {"num", "the numeric representation of `value`"}},
      {"trace", "Emits `note` as a `Note` event in the query explanation. Query explanations show the exact expressions evaluated by OPA during policy execution. For example, `trace(\"Hello There!\")` includes `Note \"Hello There!\"` in the query explanation. To include variables in the message, use `sprintf`. For example, `person := \"Bob\"; trace(sprintf(\"Hello There! %v\", [person]))` will emit `Note \"Hello There! Bob\"` inside of the explanation.", "tracing", kArgs163, 1, {"result", "always `true`"}},
      {"trim", "Returns `value` with all leading or trailing instances of the `cutset` characters removed.", "strings", kArgs164, 2, {"output", "string trimmed of `cutset` characters"}},
      {"trim_left", "Returns `value` with all leading instances of the `cutset` characters removed.", "strings", kArgs165, 2, {"output", "string left-trimmed of `cutset` characters"}},
      {"trim_prefix", "Returns `value` without the prefix. If `value` doesn't start with `prefix`, it is returned unchanged.", "strings", kArgs166, 2, {"output", "string with `prefix` cut off"}},
      {"trim_right", "Returns `value` with all trailing instances of the `cutset` characters removed.", "strings", kArgs167, 2, {"output", "string right-trimmed of `cutset` characters"}},
      {"trim_space", "Return the given string with all leading and trailing white space removed.", "strings", kArgs168, 1, {"output", "string leading and trailing white space cut off"}},
      {"trim_suffix", "Returns `value` without the suffix. If `value` doesn't end with `suffix`, it is returned unchanged.", "strings", kArgs169, 2, {"output", "string with `suffix` cut off"}},
      {"type_name", "Returns the type of its input value.", "types", kArgs170, 1, {"type", "one of \"null\", \"boolean\", \"number\", \"string\", \"array\", \"object\", \"set\""}},
      {"union", "Returns the union of the given input sets.", "sets", kArgs171, 1, {"y", "the union of all `xs` sets"}},
      {"units.parse", "Converts strings like \"10G\", \"5K\", \"4M\", \"1500m\", and the like into a number.\nThis number can be a non-integer, such as 1.5, 0.22, etc. Scientific notation is supported,\nallowing values such as \"1e-3K\" (1) or \"2.5e6M\" (2.5 million M).\n\nSupports standard metric decimal and binary SI units (e.g., K, Ki, M, Mi, G, Gi, etc.) where\nm, K, M, G, T, P, and E are treated as decimal units and Ki, Mi, Gi, Ti, Pi, and Ei are treated as\nbinary units.\n\nNote that 'm' and 'M' are case-sensitive to allow distinguishing between \"milli\" and \"mega\" units\nrespectively. Other units are case-insensitive.", "", kArgs172, 1, {"y", "the parsed number"}},
      {"units.parse_bytes", "Converts strings like \"10GB\", \"5K\", \"4mb\", or \"1e6KB\" into an integer number of bytes.\n\nSupports standard byte units (e.g., KB, KiB, etc.) where KB, MB, GB, and TB are treated as decimal\nunits, and KiB, MiB, GiB, and TiB are treated as binary units. Scientific notation is supported,\nenabling values like \"1.5e3MB\" (1500MB) or \"2e6GiB\" (2 million GiB).\n\nThe bytes symbol (b/B) in the unit is optional; omitting it will yield the same result (e.g., \"Mi\"\nand \"MiB\" are equivalent).", "", kArgs173, 1, {"y", "the parsed number"}},
      {"upper", "Returns the input string but with all characters in upper-case.", "strings", kArgs174, 1, {"y", "upper-case of x"}},
      {"uri.is_valid", "Returns true if the input can be parsed as a URI.", "", kArgs175, 1, {"result", "true if `uri` is a valid URI, false otherwise"}},
      {"uri.parse", "Parses a URI and returns an object containing its components according to RFC 3986. Empty components are omitted. In addition to the standard components, `raw_query` is returned for use with `urlquery` builtins, and `raw_path` is returned to allow detection of path-based exploits using percent-encoded characters.", "", kArgs176, 1, {"output", "object containing URI components"}},
      {"urlquery.decode", "Decodes a URL-encoded input string.", "encoding", kArgs177, 1, {"y", "URL-encoding deserialization of `x`"}},
      {"urlquery.decode_object", "Decodes the given URL query string into an object.", "encoding", kArgs178, 1, {"object", "the resulting object"}},
      {"urlquery.encode", "Encodes the input string into a URL-encoded string.", "encoding", kArgs179, 1, {"y", "URL-encoding serialization of `x`"}},
      {"urlquery.encode_object", "Encodes the given object into a URL encoded query string.", "encoding", kArgs180, 1, {"y", "the URL-encoded serialization of `object`"}},
      {"uuid.parse", "Parses the string value as an UUID and returns an object with the well-defined fields of the UUID if valid.", "", kArgs181, 1, {"result", "Properties of UUID if valid (version, variant, etc). Undefined otherwise."}},
      {"uuid.rfc4122", "Returns a new UUIDv4.", "", kArgs182, 1, {"output", "a version 4 UUID; for any given `k`, the output will be consistent throughout a query evaluation"}},
      {"walk", "Generates `[path, value]` tuples for all nested documents of `x` (recursively).  Queries can use `walk` to traverse documents nested under `x`.", "graph", kArgs183, 1, {"output", "pairs of `path` and `value`: `path` is an array representing the pointer to `value` in `x`. If `path` is assigned a wildcard (`_`), the `walk` function will skip path creation entirely for faster evaluation."}},
      {"yaml.is_valid", "Verifies the input string is a valid YAML document.", "encoding", kArgs184, 1, {"result", "`true` if `x` is valid YAML, `false` otherwise"}},
      {"yaml.marshal", "Serializes the input term to YAML.", "encoding", kArgs185, 1, {"y", "the YAML string representation of `x`"}},
      {"yaml.unmarshal", "Deserializes the input string.", "encoding", kArgs186, 1, {"y", "the term deserialized from `x`"}},
  };
  return *docs;
}

}  // namespace rego::bi
