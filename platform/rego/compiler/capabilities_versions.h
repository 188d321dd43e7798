// Release history of the reference engine's capabilities (see
// capabilities_versions.cpp): indexes below are positions in Versions().
#pragma once

#include <span>

namespace rego::capversions {

struct Since {
  const char* name;
  int since;
};

// Present from `from` to `to`, both included.
struct Span {
  const char* name;
  int from;
  int to;
};

struct WasmSpan {
  int from;
  int to;
  int count;
  int versions[2][2];  // (version, minor version)
};

std::span<const char* const> Versions();
std::span<const Since> BuiltinSince();
std::span<const Span> FutureKeywords();
std::span<const Span> Features();
std::span<const WasmSpan> WasmABIVersions();

}  // namespace rego::capversions
