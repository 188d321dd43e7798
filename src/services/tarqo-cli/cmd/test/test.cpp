#include "services/tarqo-cli/cmd/test/test.h"

#include <cstring>
#include <ostream>
#include <streambuf>

#include "cmd/cmd.h"
#include "services/tarqo-cli/cmd/test/internal.h"

namespace tarqo::test {

namespace {

// Passes everything on and flushes at every line end, so that a file or a
// pipe holds each line as soon as it is written: a run that is stopped by
// a signal still leaves the lines naming what it created in the service.
class LineFlushingBuf : public std::streambuf {
 public:
  explicit LineFlushingBuf(std::streambuf* to) : to_(to) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (traits_type::eq_int_type(to_->sputc(traits_type::to_char_type(c)), traits_type::eof())) {
      return traits_type::eof();
    }
    if (traits_type::to_char_type(c) == '\n' && to_->pubsync() != 0) return traits_type::eof();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = to_->sputn(s, n);
    if (done > 0 && std::memchr(s, '\n', static_cast<size_t>(done)) != nullptr && to_->pubsync() != 0) return 0;
    return done;
  }
  int sync() override { return to_->pubsync(); }

 private:
  std::streambuf* to_;
};

std::unique_ptr<cmdline::Command> SystemTypeCmd() {
  auto params = std::make_shared<testParams>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "system-type TYPE PATH";
  c->DisableFlagsInUseLine = true;
  c->Short = "e2e tests for system type";
  c->Example = "  > tarqo test system-type template.typename:1.0 tests/";
  c->Flags().String(&params->configPath, "test-config", "c", "", "test config path");
  c->Flags().String(&params->saveBundlePath, "save-bundles", "", "", "save bundles to this file directory");
  c->Flags().Bool(&params->saveBase, "save-base", "", false, "save base bundle");
  c->Flags().Bool(&params->noCleanup, "no-cleanup", "n", false, "do not delete created system/stacks");
  c->Flags().Bool(&params->verbose, "verbose", "v", false, "set verbose reporting mode");
  // The checks come before the login.
  c->Args = [params](cmdline::Command&, const cmdline::Args& args) { return checkArgs(args, *params); };
  c->Run = [params](cmdline::Command& cmd, const cmdline::Args& args) -> Error {
    testRunner runner(*params);
    LineFlushingBuf lines(runner.out->rdbuf());
    std::ostream out(&lines);
    runner.out = &out;
    return runner.Run(cmd.Context(), args[0], args[1]);
  };
  return c;
}

}  // namespace

std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "test";
  c->Short = "System types testing";
  c->Hidden = true;
  c->AddCommand(SystemTypeCmd());
  return c;
}

}  // namespace tarqo::test
