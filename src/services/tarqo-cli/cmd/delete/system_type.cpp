// delete system-type: a system type by name.
#include "cmd/cmd.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/delete/delete.h"

namespace tarqo::del {

std::unique_ptr<cmdline::Command> SystemTypeCmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "system-type typename";
  c->Short = "Delete an existing system type";
  c->Example = cmd::lineFmt("  ", "", R"(
    # Delete a system type
    > tarqo delete system-type template.mytype:1.0
  )");
  c->Hidden = true;
  c->DisableFlagsInUseLine = true;
  // Tests only that an argument is present, which is what Run needs to read args[0]; its content
  // goes to the service unexamined.
  c->Args = [](cmdline::Command&, const cmdline::Args& args) -> Error {
    if (args.empty()) return Error::New("must supply a valid system type name");
    return {};
  };
  // Takes the full type name, such as "template.mytype:1.0", and passes it on uncut. Success
  // prints nothing here.
  c->Run = [](cmdline::Command&, const cmdline::Args& args) -> Error {
    return api::GlobalClient().DeleteSystemType(args[0]);
  };
  return c;
}

}  // namespace tarqo::del
