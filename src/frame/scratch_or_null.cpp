// Scratch for the fallback routines whose sizes come from their arguments:
// a request R cannot satisfy answers nullptr instead of an R error.
#include "frame/frame.h"

#include <cstring>

namespace {

// Requests up to this many bytes come from R's transient allocator; R only
// fails them when it has run out of memory altogether.
constexpr size_t kTransientScratchBytes = size_t{1} << 19;
// Largest request considered: a raw vector's length stays an R_xlen_t.
constexpr uint64_t kMaxScratchBytes = uint64_t{1} << 52;

}  // namespace

void *alloc_scratch_or_null(R_xlen_t n, size_t size, int *held) {
  if (n < 0 || size == 0) return nullptr;
  const size_t alignment = alignof(long double);
  if ((uint64_t)n > (kMaxScratchBytes - alignment) / size) return nullptr;
  const size_t bytes = (size_t)n * size;
  char *raw = nullptr;
  if (bytes + alignment <= kTransientScratchBytes) {
    raw = R_alloc(bytes + alignment, 1);
  } else {
    SEXP holder = alloc_vector_or_null(RAWSXP, (R_xlen_t)(bytes + alignment));
    if (holder == R_NilValue) return nullptr;
    PROTECT(holder);
    ++*held;
    raw = (char *)RAW(holder);
  }
  const uintptr_t address = (uintptr_t)raw;
  const uintptr_t aligned =
      (address + alignment - 1) & ~(uintptr_t)(alignment - 1);
  char *start = raw + (aligned - address);
  std::memset(start, 0, bytes);
  return start;
}
