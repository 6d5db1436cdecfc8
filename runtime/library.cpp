/*
 * Loads a shared library and turns a failed load into a refusal.
 */
#include "runtime/library.h"

#include <dlfcn.h>

namespace runtime {

support::Result<void*> OpenLibrary(const char* file, const std::string& what) {
  dlerror();
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror may return null; the file name then stands in.
    const char* why = dlerror();
    return support::Refused{"cannot load " + what + " (" + (why ? why : file) + ")"};
  }
  return handle;
}

}  // namespace runtime
