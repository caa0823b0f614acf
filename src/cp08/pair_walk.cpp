// The slot-rule pair walk, the intercept pass and the result helpers shared by the pair-row,
// support-chunk and fit-pass kernels.
#include "cp08/cp08.h"

#include <cfloat>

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

int pair_walk(const SlotPanel *panel, const int *frame_rows, int64_t n, int s,
              int t, double *dy, int64_t dy_stride, PairWalkCounts *counts,
              bool poll_rows, int64_t *failing) {
  // Lookup pass: every row must have a positive A-index and both postings.
  for (int64_t i = 0; i < n; ++i) {
    if (poll_rows) poll_interrupt((uint64_t)i);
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
    if (!R_FINITE(at_s) || !R_FINITE(at_t)) {
      *failing = i;
      return kStatusNonfiniteOutcome;
    }
    dy[i * dy_stride] = at_t - at_s;
  }
  // Check pass: two finite outcomes may still differ beyond the double range.
  for (int64_t i = 0; i < n; ++i) {
    if (!R_FINITE(dy[i * dy_stride])) {
      *failing = i;
      return kStatusNonfiniteDifference;
    }
  }
  return 0;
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
