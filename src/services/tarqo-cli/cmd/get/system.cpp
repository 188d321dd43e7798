// get system: all systems, or one system with the state of its agents.
#include <algorithm>
#include <iostream>

#include "cmd/cmd.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/api/inputs.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "services/tarqo-cli/cmd/get/get.h"

namespace tarqo::get {

namespace {

// Shows all systems, or one system followed by a table of its agents. The flags and the PreRun
// step fill one shared SystemOptions, PreRun turns down combinations that make no sense, and
// RunSystem then makes a single GetSystem request whose body feeds every printer. With the install
// option, the installation instructions replace both the system and the agent output.
struct SystemOptions {
  api::GetSystemInput input;
  bool install = false;
};

// AGENT, INSTALLED, STATUS for each member of "result.errors", by agent id.
void PrintAgents(std::string_view body, std::ostream& out) {
  std::vector<cmdutil::Row> rows;
  cmdutil::ResultItem agents = jsonquery::Get(body, "result.errors");
  // Anything but an object leaves rows empty, and the table then shows its headings alone.
  if (agents.IsObject()) {
    agents.ForEach([&](const cmdutil::ResultItem& key, const cmdutil::ResultItem& agent) {
      std::vector<cmdutil::ResultItem> errors = agent.Get("errors").Array();
      // Only the first error's code is shown, however many there are: an empty list gives "ok",
      // and codes "a" and "b" give "a".
      std::string status = errors.empty() ? "ok" : errors.front().Get("code").str;
      // The column is the opposite of the "waiting" member: an agent still waited for shows
      // "false".
      rows.push_back({key.str, agent.Get("waiting").Bool() ? "false" : "true", status});
      return true;
    });
  }
  std::sort(rows.begin(), rows.end());
  auto w = cmdutil::NewTabwriter(out);
  cmdutil::WriteTabRow(*w, {"AGENT", "INSTALLED", "STATUS"});
  for (const cmdutil::Row& row : rows) cmdutil::WriteTabRow(*w, row);
  w->Flush();
  out << std::flush;
}

Error RunSystem(const SystemOptions& o) {
  std::string format = cmdutil::OutputFlag().String();
  // Refused before the request is made, since the instructions have no JSON or YAML form.
  if (o.install && format != "table") return Error::New("only table format supported with --install");
  const std::string& id = o.input.Name;
  // A plain table of all systems asks for the compact form by itself; JSON or YAML of all systems
  // gets it only with --compact. With an id it stays false, because PreRun refuses --compact
  // there.
  bool compact = (id.empty() && format == "table") || o.input.Compact;
  TARQO_ASSIGN_OR_RETURN(std::string body, api::GlobalClient().GetSystem(id, compact));
  if (o.install) {
    cmdutil::PrintInstallInstructions(body);
    return {};
  }
  // The cells in the closure must keep the order of the four headings.
  cmdutil::PrintResults(format, body, "result", cmdutil::SortByField("name"), {"ID", "NAME", "TYPE", "DESCRIPTION"},
                        [](const cmdutil::ResultItem& s) -> std::optional<cmdutil::Row> {
                          return cmdutil::Row{s.Get("id").str, s.Get("name").str, s.Get("type").str,
                                              s.Get("description").str};
                        });
  // One system: its agents follow, on the standard error stream when the
  // standard output holds a JSON or YAML document.
  if (!id.empty()) {
    std::ostream& out = format == "table" ? std::cout : std::cerr;
    out << "\n";
    PrintAgents(body, out);
  }
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> SystemCmd() {
  auto opts = std::make_shared<SystemOptions>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "system [flags] [ID]";
  c->Aliases = {"systems"};
  c->Short = "Display system(s) information";
  c->Long = cmd::lineFmt("", "", "Display all systems or a specific system's details.");
  c->Example = cmd::lineFmt("  ", "", R"(
    # Display all systems
    > tarqo get systems

    # Display one system
    > tarqo get system 7c3e9d2a1f0b4c5d8e6f

    # Display one system as JSON
    > tarqo get system 7c3e9d2a1f0b4c5d8e6f --output json

    # Display the agent installation commands of a system
    > tarqo get system 7c3e9d2a1f0b4c5d8e6f --install
  )");
  c->DisableFlagsInUseLine = true;
  c->Args = cmdline::ArbitraryArgs();
  c->Flags().Bool(&opts->input.Compact, "compact", "c", false, "use compact system representation");
  c->Flags().Bool(&opts->install, "install", "i", false, "display only agent install commands");
  cmdutil::AddOutputFlag(*c);
  // Takes the id from the first argument before checking, as both checks depend on whether one was
  // given. The output format is checked later, in RunSystem.
  c->PreRun = [opts](cmdline::Command&, const cmdline::Args& args) -> Error {
    if (!args.empty()) opts->input.Name = args[0];
    if (opts->install && opts->input.Name.empty()) {
      return Error::New("must provide a system id with using --install");
    }
    if (opts->input.Compact && !opts->input.Name.empty()) {
      return Error::New("compact representation is only available for the systems list");
    }
    return {};
  };
  c->Run = [opts](cmdline::Command&, const cmdline::Args&) -> Error { return RunSystem(*opts); };
  return c;
}

}  // namespace tarqo::get
