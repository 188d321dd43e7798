/*
 * Goes through kill, so the process's SIGINT disposition decides what follows.
 */
#include "utils/exit.h"

#include <signal.h>
#include <unistd.h>

namespace tarqo {

void Exit() { kill(getpid(), SIGINT); }

}  // namespace tarqo
