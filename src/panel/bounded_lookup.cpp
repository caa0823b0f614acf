// Cached posting lookups of the bounded (date-range) layout.
#include "panel/panel.h"

// Binary search over post_a_index positions first..last (1-based, inclusive), which are taken to
// ascend by A-index; it returns the matching 1-based position or 0. Example: entries {2, 5, 9} at
// positions 1..3 and unit 5 give mid = 2, a match, so it returns 2.
int64_t search_posting_block(int held, const char *routine,
                             const int *post_a_index, int64_t first,
                             int64_t last, int unit) {
  int64_t lo = first;
  int64_t hi = last;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    // mid is 1-based, so mid - 1 indexes the 0-based array.
    const int visited = post_a_index[mid - 1];
    if (visited == NA_INTEGER)
      raise_malformed(held, routine, "a visited posting A-index is NA");
    if (visited == unit) return mid;
    if (visited < unit)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return 0;
}

// position_cache[row + stride * date] is negative until the first lookup, then holds the 1-based
// position or 0 for absent; bounds holds one (first, last) pair per date.
int find_posting(int held, const char *routine, const int *post_a_index,
                 const int *bounds, int64_t stride, int64_t row, int date,
                 int unit, int *position_cache) {
  int *cached = position_cache + row + stride * date;
  if (*cached >= 0) return *cached;
  const int start = bounds[2 * (int64_t)date];
  // An NA or nonpositive unit, or a date block with start <= 0, caches 0 so the lookup is not
  // repeated.
  if (unit == NA_INTEGER || unit <= 0 || start <= 0) {
    *cached = 0;
    return 0;
  }
  const int64_t found = search_posting_block(
      held, routine, post_a_index, start, bounds[2 * (int64_t)date + 1], unit);
  *cached = (int)found;
  return (int)found;
}

// When the unit has no posting at s, the lookup at t is skipped and 0 is returned; otherwise the
// result is t's position, which may be 0; both lookups land in the cache.
int find_pair_postings(int held, const char *routine, const int *post_a_index,
                       const int *bounds, int64_t stride, int64_t row, int s,
                       int t, int unit, int *position_cache) {
  if (find_posting(held, routine, post_a_index, bounds, stride, row, s, unit,
                   position_cache) == 0)
    return 0;
  return find_posting(held, routine, post_a_index, bounds, stride, row, t,
                      unit, position_cache);
}

// values and states memoise one outcome per (row, date), with state 0 meaning unread; position
// must be a nonzero 1-based posting position, and post_obs_index maps it to a 1-based index into
// y.
double posting_outcome(int held, const char *routine,
                       const int *post_obs_index, const double *y,
                       int64_t outcome_count, int64_t stride, int64_t row,
                       int date, int position, double *values,
                       unsigned char *states) {
  const int64_t k = row + stride * date;
  if (states[k] == 0) {
    const int o = post_obs_index[position - 1];
    // The outcome index is range-checked before y[o - 1] is read.
    if (o == NA_INTEGER || o < 1 || (int64_t)o > outcome_count)
      raise_malformed(held, routine,
                      "observed posting endpoint outside outcomes");
    values[k] = y[o - 1];
    states[k] = 1;
  }
  return values[k];
}

double pair_difference(int held, const char *routine,
                       const int *post_obs_index, const double *y,
                       int64_t outcome_count, int64_t stride, int64_t row,
                       const int *positions, int s, int t, double *values,
                       unsigned char *states, bool *nonfinite) {
  // positions must already hold the cached posting positions for (row, s) and (row, t), laid out
  // with the same row + stride * date index.
  const double at_s = posting_outcome(
      held, routine, post_obs_index, y, outcome_count, stride, row, s,
      positions[row + stride * s], values, states);
  const double at_t = posting_outcome(
      held, routine, post_obs_index, y, outcome_count, stride, row, t,
      positions[row + stride * t], values, states);
  // nonfinite is optional and is only ever set to true here, never cleared, so one flag can
  // collect over many pairs.
  if (nonfinite != nullptr && (!std::isfinite(at_s) || !std::isfinite(at_t)))
    *nonfinite = true;
  return at_t - at_s;
}
