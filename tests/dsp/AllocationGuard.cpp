/*
 * Counts heap allocations and mutex locks on the current thread by replacing global operator new,
 * pthread_mutex_lock (when not under ThreadSanitizer) and, on glibc builds without address or
 * thread sanitizers, the C allocation functions. Each replacement bumps a thread-local counter
 * only while at least one guard is alive on that thread. A guard records both counters when it is
 * made, and count and locks return the increase since then. Nested guards share the counters, so
 * an outer guard also sees what happened during inner ones.
 */
#include "AllocationGuard.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace {
// Thread-local, so allocations on other threads never reach a guard's counts.
thread_local std::size_t allocations = 0;
thread_local std::size_t lockCount = 0;
thread_local int guards = 0;
void Note() {
  if (guards > 0) ++allocations;
}
}  // namespace

namespace tavro::test {
// The snapshot is taken before guards is raised, so the guard's own construction is not counted.
AllocationGuard::AllocationGuard() : start_(allocations), lockStart_(lockCount) { ++guards; }
AllocationGuard::~AllocationGuard() { --guards; }
std::size_t AllocationGuard::count() const { return allocations - start_; }
std::size_t AllocationGuard::locks() const { return lockCount - lockStart_; }
}  // namespace tavro::test

#if !defined(__SANITIZE_THREAD__)
// The program's own definition comes first, so std::mutex and every
// library's locks pass through it.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using Lock = int (*)(pthread_mutex_t*);
  // Resolved once, on the first lock; RTLD_NEXT finds the next definition after this one, which is
  // the C library's.
  static const Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (guards > 0) ++lockCount;
  return real(mutex);
}
#endif

void* operator new(std::size_t size) {
  Note();
  // A zero-size request is served as one byte, so new(0) still returns a distinct non-null
  // pointer.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Each array form delegates to its single-object form, so every allocation is noted exactly once.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  Note();
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// The C allocator too, where no sanitizer intercepts it already.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && defined(__GLIBC__)
extern "C" {
// The C library's internal entry points let the replacements below reach the real allocator
// without calling themselves.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* malloc(std::size_t size) {
  Note();
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  Note();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  Note();
  return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  Note();
  return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  Note();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
  Note();
  void* p = __libc_memalign(alignment, size);
  // On failure ENOMEM is returned and *memory is left as it was.
  if (!p) return ENOMEM;
  *memory = p;
  return 0;
}
}
#endif
