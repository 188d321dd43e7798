#include "services/tarqo-cli/cmd/delete/internal.h"

namespace tarqo::del {

cmdline::RunFunc RequireId(std::string message) {
  return [message](cmdline::Command&, const cmdline::Args& args) -> Error {
    if (!args.empty()) {
      for (char c : args[0]) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return {};
      }
    }
    return Error::New(message);
  };
}

}  // namespace tarqo::del
