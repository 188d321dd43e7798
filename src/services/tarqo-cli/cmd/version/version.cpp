/*
 * Prints the CLI version, build identity and release date in the format chosen by the output flag.
 * One JSON object feeds the json, yaml and jsonpath forms, while the table form reads the three
 * values directly. The command accepts any arguments, but only jsonpath looks at them.
 */
#include "services/tarqo-cli/cmd/version/version.h"

#include <iostream>

#include "cmd/cmd.h"
#include "json/write.h"
#include "services/tarqo-cli/cmd/cmdutil/helpers.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "utils/build_info.h"
#include "utils/sprintf.h"
#include "yaml/yaml.h"

namespace tarqo::version {

namespace {

Error Run(const cmdline::Args& args) {
  std::string format = cmdutil::OutputExtendedFlag().String();
  json::Object info = json::NewObject({{"version", json::String(CliVersion())},
                                       {"build", json::String(BuildIdentity())},
                                       {"releaseDate", json::String(Release())}});
  if (format == "table") {
    std::cout << Sprintf("CLI version: %s\nBuild: %s\nRelease Date: %s\n", CliVersion(), BuildIdentity(), Release());
  } else if (format == "json") {
    // The text is joined member by member as the object yields them, with a comma before each one
    // but the first. The three values are all strings, so their text is quoted without checking
    // the kind.
    std::string out = "{";
    bool first = true;
    info.ForEach([&](std::string_view name, const json::File& v) {
      if (!first) out += ',';
      first = false;
      json::AppendQuoted(out, name, json::Escape::HTMLSafe);
      out += ':';
      json::AppendQuoted(out, v.AsJson().Text(), json::Escape::HTMLSafe);
    });
    cmdutil::PrintJSONDocument(out + "}");
  } else if (format == "yaml") {
    cmdutil::PrintDocument(cmdutil::MarshalYAML(info) + "\n");
  } else if (format == "jsonpath") {
    // Checked here because the command's argument rule also accepts an empty list, and args[0] is
    // read just below.
    if (args.empty()) return Error::New("a jsonpath query argument is required for jsonpath output");
    TARQO_ASSIGN_OR_RETURN(std::string text, cmdutil::GetJSONPath(info, args[0]));
    cmdutil::PrintDocument(text + "\n");
  }
  std::cout << std::flush;
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "version";
  c->Short = "Print the version information";
  c->Long = "Print the version information";
  c->Example = cmd::lineFmt("  ", "", R"(
    # Print the version information.
    > tarqo version
  )");
  c->DisableFlagsInUseLine = true;
  c->Args = cmdline::ArbitraryArgs();
  cmdutil::AddOutputExtendedFlag(*c);
  c->Run = [](cmdline::Command&, const cmdline::Args& args) -> Error { return Run(args); };
  return c;
}

}  // namespace tarqo::version
