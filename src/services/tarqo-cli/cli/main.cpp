#include <iostream>
#include <string>
#include <vector>

#include "services/tarqo-cli/cli/startup.h"
#include "services/tarqo-cli/cmd/cmdutil/stdout.h"
#include "services/tarqo-cli/cmd/guard.h"
#include "services/tarqo-cli/cmd/root.h"

int main(int argc, char** argv) {
  tarqo::cmdutil::InstallCheckedStdout();
  tarqo::cmdutil::InstallEscapedStderr();
  // Nothing that escapes ends in an abort: "Error: ..." and status 1.
  const int status = tarqo::cli::Guarded([&] {
    tarqo::cli::Startup();
    std::vector<std::string> args(argv + 1, argv + argc);
    // The error has been printed by the command framework.
    return tarqo::cli::Execute(std::move(args)) ? 1 : 0;
  });
  // What was printed before a failure still goes out; output that could not
  // be written fails a command that otherwise worked.
  return tarqo::cli::Guarded([&] {
    if (tarqo::Error out = tarqo::cmdutil::FlushStdout(); out && status == 0) {
      std::cerr << "Error: " << out.Message() << "\n";
      return 1;
    }
    return status;
  });
}
