// get system-type: system types, and the download of a type's package.
#include <sys/stat.h>

#include <iostream>

#include "cmd/cmd.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "services/tarqo-cli/cmd/cmdutil/stdout.h"
#include "services/tarqo-cli/cmd/get/get.h"
#include "services/tarqo-cli/cmd/get/internal.h"
#include "utils/confined.h"
#include "utils/osfile.h"
#include "utils/sprintf.h"

namespace tarqo::get {

namespace {

// Prints system types, or stores the package of one type on disk, depending on how many arguments
// are given. The Args check turns away bad combinations first. RunSystemType then sends two
// arguments to Download, which picks between unpacking, a named file and a file inside a folder;
// fewer arguments lead to one GetSystemTypes request whose answer is printed. Both printed forms
// take their cells from Fields.
struct SystemTypeOptions {
  bool unpack = false;
};

// Label and value of the nine fields of a system type; raw JSON for the
// two that are not texts.
std::vector<std::pair<std::string, std::string>> Fields(const cmdutil::ResultItem& t) {
  // The order here is also the column order of the list: RunSystemType spells out its header
  // separately, so a change here needs the same change there.
  return {{"TYPE NAME", t.Get("type_name").str},
          {"NAME", t.Get("name").str},
          {"TITLE", t.Get("title").str},
          {"VERSION", t.Get("version").str},
          {"API VERSION", t.Get("apiVersion").str},
          {"PROTOTYPE", t.Get("prototype").str},
          {"STACKS", t.Get("stacks").raw},
          {"ALLOW USER CONTENT", t.Get("allowUserContent").raw},
          {"PACKAGE URL", t.Get("package").str}};
}

// stat follows symbolic links, so a link to a folder counts as a folder. A failed stat gives false
// too, so Download takes a path that does not exist yet for the name of a file.
bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error Download(const std::string& name, const std::string& dest, bool unpack) {
  std::string file;
  bool dir = IsDir(dest);
  // Only this case needs a request for the details first, as the file name is made from them: name
  // "mytype" and version "1.0" give mytype-1.0.tar.gz.
  if (dir && !unpack) {
    TARQO_ASSIGN_OR_RETURN(std::string body, api::GlobalClient().GetSystemTypes(name));
    file = Sprintf("%s-%s.tar.gz", jsonquery::Get(body, "result.name").String(),
                   jsonquery::Get(body, "result.version").String());
    // The file name comes from the service: it must name a file in dest.
    if (file.find('/') != std::string::npos || file == "." || file == "..") {
      return Errorf("invalid package file name %q", file);
    }
  } else if (!dir && unpack) {
    // Checked before the download, so a mistyped folder costs no request.
    return Errorf("directory %s does not exist", dest);
  }
  TARQO_ASSIGN_OR_RETURN(std::string package, api::GlobalClient().DownloadSystemType(name));
  if (unpack) return Unpack(package, dest);
  // An HTML page or a cut download is no package: FILE is written only
  // with a whole archive, through a link, and into a FIFO or device as it
  // is. A name the service gives is written in DIR itself, never through
  // a link there.
  TARQO_RETURN_IF_ERROR(CheckArchive(package));
  // The user named the file here, so the generated name stays empty and is not used.
  if (!dir) return cmdutil::WriteNamedFile(dest, package);
  TARQO_ASSIGN_OR_RETURN(ConfinedDir folder, ConfinedDir::Open(dest, LinksBelow::Refuse));
  return WriteFileAt(folder.fd(), dest, file, dest + "/" + file, package);
}

Error RunSystemType(const SystemTypeOptions& o, const cmdline::Args& args) {
  if (args.size() == 2) return Download(args[0], args[1], o.unpack);
  std::string name = args.empty() ? "" : args[0];
  std::string format = cmdutil::OutputFlag().String();
  TARQO_ASSIGN_OR_RETURN(std::string body, api::GlobalClient().GetSystemTypes(name));
  // One type as a table becomes a label and value per line. Lists and the other formats go through
  // PrintResults below.
  if (!name.empty() && format == "table") {
    auto w = cmdutil::NewTabwriter();
    for (const auto& [label, value] : Fields(jsonquery::Get(body, "result"))) {
      // Fields without a value get no line. A false in ALLOW USER CONTENT still shows, because its
      // raw text "false" is not empty.
      if (!value.empty()) cmdutil::WriteTabRow(*w, {label, value});
    }
    w->Flush();
    std::cout << std::flush;
    return {};
  }
  cmdutil::PrintResults(format, body, "result", nullptr,
                        {"TYPE NAME", "NAME", "TITLE", "VERSION", "API VERSION", "PROTOTYPE", "STACKS",
                         "ALLOW USER CONTENT", "PACKAGE URL"},
                        [](const cmdutil::ResultItem& t) -> std::optional<cmdutil::Row> {
                          // Values are moved out of the temporary vector that Fields returns; the
                          // labels are dropped, since the header above carries them.
                          cmdutil::Row row;
                          for (auto& field : Fields(t)) row.push_back(std::move(field.second));
                          return row;
                        });
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> SystemTypeCmd() {
  // Shared with both lambdas below, which run after this function has returned.
  auto opts = std::make_shared<SystemTypeOptions>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "system-type [flags] [ID]";
  c->Aliases = {"system-types"};
  c->Short = "Display system type(s) information";
  c->Long = cmd::lineFmt("", "", "Display all system types or a specific system type's details.");
  c->Example = cmd::lineFmt("  ", "", R"(
    # Display all system types
    > tarqo get system-types

    # Display one system type
    > tarqo get system-type template.mytype:1.0

    # Download the package of a system type to a file
    > tarqo get system-type template.mytype:1.0 mytype.tar.gz

    # Download the package of a system type to a folder
    > tarqo get system-type template.mytype:1.0 ./packages

    # Download the package of a system type and unpack it into a folder (which must exist)
    > tarqo get system-type template.mytype:1.0 ./mytype --unpack
  )");
  c->Hidden = true;
  c->DisableFlagsInUseLine = true;
  c->Flags().Bool(&opts->unpack, "unpack", "u", false, "unpack template package");
  cmdutil::AddOutputFlag(*c);
  c->Args = [opts](cmdline::Command&, const cmdline::Args& args) -> Error {
    if (args.size() > 2) return Error::New("too many arguments");
    // RunSystemType looks at the flag only when there are two arguments, so without this check it
    // would be ignored silently.
    if (opts->unpack && args.size() < 2) return Error::New("--unpack requires directory path");
    return {};
  };
  c->Run = [opts](cmdline::Command&, const cmdline::Args& args) -> Error { return RunSystemType(*opts, args); };
  return c;
}

}  // namespace tarqo::get
