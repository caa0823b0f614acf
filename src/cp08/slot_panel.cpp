// Validation of the panel arrays that the slot-rule kernels read directly.
#include "cp08/cp08.h"

#include <climits>

SlotPanel read_slot_postings(const char *routine, SEXP y, SEXP date_start,
                             SEXP post_a_index, SEXP post_obs_index,
                             int64_t *calendar_size) {
  const R_xlen_t n_y = check_typed_vector(0, y, REALSXP, routine, "y");
  *calendar_size =
      check_typed_vector(0, date_start, INTSXP, routine, "date_start");
  const R_xlen_t n_post =
      check_typed_vector(0, post_a_index, INTSXP, routine, "post_a_index");
  if (check_typed_vector(0, post_obs_index, INTSXP, routine,
                         "post_obs_index") != n_post)
    raise_malformed(0, routine,
                    "posting A-unit and observation vectors differ in length");
  return SlotPanel{REAL(y),
                   n_y,
                   INTEGER(date_start),
                   INTEGER(post_a_index),
                   INTEGER(post_obs_index),
                   n_post,
                   nullptr};
}

CohortFrame read_cohort_frame(const char *routine, SEXP cohort_order,
                              SEXP a_index, SEXP w) {
  const R_xlen_t n_order =
      check_typed_vector(0, cohort_order, INTSXP, routine, "cohort_order");
  const R_xlen_t n_frame =
      check_typed_vector(0, a_index, INTSXP, routine, "a_index");
  if (check_typed_vector(0, w, REALSXP, routine, "w") != n_frame ||
      n_frame == 0 || n_frame > INT_MAX)
    raise_malformed(0, routine,
                    "weights and A-indices differ in length or are empty");
  return CohortFrame{n_order, n_frame};
}
