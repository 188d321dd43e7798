/*
 * Wraps dlopen and dlsym so that failures come back as error values, which Require turns into a
 * LoadError for callers that can return none.
 */
#include "dynload/dynload.h"

#include <dlfcn.h>

#include <string>

namespace dynload {

tarqo::Result<void*> Open(const char* soname, const char* what) {
  // RTLD_NOW resolves undefined functions here, so a missing one fails the open, not a later call.
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    return tarqo::Error::New(std::string("cannot load ") + what + ": " + (why ? why : soname));
  }
  return h;
}

tarqo::Result<void*> Symbol(void* lib, const char* name, const char* what) {
  void* p = dlsym(lib, name);
  if (!p) return tarqo::Error::New(std::string(what) + " lacks " + name);
  return p;
}

void* Require(const tarqo::Result<void*>& lib, const char* name, const char* what) {
  if (!lib.ok()) throw LoadError(lib.error().Message());
  auto p = Symbol(*lib, name, what);
  if (!p.ok()) throw LoadError(p.error().Message());
  return *p;
}

}  // namespace dynload
