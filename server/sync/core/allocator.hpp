// The process's memory allocator, as far as the code asks anything of it. The service's own
// binary is linked with jemalloc (see CMakeLists.txt): its per-thread caches take back what one
// thread frees of another thread's allocations, which is the store's pattern (the store thread
// allocates every result, the I/O threads free them) and which the C library's allocator
// serves under an arena lock each time. Tests, tools and sanitizer builds run on the C
// library's allocator; everything here works with either.
#pragma once

namespace vantrelle {

// Returns the freed memory the allocator still holds to the system, e.g. after start-up work
// that no request will need again.
void releaseFreeMemory();

}  // namespace vantrelle
