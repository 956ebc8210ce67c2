#include "core/allocator.hpp"

#include <malloc.h>

#include <cstddef>

// jemalloc's control interface, present only when the process was linked with it. Declared
// weak here so that the units linked into tests and tools need no jemalloc.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace vantrelle {

void releaseFreeMemory() {
  if (mallctl != nullptr) {
    // "arena.<MALLCTL_ARENAS_ALL>.purge": every arena's unused pages back to the system now,
    // rather than once its decay time has passed with the process busy again.
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  malloc_trim(0);
}

}  // namespace vantrelle
