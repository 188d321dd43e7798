// Finding the reference Rego engine for the benchmarks that run beside it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarqo::bench {

// `opa` as $OPA, ~/go/bin/opa or on PATH; empty when there is none.
inline std::string FindOpa() {
  if (const char* e = std::getenv("OPA")) return e;
  if (const char* h = std::getenv("HOME")) {
    std::filesystem::path p = std::filesystem::path(h) / "go/bin/opa";
    if (std::filesystem::exists(p)) return p.string();
  }
  if (std::system("command -v opa >/dev/null 2>&1") == 0) return "opa";
  return "";
}

}  // namespace tarqo::bench
