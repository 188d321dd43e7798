#include "services/tarqo-cli/cli/startup.h"

namespace tarqo::cli {

void Startup() {
  // Steps join here in their order as their components land.
}

}  // namespace tarqo::cli
