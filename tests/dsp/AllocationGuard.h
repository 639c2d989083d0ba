#pragma once
// Counts heap allocations made on the current thread while a guard is alive,
// so tests can prove that real-time calls allocate nothing.
#include <cstddef>

namespace tavro::test {

class AllocationGuard {
 public:
  AllocationGuard();
  ~AllocationGuard();
  /// Allocations (operator new, and malloc/calloc/realloc where the build can
  /// see them) on this thread since the guard was made.
  std::size_t count() const;

 private:
  std::size_t start_;
};

}  // namespace tavro::test
