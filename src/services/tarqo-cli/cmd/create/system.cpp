// create system: a new system, with the commands that install its agents.
#include <iostream>

#include "cmd/cmd.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/api/inputs.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "services/tarqo-cli/cmd/create/create.h"
#include "utils/sprintf.h"

namespace tarqo::create {

namespace {

// Sends the input to the service and prints the "result" member of the answer. The output flag
// picks the form: json and yaml print that member as a document, and any other value falls through
// to the table with the install commands.
Error Run(const api::CreateSystemInput& in) {
  // An old type name only earns a warning. The request still goes out below with the type exactly
  // as given.
  if (in.Type == "kubernetes") {
    cmdutil::PrintDeprecationWarning(
        Sprintf("The type %q is now deprecated. Please use \"--type kubernetes:v2\" instead.", in.Type));
  }
  TARQO_ASSIGN_OR_RETURN(std::string body, api::GlobalClient().CreateSystem(in));
  // In every output form: a success without an id would leave the user no
  // way to name the system.
  if (Error err = api::CheckNewSystemId(body, in.Name)) return err;
  std::string format = cmdutil::OutputFlag().String();
  if (format == "json") {
    cmdutil::Printj(body, "result");
  } else if (format == "yaml") {
    cmdutil::Printj2y(body, "result");
  } else {
    auto w = cmdutil::NewTabwriter();
    cmdutil::WriteTabRow(*w, {"ID", jsonquery::Get(body, "result.id").str});
    cmdutil::WriteTabRow(*w, {"NAME", jsonquery::Get(body, "result.name").str});
    cmdutil::WriteTabRow(*w, {"DESCRIPTION", jsonquery::Get(body, "result.description").str});
    // The rows have to be out before the heading below, which is written straight to std::cout;
    // otherwise the heading could come ahead of the table.
    w->Flush();
    std::cout << "\nAGENT INSTALLATION COMMANDS\n";
    cmdutil::PrintInstallInstructions(body);
  }
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> SystemCmd() {
  // The flags write into this object through raw pointers, while the Run closure holds the shared
  // owner. The input therefore lives as long as that closure does: replacing Run without keeping
  // `in` would leave the flags pointing at freed memory.
  auto in = std::make_shared<api::CreateSystemInput>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "system --name=NAME --type=TYPE [flags]";
  c->Aliases = {"systems"};
  c->Short = "Create a new system";
  c->Example = cmd::lineFmt("  ", "", R"(
    # Create a Kubernetes system
    > tarqo create system --name foo --type kubernetes:v2 --description "Admission control of the foo cluster"
  )");
  c->DisableFlagsInUseLine = true;
  c->Flags().String(&in->Description, "description", "d", "", "system description");
  c->Flags().String(&in->Name, "name", "n", "", "the display name of the system");
  c->Flags().String(&in->Type, "type", "t", "", "system type");
  cmdutil::AddOutputFlag(*c);
  (void)c->MarkFlagRequired("name");
  (void)c->MarkFlagRequired("type");
  // The name travels in --name, so `create system foo` is refused here before a request is made.
  c->Args = [](cmdline::Command&, const cmdline::Args& args) -> Error {
    if (!args.empty()) return Error::New("no arguments expected");
    return {};
  };
  c->Run = [in](cmdline::Command&, const cmdline::Args&) -> Error { return Run(*in); };
  return c;
}

}  // namespace tarqo::create
