#include "services/tarqo-cli/cmd/vet/vet.h"

namespace tarqo::vet {

std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "vet path1 path2";
  c->Short = "Vet all configs in given locations";
  // The local agent runtime is not part of this build yet: say so rather
  // than report success.
  c->Run = [](cmdline::Command&, const cmdline::Args&) -> Error {
    return Error::New("vet is not available in this build");
  };
  return c;
}

}  // namespace tarqo::vet
