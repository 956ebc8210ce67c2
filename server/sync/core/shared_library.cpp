// Opening shared libraries at run time with dlopen, and finding their functions with dlsym.
#include "core/shared_library.hpp"

#include <dlfcn.h>

namespace vantrelle {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* soname) {
  // RTLD_NOW: a library that lacks a function it needs fails here, at a point that can report
  // it, not at some later call. RTLD_LOCAL: its symbols serve only lookups through its handle.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(soname) + " could not be loaded: " +
                           (why != nullptr ? why : "no reason given"));
  }
  return SharedLibrary(handle, soname);
}

std::expected<void*, std::string> SharedLibrary::symbol(const char* name) const {
  ::dlerror();  // clears an earlier error, so that the one read below is this lookup's
  void* found = ::dlsym(handle_, name);
  if (found == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(soname_ + " has no " + name + ": " +
                           (why != nullptr ? why : "the symbol is null"));
  }
  return found;
}

}  // namespace vantrelle
