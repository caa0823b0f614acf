// Search of an A-sorted posting range that starts from a remembered
// position: rows visited in A-unit order find their postings in a few
// probes instead of a full binary search.
#include "propensity/propensity.h"

int64_t gallop_search(const int *sorted, int64_t lo, int64_t hi, int target,
                      int64_t *remembered) {
  if (lo > hi) return -1;
  int64_t first = lo, last = hi;
  const int64_t from = *remembered;
  if (from >= lo && from <= hi && sorted[from - 1] <= target) {
    if (sorted[from - 1] == target) return from;
    // Probe from + 1, + 3, + 7, ...: the target lies after the last probe
    // below it and no later than the first probe at or above it.
    int64_t below = from;
    int64_t step = 1;
    for (;;) {
      const int64_t probe = from + step;
      if (probe > hi) break;
      if (sorted[probe - 1] >= target) {
        last = probe;
        break;
      }
      below = probe;
      step = 2 * step + 1;
    }
    first = below + 1;
  }
  while (first <= last) {
    const int64_t mid = first + (last - first) / 2;
    const int value = sorted[mid - 1];
    if (value == target) {
      *remembered = mid;
      return mid;
    }
    if (value < target) {
      first = mid + 1;
    } else {
      last = mid - 1;
    }
  }
  // `first` is where the target would be inserted.
  if (first >= lo && first <= hi) *remembered = first;
  return -1;
}
