/*
 * Builds an argument check whose closure keeps its own copy of the message and ignores arguments
 * after the first.
 */
#include "services/tarqo-cli/cmd/delete/internal.h"

#include "cmd/cmd.h"

namespace tarqo::del {

cmdline::RunFunc RequireId(std::string message) {
  return [message](cmdline::Command&, const cmdline::Args& args) -> Error {
    if (args.empty() || cmd::TrimSpace(args[0]).empty()) return Error::New(message);
    return {};
  };
}

}  // namespace tarqo::del
