// Command lines of the engine's test programs, read as the reference
// engine's commands read theirs: --name value, --name=value, shorthands,
// "--" before arguments that start with a dash. A flag they do not have is
// an error that names it ("unknown flag: --bogus"), never an argument.
#pragma once

#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmdline/flag.h"

namespace rego::tools {

// A flag that takes one of a few words.
class OneOf : public cmdline::Value {
 public:
  OneOf(std::string* target, std::vector<std::string> words) : target_(target), words_(std::move(words)) {}
  tarqo::Error Set(std::string_view text) override {
    for (const auto& w : words_)
      if (w == text) {
        *target_ = w;
        return {};
      }
    return tarqo::Error::New("must be one of " + Type());
  }
  std::string String() const override { return *target_; }
  std::string Type() const override {
    std::string s = "{";
    for (size_t i = 0; i < words_.size(); i++) s += (i ? "," : "") + words_[i];
    return s + "}";
  }

 private:
  std::string* target_;
  std::vector<std::string> words_;
};

class CommandLine {
 public:
  // `use`: "rego_unit [flags] PATH...", the first line of the usage.
  explicit CommandLine(std::string use) : use_(std::move(use)) {
    flags.Bool(&help_, "help", "h", false, "help for " + use_.substr(0, use_.find(' ')));
  }

  cmdline::FlagSet flags;

  // Parses the arguments after the program's name into the flags and
  // `args`. Returns the exit status when the program should stop: 0 after
  // --help (usage on the standard output), 1 after a bad command line (the
  // error and the usage on the standard error).
  std::optional<int> Parse(int argc, char** argv, std::vector<std::string>* args) {
    std::vector<std::string> in(argv + 1, argv + argc);
    auto parsed = flags.Parse(in, std::cerr);
    if (!parsed.ok()) return Fail(parsed.error().Message());
    if (help_) {
      std::cout << Usage();
      return 0;
    }
    *args = std::move(parsed->args);
    return std::nullopt;
  }

  // "Error: <message>" and the usage on the standard error; status 1.
  int Fail(const std::string& message) const {
    std::cerr << "Error: " << message << "\n" << Usage();
    return 1;
  }

  std::string Usage() const { return "Usage:\n  " + use_ + "\n\nFlags:\n" + flags.FlagUsages(); }

 private:
  std::string use_;
  bool help_ = false;
};

// Runs a program's main: memory running out (or any exception left) ends it
// with a message and status 1, never with an abort.
inline int GuardedMain(int argc, char** argv, int (*run)(int, char**)) {
  const char* name = argc > 0 ? argv[0] : "rego";
  if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << name << ": out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << name << ": " << e.what() << "\n";
  }
  return 1;
}

}  // namespace rego::tools
