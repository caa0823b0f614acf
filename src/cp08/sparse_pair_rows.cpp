// C_gmm_cp08_sparse_pair_rows: matches query A-units against the postings of
// two dates held in A-sorted posting subranges, by binary search.
#include "cp08/cp08.h"

#include <climits>

namespace {

const char *const kRoutine = "C_gmm_cp08_sparse_pair_rows";

}  // namespace

// Returns a list with obs (one-based positions of query units found in both subranges, in query
// order) and pos_s and pos_t (the observation indices of those postings), or NULL in those two
// when `read` is FALSE.
extern "C" SEXP C_gmm_cp08_sparse_pair_rows(SEXP a_index, SEXP post_a_index,
                                            SEXP post_obs_index, SEXP bounds,
                                            SEXP read,
                                            SEXP max_matrix_entries) {
  enter_validated_routine();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  const R_xlen_t n =
      check_typed_vector(0, a_index, INTSXP, kRoutine, "a_index");
  const R_xlen_t n_post =
      check_typed_vector(0, post_a_index, INTSXP, kRoutine, "post_a_index");
  if (check_typed_vector(0, post_obs_index, INTSXP, kRoutine,
                         "post_obs_index") != n_post)
    raise_malformed(0, kRoutine,
                    "posting A-unit and observation vectors differ in length");
  if (n > INT_MAX || TYPEOF(bounds) != INTSXP || XLENGTH(bounds) != 4 ||
      TYPEOF(read) != LGLSXP || XLENGTH(read) != 1 ||
      LOGICAL(read)[0] == NA_LOGICAL)
    raise_malformed(0, kRoutine,
                    "oversized query, or bounds/read have the wrong length or "
                    "are NA");
  if (n_post == 0 || n_post > INT_MAX)
    raise_malformed(0, kRoutine, "empty or oversized postings");
  // The bounds are one-based, inclusive posting ranges: [0, 1] for the s-date and [2, 3] for the
  // t-date.
  const int *bound = INTEGER(bounds);
  for (int e = 0; e < 4; ++e) {
    if (bound[e] == NA_INTEGER || bound[e] < 1 || bound[e] > n_post)
      raise_malformed(0, kRoutine, "posting bounds outside the postings");
  }
  if (bound[1] < bound[0] || bound[3] < bound[2])
    raise_malformed(0, kRoutine, "a posting subrange ends before it starts");
  const bool with_positions = LOGICAL(read)[0] != 0;
  // At least one scratch row, so an empty query still charges and allocates a nonzero amount.
  const uint64_t scratch_rows = (uint64_t)(n > 0 ? n : 1);
  const uint64_t scratch = charge_entries(
      0, scratch_rows, 3, budget,
      "C_gmm_cp08_sparse_pair_rows row scratch (n x 3)");
  const int *query = INTEGER(a_index);
  for (R_xlen_t l = 0; l < n; ++l) {
    // Zero is accepted but never matched, because only units above 0 are searched.
    if (query[l] == NA_INTEGER || query[l] < 0)
      raise_malformed(0, kRoutine, "query A-indices must be nonnegative");
  }

  // Matched query positions and their s- and t-postings, 1-based.
  int *matched = (int *)R_alloc((size_t)scratch_rows, sizeof(int));
  int *at_s = (int *)R_alloc((size_t)scratch_rows, sizeof(int));
  int *at_t = (int *)R_alloc((size_t)scratch_rows, sizeof(int));
  const int *posted = INTEGER(post_a_index);
  R_xlen_t j = 0;
  for (R_xlen_t l = 0; l < n; ++l) {
    const int unit = query[l];
    if (unit > 0) {
      // A zero result means absent; any other result is used as a one-based posting position. The
      // t-subrange is searched only after an s-match.
      const int64_t p_s =
          search_posting_block(0, kRoutine, posted, bound[0], bound[1], unit);
      if (p_s != 0) {
        const int64_t p_t =
            search_posting_block(0, kRoutine, posted, bound[2], bound[3], unit);
        if (p_t != 0) {
          // `j` counts matches, so the scratch arrays are filled densely from the front.
          matched[j] = (int)(l + 1);
          at_s[j] = (int)p_s;
          at_t[j] = (int)p_t;
          ++j;
        }
      }
    }
    poll_interrupt((uint64_t)(l + 1));
  }

  const uint64_t output = charge_entries(0, (uint64_t)j, with_positions ? 3 : 1,
                                         budget,
                                         "C_gmm_cp08_sparse_pair_rows output");
  // Scratch and output must fit together. With budget 100, scratch 30 and output 80, the 20
  // entries left are below 30, so this raises.
  if (R_FINITE(budget) && budget - (double)output < (double)scratch)
    raise_condition(0,
                    "C_gmm_cp08_sparse_pair_rows live scratch plus output "
                    "exceeds the explicit entry bound.",
                    VASK_BOUND_ERROR);

  int held = 0;
  SEXP obs = PROTECT(Rf_allocVector(INTSXP, j));
  ++held;
  SEXP pos_s = R_NilValue;
  SEXP pos_t = R_NilValue;
  if (with_positions) {
    pos_s = PROTECT(Rf_allocVector(INTSXP, j));
    ++held;
    pos_t = PROTECT(Rf_allocVector(INTSXP, j));
    ++held;
  }
  const int *observation = INTEGER(post_obs_index);
  for (R_xlen_t k = 0; k < j; ++k) {
    INTEGER(obs)[k] = matched[k];
    if (with_positions) {
      INTEGER(pos_s)[k] = observation[at_s[k] - 1];
      INTEGER(pos_t)[k] = observation[at_t[k] - 1];
    }
  }
  const char *const names[] = {"obs", "pos_s", "pos_t"};
  const SEXP values[] = {obs, pos_s, pos_t};
  // build_named_list protects the list and bumps `held`, so one UNPROTECT releases everything
  // allocated here.
  SEXP out = build_named_list(&held, 3, names, values);
  UNPROTECT(held);
  return out;
}
