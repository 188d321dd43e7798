// How YAML 1.1 reads a plain scalar, shared by the reader (to type values)
// and the writer (to quote texts that would read back as something else).
// The booleans are the words of the common YAML 1.1 readers (yes, no, on,
// off, true, false in three spellings), without the one-letter y and n.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace yaml::detail {

enum class ScalarKind : uint8_t { Null, Bool, Int, Float, Timestamp, String };

struct Resolved {
  ScalarKind kind = ScalarKind::String;
  bool boolValue = false;
  // Int and Float: a JSON number text of the value (the scalar itself when
  // it is one). Empty for a float without JSON form (infinities, NaN).
  std::string number;
};

Resolved ResolvePlain(std::string_view plain);

// Sexagesimal numbers of YAML 1.1 ("1:20"), which other readers may take for
// numbers: written quoted.
bool IsBase60Float(std::string_view s);

// False for plain texts that some common reader, YAML 1.1 or 1.2, takes for
// something else or refuses, by their form alone, where the rules above take
// them as texts: the "<<" and "=" of YAML 1.1 (merge and value keys, refused
// as values), dates that do not exist (2001-02-30), numbers beyond every
// range (hexadecimal beyond 64 bits, 1.0e+400) and "_" in decimals (".1_"),
// and the sexagesimal numbers of YAML 1.1 ("1:20").
bool ReadAsTextEverywhere(std::string_view s);

}  // namespace yaml::detail
