#pragma once

// Shared libraries opened on first use instead of at start, so that commands
// which never need them do not pay for loading them and what they bring in.
// A library or function that cannot be had is an error for the loader to hand
// on, never the end of the process: the command then fails as any other does.

#include <stdexcept>

#include "utils/ferrors/result.h"

namespace dynload {

// Opens `soname`; `what` names the library in the error ("cannot load
// libcurl: ...").
tarqo::Result<void*> Open(const char* soname, const char* what);

// The address of `name` in `lib` ("libcurl lacks curl_easy_init").
tarqo::Result<void*> Symbol(void* lib, const char* name, const char* what);

// What a forwarding function throws when its library or function is
// missing: its C signature has no room for the error. Callers that ask
// their loader first get the error as a value and never see it; for the
// others it ends the run through the program's guard ("Error: cannot load
// ...", status 1), not an abort.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The address of `name` in the library `lib` opened (or failed to open), for
// a forwarding function: throws LoadError when there is none.
void* Require(const tarqo::Result<void*>& lib, const char* name, const char* what);

}  // namespace dynload
