// C_gmm_ipw_raw_observer_collect: the observers of one date pair (A-units
// posted at both dates whose owner cohort is in the cohort map), collected
// in one merge walk of the two posting slices, streamed in steps of A-units.
#include "cp08/cp08.h"

#include <climits>

namespace {

// Routine name passed with every refusal raised by this file.
const char *const kRoutine = "C_gmm_ipw_raw_observer_collect";
const char *const kSizes = "inconsistent sizes or nonfinite allocation cap";
const char *const kNotIncreasing =
    "visited postings are not strictly increasing A-indices";
// Lengths at or above this are refused, so every A-index, posting position and cohort position
// fits in a 32-bit int.
constexpr int64_t kIndexLimit = 2147483648LL;  // 2^31
// Entries reserved beside the observer buffer for the result's own
// representation (list, names, status, dimnames).
constexpr double kReservedEntries = 512.0;

// A-index at a slice position, refused unless it is a usable A-unit (1..n_A,
// so it can index the per-A-unit arrays) larger than the slice's previous
// one. Positions before `pos` in the slice were checked on earlier visits.
int visited_unit(int held, const int *units, int64_t pos, int64_t first,
                 int64_t n_A) {
  // Positions are 1-based. The order check against the previous entry runs only past the slice's
  // first position, so a slice is never compared with whatever precedes it in the shared posting
  // vector.
  const int unit = units[pos - 1];
  if (unit == NA_INTEGER || unit < 1 || (int64_t)unit > n_A ||
      (pos > first && unit <= units[pos - 2]))
    raise_malformed(held, kRoutine, kNotIncreasing);
  return unit;
}

// Position (0-based) of `cohort` in the strictly increasing map, or -1.
int64_t find_cohort(const int *map, int64_t n, int cohort) {
  // Binary search; with n = 0, hi starts at -1 and the loop is skipped. Example: map {2, 5, 9},
  // cohort 5: lo 0, hi 2, mid 1 matches, giving 1.
  int64_t lo = 0, hi = n - 1;
  while (lo <= hi) {
    // Written this way so lo + hi cannot overflow.
    const int64_t mid = lo + (hi - lo) / 2;
    if (map[mid] == cohort) return mid;
    if (map[mid] < cohort) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

}  // namespace

SEXP C_gmm_ipw_raw_observer_collect(SEXP post_a_index, SEXP post_obs_index,
                                    SEXP bounds, SEXP a_cohort_index, SEXP w_a,
                                    SEXP Z_a, SEXP owner_cohort_index,
                                    SEXP view_cohort_index, SEXP control,
                                    SEXP max_matrix_entries) {
  check_fp_environment();
  // A NULL cap yields an infinite budget, which the size check below refuses, so a finite cap is
  // required.
  const bool unbounded = max_matrix_entries == R_NilValue;
  const double budget =
      unbounded ? R_PosInf : read_entry_budget(max_matrix_entries);
  const R_xlen_t n_p =
      check_typed_vector(0, post_a_index, INTSXP, kRoutine, "post_a_index");
  const R_xlen_t n_obs =
      check_typed_vector(0, post_obs_index, INTSXP, kRoutine, "post_obs_index");
  const R_xlen_t n_bounds =
      check_typed_vector(0, bounds, INTSXP, kRoutine, "bounds");
  const R_xlen_t n_A =
      check_typed_vector(0, a_cohort_index, INTSXP, kRoutine, "a_cohort_index");
  const R_xlen_t n_w = check_typed_vector(0, w_a, REALSXP, kRoutine, "w_a");
  const R_xlen_t n_owner = check_typed_vector(0, owner_cohort_index, INTSXP,
                                              kRoutine, "owner_cohort_index");
  const R_xlen_t n_view = check_typed_vector(0, view_cohort_index, INTSXP,
                                             kRoutine, "view_cohort_index");
  const R_xlen_t n_control =
      check_typed_vector(0, control, INTSXP, kRoutine, "control");
  // Besides the 32-bit limits, the parallel inputs must agree: one observation per posting, one
  // weight per A-unit, one view per owner cohort, four slice bounds and three control values.
  if (unbounded || n_A < 1 || n_A >= kIndexLimit || n_p >= kIndexLimit ||
      n_owner >= kIndexLimit || n_obs != n_p || n_w != n_A ||
      n_view != n_owner || n_bounds != 4 || n_control != 3)
    raise_malformed(0, kRoutine, kSizes);
  // Z_a must have one row per A-unit; its column count sets p, the width of Z_use.
  const MatrixShape design =
      check_typed_matrix(0, Z_a, REALSXP, kRoutine, "Z_a", (int)n_A, 0);
  const int p = design.cols;

  const int *ctl = INTEGER(control);
  // Control holds the observer capacity n, the stream step in A-units and the declared cohort
  // count m, which bounds the view indices and cannot be below the number of mapped cohorts.
  const int n = ctl[0], step = ctl[1], m = ctl[2];
  if (n == NA_INTEGER || n < 0 || step == NA_INTEGER || step < 1 ||
      m == NA_INTEGER || m < 1 || (int64_t)m < n_owner)
    raise_malformed(0, kRoutine,
                    "invalid observer count, stream step or declared cohort "
                    "count");
  const int *bound = INTEGER(bounds);
  for (int slice = 0; slice < 2; ++slice) {
    // Bounds are 1-based inclusive pairs (first, last) for the s slice and then the t slice. An
    // empty slice has last = first - 1, so first may reach n_p + 1 (e.g. first 5, last 4).
    const int first = bound[2 * slice], last = bound[2 * slice + 1];
    if (first == NA_INTEGER || first < 1 || (int64_t)first > n_p + 1 ||
        last == NA_INTEGER || last < 0 || (int64_t)last > n_p ||
        (int64_t)last < (int64_t)first - 1)
      raise_malformed(0, kRoutine, "posting slice bounds are invalid");
  }
  const int *owner = INTEGER(owner_cohort_index);
  const int *view = INTEGER(view_cohort_index);
  for (R_xlen_t i = 0; i < n_owner; ++i) {
    // Strict increase of the owner map is what makes find_cohort's binary search valid.
    if (owner[i] == NA_INTEGER || (i > 0 && owner[i] <= owner[i - 1]) ||
        view[i] == NA_INTEGER || view[i] < 1 || view[i] > m)
      raise_malformed(0, kRoutine,
                      "cohort map is not strictly ordered or a declared index "
                      "is invalid");
  }
  // The five length-n output vectors plus the n x p matrix give n * (p + 5) entries.
  const uint64_t buffer = charge_entries(0, (uint64_t)n, (uint64_t)p + 5,
                                         budget, "RAW observer buffer");
  const uint64_t design_entries = charge_entries(
      0, (uint64_t)n, (uint64_t)p, budget, "RAW observer design");
  // The budget must still hold the reserved representation entries beyond the buffer, and n * p is
  // kept within 2^52 so the element count is exact as a double.
  if (budget < kReservedEntries || budget - kReservedEntries < (double)buffer ||
      design_entries > (uint64_t{1} << 52))
    raise_malformed(0, kRoutine,
                    "observer outputs and representation exceed their reserved "
                    "entries");
  // Only the column names are carried to Z_use, because its rows are observers, not A-units.
  SEXP design_dimnames = Rf_getAttrib(Z_a, R_DimNamesSymbol);
  SEXP column_names = R_NilValue;
  if (design_dimnames != R_NilValue) {
    if (TYPEOF(design_dimnames) != VECSXP || XLENGTH(design_dimnames) != 2)
      raise_malformed(0, kRoutine, "invalid design dimnames");
    column_names = VECTOR_ELT(design_dimnames, 1);
    if (column_names != R_NilValue &&
        (TYPEOF(column_names) != STRSXP || XLENGTH(column_names) != p))
      raise_malformed(0, kRoutine, "invalid design column names");
  }

  // Counts live PROTECT calls; refusals after this point and the final UNPROTECT release exactly
  // this many.
  int held = 0;
  SEXP risk_a_idx = PROTECT(Rf_allocVector(INTSXP, n));
  ++held;
  SEXP risk_gi = PROTECT(Rf_allocVector(INTSXP, n));
  ++held;
  SEXP risk_w = PROTECT(Rf_allocVector(REALSXP, n));
  ++held;
  SEXP Z_use = PROTECT(Rf_allocMatrix(REALSXP, n, p));
  ++held;
  SEXP obs_s = PROTECT(Rf_allocVector(INTSXP, n));
  ++held;
  SEXP obs_t = PROTECT(Rf_allocVector(INTSXP, n));
  ++held;
  SEXP status = PROTECT(Rf_ScalarInteger(0));
  ++held;
  if (column_names != R_NilValue) {
    // The row element stays NULL. Once attached to the protected Z_use, the list is reachable, so
    // its own protection is dropped at once.
    SEXP names = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(names, 1, column_names);
    Rf_setAttrib(Z_use, R_DimNamesSymbol, names);
    UNPROTECT(1);
  }
  int *out_unit = INTEGER(risk_a_idx), *out_group = INTEGER(risk_gi);
  int *out_s = INTEGER(obs_s), *out_t = INTEGER(obs_t);
  double *out_w = REAL(risk_w), *out_z = REAL(Z_use);
  // Entries after the last recorded observer are left zero.
  for (int k = 0; k < n; ++k) {
    out_unit[k] = out_group[k] = out_s[k] = out_t[k] = 0;
    out_w[k] = 0.0;
  }
  // Z_use is column-major n x p, so this clears n * p cells.
  for (int64_t e = 0; e < (int64_t)n * p; ++e) out_z[e] = 0.0;

  const int *units = INTEGER(post_a_index);
  const int *observations = INTEGER(post_obs_index);
  const int *cohort = INTEGER(a_cohort_index);
  const double *weight = REAL(w_a);
  const double *Z = REAL(Z_a);
  const int64_t s_first = bound[0], s_last = bound[1];
  const int64_t t_first = bound[2], t_last = bound[3];
  // 1-based cursors into the s and t slices; they keep their places between stream rounds.
  int64_t s = s_first, t = t_first;
  int recorded = 0;
  // 0 while walking, 1 when a further observer was found with the buffer already full, 2 when the
  // walk ended with fewer than n observers.
  int state = 0;
  // The stream limit is kept in 64 bits: n_A + step fits, so it cannot wrap
  // and every round moves it forward.
  for (int64_t H = 1; state == 0 && H <= n_A;) {
    R_CheckUserInterrupt();
    // Each round raises the limit by step A-units. Example: n_A 10, step 4: limits 4, 8, 10, and
    // then H is 13, ending the loop.
    H += step;
    const int64_t limit = H - 1 < n_A ? H - 1 : n_A;
    // Merge walk: the cursor with the smaller A-index advances, and equal indices mean the unit is
    // posted at both dates. The walk stops when either slice is exhausted.
    while (s <= s_last && t <= t_last) {
      const int J = visited_unit(held, units, s, s_first, n_A);
      const int K = visited_unit(held, units, t, t_first, n_A);
      // Stops the round once both next units lie past the limit; the cursors stay put for the next
      // round.
      if ((J < K ? J : K) > limit) break;
      if (J < K) {
        ++s;
        continue;
      }
      if (J > K) {
        ++t;
        continue;
      }
      const int o = cohort[J - 1];
      if (o == NA_INTEGER || o < 1)
        raise_malformed(held, kRoutine, "invalid visited owner cohort");
      // A matched unit whose cohort is not in the owner map is passed over; both cursors still
      // advance.
      const int64_t i = find_cohort(owner, n_owner, o);
      if (i >= 0) {
        // The full-buffer test comes only once another observer has actually been found, so
        // exactly n observers with none left keeps state 0.
        if (recorded == n) {
          state = 1;
          break;
        }
        out_unit[recorded] = J;
        out_group[recorded] = view[i];
        out_w[recorded] = weight[J - 1];
        for (int c = 0; c < p; ++c)
          out_z[recorded + (int64_t)n * c] = Z[(J - 1) + (int64_t)n_A * c];
        // Observation indices are taken at the two matched posting positions.
        out_s[recorded] = observations[s - 1];
        out_t[recorded] = observations[t - 1];
        ++recorded;
      }
      ++s;
      ++t;
    }
  }
  // An exhausted walk with recorded below n sets 2; a full buffer with no further observer stays
  // 0.
  if (state == 0 && recorded < n) state = 2;
  INTEGER(status)[0] = state;

  static const char *const kNames[] = {"risk_a_idx", "risk_gi", "risk_w",
                                       "Z_use",      "obs_s",   "obs_t",
                                       "status"};
  const SEXP values[] = {risk_a_idx, risk_gi, risk_w, Z_use,
                         obs_s,      obs_t,   status};
  SEXP out = build_named_list(&held, 7, kNames, values);
  UNPROTECT(held);
  return out;
}
