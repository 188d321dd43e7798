#include "services/tarqo-cli/cmd/get/get.h"

namespace tarqo::get {

std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "get";
  c->Short = "List one or many resources";
  return c;
}

}  // namespace tarqo::get
