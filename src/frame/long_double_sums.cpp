// Transient storage for the long double accumulators.
#include "frame/frame.h"

#include <cstdint>

long double *alloc_long_double_sums(size_t count) {
  // R_alloc only guarantees the alignment of a double; x87 long doubles need
  // alignof(long double), so one spare element lets the start be rounded up.
  const size_t alignment = alignof(long double);
  char *raw = R_alloc(count + 1, sizeof(long double));
  const uintptr_t address = (uintptr_t)raw;
  const uintptr_t aligned = (address + alignment - 1) & ~(uintptr_t)(alignment - 1);
  long double *sums = (long double *)(raw + (aligned - address));
  for (size_t k = 0; k < count; ++k) sums[k] = 0.0L;
  return sums;
}
