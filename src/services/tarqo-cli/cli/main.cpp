#include <string>
#include <vector>

#include "services/tarqo-cli/cli/startup.h"
#include "services/tarqo-cli/cmd/guard.h"
#include "services/tarqo-cli/cmd/root.h"

int main(int argc, char** argv) {
  // Nothing that escapes ends in an abort: "Error: ..." and status 1.
  return tarqo::cli::Guarded([&] {
    tarqo::cli::Startup();
    std::vector<std::string> args(argv + 1, argv + argc);
    // The error has been printed by the command framework.
    return tarqo::cli::Execute(std::move(args)) ? 1 : 0;
  });
}
