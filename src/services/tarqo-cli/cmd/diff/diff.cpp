#include "services/tarqo-cli/cmd/diff/diff.h"

namespace tarqo::diff {

std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "diff";
  c->Short = "Show difference between current and initial state of resource";
  c->Hidden = true;
  return c;
}

}  // namespace tarqo::diff
