// Scratch for the fallback routines whose size comes from a scalar argument
// rather than from a vector the caller already holds: such a request may be
// far beyond what R can allocate, and R_alloc would raise.
#include "frame/frame.h"

#include <cstdint>
#include <cstring>

namespace {

// Below this many bytes a refused request means R itself is out of memory;
// such requests skip the cost of a caught allocation.
constexpr size_t kTransientBytes = size_t{1} << 19;

// Start rounded up to the alignment of long double; the request carries
// that many spare bytes.
void *aligned_start(void *raw) {
  const uintptr_t alignment = alignof(long double);
  const uintptr_t address = reinterpret_cast<uintptr_t>(raw);
  return static_cast<char *>(raw) +
         ((alignment - address % alignment) % alignment);
}

}  // namespace

void *scratch_or_null(size_t count, size_t size, int *held) {
  const size_t spare = alignof(long double);
  if (size == 0) size = 1;
  if (count > (static_cast<size_t>(R_XLEN_T_MAX) - spare) / size)
    return nullptr;
  const size_t bytes = count * size + spare;
  void *start;
  if (bytes <= kTransientBytes) {
    start = aligned_start(R_alloc(bytes, 1));
  } else {
    SEXP block = alloc_vector_or_null(RAWSXP, static_cast<R_xlen_t>(bytes));
    if (block == R_NilValue) return nullptr;
    PROTECT(block);
    ++*held;
    start = aligned_start(RAW(block));
  }
  std::memset(start, 0, count * size);
  return start;
}
