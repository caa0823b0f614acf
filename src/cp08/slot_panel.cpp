// Validation of the panel arrays that the slot-rule kernels read directly.
#include "cp08/cp08.h"

#include <climits>

// The validated posting arrays are copied into a SlotPanel with a_index left null, for the caller
// to set. The calendar size is returned through the out-pointer.
SlotPanel read_slot_postings(const char *routine, SEXP y, SEXP date_start,
                             SEXP post_a_index, SEXP post_obs_index,
                             int64_t *calendar_size) {
  const PostingArrays postings =
      check_posting_arrays(routine, y, date_start, post_a_index, post_obs_index);
  *calendar_size = postings.calendar_size;
  return SlotPanel{postings.outcomes,      postings.outcome_count,
                   postings.date_starts,   postings.posting_units,
                   postings.posting_observations, postings.posting_count,
                   nullptr};
}

CohortPanel read_cohort_panel(const char *routine, SEXP y, SEXP date_start,
                              SEXP post_a_index, SEXP post_obs_index,
                              SEXP cohort_order, SEXP a_index, SEXP w,
                              SEXP Z_a) {
  CohortPanel out;
  out.panel = read_slot_postings(routine, y, date_start, post_a_index,
                                 post_obs_index, &out.calendar_size);
  out.order_count =
      check_typed_vector(0, cohort_order, INTSXP, routine, "cohort_order");
  out.frame_count = check_typed_vector(0, a_index, INTSXP, routine, "a_index");
  // The weights must match the A-indices in length, and that length must be nonzero and fit an
  // int.
  if (check_typed_vector(0, w, REALSXP, routine, "w") != out.frame_count ||
      out.frame_count == 0 || out.frame_count > INT_MAX)
    raise_malformed(0, routine,
                    "weights and A-indices differ in length or are empty");
  out.design = check_typed_matrix(0, Z_a, REALSXP, routine, "Z_a", 0, 0);
  // a_index is attached only after every check passes; its entries are not range-checked here.
  out.panel.a_index = INTEGER(a_index);
  return out;
}
