// create system-type: uploads a system type package, or packs a directory
// into one first.
#include <sys/stat.h>

#include <cerrno>
#include <iostream>

#include "cmd/cmd.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "services/tarqo-cli/cmd/create/create.h"
#include "services/tarqo-cli/cmd/create/internal.h"
#include "utils/sprintf.h"

namespace tarqo::create {

namespace {

// Decides by what the path is, not by its extension: "." is packed, while "package.tar.gz" is read
// as it stands. stat follows symbolic links, so a link to a directory is packed too.
Result<std::string> ReadPackage(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Errorf("stat %s: %s", path, ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return PackDirectory(path);
  return ReadFile(path);
}

// The package is complete in memory before the service is called, so a path that cannot be read or
// packed fails without a request.
Error Run(const std::string& path, bool createNew) {
  TARQO_ASSIGN_OR_RETURN(std::string package, ReadPackage(path));
  // The flag is passed inverted: with --new the second argument is false, and without it true.
  TARQO_ASSIGN_OR_RETURN(std::string body, api::GlobalClient().CreateSystemType(std::move(package), !createNew));
  std::string format = cmdutil::OutputFlag().String();
  if (format == "json") {
    cmdutil::Printj(body, "result");
  } else if (format == "yaml") {
    cmdutil::Printj2y(body, "result");
  } else {
    cmdutil::ResultItem t = jsonquery::Get(body, "result");
    auto w = cmdutil::NewTabwriter();
    cmdutil::WriteTabRow(*w, {"TYPE NAME", t.Get("type_name").str});
    cmdutil::WriteTabRow(*w, {"NAME", t.Get("name").str});
    cmdutil::WriteTabRow(*w, {"TITLE", t.Get("title").str});
    cmdutil::WriteTabRow(*w, {"VERSION", t.Get("version").str});
    cmdutil::WriteTabRow(*w, {"API VERSION", t.Get("apiVersion").str});
    // The row is left out when the type names no prototype.
    if (std::string prototype = t.Get("prototype").str; !prototype.empty()) {
      cmdutil::WriteTabRow(*w, {"PROTOTYPE", prototype});
    }
    // This row and the next take the raw text of the value, where the other rows take its string.
    cmdutil::WriteTabRow(*w, {"STACKS", t.Get("stacks").raw});
    cmdutil::WriteTabRow(*w, {"ALLOW USER CONTENT", t.Get("allowUserContent").raw});
    cmdutil::WriteTabRow(*w, {"PACKAGE URL", t.Get("package").str});
    w->Flush();
    std::cout << std::flush;
  }
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> SystemTypeCmd() {
  // Shared by the flag, which writes through the raw pointer, and by the Run closure, which keeps
  // the value alive and reads it after parsing.
  auto createNew = std::make_shared<bool>(false);
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "system-type path";
  c->Short = "Create a new system type";
  c->Example = cmd::lineFmt("  ", "", R"(
    # Create a system type from a package file
    > tarqo create system-type package.tar.gz

    # Create a system type from the current directory
    > tarqo create system-type .
  )");
  c->Hidden = true;
  c->Flags().Bool(createNew.get(), "new", "", false, "create new type; fail if system type already exists");
  cmdutil::AddOutputFlag(*c);
  c->Args = [](cmdline::Command&, const cmdline::Args& args) -> Error {
    // Run takes args[0] without a check of its own and relies on exactly one argument having
    // passed here.
    if (args.size() != 1) return Error::New("path is expected");
    return {};
  };
  c->Run = [createNew](cmdline::Command&, const cmdline::Args& args) -> Error { return Run(args[0], *createNew); };
  return c;
}

}  // namespace tarqo::create
