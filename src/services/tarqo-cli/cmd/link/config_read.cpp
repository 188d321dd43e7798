// link config read|install|uninstall and link global-config read: what a
// project is bound to, shown without changing anything.
#include <functional>
#include <iostream>

#include "apis/systems/v1/systems.h"
#include "cmd/cmd.h"
#include "json/decode.h"
#include "json/record.h"
#include "jsonquery/jsonquery.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/cmdutil/helpers.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "services/tarqo-cli/cmd/link/config/config.h"
#include "services/tarqo-cli/cmd/link/content/types.h"
#include "services/tarqo-cli/cmd/link/internal.h"
#include "services/tarqo-cli/cmd/link/link.h"
#include "utils/sprintf.h"
#include "utils/terminal.h"
#include "yaml/yaml.h"

namespace tarqo::link {

namespace {

// Pairs a name accepted by --source with the function that makes its JSON text. The function is
// called only once the source is chosen, so listing the names for the flag or an error message
// fetches nothing.
struct ConfigSource {
  std::string name;
  std::function<Result<std::string>()> fn;
};

// The plain list stands beside the extended one, so a filter such as systemTypes.#.name needs only
// the plain entries.
struct InternalConfig {
  std::vector<content::SystemTypeLinkWithInfo> ExtendedSystemTypes;
  std::vector<content::SystemTypeLink> SystemTypes;
};
TARQO_JSON_FIELDS(InternalConfig,
                  {"extendedSystemTypes", &T::ExtendedSystemTypes},
                  {"systemTypes", &T::SystemTypes});

// Both lists go into one document, so a failure to get the extended list fails the whole source,
// even for a filter that would select only systemTypes.
Result<std::string> InternalDocument() {
  auto extended = content::SupportedSystemTypesWithInfo();
  if (!extended.ok()) return Errorf("could not get supported system types: %w", extended.error());
  InternalConfig doc{std::move(*extended), content::SupportedSystemTypes()};
  auto text = json::Encode(doc);
  if (!text.ok()) return Errorf("could not get supported system types: %w", text.error());
  return *text;
}

// The order matters: CmdConfigRead takes entry 0 as the default of its flag, so "project" has to
// stay first. The table is built on first use and deliberately never destroyed, which keeps it
// usable during the process's exit.
const std::vector<ConfigSource>& ProjectConfigSources() {
  static const auto* t = new std::vector<ConfigSource>{
      {"project", config::MarshalConfig},
      {"system", config::GetSystemSettings},
      {"system-type", config::GetSystemTypeSettings},
  };
  return *t;
}

// Follows the same pattern as ProjectConfigSources; "internal" is entry 0 and so the default of
// the global command.
const std::vector<ConfigSource>& GlobalConfigSources() {
  static const auto* t = new std::vector<ConfigSource>{{"internal", InternalDocument}};
  return *t;
}

// Keeps the order of the table, since the default of the flag is chosen by position.
std::vector<std::string> Names(const std::vector<ConfigSource>& table) {
  std::vector<std::string> out;
  for (const ConfigSource& s : table) out.push_back(s.name);
  return out;
}

// A decoded document value (absent for empty text).
json::Json Decode(std::string_view text) {
  // Text that does not parse gives an absent value too, so callers need to handle only one special
  // case.
  auto v = json::DecodeText(text);
  return v.ok() ? *v : json::Json();
}

}  // namespace

// Flattens a value depth first into one row for each leaf, with path as the prefix. Starting from
// an empty path, {"a":{"b":["x",true]}} gives the rows "a.b[0]" with x and "a.b[1]" with true. An
// empty array or object gives no row, and a table left without rows falls back to the message
// PrintConfigInterface passes along.
Result<std::vector<cmdutil::Row>> getConfigTableRows(const json::Json& value, const std::string& path) {
  std::vector<cmdutil::Row> rows;
  // An absent value is shown like a null, so even an empty document gives one row.
  if (!value || value.IsNull()) {
    rows.push_back({path, "null"});
  } else if (value.IsString()) {
    rows.push_back({path, std::string(value.Text())});
  } else if (value.IsFloat()) {
    // The number is printed from its double and not from its spelling in the document, so 1.50
    // appears as 1.5.
    double d = std::strtod(std::string(value.Text()).c_str(), nullptr);
    rows.push_back({path, Sprintf("%v", d)});
  } else if (value.IsBool()) {
    rows.push_back({path, value.BoolValue() ? "true" : "false"});
  } else if (value.IsArray()) {
    Error err;
    value.AsArray().ForEach([&](int64_t i, const json::File& e) {
      // The callback has no way to stop ForEach, so after the first failure the remaining items
      // are passed over and that first error is the one returned.
      if (err) return;
      std::string p = Sprintf("%s[%d]", path, i);
      auto sub = getConfigTableRows(e.AsJson(), p);
      if (!sub.ok()) {
        // Each level adds its own path to the error, so a failure deep in the document can be
        // followed from the outside in.
        err = Errorf("could not process array item %q: %w", p, sub.error());
        return;
      }
      rows.insert(rows.end(), sub->begin(), sub->end());
    });
    if (err) return err;
  } else if (value.IsObject()) {
    Error err;
    value.AsObject().ForEach([&](std::string_view name, const json::File& e) {
      if (err) return;
      // The empty path is the document's root; without this case top-level names would start with
      // a dot.
      std::string p = path.empty() ? std::string(name) : path + "." + std::string(name);
      auto sub = getConfigTableRows(e.AsJson(), p);
      if (!sub.ok()) {
        err = Errorf("could not process object key %q: %w", p, sub.error());
        return;
      }
      rows.insert(rows.end(), sub->begin(), sub->end());
    });
    if (err) return err;
  } else {
    return Errorf("unknown type: %#v", value);
  }
  return rows;
}

// The meaning of filter depends on output: for json, yaml and table it is a query path that
// selects part of the document first, while for jsonpath it is a template run on the whole
// document. An empty filter selects everything in the first three formats.
Error PrintConfigInterface(std::string_view document, const std::string& filter, const std::string& output) {
  jsonquery::Result selected = jsonquery::Parse(document);
  if (output != "jsonpath" && !filter.empty()) {
    selected = jsonquery::Get(document, filter);
    // A path that selects nothing is an error, so a mistyped filter does not look like an empty
    // setting.
    if (!selected.Exists()) return Errorf("filtering object for path %q: %s is not found", filter, filter);
  }
  if (output == "json") {
    switch (selected.type) {
      // A selected string is printed as its text without the JSON quotes, which lets a script use
      // it directly. Objects, arrays, numbers and booleans go out as JSON.
      case jsonquery::Type::String:
        cmdutil::PrintDocument(cmdutil::ShownField(selected.str, cmdutil::Written::Document) + "\n");
        break;
      case jsonquery::Type::Absent:
      case jsonquery::Type::Null: std::cout << "\n"; break;
      default: cmdutil::PrintJSONDocument(selected.raw);
    }
  } else if (output == "yaml") {
    yaml::WriteOptions opts;
    opts.numbersAsDoubles = true;
    json::Json value = Decode(selected.raw);
    // The writer gets an explicit null when there is no value, so the output is still a YAML
    // document.
    cmdutil::PrintDocument(cmdutil::MarshalYAML(value ? value : json::Null(), opts) + "\n");
  } else if (output == "table") {
    // The filter is the starting path, so rows show where they stand in the whole document: with
    // filter "a" and the value {"b":"x"} the row reads "a.b", not "b".
    auto rows = getConfigTableRows(Decode(selected.raw), filter);
    if (!rows.ok()) return Errorf("could not get config table rows: %w", rows.error());
    cmdutil::PrintCustomTable(cmdutil::Row{"PATH", "VALUE"}, *rows,
                              Sprintf("No configuration values found at path %q", filter));
    std::cout << "\n";
  } else if (output == "jsonpath") {
    // The fields are prepared for display before the template runs, because afterwards they are
    // merged with the template's own text and can no longer be told apart.
    const json::Json shown = cmdutil::ShownFields(Decode(document), cmdutil::Written::Document);
    TARQO_ASSIGN_OR_RETURN(std::string text, cmdutil::GetJSONPath(shown, filter));
    cmdutil::PrintDocument(text + "\n");
  }
  std::cout << std::flush;
  return {};
}

namespace {

// Finds the source by its exact name, produces its document and prints it. The table is a
// parameter so that the project and the global command share this path.
Error RunConfigRead(const std::vector<ConfigSource>& table, const std::string& source, const std::string& output,
                    const std::string& filter) {
  const ConfigSource* found = nullptr;
  for (const ConfigSource& s : table) {
    if (s.name == source) found = &s;
  }
  if (found == nullptr) {
    std::string names;
    // Joins the names for the message, for example "project, system, system-type".
    for (const std::string& n : Names(table)) names += (names.empty() ? "" : ", ") + n;
    return Errorf("unknown configuration source -- must be one of {%s}", names);
  }
  auto doc = found->fn();
  if (!doc.ok()) return Errorf("could not read config source %q: %w", source, doc.error());
  // The order of filter and output is reversed here compared with this function's own parameters.
  // Both are strings, so the compiler would not notice a mix-up.
  return PrintConfigInterface(*doc, filter, output);
}

// Fetches the instructions of the configured system and returns the list for kind. An answer
// without a result is an error, but a result whose list is empty is a success: a system may need
// no steps, and the caller has its own words for that.
Result<std::vector<apis::systems::v1::DeploymentInstruction>> SystemInstructions(const std::string& kind) {
  const std::string system = config::Get("system");
  auto body = api::GlobalClient().GetInstructions(system);
  if (!body.ok()) return Errorf("could not fetch system instructions: %w", body.error());
  apis::systems::v1::SystemsGetInstructionsResponse resp;
  if (Error err = json::Unmarshal(std::string_view(*body), &resp)) {
    return Errorf("could not unmarshal system instructions: %w", api::AnswerShape(err));
  }
  if (!resp.Result) return Errorf("system instructions are empty for %q", system);
  if (kind == "install") return resp.Result->Install;
  if (kind == "uninstall") return resp.Result->Uninstall;
  // kind is checked only after the request, so an unknown one still costs a call to the service.
  return Errorf("unknown instruction type %q", kind);
}

// Narrows the fetched list to one category, if one is given or picked, and prints it. tmpl is used
// only for the jsonpath output; the other formats ignore it. An empty category keeps the whole
// list.
Error RunConfigInstructions(const std::string& kind, std::string category, const std::string& output,
                            const std::string& tmpl, bool interactive) {
  auto list = SystemInstructions(kind);
  if (!list.ok()) return Errorf("gathering instructions: %w", list.error());
  std::vector<apis::systems::v1::DeploymentInstruction> instructions = std::move(*list);
  // A category given on the command line wins over the prompt, and with an empty list there is
  // nothing to choose from.
  if (interactive && category.empty() && !instructions.empty()) {
    std::vector<std::string> options;
    for (const auto& i : instructions) options.push_back(i.Category);
    category = cmdutil::PromptGetSelect("Select a category to display:", options, std::nullopt, "");
  }
  if (!category.empty()) {
    // Upper and lower case do not matter, so "ENVOY" finds "Envoy". When several categories differ
    // only in case, the first one is taken.
    std::string wanted = cmdutil::ToLower(category);
    std::string all;
    const apis::systems::v1::DeploymentInstruction* match = nullptr;
    for (const auto& i : instructions) {
      // The names are gathered for the error message. They come from the service and end up on the
      // terminal, hence the escaping.
      all += (all.empty() ? "" : ",") + EscapeTerminal(i.Category);
      if (match == nullptr && cmdutil::ToLower(i.Category) == wanted) match = &i;
    }
    if (match == nullptr) {
      return Errorf("filtering instructions: %w",
                    Errorf("category %q not found: available include {%s}", category, all));
    }
    // The braces copy the element before the assignment replaces the list that match points into.
    // match must not be used after this line.
    instructions = {*match};
  }
  if (output == "json") {
    auto text = json::Encode(instructions);
    if (!text.ok()) return Errorf("could not format install instructions as JSON: %w", text.error());
    cmdutil::PrintJSONDocument(*text);
  } else if (output == "yaml") {
    TARQO_ASSIGN_OR_RETURN(json::Json value, json::New(instructions));
    cmdutil::PrintDocument(cmdutil::MarshalYAML(value) + "\n");
  } else if (output == "table") {
    // Only the table output puts an empty list into words; the other formats print the list as it
    // is, so scripts do not meet a sentence where they expect data.
    if (instructions.empty()) {
      std::cout << (kind == "install" ? "No installation instructions found"
                                      : "Nothing special required to uninstall, just stop OPA")
                << "\n";
    }
    for (const auto& i : instructions) {
      std::cout << EscapeTerminal(cmdutil::ToUpper(i.Category)) << "\n";
      for (const auto& c : i.Commands) {
        std::cout << "\n"
                  << Sprintf("    # %s\n    %s\n", EscapeTerminal(c.Title), EscapeTerminal(c.Action, Layout::Kept));
      }
      std::cout << "\n\n";
    }
  } else if (output == "jsonpath") {
    // The root of the template is the list, even after a category has narrowed it to one entry.
    // That is why the example in the help text starts with [0].
    TARQO_ASSIGN_OR_RETURN(json::Json value, json::New(instructions));
    TARQO_ASSIGN_OR_RETURN(std::string text, cmdutil::GetJSONPath(value, tmpl));
    cmdutil::PrintDocument(text + "\n");
  }
  std::cout << std::flush;
  return {};
}

// A missing argument becomes the empty string, which PrintConfigInterface takes as "no filter".
std::string FirstArg(const cmdline::Args& args) { return args.empty() ? "" : args[0]; }

std::unique_ptr<cmdline::Command> CmdConfigRead() {
  // The position 0 makes "project" the default.
  auto source = cmdutil::NewEnumFlag(Names(ProjectConfigSources()), 0);
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "read [filter]";
  c->Short = "Read the Tarqo Link configuration from the specified source";
  c->Long = cmd::lineFmt("", "", R"(
    Read the Tarqo Link configuration from the specified source.

    Supported Sources:
    "project" (default): the user-defined project settings of the .tarqo/config file of a Tarqo Link project
    "system": the project's system settings defined in Tarqo Orrim, such as the system description or the source control (git) configuration
    "system-type": the Tarqo Orrim system-type definition of the project, such as whether stacks are supported or the data-encoded SVG logo
  )");
  c->Example = cmd::lineFmt("  ", "", R"(
    # Read the project configuration
    tarqo link config read

    # Read the system configuration as JSON
    tarqo link config read -s system -o json

    # Read the system-type configuration as YAML
    tarqo link config read -s system-type -o yaml

    # Read the fully qualified system type of the system
    tarqo link config read -s system -o jsonpath '{.type}'

    # Read the title of the system type
    tarqo link config read -s system-type -o yaml title
  )");
  cmdutil::AddOutputExtendedFlag(*c);
  c->Flags().Var(source, "source", "s", "configuration source to view");
  // The function returns before the command runs, so the closure keeps its own copy of source. The
  // output flag is read when the command runs, after the arguments have been parsed.
  c->Run = [source](cmdline::Command&, const cmdline::Args& args) {
    return RunConfigRead(ProjectConfigSources(), source->String(), cmdutil::OutputExtendedFlag().String(),
                         FirstArg(args));
  };
  return c;
}

// Builds both the install and the uninstall command. kind is at once the command's name, a word in
// its help and the key for SystemInstructions, which accepts just these two values, so a third
// kind needs a change there as well.
std::unique_ptr<cmdline::Command> CmdInstructions(const std::string& kind) {
  struct Options {
    std::string category;
    bool interactive = false;
  };
  // The flags write through plain pointers into this object, so it has to live as long as the
  // command. The shared pointer captured by Run sees to that.
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<cmdline::Command>();
  const bool install = kind == "install";
  c->Use = kind;
  if (install) {
    c->Short = "Get installation configuration instructions for the Tarqo Link system";
    c->Long = cmd::lineFmt("", "", R"(
      Get installation instructions for the Tarqo Link system.

      Each system type has its own installation categories. Run the commands of the category that
      matches your set-up to install OPA and connect it with the Tarqo Orrim system.
    )");
  } else {
    c->Short = "Get uninstallation instructions for the Tarqo Link system";
    c->Long = cmd::lineFmt("", "", R"(
      Get uninstallation instructions for the Tarqo Link system.

      Run the commands of the category that matches the installation category you used.
      Not every system type requires uninstallation.
    )");
  }
  std::string example = install ? "'opa and envoy with vexa'" : "'delete opa and envoy with vexa'";
  // The text goes through Sprintf, whose six arguments fill the %s marks from top to bottom. A new
  // example line needs its arguments at the matching place, and a literal percent sign has to be
  // doubled.
  c->Example = cmd::lineFmt("  ", "", Sprintf(R"(
    # List all categories
    tarqo link config %s

    # List one category
    tarqo link config %s -c %s

    # Select a category interactively
    tarqo link config %s -i

    # Only the commands of a category
    tarqo link config %s -c %s -o jsonpath '{range [0].commands[*]}{.action}{"\n"}{end}'
  )", kind, kind, example, kind, kind, example));
  c->Flags().String(&o->category, "category", "c", "",
                    Sprintf("filter the result to a specific %s category", kind));
  c->Flags().Bool(&o->interactive, "interactive", "i", false,
                  Sprintf("interactively find an %s category and show its details", kind));
  cmdutil::AddOutputExtendedFlag(*c);
  c->Run = [o, kind](cmdline::Command&, const cmdline::Args& args) {
    // The argument is the template for jsonpath here, not a query path as in the read commands.
    return RunConfigInstructions(kind, o->category, cmdutil::OutputExtendedFlag().String(), FirstArg(args),
                                 o->interactive);
  };
  return c;
}

// Mirrors CmdConfigRead with the global table. Its default source is "internal", whose document is
// built from the supported system types and reads no project setting here.
std::unique_ptr<cmdline::Command> CmdGlobalConfigRead() {
  auto source = cmdutil::NewEnumFlag(Names(GlobalConfigSources()), 0);
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "read";
  c->Short = "Read global Tarqo Link configuration values";
  c->Long = cmd::lineFmt("", "", R"(
    Read global Tarqo Link configuration values.

    Supported Sources:
    "internal" (default): the configuration defined by Tarqo Link itself, such as the supported system types, enhanced where possible with data from the Tarqo Orrim API
  )");
  c->Example = cmd::lineFmt("  ", "", R"(
    # Read the global configuration
    tarqo link global-config read

    # The names of all supported system types
    tarqo link global-config read -s internal -o json systemTypes.#.name

    # Names and titles of the supported system types
    tarqo link global-config read -s internal -o jsonpath '{range .extendedSystemTypes[*]}{.name}{"\t"}{.info.title}{"\n"}{end}'
  )");
  cmdutil::AddOutputExtendedFlag(*c);
  c->Flags().Var(source, "source", "s", "configuration source to view");
  c->Run = [source](cmdline::Command&, const cmdline::Args& args) {
    return RunConfigRead(GlobalConfigSources(), source->String(), cmdutil::OutputExtendedFlag().String(),
                         FirstArg(args));
  };
  return c;
}

}  // namespace

// Only groups its subcommands and has no Run of its own. Both instruction commands come from the
// same builder and differ in kind alone.
std::unique_ptr<cmdline::Command> CmdConfig() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "config";
  c->Short = "Read, set up, or modify different configurations for a Tarqo Link project";
  c->AddCommand(CmdConfigRead());
  c->AddCommand(CmdInstructions("install"));
  c->AddCommand(CmdConfigGit());
  c->AddCommand(CmdInstructions("uninstall"));
  return c;
}

// Stands apart from CmdConfig because its values describe Tarqo Link itself and not one project.
std::unique_ptr<cmdline::Command> CmdGlobalConfig() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "global-config";
  c->Short = "Read global configurations for Tarqo Link";
  c->AddCommand(CmdGlobalConfigRead());
  return c;
}

}  // namespace tarqo::link
