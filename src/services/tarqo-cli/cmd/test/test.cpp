#include "services/tarqo-cli/cmd/test/test.h"

namespace tarqo::test {

std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "test";
  c->Short = "System types testing";
  c->Hidden = true;
  return c;
}

}  // namespace tarqo::test
