// A shared library opened at run time by its fixed name, for what only some runs need
// (the window system, the figure's drawing library). The handle stays open to the end
// of the process.
#pragma once

#include <dlfcn.h>

#include <string>

#include "support/result.h"

namespace runtime {

// The library `file` opened (RTLD_NOW, RTLD_LOCAL); refused with "cannot load WHAT (...)"
// and dlopen's reason.
support::Result<void*> OpenLibrary(const char* file, const std::string& what);

// The function `name` of an opened library into `f`; false when the library has none.
template <typename F>
bool ResolveSymbol(void* handle, const char* name, F*& f) {
  f = reinterpret_cast<F*>(::dlsym(handle, name));
  return f != nullptr;
}

}  // namespace runtime
