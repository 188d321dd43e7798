#pragma once

// Shared libraries opened on first use instead of at start, so that commands
// which never need them do not pay for loading them and what they bring in.
// Both calls end the process when the library or a symbol is missing: the
// loaders that use them define functions whose callers cannot handle that.

namespace dynload {

// Opens `soname` once per call site's own static handle; `what` names the
// library in the message ("libcurl").
void* Open(const char* soname, const char* what);

// The address of `name` in `lib`.
void* Symbol(void* lib, const char* name, const char* what);

}  // namespace dynload
