// The slope part of the OR and DR influence kernels: the slope descriptor
// (elements 1-9), the slope fit of a row and the slope IF of a chunk, the
// score of the slope blocks plus the control forcing pulled back through the
// pivoted triangular factor.
#include <cmath>

#include "cp08/cp08.h"

namespace {

// Upper bound on a support list's length, so that the count stored through `*count` as an int
// cannot overflow.
constexpr int64_t kMaxIndexCount = 2147483647;  // 2^31 - 1
// Rows per solve tile; G and H below each hold p × 128 doubles, laid out one coordinate per
// 128-entry stretch.
constexpr int kSolveTile = 128;  // chunk rows solved together

// Support indices (one-based) of an integer slope element, all in 1..n_s.
const int *read_support_list(int held, const char *routine, SEXP x,
                             const char *arg, int n_s, int *count,
                             const char *empty_detail,
                             const char *outside_detail) {
  const R_xlen_t n = check_typed_vector(held, x, INTSXP, routine, arg);
  // A list of length 0 raises with `empty_detail`, and so does one longer than int can count, so a
  // support element always names at least one support.
  if (n < 1 || n > kMaxIndexCount) raise_malformed(held, routine, empty_detail);
  const int *v = INTEGER(x);
  for (R_xlen_t m = 0; m < n; ++m) {
    // NA is tested on its own because NA_INTEGER is negative; each entry must be a one-based
    // support index in 1..n_s.
    if (v[m] == NA_INTEGER || v[m] < 1 || v[m] > n_s)
      raise_malformed(held, routine, outside_detail);
  }
  *count = (int)n;
  // The returned pointer is the R vector's own integer data, so it is valid only while `x` is.
  return v;
}

}  // namespace

// Reads the ten-element list by position: 0 design, 1 beta, 2 factor R, 3 pivot, 4 normalizer, 5
// beta_blk, 6 beta_par, 7 ctrl_sup, 8 forcing_beta. Every failed check raises through
// raise_malformed with `held`.
Slope read_slope(int held, const char *routine, SEXP slope, int n_s) {
  if (TYPEOF(slope) != VECSXP || XLENGTH(slope) != 10)
    raise_malformed(held, routine, "slope descriptor must be a 10-element list");
  Slope sl{};
  SEXP design = VECTOR_ELT(slope, 0);
  // A two-element list is a full design matrix plus a selection of its columns, and p is the
  // number of selected columns; anything else must be the design matrix itself, using all of its
  // columns.
  if (TYPEOF(design) == VECSXP && XLENGTH(design) == 2) {
    SEXP z = VECTOR_ELT(design, 0);
    SEXP cols = VECTOR_ELT(design, 1);
    const MatrixShape zs =
        check_typed_matrix(held, z, REALSXP, routine, "slope$Z_a", 0, 0);
    const R_xlen_t p =
        check_typed_vector(held, cols, INTSXP, routine, "slope$cols");
    // Repeated column numbers are not rejected, so p may exceed the number of distinct columns.
    if (p < 1 || p > zs.cols)
      raise_malformed(held, routine, "slope$cols length out of range");
    const int *c = INTEGER(cols);
    for (R_xlen_t m = 0; m < p; ++m) {
      if (c[m] == NA_INTEGER || c[m] < 1 || c[m] > zs.cols)
        raise_malformed(held, routine, "slope$cols outside Z_a columns");
    }
    sl.design = REAL(z);
    sl.design_rows = zs.rows;
    sl.cols = c;
    sl.p = (int)p;
  } else {
    const MatrixShape zs =
        check_typed_matrix(held, design, REALSXP, routine, "slope$z_a", 0, 0);
    sl.design = REAL(design);
    sl.design_rows = zs.rows;
    sl.cols = nullptr;
    // A design with zero columns gives p = 0, for which slope_fit returns 0.
    sl.p = zs.cols;
  }
  const int p = sl.p;
  SEXP beta = VECTOR_ELT(slope, 1);
  if (check_typed_vector(held, beta, REALSXP, routine, "slope$beta") != p)
    raise_malformed(held, routine, "slope$beta length mismatch");
  sl.beta = REAL(beta);
  SEXP factor = VECTOR_ELT(slope, 2);
  // The triangular factor must be p × p; the solve in form_slope_if reads it column-major.
  check_typed_matrix(held, factor, REALSXP, routine, "slope$R", p, p);
  sl.factor = REAL(factor);
  SEXP pivot = VECTOR_ELT(slope, 3);
  if (check_typed_vector(held, pivot, INTSXP, routine, "slope$pivot") != p)
    raise_malformed(held, routine, "slope$pivot length mismatch");
  sl.pivot = INTEGER(pivot);
  // Repeated pivot entries are accepted here; the scatter at the end of form_slope_if zeroes a row
  // before writing it for that case.
  for (int l = 0; l < p; ++l) {
    if (sl.pivot[l] == NA_INTEGER || sl.pivot[l] < 1 || sl.pivot[l] > p)
      raise_malformed(held, routine, "slope$pivot outside 1..p");
  }
  SEXP normalizer = VECTOR_ELT(slope, 4);
  if (TYPEOF(normalizer) != REALSXP || XLENGTH(normalizer) != 1)
    raise_malformed(held, routine, "slope$normalizer must be a scalar");
  sl.normalizer = REAL(normalizer)[0];
  // NaN fails both tests, so only finite values strictly above 0 pass.
  if (!std::isfinite(sl.normalizer) || !(sl.normalizer > 0.0))
    raise_malformed(held, routine, "slope$normalizer must be positive finite");
  sl.beta_blk = read_support_list(
      held, routine, VECTOR_ELT(slope, 5), "slope$beta_blk", n_s,
      &sl.beta_blk_count,
      "slope$beta_blk must have an integer-sized nonempty incidence",
      "slope$beta_blk outside supports");
  SEXP beta_par = VECTOR_ELT(slope, 6);
  // Each block b owns one column of p + 2 entries: D, E, then the p-vector q.
  check_typed_matrix(held, beta_par, REALSXP, routine, "slope$beta_par", p + 2,
                     sl.beta_blk_count);
  sl.beta_par = REAL(beta_par);
  sl.ctrl_sup = read_support_list(held, routine, VECTOR_ELT(slope, 7),
                                  "slope$ctrl_sup", n_s, &sl.ctrl_count,
                                  "slope$ctrl_sup must be nonempty",
                                  "slope$ctrl_sup outside supports");
  SEXP forcing_beta = VECTOR_ELT(slope, 8);
  // Column m holds the p coefficients applied to the forcing of control support m.
  check_typed_matrix(held, forcing_beta, REALSXP, routine, "slope$forcing_beta",
                     p, sl.ctrl_count);
  sl.forcing_beta = REAL(forcing_beta);
  return sl;
}

int slope_unit(int held, const char *routine, const PanelReader &rd,
               const Slope &sl, int i) {
  // NA is tested before the range test, because NA_INTEGER would also pass `a < 1` but the intent
  // is one message for all bad units.
  const int a = row_unit(rd, i);
  if (a == NA_INTEGER || a < 1 || a > sl.design_rows)
    raise_malformed(held, routine, "A-unit outside Z_a rows");
  return a;
}

// Fit is the sum over m of (scale·z_m)·beta_m; with z = (1, 3), beta = (0.5, 2) and scale 2 that
// is 1 + 12 = 13.
double slope_fit(int held, const char *routine, const PanelReader &rd,
                 const Slope &sl, int i, double scale) {
  if (sl.p == 0) return 0.0;
  const int a = slope_unit(held, routine, rd, sl, i);
  double fit = 0.0;
  for (int m = 0; m < sl.p; ++m)
    fit += (scale * slope_design_at(sl, a, m)) * sl.beta[m];
  return fit;
}

// `slope_if` is an n × p column-major block, n being the chunk rows, that is added into and must
// already hold the starting score. On success it holds the normalized solution and the result is
// true. Otherwise the result is whatever chunk_failure returns, with codes 10, 11 or 12.
bool form_slope_if(int held, const char *routine, const PanelReader &rd,
                   const SupportDescriptor &sup, const Slope &sl,
                   double *slope_if, int *status) {
  const int n = rd.chunk_row_count;
  const int p = sl.p;
  double *score = slope_if;  // the score is solved in place, row by row
  for (int b = 0; b < sl.beta_blk_count; ++b) {
    R_CheckUserInterrupt();
    const double *par = sl.beta_par + (int64_t)(p + 2) * b;
    const double D = par[0], E = par[1];
    const double *q = par + 2;
    const int k = sl.beta_blk[b] - 1;
    // F is the absolute value of the third entry of support k's triplet in `sup.par`.
    const double F = std::fabs(sup.par[3 * (int64_t)k + 2]);
    for (int i = 0; i < n; ++i) {
      if (!row_in_support(rd, sup, i, k)) continue;
      const int a = slope_unit(held, routine, rd, sl, i);
      const double d = support_difference(rd, sup, i, k);
      // Reports the one-based block and row of the first row whose support difference is not
      // finite.
      if (!std::isfinite(d)) return chunk_failure(status, 10, 2, b + 1, i + 1);
      double fit = 0.0;
      for (int m = 0; m < p; ++m)
        fit += (D * slope_design_at(sl, a, m)) * sl.beta[m];
      // Residual = w_i·F·((d − E) − D·z·beta), and it scales the score term D·z_l − q_l.
      const double residual = (row_weight(rd, i) * F) * ((d - E) - fit);
      for (int l = 0; l < p; ++l)
        score[i + (int64_t)n * l] +=
            residual * (D * slope_design_at(sl, a, l) - q[l]);
    }
  }
  // Forcing of the control supports, summed in their listed order. Rows are
  // walked once (a row's forcing terms do not depend on the coordinate); a
  // failure names the first (coordinate, row) in coordinate-major order.
  // Rows of another cohort add exactly 0, whatever the coefficient.
  double *u = (double *)R_alloc((size_t)sl.ctrl_count, sizeof(double));
  bool *member = (bool *)R_alloc((size_t)sl.ctrl_count, sizeof(bool));
  // failing_l = p means nothing has failed. Because only a smaller l replaces it, the kept pair is
  // the lowest coordinate and, for it, the earliest row.
  int failing_l = p, failing_i = 0;
  for (int i = 0; i < n; ++i) {
    for (int m = 0; m < sl.ctrl_count; ++m) {
      const int k = sl.ctrl_sup[m] - 1;
      member[m] = row_in_support(rd, sup, i, k);
      // row_forcing is called only for member rows; the rest get 0 without touching the reader.
      u[m] = member[m] ? row_forcing(rd, sup, i, k) : 0.0;
    }
    for (int l = 0; l < p; ++l) {
      double forced = 0.0;
      for (int m = 0; m < sl.ctrl_count; ++m)
        forced += member[m] ? u[m] * sl.forcing_beta[l + (int64_t)p * m] : 0.0;
      double &s = score[i + (int64_t)n * l];
      s += forced;
      if (!std::isfinite(s) && l < failing_l) {
        failing_l = l;
        failing_i = i;
      }
    }
  }
  if (failing_l < p) return chunk_failure(status, 11, 2, failing_l + 1, failing_i + 1);
  // Rows are solved a tile at a time, coordinate by coordinate, so that the
  // rows' independent division chains overlap; every entry sees the
  // operations of the row-by-row substitutions in their order.
  double *G = (double *)R_alloc((size_t)p * kSolveTile, sizeof(double));
  double *H = (double *)R_alloc((size_t)p * kSolveTile, sizeof(double));
  const double *R = sl.factor;
  for (int first = 0; first < n; first += kSolveTile) {
    // The last tile may be short: with n = 300 the tiles are 128, 128 and 44 rows.
    const int len = n - first < kSolveTile ? n - first : kSolveTile;
    for (int l = 0; l < p; ++l) {
      // Gathers into pivoted order: G's coordinate l is the score column pivot[l] − 1.
      const double *f = score + first + (int64_t)n * (sl.pivot[l] - 1);
      double *gl = G + (int64_t)kSolveTile * l;
      for (int t = 0; t < len; ++t) gl[t] = f[t];
    }
    // R' g = f, forward
    for (int l = 0; l < p; ++l) {
      double *gl = G + (int64_t)kSolveTile * l;
      for (int j = 0; j < l; ++j) {
        // R[j, l] with j < l is the upper triangle read as the lower triangle of R', giving a
        // forward substitution.
        const double r = R[j + (int64_t)p * l];
        const double *gj = G + (int64_t)kSolveTile * j;
        for (int t = 0; t < len; ++t) gl[t] -= r * gj[t];
      }
      // A zero diagonal yields infinities or NaN here; they are caught by the finiteness test on
      // the final values.
      const double d = R[l + (int64_t)p * l];
      for (int t = 0; t < len; ++t) gl[t] = gl[t] / d;
    }
    // R h = g, backward
    for (int l = p - 1; l >= 0; --l) {
      double *hl = H + (int64_t)kSolveTile * l;
      const double *gl = G + (int64_t)kSolveTile * l;
      for (int t = 0; t < len; ++t) hl[t] = gl[t];
      for (int j = l + 1; j < p; ++j) {
        // The backward pass reads the upper triangle R[l, j] with j > l, using coordinates already
        // solved above l.
        const double r = R[l + (int64_t)p * j];
        const double *hj = H + (int64_t)kSolveTile * j;
        for (int t = 0; t < len; ++t) hl[t] -= r * hj[t];
      }
      const double d = R[l + (int64_t)p * l];
      for (int t = 0; t < len; ++t) hl[t] = hl[t] / d;
    }
    for (int t = 0; t < len; ++t) {
      // Each row's p score entries are cleared before the scatter, since the solved values replace
      // the accumulated score rather than adding to it.
      const int i = first + t;
      // a repeated pivot leaves some coordinates unwritten: they stay zero
      for (int l = 0; l < p; ++l) score[i + (int64_t)n * l] = 0.0;
      for (int l = 0; l < p; ++l) {
        // Scales by the normalizer and scatters coordinate l back to column pivot[l] − 1, undoing
        // the gather permutation.
        const double value = sl.normalizer * H[(int64_t)kSolveTile * l + t];
        score[i + (int64_t)n * (sl.pivot[l] - 1)] = value;
        // Stops at the first non-finite value, in tile-row order and then coordinate order,
        // leaving later rows partly written.
        if (!std::isfinite(value)) return chunk_failure(status, 12, 2, l + 1, i + 1);
      }
    }
  }
  return true;
}
