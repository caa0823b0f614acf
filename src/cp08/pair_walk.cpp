// The slot-rule pair walk, the intercept pass and the result helpers shared by the pair-row,
// support-chunk and fit-pass kernels.
#include "cp08/cp08.h"

#include <cfloat>
#include <cmath>

SEXP build_named_list(int *held, int n, const char *const names[],
                      const SEXP values[]) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  ++*held;
  SEXP labels = Rf_allocVector(STRSXP, n);
  Rf_setAttrib(out, R_NamesSymbol, labels);
  for (int k = 0; k < n; ++k) {
    SET_STRING_ELT(labels, k, Rf_mkChar(names[k]));
    SET_VECTOR_ELT(out, k, values[k]);
  }
  return out;
}

SEXP new_status_vector(int *held) {
  SEXP status = PROTECT(Rf_allocVector(INTSXP, 4));
  ++*held;
  set_status(INTEGER(status), 0, 0, 0, 0);
  return status;
}

void set_link_dimnames(SEXP phi, SEXP dimnames) {
  if (dimnames == R_NilValue) return;
  SEXP link_names = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(link_names, 1, VECTOR_ELT(dimnames, 1));
  Rf_setAttrib(phi, R_DimNamesSymbol, link_names);
  UNPROTECT(1);
}

double extended_to_double(long double sum) {
  if (sum > (long double)DBL_MAX) return R_PosInf;
  if (sum < -(long double)DBL_MAX) return R_NegInf;
  return (double)sum;
}

namespace {

// The lookup, read and check passes in the order that decides which failure
// is reported.
int pair_walk_passes(const SlotPanel *panel, const int *frame_rows, int64_t n,
                     int s, int t, double *dy, int64_t dy_stride,
                     PairWalkCounts *counts, bool poll_rows,
                     int64_t *failing) {
  const SlotPrefetch prefetch = slot_prefetch(*panel, s, t);
  // Lookup pass: every row must have a positive A-index and both postings.
  for (int64_t i = 0; i < n; ++i) {
    if (poll_rows) poll_interrupt((uint64_t)i);
    if (i + kPostingLookahead < n)
      prefetch_postings(prefetch,
                        panel->a_index[frame_rows[i + kPostingLookahead] - 1]);
    const int unit = panel->a_index[frame_rows[i] - 1];
    if (unit == NA_INTEGER || unit <= 0) {
      counts->lookups += 1.0;
      *failing = i;
      return kStatusMissingPosting;
    }
    counts->lookups += 1.0;
    if (slot_posting(panel->date_start, panel->post_a_index,
                     panel->posting_count, unit, s) == 0) {
      *failing = i;
      return kStatusMissingPosting;
    }
    counts->lookups += 1.0;
    if (slot_posting(panel->date_start, panel->post_a_index,
                     panel->posting_count, unit, t) == 0) {
      *failing = i;
      return kStatusMissingPosting;
    }
  }
  // Read pass: both outcomes of a row are read before either is judged.
  for (int64_t i = 0; i < n; ++i) {
    if (poll_rows) poll_interrupt((uint64_t)i);
    prefetch_ahead(prefetch, panel->a_index, frame_rows, i, n);
    const int unit = panel->a_index[frame_rows[i] - 1];
    const int64_t q_s = slot_posting(panel->date_start, panel->post_a_index,
                                     panel->posting_count, unit, s);
    const int64_t q_t = slot_posting(panel->date_start, panel->post_a_index,
                                     panel->posting_count, unit, t);
    const double at_s = slot_outcome(panel->post_obs_index, panel->y,
                                     panel->outcome_count, q_s);
    const double at_t = slot_outcome(panel->post_obs_index, panel->y,
                                     panel->outcome_count, q_t);
    counts->reads += 2.0;
    if (!std::isfinite(at_s) || !std::isfinite(at_t)) {
      *failing = i;
      return kStatusNonfiniteOutcome;
    }
    dy[i * dy_stride] = at_t - at_s;
  }
  // Check pass: two finite outcomes may still differ beyond the double range.
  for (int64_t i = 0; i < n; ++i) {
    if (!std::isfinite(dy[i * dy_stride])) {
      *failing = i;
      return kStatusNonfiniteDifference;
    }
  }
  return 0;
}

// The three passes as one walk, for rows that all pass: true with every
// difference stored; false at the first row that would fail any pass, with
// differences stored for some rows before it.
// With a design intercept column (`intercept`, design_rows entries), a row
// also fails when its A-unit has no design row or its intercept is not
// exactly 1, as in the intercept pass.
bool pair_walk_single_pass(const SlotPanel *panel, const int *frame_rows,
                           int64_t n, int s, int t, double *dy,
                           int64_t dy_stride, bool poll_rows,
                           const double *intercept, int64_t design_rows) {
  const SlotPrefetch prefetch = slot_prefetch(*panel, s, t);
  if (prefetch.dates == 0) return false;  // no postings at an NA date start
  const int64_t offset_s = prefetch.offset[0];
  const int64_t offset_t = prefetch.offset[1];
  const int64_t postings = panel->posting_count;
  const int64_t outcomes = panel->outcome_count;
  const int *units = panel->a_index;
  const int *post_units = panel->post_a_index;
  const int *post_obs = panel->post_obs_index;
  const double *y = panel->y;
  for (int64_t i = 0; i < n; ++i) {
    if (poll_rows) poll_interrupt((uint64_t)i);
    prefetch_ahead(prefetch, units, frame_rows, i, n);
    const int unit = units[frame_rows[i] - 1];
    if (unit <= 0) return false;  // NA_INTEGER is negative
    const int64_t q_s = offset_s + unit;
    const int64_t q_t = offset_t + unit;
    if (q_s < 0 || q_s >= postings || post_units[q_s] != unit || q_t < 0 ||
        q_t >= postings || post_units[q_t] != unit)
      return false;
    const int obs_s = post_obs[q_s];
    const int obs_t = post_obs[q_t];
    if (obs_s < 1 || obs_s > outcomes || obs_t < 1 || obs_t > outcomes)
      return false;  // NA_INTEGER is below 1
    // Finite only when both outcomes are finite and the difference does not
    // overflow.
    const double difference = y[obs_t - 1] - y[obs_s - 1];
    if (!std::isfinite(difference)) return false;
    if (intercept != nullptr) {
      if (i + kPostingLookahead < n) {
        const int ahead = units[frame_rows[i + kPostingLookahead] - 1];
        if (ahead >= 1 && ahead <= design_rows)
          __builtin_prefetch(intercept + (ahead - 1));
      }
      if (unit > design_rows || !(intercept[unit - 1] == 1.0)) return false;
    }
    dy[i * dy_stride] = difference;
  }
  return true;
}

}  // namespace

int pair_walk(const SlotPanel *panel, const int *frame_rows, int64_t n, int s,
              int t, double *dy, int64_t dy_stride, PairWalkCounts *counts,
              bool poll_rows, int64_t *failing) {
  if (pair_walk_single_pass(panel, frame_rows, n, s, t, dy, dy_stride,
                            poll_rows, nullptr, 0)) {
    // Exact counts: sums of ones stay exact far beyond any row count.
    counts->lookups += 2.0 * (double)n;
    counts->reads += 2.0 * (double)n;
    return 0;
  }
  // Some row fails: the passes run again from cleared differences, so that
  // the failure, the counts and the stored differences are theirs.
  for (int64_t i = 0; i < n; ++i) dy[i * dy_stride] = 0.0;
  return pair_walk_passes(panel, frame_rows, n, s, t, dy, dy_stride, counts,
                          poll_rows, failing);
}

int pair_walk_with_intercept(int held, const char *routine,
                             const SlotPanel *panel, const int *frame_rows,
                             int64_t n, int s, int t, double *dy,
                             PairWalkCounts *counts, bool poll_rows,
                             const double *Z_a, int Z_rows, int intercept_col,
                             int64_t *failing) {
  if (pair_walk_single_pass(panel, frame_rows, n, s, t, dy, 1, poll_rows,
                            Z_a + (int64_t)Z_rows * intercept_col, Z_rows)) {
    counts->lookups += 2.0 * (double)n;
    counts->reads += 2.0 * (double)n;
    return 0;
  }
  for (int64_t i = 0; i < n; ++i) dy[i] = 0.0;
  const int code = pair_walk_passes(panel, frame_rows, n, s, t, dy, 1, counts,
                                    poll_rows, failing);
  if (code != 0) return code;
  return intercept_pass(held, routine, panel, frame_rows, n, Z_a, Z_rows,
                        intercept_col, failing);
}

int grouped_pair_walk(const SlotPanel *panel, const int *frame_rows, int64_t n,
                      int width, int s, int t, double *dy,
                      PairWalkCounts *counts, bool poll_each_group,
                      int *group_number, int64_t *failing) {
  int64_t first = 0;
  while (first < n) {
    if (poll_each_group || (first != 0 && (first & 4095) == 0))
      R_CheckUserInterrupt();
    const int group = (frame_rows[first] - 1) / width;
    int64_t end = first + 1;
    while (end < n && (frame_rows[end] - 1) / width == group) ++end;
    int64_t at = 0;
    const int code = pair_walk(panel, frame_rows + first, end - first, s, t,
                               dy + first, 1, counts, false, &at);
    if (code != 0) {
      *group_number = group + 1;
      *failing = first + at;
      return code;
    }
    first = end;
  }
  return 0;
}

int intercept_pass(int held, const char *routine, const SlotPanel *panel,
                   const int *frame_rows, int64_t n, const double *Z_a,
                   int Z_rows, int intercept_col, int64_t *failing) {
  const double *intercept = Z_a + (int64_t)Z_rows * intercept_col;
  for (int64_t i = 0; i < n; ++i) {
    if (i + kPostingLookahead < n) {
      const int ahead = panel->a_index[frame_rows[i + kPostingLookahead] - 1];
      if (ahead >= 1 && ahead <= Z_rows) __builtin_prefetch(intercept + (ahead - 1));
    }
    const int unit = panel->a_index[frame_rows[i] - 1];
    if (unit > Z_rows)
      raise_malformed(held, routine, "A-unit outside the design rows");
    if (!(intercept[unit - 1] == 1.0)) {
      *failing = i;
      return kStatusBadIntercept;
    }
  }
  return 0;
}
