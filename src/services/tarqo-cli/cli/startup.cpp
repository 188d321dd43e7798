#include "services/tarqo-cli/cli/startup.h"

#include <cstdio>
#include <cstdlib>

#include "features/table.h"
#include "git/url/url.h"

namespace tarqo::cli {

void Startup() {
  // Steps join here in their order as their components land.

  // 4. The feature-flag table, every flag with its default; the git URL forms
  // of the same subsystem are compiled with it.
  if (Error err = features::BuildTable()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::exit(2);
  }
  git::url::Init();
}

}  // namespace tarqo::cli
