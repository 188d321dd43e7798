#include <iostream>
#include <string>
#include <vector>

#include "services/tarqo-cli/cli/startup.h"
#include "services/tarqo-cli/cmd/cmdutil/stdout.h"
#include "services/tarqo-cli/cmd/root.h"

int main(int argc, char** argv) {
  tarqo::cmdutil::InstallCheckedStdout();
  tarqo::cli::Startup();
  std::vector<std::string> args(argv + 1, argv + argc);
  // The error has been printed by the command framework.
  const bool failed = static_cast<bool>(tarqo::cli::Execute(std::move(args)));
  // Output that could not be written fails a command that otherwise worked.
  if (tarqo::Error out = tarqo::cmdutil::FlushStdout(); out && !failed) {
    std::cerr << "Error: " << out.Message() << "\n";
    return 1;
  }
  return failed ? 1 : 0;
}
