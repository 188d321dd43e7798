// rego_fmt [--v0|--v1] FILE...: writes each file formatted to the standard
// output, or the parse error and exit status 1, so that modules can be
// compared with other formatters from outside.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "rego/syntax/format.h"

int main(int argc, char** argv) {
  rego::RegoVersion version = rego::RegoVersion::V1;
  int status = 0;
  int files = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--v0") {
      version = rego::RegoVersion::V0;
      continue;
    }
    if (a == "--v1") {
      version = rego::RegoVersion::V1;
      continue;
    }
    files++;
    std::ifstream in(a, std::ios::binary);
    if (!in) {
      std::cerr << a << ": cannot read file\n";
      status = 1;
      continue;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    auto out = rego::FormatSource(a, ss.str(), version);
    if (!out.ok()) {
      std::cerr << out.error().Message() << "\n";
      status = 1;
      continue;
    }
    std::cout << *out;
  }
  if (files == 0) {
    std::cerr << "usage: rego_fmt [--v0|--v1] FILE...\n";
    return 2;
  }
  return status;
}
