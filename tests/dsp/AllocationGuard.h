#pragma once
// Counts heap allocations and mutex locks made on the current thread while a
// guard is alive, so tests can prove that real-time calls allocate and lock
// nothing.
#include <cstddef>

namespace tavro::test {

class AllocationGuard {
 public:
  AllocationGuard();
  ~AllocationGuard();
  /// Allocations (operator new, and malloc/calloc/realloc where the build can
  /// see them) on this thread since the guard was made.
  std::size_t count() const;
  /// pthread_mutex_lock calls (std::mutex and every library's locks) on this
  /// thread since the guard was made; always 0 under ThreadSanitizer, which
  /// keeps the function for itself.
  std::size_t locks() const;

 private:
  std::size_t start_;
  std::size_t lockStart_;
};

}  // namespace tavro::test
