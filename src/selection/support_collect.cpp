// C_vask_sel_support_collect: the observed rows of one outcome-regression
// support (a cohort and a pair of dates) with their inverse-selection
// weights and outcome changes, and the pivoted QR factor of the weighted,
// centred slope design.
#define USE_FC_LEN_T
#include <R_ext/Lapack.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "propensity/propensity.h"
#include "selection/selection.h"

namespace {

// The slope design of the support: columns slope_idx (minus icpt_col) of
// Z_a (by A-unit) or of the recipe's x design, scaled by L_val.
struct SlopeDesign {
  SelDesignView view;
  int p;
  int *idx;
  double L;
  bool centre;
};

// Reads the unit design, then an optional L_val (1.0 when absent; a present value that cannot be
// read fails), the icpt_flag centring switch, icpt_col and the slope_idx vector. Each slope index
// must be a non-NA integer in 1..cols, and slope_idx may hold at most kMaxLogitColumns entries.
// When centring is on, the entry equal to icpt_col is dropped. For example, slope_idx {1,3,4} with
// icpt_col 3 gives idx {1,4} and p 2.
bool read_slope_design(SEXP record, const SelRecipe &recipe, SlopeDesign *d) {
  if (!read_unit_design(record, recipe, &d->view)) return false;
  const int cols = d->view.cols;
  d->L = 1.0;
  if (list_element(record, "L_val") != R_NilValue &&
      !real_element(record, "L_val", &d->L)) {
    return false;
  }
  d->centre = logical_true(list_element(record, "icpt_flag"));
  int icpt_col = 0;
  if (!index_element(record, "icpt_col", true, 0, &icpt_col)) return false;
  SEXP slope = list_element(record, "slope_idx");
  if (TYPEOF(slope) != INTSXP || XLENGTH(slope) > kMaxLogitColumns) return false;
  const int *v = ints_or_null(slope);
  // The extra slot keeps the request nonzero when slope_idx is empty.
  d->idx = sel_ints((size_t)XLENGTH(slope) + 1);
  if (v == nullptr || d->idx == nullptr) return false;
  d->p = 0;
  for (R_xlen_t k = 0; k < XLENGTH(slope); ++k) {
    if (v[k] == NA_INTEGER || v[k] < 1 || v[k] > cols) return false;
    if (d->centre && v[k] == icpt_col) continue;  // absorbed by the centring
    d->idx[d->p++] = v[k];
  }
  return true;
}

// Column-pivoted QR (dgeqp3) of the n x p matrix A; R (p x p upper) and the
// 1-based pivot.
bool pivoted_qr(double *A, int n, int p, double *R, int *pivot) {
  // With no columns this succeeds without writing R or pivot; the caller allocates both with one
  // spare slot.
  if (p == 0) return true;
  if (n < p) return false;
  double *tau = sel_doubles((size_t)p);
  if (tau == nullptr) return false;
  // A zero pivot entry marks the column as free, so dgeqp3 may move any column to the front.
  for (int j = 0; j < p; ++j) pivot[j] = 0;
  int info = 0, lwork = -1;
  double query = 0.0;
  F77_CALL(dgeqp3)(&n, &p, A, &n, pivot, tau, &query, &lwork, &info);
  // The negated comparison also rejects a NaN workspace size.
  if (info != 0 || !(query >= 1.0) || query > 1e9) return false;
  lwork = (int)query;
  double *work = sel_doubles((size_t)lwork);
  if (work == nullptr) return false;
  F77_CALL(dgeqp3)(&n, &p, A, &n, pivot, tau, work, &lwork, &info);
  if (info != 0) return false;
  for (int j = 0; j < p; ++j) {
    if (pivot[j] < 1 || pivot[j] > p) return false;
    for (int i = 0; i < p; ++i) {
      // A keeps leading dimension n, so element (i, j) sits at n*j + i.
      const double v = i <= j ? A[(size_t)n * j + i] : 0.0;
      if (!std::isfinite(v)) return false;
      R[(size_t)p * j + i] = v;
    }
  }
  return true;
}

// Collects the rows of a single cohort (count 1) at the pair (s, t). It then builds the n x p
// slope design, centres it on the weights when asked, scales each row by sqrt(omega) and factors
// it.
SEXP collect_support(int mode, const SelPanel &panel, const SelRecipe &recipe,
                     const SelSource &source, SEXP support, SEXP design_record) {
  int cohort = 0, s = 0, t = 0, reference = 0, sid = 0;
  SEXP pair = list_element(support, "pair");
  if (TYPEOF(support) != VECSXP ||
      !index_element(support, "cohort", false, 0, &cohort) ||
      !index_element(pair, "s_calendar_index", false, 0, &s) ||
      !index_element(pair, "t_calendar_index", false, 0, &t) ||
      !index_element(support, "reference", true, 0, &reference) ||
      !index_element(support, "selection_id", mode == 3, 1, &sid)) {
    return R_NilValue;
  }
  if (cohort < 1 || cohort > panel.h || sid < 1) return R_NilValue;
  SlopeDesign d;
  if (!read_slope_design(design_record, recipe, &d)) return R_NilValue;
  PairRows pr;
  if (!collect_pair_rows(panel, recipe, source, s, t, &cohort, &sid, 1, reference, &pr))
    return R_NilValue;
  const int n = pr.n, p = d.p;
  // There must be at least one row, and the QR needs at least as many rows as columns.
  if (n < 1 || n < p) return R_NilValue;
  const size_t rows = (size_t)n;
  // The +1 sizes keep each allocation nonzero when p is 0.
  double *A = sel_doubles(rows * (p + 1)), *R = sel_doubles((size_t)p * p + 1);
  double *omega = sel_doubles(rows), *q = sel_doubles(rows);
  int *pivot = sel_ints((size_t)p + 1), *units = sel_ints(rows);
  char *mask = static_cast<char *>(scratch_or_null((size_t)panel.g, 1));
  if (!A || !R || !omega || !q || !pivot || !units || !mask) return R_NilValue;
  std::memset(mask, 0, (size_t)panel.g);
  long double sum_w = 0.0L, sum_wdy = 0.0L;
  R_xlen_t hint = -1;
  int distinct = 0;
  // Each row records its weight m, probability q, A-unit and mask flag, and accumulates the weight
  // sum and the weighted sum of outcome changes.
  for (int i = 0; i < n; ++i) {
    const int r = pr.row[i];
    omega[i] = pr.eval[i].m;
    q[i] = pr.eval[i].q;
    units[i] = panel.a_index[r - 1];
    sum_w += omega[i];
    sum_wdy += (long double)omega[i] * pr.dy[i];
    mask[r - 1] = 1;
    bool repeated = false;
    // Counts distinct units by a quadratic scan over earlier rows; units {5,7,5} give distinct 2.
    for (int k = 0; k < i && !repeated; ++k) repeated = units[k] == units[i];
    if (!repeated) ++distinct;
    // The hint is carried across rows so unit_design_row can resume its lookup.
    const R_xlen_t at = unit_design_row(d.view, panel, recipe, reference, r, &hint);
    if (at < 0 || at >= d.view.rows) return R_NilValue;
    for (int k = 0; k < p; ++k) {
      const double v = d.L * d.view.M[(size_t)at + (size_t)d.view.rows * (d.idx[k] - 1)];
      if (!std::isfinite(v)) return R_NilValue;
      A[rows * k + i] = v;
    }
  }
  const double total = (double)sum_w;
  // The weight total must be finite and strictly positive, because it divides the centring sums.
  if (!std::isfinite(total) || !(total > 0.0)) return R_NilValue;
  // Multiplying by sqrt(omega) makes A'A the weighted cross-product of the centred columns.
  // Example: weights 1 and 3 with values 0 and 4 give centre 12/4 = 3, and the rows become -3 and
  // 1*sqrt(3).
  for (int k = 0; k < p; ++k) {
    double centre = 0.0;
    if (d.centre) {
      long double sum = 0.0L;
      for (int i = 0; i < n; ++i) sum += (long double)omega[i] * A[rows * k + i];
      centre = (double)(sum / sum_w);
    }
    for (int i = 0; i < n; ++i)
      A[rows * k + i] = (A[rows * k + i] - centre) * std::sqrt(omega[i]);
  }
  if (!pivoted_qr(A, n, p, R, pivot)) return R_NilValue;
  // The summary holds the row count, the weight total, the weighted change sum, the distinct-unit
  // count and panel.N.
  const double summary[5] = {(double)n, total, (double)sum_wdy, (double)distinct,
                             panel.N};
  SEXP out = alloc_vector_or_null(VECSXP, 8);
  if (out == R_NilValue) return R_NilValue;
  // Each child vector is stored into out as soon as it is made, so protecting out alone keeps them
  // reachable.
  PROTECT(out);
  set_int_vector(out, 0, units, n);
  set_int_vector(out, 1, pr.row, n);
  SEXP row_mask = Rf_allocVector(LGLSXP, panel.g);
  SET_VECTOR_ELT(out, 2, row_mask);
  for (int r = 0; r < panel.g; ++r) LOGICAL(row_mask)[r] = mask[r];
  set_double_vector(out, 3, omega, n);
  set_double_vector(out, 4, pr.dy, n);
  set_double_vector(out, 5, summary, 5);
  // Rf_mkNamed needs the empty string to end the name list.
  static const char *fit_names[] = {"R", "pivot", ""};
  SEXP fit = Rf_mkNamed(VECSXP, fit_names);
  SET_VECTOR_ELT(out, 6, fit);
  SEXP factor = Rf_allocMatrix(REALSXP, p, p);
  SET_VECTOR_ELT(fit, 0, factor);
  if (p > 0) std::memcpy(REAL(factor), R, sizeof(double) * (size_t)p * p);
  SEXP piv = Rf_allocVector(INTSXP, p);
  SET_VECTOR_ELT(fit, 1, piv);
  if (p > 0) std::memcpy(INTEGER(piv), pivot, sizeof(int) * (size_t)p);
  SET_VECTOR_ELT(out, 7, selection_clipping_block(nullptr, q, nullptr, omega, n, false));
  UNPROTECT(1);
  return out;
}

}  // namespace

// Mode 1 takes source as a list of fits, mode 2 reads it as a selection spec, and mode 3 uses
// neither. chunk only has to be a positive count, and channels is ignored.
SEXP C_vask_sel_support_collect(SEXP mode, SEXP panel, SEXP support_spec,
                                SEXP source, SEXP channels, SEXP chunk,
                                SEXP recipe, SEXP design) {
  (void)channels;
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  int64_t m = 0, chunk_rows = 0;
  SelSpec spec;
  SelPanel p;
  SelRecipe r;
  SelSource src = {R_NilValue, nullptr};
  if (!read_scalar_count(mode, &m) || m < 1 || m > 3) goto done;
  if (!read_scalar_count(chunk, &chunk_rows) || chunk_rows < 1) goto done;
  if (m == 1) {
    if (TYPEOF(source) != VECSXP) goto done;
    src.fits = source;
  }
  if (m == 2) {
    if (!read_sel_spec(source, &spec)) goto done;
    src.spec = &spec;
  }
  // The panel is read with the independence flag only when a spec was read in mode 2.
  if (!read_sel_panel(panel, m == 2 && spec.independent, &p) ||
      !read_sel_recipe(recipe, &r)) {
    goto done;
  }
  result = collect_support((int)m, p, r, src, support_spec, design);
done:
  // Every exit passes through done, which resets R's transient allocation stack to the mark taken
  // at entry.
  vmaxset(mark);
  return result;
}
