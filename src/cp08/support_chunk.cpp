// C_gmm_cp08_support_chunk: outcome differences of one contiguous stretch of
// a cohort's rows, the intercept check of their design rows, the weighted
// sums and the augmented rows (sqrt(w), sqrt(w) * dy) of a WLS step.
#include "cp08/cp08.h"

#include <climits>
#include <cmath>

namespace {

const char *const kRoutine = "C_gmm_cp08_support_chunk";

// Weighted sums of a support chunk, in double or extended precision.
template <typename Sum>
struct ChunkSums {
  Sum positive_unit_weight;  // S1: weights of rows with a positive A-index
  Sum weight;                // S2: all weights
  Sum weighted_difference;   // S3: w * dy, each product rounded to double
};

// Accumulation pass: rows in chunk order; column 2 of `augmented` holds dy
// on entry and sqrt(w) * dy on exit.
template <typename Sum>
int accumulate_chunk(const int *frame_rows, int64_t m, const int *a_index,
                     const double *w, double *augmented, double sums[3]) {
  ChunkSums<Sum> acc = {0, 0, 0};
  int units = 0;
  for (int64_t i = 0; i < m; ++i) {
    const int row = frame_rows[i] - 1;
    const double weight = w[row];
    const double difference = augmented[m + i];
    if (a_index[row] > 0) {
      ++units;
      acc.positive_unit_weight += weight;
    }
    acc.weight += weight;
    const double product = weight * difference;
    acc.weighted_difference += product;
    const double root = std::sqrt(weight);
    augmented[i] = root;
    augmented[m + i] = difference * root;
  }
  sums[0] = extended_to_double((long double)acc.positive_unit_weight);
  sums[1] = extended_to_double((long double)acc.weight);
  sums[2] = extended_to_double((long double)acc.weighted_difference);
  return units;
}

// Doubles in the smallest page size of the platforms the package runs on.
constexpr int64_t kDoublesPerPage = 4096 / sizeof(double);

}  // namespace

extern "C" SEXP C_gmm_cp08_support_chunk(SEXP y, SEXP date_start,
                                         SEXP post_a_index, SEXP post_obs_index,
                                         SEXP cohort_order, SEXP a_index,
                                         SEXP w, SEXP Z_a, SEXP ctl,
                                         SEXP dates, SEXP long_double,
                                         SEXP max_matrix_entries) {
  enter_validated_routine();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  const CohortPanel arrays =
      read_cohort_panel(kRoutine, y, date_start, post_a_index, post_obs_index,
                        cohort_order, a_index, w, Z_a);
  const SlotPanel &panel = arrays.panel;
  const int64_t n_cal = arrays.calendar_size;
  const int64_t n_order = arrays.order_count;
  const int64_t n_frame = arrays.frame_count;
  const MatrixShape design = arrays.design;
  if (TYPEOF(ctl) != INTSXP || XLENGTH(ctl) != 3 || TYPEOF(dates) != INTSXP ||
      XLENGTH(dates) != 2 || TYPEOF(long_double) != LGLSXP ||
      XLENGTH(long_double) != 1 || LOGICAL(long_double)[0] == NA_LOGICAL)
    raise_malformed(0, kRoutine,
                    "ctl must be (start, end, intercept column), dates two "
                    "calendar indices, long_double one flag");
  const int start = INTEGER(ctl)[0];
  const int end = INTEGER(ctl)[1];
  const int intercept_col = INTEGER(ctl)[2];
  if (start == NA_INTEGER || start < 1 || end == NA_INTEGER || end < start ||
      end > n_order || intercept_col == NA_INTEGER || intercept_col < 1 ||
      intercept_col > design.cols)
    raise_malformed(0, kRoutine,
                    "chunk positions or intercept column outside their arrays");
  const int s = INTEGER(dates)[0];
  const int t = INTEGER(dates)[1];
  if (s == NA_INTEGER || s < 1 || s > n_cal || t == NA_INTEGER || t < 1 ||
      t > n_cal)
    raise_malformed(0, kRoutine, "pair dates outside the calendar");
  const bool extended = LOGICAL(long_double)[0] != 0;
  const int64_t m = (int64_t)end - start + 1;

  charge_entries(0, (uint64_t)m, 2, budget,
                 "C_gmm_cp08_support_chunk augmented rows (n x 2)");
  const int *chunk_rows = INTEGER(cohort_order) + (start - 1);
  for (int64_t i = 0; i < m; ++i) {
    if (chunk_rows[i] == NA_INTEGER || chunk_rows[i] < 1 ||
        chunk_rows[i] > n_frame)
      raise_malformed(0, kRoutine, "cohort rows outside the frame");
  }

  int held = 0;
  SEXP status = new_status_vector(&held);
  SEXP sums = PROTECT(Rf_allocVector(REALSXP, 3));
  ++held;
  SEXP n_units = PROTECT(Rf_allocVector(INTSXP, 1));
  ++held;
  SEXP augmented = PROTECT(Rf_allocMatrix(REALSXP, (int)m, 2));
  ++held;
  SEXP counts = PROTECT(Rf_allocVector(REALSXP, 2));
  ++held;
  const char *const alias_message =
      "Allocated output aliases input in `C_gmm_cp08_support_chunk`.";
  refuse_if_aliased(held, augmented, y, alias_message);
  refuse_if_aliased(held, augmented, w, alias_message);
  refuse_if_aliased(held, augmented, Z_a, alias_message);

  double *sums_out = REAL(sums);
  double *aug = REAL(augmented);
  sums_out[0] = sums_out[1] = sums_out[2] = 0.0;
  INTEGER(n_units)[0] = 0;

  // Fault the output's pages in one sequential sweep: a page fault in the
  // middle of the row walk would also cost the address translations of the
  // scattered postings and outcomes gathered around it.
  for (int64_t k = 0; k < 2 * m; k += kDoublesPerPage) aug[k] = 0.0;
  PairWalkCounts work = {0.0, 0.0};
  int64_t failing = 0;
  const int code = pair_walk_with_intercept(
      held, kRoutine, &panel, chunk_rows, m, s, t, aug + m, &work, true,
      REAL(Z_a), design.rows, intercept_col - 1, &failing);
  if (code != 0) {
    for (int64_t i = 0; i < m; ++i) aug[i] = 0.0;
    set_status(INTEGER(status), code, 1, 1, (int)(failing + 1));
  } else {
    INTEGER(n_units)[0] =
        extended ? accumulate_chunk<long double>(chunk_rows, m,
                                                 INTEGER(a_index), REAL(w),
                                                 aug, sums_out)
                 : accumulate_chunk<double>(chunk_rows, m, INTEGER(a_index),
                                            REAL(w), aug, sums_out);
  }
  REAL(counts)[0] = work.lookups;
  REAL(counts)[1] = work.reads;

  const char *const names[] = {"status", "sums", "n_A", "augmented", "counts"};
  const SEXP values[] = {status, sums, n_units, augmented, counts};
  SEXP out = build_named_list(&held, 5, names, values);
  UNPROTECT(held);
  return out;
}
