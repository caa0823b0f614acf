// C_gmm_cp08_fit_pass1: per support, chunk by chunk, the weighted sums of the
// outcome differences, the weighted column sums and column maxima of the
// slope design, and the control cohort's ystar combination.
#include "cp08/cp08.h"

#include <climits>
#include <cmath>

namespace {

const char *const kRoutine = "C_gmm_cp08_fit_pass1";

// The read-only inputs of the walk.
struct FitPass1Inputs {
  SlotPanel panel;
  const int *cohort_order;
  const double *w;
  const double *Z_a;
  int Z_rows;
  const int *sup;  // 4 x n_s
  const int *cols; // q slope columns, 1-based
  int q;
  const double *ystar_w;
  int intercept_col;  // 0-based
  int chunk_rows;
  int ctrl_first;
  SEXP validator;     // R_NilValue or a function
};

// The outputs being filled.
struct FitPass1Outputs {
  int *status;
  double *sums;    // 3 x n_s
  int *n_counts;   // 2 x n_s
  double *sumZ;    // q x n_s
  double *colmax;  // q x n_s
  double *ystar;   // n_c when q >= 1
  double chunks;
  PairWalkCounts work;
};

// Sums of one chunk; Sum is double or the extended type.
template <typename Sum>
struct ChunkTotals {
  Sum positive_unit_weight;  // C1
  Sum weight;                // C2
  Sum weighted_difference;   // C3, each w * dy rounded to double first
};

// A private copy of n validated elements, from R's transient allocator.
template <typename T>
const T *copy_of(const T *values, int64_t n) {
  T *copy = (T *)R_alloc((size_t)(n > 0 ? n : 1), sizeof(T));
  for (int64_t i = 0; i < n; ++i) copy[i] = values[i];
  return copy;
}

// The original-factor validator, called with the 1-based support number in
// the global environment; its value is ignored and an R error unwinds.
void call_validator(SEXP validator, int support) {
  SEXP number = PROTECT(Rf_ScalarInteger(support));
  SEXP call = PROTECT(Rf_lang2(validator, number));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
}

// The running norm hypot(...hypot(hypot(0, e_0), e_1)..., e_last) of
// e_i = dy[i] * sqrt(w[row i]) over the chunk's rows 0..last.
double replayed_norm(const FitPass1Inputs *in, const int *frame_rows,
                     const double *dy, int last) {
  double norm = 0.0;
  for (int i = 0; i <= last; ++i)
    norm = std::hypot(norm, dy[i] * std::sqrt(in->w[frame_rows[i] - 1]));
  return norm;
}

// Accumulation pass over one chunk whose differences passed every check.
// Returns 0, or kStatusNonfiniteTotal with the failing index.
template <typename Sum>
int accumulate_rows(const FitPass1Inputs *in, FitPass1Outputs *out, int k,
                    const int *frame_rows, int64_t first_position, int n,
                    const double *dy, bool *validator_called, double chunk[3],
                    int *units, int *failing) {
  const int *column = in->sup + 4 * (int64_t)k;
  const double span = (double)column[3] - (double)column[2];
  const double ystar_weight = in->ystar_w[k];
  ChunkTotals<Sum> acc = {0, 0, 0};
  // The chunk's running norm nu = hypot(nu, sqrt(w) * dy) is needed only to
  // tell whether it stays finite. While the plain sum of the squares stays
  // finite, nu is below 2^513 and cannot overflow; only once that sum does
  // not is the hypot chain replayed from the chunk's first row and then
  // followed row by row, so the same row fails as with the chain throughout.
  double squares = 0.0;
  bool exact_norm = false;
  double norm = 0.0;
  *units = 0;
  for (int i = 0; i < n; ++i) {
    const int row = frame_rows[i] - 1;
    const int unit = in->panel.a_index[row];
    const double weight = in->w[row];
    const double difference = dy[i];
    const double root = std::sqrt(weight);
    const double scaled = difference * root;
    const double square = scaled * scaled;
    if (exact_norm) {
      norm = std::hypot(norm, scaled);
    } else {
      squares += square;
      if (!std::isfinite(squares)) {
        exact_norm = true;
        norm = replayed_norm(in, frame_rows, dy, i);
      }
    }
    bool representable = std::isfinite(square);
    for (int l = 0; l < in->q && representable; ++l) {
      const double z = in->Z_a[(int64_t)(unit - 1) +
                               (int64_t)in->Z_rows * (in->cols[l] - 1)];
      const double term = (span * z) * root;
      representable = std::isfinite(term * term);
    }
    if (in->validator != R_NilValue && !representable && !*validator_called) {
      *validator_called = true;
      call_validator(in->validator, k + 1);
    }
    if (!std::isfinite(scaled) || (exact_norm && !std::isfinite(norm))) {
      *failing = i;
      return kStatusNonfiniteTotal;
    }
    if (unit > 0) {
      ++*units;
      acc.positive_unit_weight += weight;
    }
    acc.weight += weight;
    const double product = weight * difference;
    acc.weighted_difference += product;
    if (in->q >= 1 && ystar_weight != 0.0)
      out->ystar[first_position + i - in->ctrl_first] +=
          ystar_weight * difference;
  }
  chunk[0] = extended_to_double((long double)acc.positive_unit_weight);
  chunk[1] = extended_to_double((long double)acc.weight);
  chunk[2] = extended_to_double((long double)acc.weighted_difference);
  return 0;
}

// Adds the chunk's slope-design sums and maxima of support k, column by
// column, rows in chunk order.
template <typename Sum>
void add_slope_moments(const FitPass1Inputs *in, FitPass1Outputs *out, int k,
                       const int *frame_rows, int n) {
  for (int l = 0; l < in->q; ++l) {
    const double *z = in->Z_a + (int64_t)in->Z_rows * (in->cols[l] - 1);
    Sum weighted_column = 0;  // sum of w * Z_a[a, cols[l]] over the chunk
    double largest = 0.0;
    for (int i = 0; i < n; ++i) {
      const int row = frame_rows[i] - 1;
      const double value = z[in->panel.a_index[row] - 1];
      const double product = in->w[row] * value;
      weighted_column += product;
      const double magnitude = std::fabs(value);
      if (magnitude > largest) largest = magnitude;
    }
    const int64_t cell = l + (int64_t)in->q * k;
    out->sumZ[cell] += extended_to_double((long double)weighted_column);
    if (largest > out->colmax[cell]) out->colmax[cell] = largest;
  }
}

// Walks support k chunk by chunk; returns false when it failed.
template <typename Sum>
bool walk_support(int held, const FitPass1Inputs *in, FitPass1Outputs *out,
                  int k, double *dy) {
  const int *column = in->sup + 4 * (int64_t)k;
  const int first = column[0];
  const int last = column[1];
  const int s = column[2];
  const int t = column[3];
  double totals[3] = {0.0, 0.0, 0.0};  // T1, T2, T3
  int counted_units = 0;
  int counted_rows = 0;
  bool validator_called = false;
  bool ok = true;
  int chunk_number = 0;
  for (int64_t begin = first; begin <= last; begin += in->chunk_rows) {
    R_CheckUserInterrupt();
    out->chunks += 1.0;
    ++chunk_number;
    const int64_t stop = begin + in->chunk_rows - 1 < last
                             ? begin + in->chunk_rows - 1
                             : (int64_t)last;
    const int n = (int)(stop - begin + 1);
    const int *frame_rows = in->cohort_order + (begin - 1);
    int64_t failing = 0;
    int code = pair_walk_with_intercept(held, kRoutine, &in->panel, frame_rows,
                                        n, s, t, dy, &out->work, false,
                                        in->Z_a, in->Z_rows, in->intercept_col,
                                        &failing);
    double chunk[3] = {0.0, 0.0, 0.0};
    int units = 0;
    if (code == 0) {
      int row_failing = 0;
      code = accumulate_rows<Sum>(in, out, k, frame_rows, begin, n, dy,
                                  &validator_called, chunk, &units,
                                  &row_failing);
      failing = row_failing;
    }
    if (code != 0) {
      set_status(out->status, code, k + 1, chunk_number, (int)(failing + 1));
      ok = false;
      break;
    }
    totals[0] += chunk[0];
    totals[1] += chunk[1];
    totals[2] += chunk[2];
    if (!std::isfinite(totals[0]) || !std::isfinite(totals[1]) ||
        !std::isfinite(totals[2])) {
      set_status(out->status, kStatusNonfiniteTotal, k + 1, chunk_number, 1);
      ok = false;
      break;
    }
    counted_rows += n;
    counted_units += units;
    add_slope_moments<Sum>(in, out, k, frame_rows, n);
  }
  out->sums[3 * (int64_t)k] = totals[0];
  out->sums[3 * (int64_t)k + 1] = totals[1];
  out->sums[3 * (int64_t)k + 2] = totals[2];
  out->n_counts[2 * (int64_t)k] = counted_units;
  out->n_counts[2 * (int64_t)k + 1] = counted_rows;
  return ok;
}

}  // namespace

extern "C" SEXP C_gmm_cp08_fit_pass1(SEXP y, SEXP date_start,
                                     SEXP post_a_index, SEXP post_obs_index,
                                     SEXP cohort_order, SEXP a_index, SEXP w,
                                     SEXP Z_a, SEXP sup, SEXP cols,
                                     SEXP ystar_w, SEXP ctl, SEXP long_double,
                                     SEXP max_matrix_entries, SEXP validator) {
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
  const MatrixShape supports =
      check_typed_matrix(0, sup, INTSXP, kRoutine, "sup", 4, 0);
  const R_xlen_t q = check_typed_vector(0, cols, INTSXP, kRoutine, "cols");
  const R_xlen_t n_weights =
      check_typed_vector(0, ystar_w, REALSXP, kRoutine, "ystar_w");
  const R_xlen_t n_ctl = check_typed_vector(0, ctl, INTSXP, kRoutine, "ctl");
  const R_xlen_t n_flag =
      check_typed_vector(0, long_double, LGLSXP, kRoutine, "long_double");
  if (q > design.cols || n_weights != supports.cols || n_ctl != 4 ||
      n_flag != 1 || LOGICAL(long_double)[0] == NA_LOGICAL)
    raise_malformed(0, kRoutine,
                    "cols, ystar_w, ctl or long_double have invalid lengths");
  if (validator != R_NilValue && !Rf_isFunction(validator))
    raise_malformed(0, kRoutine,
                    "original-factor validator must be NULL or a function");
  const int *col = INTEGER(cols);
  for (R_xlen_t l = 0; l < q; ++l) {
    if (col[l] == NA_INTEGER || col[l] < 1 || col[l] > design.cols)
      raise_malformed(0, kRoutine, "slope columns outside Z_a");
  }
  const int *control = INTEGER(ctl);
  const int intercept_col = control[0];
  const int chunk_rows = control[1];
  const int ctrl_first = control[2];
  const int ctrl_last = control[3];
  if (intercept_col == NA_INTEGER || chunk_rows == NA_INTEGER ||
      ctrl_first == NA_INTEGER || ctrl_last == NA_INTEGER ||
      intercept_col < 1 || intercept_col > design.cols || chunk_rows < 1 ||
      ctrl_first < 1 || ctrl_last < ctrl_first || ctrl_last > n_order)
    raise_malformed(0, kRoutine,
                    "ctl (icpt_col, chunk_rows, ctrl_first, ctrl_last) out of "
                    "range");
  const int *support = INTEGER(sup);
  const double *weight_of = REAL(ystar_w);
  const int *order = INTEGER(cohort_order);
  int64_t longest_support = 1;  // rows of the longest support
  for (int k = 0; k < supports.cols; ++k) {
    const int *column = support + 4 * (int64_t)k;
    const int first = column[0];
    const int last = column[1];
    const int s = column[2];
    const int t = column[3];
    if (first == NA_INTEGER || last == NA_INTEGER || s == NA_INTEGER ||
        t == NA_INTEGER || first < 1 || last < first || last > n_order ||
        s < 1 || s > n_cal || t < 1 || t > n_cal || !R_FINITE(weight_of[k]))
      raise_malformed(0, kRoutine,
                      "support range, calendar dates or ystar weight out of "
                      "range");
    if (weight_of[k] != 0.0 && (first != ctrl_first || last != ctrl_last))
      raise_malformed(0, kRoutine,
                      "control support range disagrees with "
                      "ctrl_first..ctrl_last");
    if ((int64_t)last - first + 1 > longest_support)
      longest_support = (int64_t)last - first + 1;
    for (int p = first; p <= last; ++p) {
      const int row = order[p - 1];
      if (row == NA_INTEGER || row < 1 || row > n_frame)
        raise_malformed(0, kRoutine, "support rows outside the frame");
    }
  }
  const int n_c = ctrl_last - ctrl_first + 1;

  charge_entries(0, (uint64_t)chunk_rows, 1, budget,
                 "C_gmm_cp08_fit_pass1 chunk differences");
  charge_entries(0, 3, (uint64_t)supports.cols, budget,
                 "C_gmm_cp08_fit_pass1 support sums");
  if (q >= 1) {
    charge_entries(0, (uint64_t)q, (uint64_t)supports.cols, budget,
                   "C_gmm_cp08_fit_pass1 support slope moments");
    charge_entries(0, (uint64_t)n_c, 1, budget, "C_gmm_cp08_fit_pass1 ystar");
  }

  int held = 0;
  SEXP status = new_status_vector(&held);
  SEXP sums = PROTECT(Rf_allocMatrix(REALSXP, 3, supports.cols));
  ++held;
  SEXP n_counts = PROTECT(Rf_allocMatrix(INTSXP, 2, supports.cols));
  ++held;
  SEXP sumZ = PROTECT(Rf_allocMatrix(REALSXP, (int)q, supports.cols));
  ++held;
  SEXP colmax = PROTECT(Rf_allocMatrix(REALSXP, (int)q, supports.cols));
  ++held;
  SEXP ystar = PROTECT(Rf_allocVector(REALSXP, q >= 1 ? n_c : 0));
  ++held;
  SEXP counts = PROTECT(Rf_allocVector(REALSXP, 3));
  ++held;
  // No chunk is longer than its support, so a chunk length beyond every
  // support needs no more room than the longest one.
  const int64_t buffer_rows =
      chunk_rows < longest_support ? chunk_rows : longest_support;
  double *dy = (double *)R_alloc((size_t)buffer_rows, sizeof(double));

  FitPass1Outputs out;
  out.status = INTEGER(status);
  out.sums = REAL(sums);
  out.n_counts = INTEGER(n_counts);
  out.sumZ = REAL(sumZ);
  out.colmax = REAL(colmax);
  out.ystar = REAL(ystar);
  out.chunks = 0.0;
  out.work.lookups = 0.0;
  out.work.reads = 0.0;
  for (R_xlen_t k = 0; k < XLENGTH(sums); ++k) out.sums[k] = 0.0;
  for (R_xlen_t k = 0; k < XLENGTH(n_counts); ++k) out.n_counts[k] = 0;
  for (R_xlen_t k = 0; k < XLENGTH(sumZ); ++k) out.sumZ[k] = out.colmax[k] = 0.0;
  for (R_xlen_t k = 0; k < XLENGTH(ystar); ++k) out.ystar[k] = 0.0;

  FitPass1Inputs in;
  in.panel = panel;
  in.cohort_order = order;
  in.w = REAL(w);
  in.Z_a = REAL(Z_a);
  in.Z_rows = design.rows;
  in.sup = support;
  in.cols = col;
  in.q = (int)q;
  in.ystar_w = weight_of;
  in.intercept_col = intercept_col - 1;
  in.chunk_rows = chunk_rows;
  in.ctrl_first = ctrl_first;
  in.validator = validator;

  // The validator is R code run in the middle of the walk, and R code can
  // change a vector in place. The indices the walk follows after it (support
  // columns and rows, A-units, slope columns, ystar weights) are therefore
  // read from copies of the validated values; the remaining inputs are
  // marked shared, so R copies them before any R-level modification.
  if (validator != R_NilValue) {
    in.cohort_order = copy_of(order, n_order);
    in.panel.a_index = copy_of(panel.a_index, n_frame);
    in.sup = copy_of(support, 4 * (int64_t)supports.cols);
    in.cols = copy_of(col, q);
    in.ystar_w = copy_of(weight_of, supports.cols);
    const SEXP walked[] = {y,       date_start, post_a_index, post_obs_index,
                           cohort_order, a_index, w, Z_a, sup, cols, ystar_w,
                           ctl,     long_double};
    for (SEXP input : walked) MARK_NOT_MUTABLE(input);
  }

  const bool extended = LOGICAL(long_double)[0] != 0;
  for (int k = 0; k < supports.cols; ++k) {
    const bool ok = extended ? walk_support<long double>(held, &in, &out, k, dy)
                             : walk_support<double>(held, &in, &out, k, dy);
    if (!ok) break;
  }
  REAL(counts)[0] = out.work.lookups;
  REAL(counts)[1] = out.work.reads;
  REAL(counts)[2] = out.chunks;

  const char *const labels[] = {"status", "sums",  "n_counts", "sumZ",
                                "colmax", "ystar", "counts"};
  const SEXP values[] = {status, sums, n_counts, sumZ, colmax, ystar, counts};
  SEXP result = build_named_list(&held, 7, labels, values);
  UNPROTECT(held);
  return result;
}
