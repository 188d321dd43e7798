// A shell starts a background job with SIGINT ignored (nohup: SIGHUP), and
// what a process ignores from the start stays ignored by its signal
// handling: a test that sends these signals to itself puts them back to
// their defaults before anything registers for them.
#pragma once

#include <csignal>

namespace tarqo::testing {

inline void HandledSignalsAtDefault() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, SIG_DFL);
}

}  // namespace tarqo::testing
