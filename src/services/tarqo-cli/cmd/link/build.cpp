// link build: Rego from the experimental YAML authoring format.
#include <cstdlib>
#include <iostream>

#include "services/tarqo-cli/cmd/link/config/config.h"
#include "services/tarqo-cli/cmd/link/content/files.h"
#include "services/tarqo-cli/cmd/link/internal.h"
#include "services/tarqo-cli/cmd/link/transform.h"
#include "utils/terminal.h"
#include "utils/ferrors/ferrors.h"
#include "utils/confined.h"
#include "utils/fsops.h"
#include "utils/osfile.h"
#include "utils/sprintf.h"

namespace tarqo::link {

// Only the exact value "enable" turns the support on; "1", "true" or an empty value count as off,
// as does an unset variable.
bool ExperimentalYAML() {
  const char* v = std::getenv("TARQO_LINK_EXPERIMENTAL_YAML");
  return v != nullptr && std::string_view(v) == "enable";
}

// Errors come back unprinted, and quiet silences only the progress text. CmdBuild passes false;
// the bundle update command passes true and runs this before it copies any Rego. A rego project
// returns success without touching the build target, whether or not the YAML support is on.
Error RunBuild(bool quiet) {
  if (!ExperimentalYAML()) {
    // Such a project's Rego is what the build makes: without the build there
    // is none to use, or only a stale one.
    if (std::string format = config::Get("projectFormat"); format != "rego") {
      return Errorf(
          "the project's format %q is built by the experimental YAML support, which is off: set %s (or use "
          "projectFormat \"rego\" for Rego sources)",
          format, "TARQO_LINK_EXPERIMENTAL_YAML=enable");
    }
    if (!quiet) {
      std::cerr << Sprintf("Experimental yaml support is disabled. Enable it by setting %q\n",
                           "TARQO_LINK_EXPERIMENTAL_YAML=enable");
    }
    return {};
  }
  if (!quiet) std::cout << "Building your project...\n\n" << std::flush;
  if (config::Get("projectFormat") == "rego") {
    if (!quiet) {
      std::cout << "Your project does not require a build! Your rego files are used directly without any "
                   "modification.\n"
                << std::flush;
    }
    return {};
  }
  // Runs for each file handed over by CopyFiles: reads it whole, then returns the name and the
  // text to write. A .yaml file is converted and renamed; other files keep both name and content.
  // One failed conversion makes the whole build fail.
  content::ContentTransform transform = [quiet](const std::string& rel, Reader& file) -> Result<content::Transformed> {
    std::string text;
    char buf[65536];
    while (true) {
      auto n = file.Read(buf, sizeof buf);
      if (!n.ok()) {
        if (Is(n.error(), ErrEOF())) break;
        if (rel.ends_with(".yaml")) return Errorf("could not read yaml file: %w", n.error());
        return n.error();
      }
      text.append(buf, *n);
    }
    if (!rel.ends_with(".yaml")) return content::Transformed{rel, std::move(text)};
    // Cutting four characters drops "yaml" but keeps the dot, so "rules/main.yaml" (15 characters)
    // is cut to "rules/main." and becomes "rules/main.rego".
    std::string out = rel.substr(0, rel.size() - 4) + "rego";
    auto rego = transformYaml(text);
    if (!rego.ok()) return Errorf("could not transform yaml: %w", rego.error());
    // The names come from the project's files, so they are escaped before they reach the terminal.
    if (!quiet) std::cout << Sprintf("%s → %s\n", EscapeTerminal(rel), EscapeTerminal(out)) << std::flush;
    return content::Transformed{out, std::move(*rego)};
  };
  const std::string target = config::GetBuildTarget();
  // The tool's own folder, yet a link (a cloned project can carry one) must
  // not take it out of the project either.
  if (ResolvedPath where = ResolveBelow(config::Get("projectRoot"), ".tarqo/rego"); !where.inside) {
    return Errorf("could not build files: %s leads to %s, outside the project %s", target, where.real,
                  where.realRoot);
  }
  // A fresh tree, swapped in whole: Rego of deleted sources never survives a build.
  auto fresh = fsops::StagingDir::New(target);
  if (!fresh.ok()) return Errorf("could not build files: %w", fresh.error());
  auto into = ConfinedDir::Open(fresh->Path(), LinksBelow::Replace);
  // Each step runs only if the one before it succeeded. Commit comes last, so an error while
  // opening the staging folder or converting a file leaves the previous build target in place.
  Error err = into.ok() ? content::CopyFiles(config::GetSrcPath(), *into, nullptr, transform) : into.error();
  if (!err) err = fresh->Commit();
  if (err) return Errorf("could not build files: %w", err);
  if (!quiet) std::cout << "\nYour project has been built successfully!\n" << std::flush;
  return {};
}

std::unique_ptr<cmdline::Command> CmdBuild() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "build";
  c->Short = "(experimental) Build the current authorization source files to Rego";
  c->Run = [](cmdline::Command&, const cmdline::Args&) { return RunBuild(false); };
  return c;
}

}  // namespace tarqo::link
