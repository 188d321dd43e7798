#include "dynload/dynload.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace dynload {

void* Open(const char* soname, const char* what) {
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "cannot load %s: %s\n", what, dlerror());
    std::abort();
  }
  return h;
}

void* Symbol(void* lib, const char* name, const char* what) {
  void* p = dlsym(lib, name);
  if (!p) {
    std::fprintf(stderr, "%s lacks %s\n", what, name);
    std::abort();
  }
  return p;
}

}  // namespace dynload
