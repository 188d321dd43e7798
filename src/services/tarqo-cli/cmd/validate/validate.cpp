#include "services/tarqo-cli/cmd/validate/validate.h"

namespace tarqo::validate {

std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "validate";
  c->Short = "Validate policy changes";
  return c;
}

}  // namespace tarqo::validate
