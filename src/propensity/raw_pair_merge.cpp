// The merge walk and the ordered-range bisection of the raw IPW pair scans.
#include "propensity/propensity.h"

// Walks two ascending 1-based ranges of units together, s..s_last and t..t_last, moving whichever
// cursor sits on the smaller unit. It stops at the first unit present in both, reports it and
// moves both cursors past it. It answers false once either range is used up or the larger current
// unit exceeds limit. Example: s holds units {2,5} and t holds {3,5}; unit 2 is skipped, then 3,
// then 5 matches.
bool next_pair_observation(PairMerge *merge, int64_t limit, int *unit,
                           int64_t *at_s, int64_t *at_t) {
  const int *units = merge->units;
  while (merge->s <= merge->s_last && merge->t <= merge->t_last) {
    const int at_s_unit = units[merge->s - 1];
    const int at_t_unit = units[merge->t - 1];
    const int larger = at_s_unit > at_t_unit ? at_s_unit : at_t_unit;
    if ((int64_t)larger > limit) return false;
    if (at_s_unit == at_t_unit) {
      *unit = at_s_unit;
      *at_s = merge->s++;
      *at_t = merge->t++;
      return true;
    }
    if (at_s_unit < at_t_unit) {
      ++merge->s;
    } else {
      ++merge->t;
    }
  }
  return false;
}

// Bisects the 1-based positions first..last of an ascending units array. It answers the first
// position whose unit is at least unit, or last+1 when none is. An empty range (last < first)
// answers first.
int64_t first_posting_at_least(const int *units, int64_t first, int64_t last,
                               int unit) {
  int64_t lo = first, hi = last + 1;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (units[mid - 1] < unit) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}
