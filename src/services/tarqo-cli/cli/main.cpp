#include <cstdio>

#include "services/tarqo-cli/cli/startup.h"

int main(int argc, char** argv) {
  tarqo::cli::Startup();
  std::fputs("Usage:\n  tarqo [command]\n", stdout);
  return 0;
}
