// rego_fmt [--v0-compatible] [--check-result=false] PATH...: writes each
// .rego file formatted to the standard output, or the parse error as the
// reference prints it and exit status 1, so that modules can be compared with
// other formatters from outside. As the reference does, it takes the .rego
// files of a folder and its subfolders and leaves out files of other names,
// and the formatted text is parsed again: a result that does not parse
// (parentheses nested deeper than a parser takes, from a long operator
// chain) is refused with status 2.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "rego/syntax/format.h"
#include "rego/syntax/parser.h"
#include "rego/tools/tool_flags.h"

namespace {

// The .rego files of the paths in the reference's order: a folder's entries
// by name, each subfolder's in its place; links to folders are not
// followed. A path that cannot be looked at stays, for its error.
std::vector<std::string> RegoFiles(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (const auto& root : paths) {
    std::vector<fs::path> todo{root};  // innermost last
    while (!todo.empty()) {
      fs::path p = std::move(todo.back());
      todo.pop_back();
      std::error_code ec;
      const fs::file_status st = fs::symlink_status(p, ec);
      if (ec || !fs::exists(st)) {
        if (p == root) out.push_back(root);
        continue;
      }
      if (fs::is_directory(st)) {
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
          entries.push_back(it->path().lexically_normal());
        }
        std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
          return a.filename().native() < b.filename().native();
        });
        todo.insert(todo.end(), entries.rbegin(), entries.rend());
      } else if (p.filename().native().ends_with(".rego")) {
        out.push_back(p.string());
      }
    }
  }
  return out;
}

int Run(int argc, char** argv) {
  rego::tools::CommandLine cl("rego_fmt [path [...]] [flags]");
  bool v0 = false, v0Alias = false, v1 = false, checkResult = true;
  cl.flags.Bool(&v0, "v0-compatible", "", false, "read and write modules as Rego v0");
  cl.flags.Bool(&v0Alias, "v0", "", false, "same as --v0-compatible");
  cl.flags.Bool(&v1, "v1", "", false, "read and write modules as Rego v1 (the default)");
  (void)cl.flags.MarkHidden("v0");
  (void)cl.flags.MarkHidden("v1");
  cl.flags.Bool(&checkResult, "check-result", "", true, "check that the formatted result is valid Rego");
  std::vector<std::string> files;
  if (auto status = cl.Parse(argc, argv, &files)) return *status;
  if (files.empty()) return cl.Fail("specify at least one file");
  files = RegoFiles(files);
  rego::RegoVersion version = (v0 || v0Alias) && !v1 ? rego::RegoVersion::V0 : rego::RegoVersion::V1;
  int status = 0;
  for (const auto& a : files) {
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
      std::cerr << "failed to format Rego source file: " << out.error().Message() << "\n";
      status = 1;
      continue;
    }
    if (checkResult) {
      rego::ParserOptions po;
      po.version = version;
      po.processAnnotations = false;
      auto again = rego::ParseModule("formatted", *out, po);
      if (!again.ok()) {
        std::cerr << a << " was successfully formatted, but the result is invalid: " << again.error().Message()
                  << "\n\nTo inspect the formatted Rego, you can turn off this check with --check-result=false.\n";
        status = 2;
        continue;
      }
    }
    std::cout << *out;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) { return rego::tools::GuardedMain(argc, argv, Run); }
