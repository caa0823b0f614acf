// Scratch for the fallback routines whose size comes from their arguments
// rather than from a vector the caller already holds: such a request may be
// far beyond what R can allocate, and R_alloc would raise.
#include "frame/frame.h"

#include <cstdint>
#include <cstring>

namespace {

// Below this many bytes a refused request means R itself is out of memory;
// such requests skip the cost of a caught allocation.
constexpr size_t kTransientBytes = size_t{1} << 19;

}  // namespace

void *scratch_or_null(size_t count, size_t size) {
  const size_t spare = alignof(long double);
  if (size == 0) return nullptr;
  if (count == 0) count = 1;
  if (count > (static_cast<size_t>(R_XLEN_T_MAX) - spare) / size)
    return nullptr;
  const size_t bytes = count * size + spare;
  // Memory taken by R_alloc inside a caught evaluation is released when that
  // evaluation returns, so a large request is first tried as a plain raw
  // vector (left to the collector), and R_alloc runs only once R has shown
  // it can hold the block.
  if (bytes > kTransientBytes &&
      alloc_vector_or_null(RAWSXP, static_cast<R_xlen_t>(bytes)) == R_NilValue)
    return nullptr;
  char *raw = R_alloc(bytes, 1);
  const uintptr_t alignment = alignof(long double);
  const uintptr_t address = reinterpret_cast<uintptr_t>(raw);
  char *start = raw + ((alignment - address % alignment) % alignment);
  std::memset(start, 0, count * size);
  return start;
}
