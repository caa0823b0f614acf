// C_vask_sel_fit_block: the logistic selection fits of one block of cells
// (shared slopes, per-cell intercepts profiled out by weighted centring) or
// of one pair cell on all design columns.
#define USE_FC_LEN_T
#include <R_ext/BLAS.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "propensity/propensity.h"
#include "selection/selection.h"

namespace {

// Twice ln 2 is the deviance of a unit-weight row at probability one half. kTwoLn2 times the total
// weight is therefore the deviance at eta = 0, where both fits start.
constexpr double kTwoLn2 = 1.3862943611198906;

// (mode, single_date, tol, max_iter) from a double vector or a list of 4.
// Whole-number entries must be given exactly: NaN, infinities, fractions
// and values outside the integer range are refused, never truncated.
bool read_control(SEXP control, SelFitControl *c) {
  // Only mode (entry 1), single_date (entry 2) and max_iter (entry 4) are read as integers; tol is
  // entry 3.
  int values[3] = {0, 0, 0};
  if (TYPEOF(control) == REALSXP && XLENGTH(control) == 4) {
    const double *v = doubles_or_null(control);
    if (v == nullptr) return false;
    values[0] = as_index(control, 0);
    values[1] = as_index(control, 1);
    values[2] = as_index(control, 3);
    c->tol = v[2];
  } else if (TYPEOF(control) == VECSXP && XLENGTH(control) == 4) {
    const int at[3] = {0, 1, 3};
    for (int k = 0; k < 3; ++k) {
      SEXP x = VECTOR_ELT(control, at[k]);
      // In the list form a logical entry is taken as its integer value, so TRUE gives 1 and NA
      // stays NA_INTEGER. An empty entry also becomes NA_INTEGER, and any NA among the three
      // refuses the control.
      values[k] = (TYPEOF(x) == LGLSXP && XLENGTH(x) >= 1)
                      ? (ints_or_null(x) == nullptr ? NA_INTEGER
                                                    : ints_or_null(x)[0])
                      : (XLENGTH(x) >= 1 ? as_index(x, 0) : NA_INTEGER);
    }
    if (!read_real_scalar(VECTOR_ELT(control, 2), &c->tol)) return false;
  } else {
    return false;
  }
  for (int k = 0; k < 3; ++k) {
    if (values[k] == NA_INTEGER) return false;
  }
  // mode must be 1, 2 or 3 and max_iter at least 1. Any nonzero single_date selects the
  // single-date response.
  c->mode = values[0];
  c->single_date = values[1] != 0;
  c->max_iter = values[2];
  return c->mode >= 1 && c->mode <= 3 && std::isfinite(c->tol) && c->tol > 0.0 &&
         c->max_iter >= 1;
}

// What a cell contributes: its cohort, reference, response dates and the
// per-cohort multiplier and mass.
struct CellSetup {
  // cohort is a 1-based index checked against panel.h. a and mU are kept positive and finite
  // because the reported shares divide by them.
  int cohort, reference;
  int s, t;  // pair dates, or the single date in s
  double a, mU;
};

// With a recipe, a and mU come from stat_lookup keyed by reference and cohort; without one, they
// come from the panel's per-cohort arrays. A single-date cell needs date_spec$calendar_index in
// 1..T and leaves t at 0. A pair cell reads pair$s_calendar_index and pair$t_calendar_index with
// no range check here.
bool read_cell(const SelPanel &panel, const SelRecipe &recipe, SEXP cell,
               bool single_date, CellSetup *c) {
  if (TYPEOF(cell) != VECSXP) return false;
  if (!index_element(cell, "cohort", false, 0, &c->cohort) ||
      !index_element(cell, "reference", true, 0, &c->reference)) {
    return false;
  }
  if (c->cohort < 1 || c->cohort > panel.h) return false;
  if (recipe.present) {
    if (!stat_lookup(recipe, c->reference, c->cohort, false, &c->a) ||
        !stat_lookup(recipe, c->reference, c->cohort, true, &c->mU)) {
      return false;
    }
  } else {
    c->a = panel.a[c->cohort - 1];
    c->mU = panel.mass_U[c->cohort - 1];
  }
  if (!std::isfinite(c->a) || !(c->a > 0.0) || !std::isfinite(c->mU) ||
      !(c->mU > 0.0)) {
    return false;
  }
  if (single_date) {
    SEXP date_spec = list_element(cell, "date_spec");
    if (!index_element(date_spec, "calendar_index", false, 0, &c->s)) return false;
    if (c->s < 1 || c->s > panel.T) return false;
    c->t = 0;
    return true;
  }
  SEXP pair = list_element(cell, "pair");
  return index_element(pair, "s_calendar_index", false, 0, &c->s) &&
         index_element(pair, "t_calendar_index", false, 0, &c->t);
}

// The cohort's rows are positions cohort_start..cohort_end (1-based, inclusive) of cohort_order.
// Only rows whose U flag is TRUE count, the same rows both fits read.
int count_cohort_rows(const SelPanel &panel, int cohort) {
  int n = 0;
  for (int k = panel.cohort_start[cohort - 1]; k <= panel.cohort_end[cohort - 1];
       ++k) {
    if (panel.U[panel.cohort_order[k - 1] - 1] == TRUE) ++n;
  }
  return n;
}

// Response, weight and design columns of one row of a cell.
struct RowSource {
  // The hint_* fields are search positions handed to the lookup helpers across consecutive rows;
  // -1 starts a fresh search, and the block fit resets them all at each cell.
  const SelPanel *panel;
  const SelRecipe *recipe;
  SelDesignView design;
  R_xlen_t hint_s, hint_t, hint_unit, hint_w, hint_d;
};

// y comes from date_member for a single date, and otherwise from the pair's present flag. The
// weight comes from the recipe or panel.w and must be positive and finite. Design value j is
// written at x[stride * j], so x is column-major with leading dimension stride. With cols null the
// first p design columns are used; otherwise the listed 1-based columns are.
bool read_row(RowSource *src, const CellSetup &cell, bool single_date, int r,
              const int *cols, int p, double *y, double *w, double *x,
              size_t stride) {
  const SelPanel &panel = *src->panel;
  const SelRecipe &recipe = *src->recipe;
  if (single_date) {
    *y = date_member(panel, r, cell.s, &src->hint_s, &src->hint_unit);
  } else {
    int present = 0;
    double diff = 0.0;
    if (!pair_member(panel, r, cell.s, cell.t, false, &present, &diff,
                     &src->hint_s, &src->hint_t)) {
      return false;
    }
    *y = present;
  }
  if (recipe.present) {
    if (!weight_lookup(recipe, cell.reference, r, &src->hint_w, w)) return false;
  } else {
    *w = panel.w[r - 1];
  }
  if (!std::isfinite(*w) || !(*w > 0.0)) return false;
  if (p == 0) return true;
  const R_xlen_t at =
      selection_design_row(panel, recipe, cell.reference, r, &src->hint_d);
  // The design row found for r must lie inside the design view.
  if (at < 0 || at >= src->design.rows) return false;
  for (int j = 0; j < p; ++j) {
    const int col = cols == nullptr ? j : cols[j] - 1;
    const double v = src->design.M[(size_t)at + (size_t)src->design.rows * col];
    if (!std::isfinite(v)) return false;
    x[stride * j] = v;
  }
  return true;
}

// sum += v with the rounding error of the addition (TwoSum) kept in *error.
inline void compensated_add(double *sum, double *error, double v) {
  // total - part recovers the share of *sum that survived in total, so the two bracketed
  // differences are exactly what the addition lost. The true sum is *sum + *error.
  const double total = *sum + v;
  const double part = total - *sum;
  *error += (*sum - (total - part)) + (v - part);
  *sum = total;
}

// Probability of a linear predictor in the fits' two forms.
inline double fit_probability(double eta) {
  // exp is only taken of a non-positive value, so neither branch can overflow.
  if (eta < 0.0) {
    const double e = std::exp(eta);
    return e / (1.0 + e);
  }
  return 1.0 / (1.0 + std::exp(-eta));
}

inline bool inside_probability_bounds(double mu) {
  return mu > kLogitProbFloor && mu < kLogitProbCeiling;
}

}  // namespace

// Fits one logistic model over nc cells, with slopes beta shared on the listed columns and, with
// has_intercept, one intercept per cell. Cell j owns rows offset[j]..offset[j+1]-1 of every row
// array. Each IRLS step centres z and the slopes on their W-weighted means within each cell,
// solves the centred weighted least squares for beta, and recovers each intercept as zbar - xbar .
// beta. This gives the same step as solving for all nc + p coefficients at once.
SEXP sel_block_fit(const SelPanel &panel, const SelRecipe &recipe,
                   const SelFitControl &control, SEXP cells, const int *ids,
                   int nc, SEXP block) {
  if (TYPEOF(cells) != VECSXP || TYPEOF(block) != VECSXP || ids == nullptr)
    return R_NilValue;
  SEXP slope_cols = list_element(block, "slope_cols");
  if (TYPEOF(slope_cols) != INTSXP) return R_NilValue;
  const bool intercept = logical_true(list_element(block, "has_intercept"));
  if (nc < 1 || XLENGTH(slope_cols) > kMaxLogitColumns) return R_NilValue;
  const int p = (int)XLENGTH(slope_cols);
  // A model with neither slopes nor intercepts has nothing to fit.
  if (p == 0 && !intercept) return R_NilValue;
  const int *slope = ints_or_null(slope_cols);
  RowSource src = {&panel, &recipe, {}, -1, -1, -1, -1, -1};
  if (!selection_design(panel, recipe, &src.design) || slope == nullptr)
    return R_NilValue;
  for (int m = 0; m < p; ++m) {
    if (slope[m] == NA_INTEGER || slope[m] < 1 || slope[m] > src.design.cols)
      return R_NilValue;
  }
  CellSetup *setup = (CellSetup *)scratch_or_null((size_t)nc, sizeof(CellSetup));
  int *offset = sel_ints((size_t)nc + 1);
  if (setup == nullptr || offset == nullptr) return R_NilValue;
  int64_t total = 0;
  for (int j = 0; j < nc; ++j) {
    const int id = ids[j];
    if (id == NA_INTEGER || id < 1 || id > XLENGTH(cells)) return R_NilValue;
    if (!read_cell(panel, recipe, VECTOR_ELT(cells, id - 1), control.single_date,
                   &setup[j])) {
      return R_NilValue;
    }
    const int rows = count_cohort_rows(panel, setup[j].cohort);
    if (rows < 1) return R_NilValue;
    // total is 64-bit so the running row count can be checked against INT_MAX before offsets are
    // stored as int.
    offset[j] = (int)total;
    total += rows;
    if (total > INT_MAX) return R_NilValue;
  }
  const int n = (int)total;
  offset[nc] = n;
  // There must be at least as many rows as coefficients: 3 cells with intercepts and 2 slopes need
  // 5 rows.
  if (n < (intercept ? nc : 0) + p) return R_NilValue;
  const size_t rows = (size_t)n;
  double *y = sel_doubles(rows), *w = sel_doubles(rows);
  // Buffers indexed by slope column are sized for at least one column even when p is 0.
  double *x = sel_doubles(rows * (size_t)std::max(p, 1));
  double *eta = sel_doubles(rows), *W = sel_doubles(rows), *z = sel_doubles(rows);
  double *A = sel_doubles(rows * (size_t)std::max(p, 1)), *rhs = sel_doubles(rows);
  double *alpha = sel_doubles((size_t)nc), *beta = sel_doubles((size_t)std::max(p, 1));
  double *xbar = sel_doubles((size_t)nc * std::max(p, 1));
  double *zbar = sel_doubles((size_t)nc), *SW = sel_doubles((size_t)nc);
  double *R = sel_doubles((size_t)std::max(p, 1) * std::max(p, 1));
  double *observed = sel_doubles((size_t)nc);
  if (!y || !w || !x || !eta || !W || !z || !A || !rhs || !alpha || !beta ||
      !xbar || !zbar || !SW || !R || !observed) {
    return R_NilValue;
  }
  double total_weight = 0.0;
  for (int j = 0; j < nc; ++j) {
    const CellSetup &cell = setup[j];
    src.hint_s = src.hint_t = src.hint_unit = src.hint_w = src.hint_d = -1;
    int k = offset[j];
    double yw = 0.0;
    bool any_one = false, any_other = false;
    for (int o = panel.cohort_start[cell.cohort - 1];
         o <= panel.cohort_end[cell.cohort - 1]; ++o) {
      const int r = panel.cohort_order[o - 1];
      if (panel.U[r - 1] != TRUE) continue;
      if (!read_row(&src, cell, control.single_date, r, slope, p, &y[k], &w[k],
                    x + k, rows)) {
        return R_NilValue;
      }
      total_weight += w[k];
      yw += y[k] * w[k];
      if (y[k] == 1.0) any_one = true; else any_other = true;
      ++k;
    }
    // A cell whose responses are all 1, or all other than 1, would drive its own intercept without
    // bound, so with intercepts each cell needs both kinds.
    if (intercept && !(any_one && any_other)) return R_NilValue;
    observed[j] = yw;
  }
  if (!logit_design_screen(x, y, nullptr, n, p, false)) return R_NilValue;

  // tol / 1000 is clamped to [1e-12, 1e-7]: tol = 1e-8 gives 1e-11, tol = 1e-3 gives 1e-6, and tol
  // = 1 gives 1e-7.
  const double reported_tol = std::min(std::max(control.tol / 1000.0, 1e-12), 1e-7);
  for (size_t k = 0; k < rows; ++k) eta[k] = 0.0;
  // previous starts at the deviance of eta = 0, so the first pass is judged against the null fit.
  double previous = kTwoLn2 * total_weight;
  int iter = 1;
  for (;;) {
    for (int j = 0; j < nc; ++j) {
      double sw = 0.0, sw_error = 0.0;
      double zs = 0.0, zc = 0.0;
      for (int k = offset[j]; k < offset[j + 1]; ++k) {
        if (!std::isfinite(eta[k]) || std::fabs(eta[k]) > kLogitEtaBound)
          return R_NilValue;
        const double mu = fit_probability(eta[k]);
        if (!inside_probability_bounds(mu)) return R_NilValue;
        // The working weight is W = w mu (1 - mu), and the working response is z = eta + (y - mu)
        // / v; the probability bounds keep v away from zero.
        const double v = (1.0 - mu) * mu;
        W[k] = w[k] * v;
        z[k] = eta[k] + (y[k] - mu) / v;
        if (!std::isfinite(W[k]) || !(W[k] > 0.0) || !std::isfinite(z[k]))
          return R_NilValue;
        compensated_add(&sw, &sw_error, W[k]);
        if (intercept) dot2_accumulate(&zs, &zc, W[k], z[k]);
      }
      SW[j] = sw + sw_error;
      if (!std::isfinite(SW[j]) || !(SW[j] > 0.0)) return R_NilValue;
      if (intercept) {
        // Cell means are formed only with intercepts; without them, z and x enter uncentred.
        zbar[j] = (zs + zc) / SW[j];
        for (int m = 0; m < p; ++m) {
          double xs = 0.0, xc = 0.0;
          for (int k = offset[j]; k < offset[j + 1]; ++k)
            dot2_accumulate(&xs, &xc, W[k], x[rows * m + k]);
          xbar[(size_t)nc * m + j] = (xs + xc) / SW[j];
        }
      }
    }
    // Without slopes, each cell's fit is its W-weighted mean working response.
    if (p == 0) {
      for (int j = 0; j < nc; ++j) {
        alpha[j] = zbar[j];
        if (!std::isfinite(alpha[j])) return R_NilValue;
      }
    } else {
      for (int j = 0; j < nc; ++j) {
        for (int k = offset[j]; k < offset[j + 1]; ++k) {
          // Scaling each row by sqrt(W) turns the weighted problem into ordinary least squares for
          // householder_lsq.
          const double root = std::sqrt(W[k]);
          rhs[k] = (intercept ? z[k] - zbar[j] : z[k]) * root;
          for (int m = 0; m < p; ++m) {
            const double centre = intercept ? xbar[(size_t)nc * m + j] : 0.0;
            A[rows * m + k] = (x[rows * m + k] - centre) * root;
          }
        }
      }
      if (!householder_lsq(A, rhs, R, beta, n, p)) return R_NilValue;
      if (intercept) {
        for (int j = 0; j < nc; ++j) {
          double fitted = 0.0;
          for (int m = 0; m < p; ++m) fitted += xbar[(size_t)nc * m + j] * beta[m];
          alpha[j] = zbar[j] - fitted;
          if (!std::isfinite(alpha[j])) return R_NilValue;
        }
      }
    }
    // eta is rebuilt from the uncentred x, because the centring has moved into alpha.
    for (int j = 0; j < nc; ++j) {
      for (int k = offset[j]; k < offset[j + 1]; ++k) {
        double linear = intercept ? alpha[j] : 0.0;
        for (int m = 0; m < p; ++m) linear += x[rows * m + k] * beta[m];
        eta[k] = linear;
      }
    }
    double deviance = 0.0, deviance_error = 0.0;
    for (size_t k = 0; k < rows; ++k) {
      if (!std::isfinite(eta[k]) || std::fabs(eta[k]) > kLogitEtaBound)
        return R_NilValue;
      const double mu = fit_probability(eta[k]);
      if (!inside_probability_bounds(mu)) return R_NilValue;
      // Each row adds -2 w times the log of the probability given to its response; any y other
      // than 1 is scored as a zero.
      const double term = y[k] == 1.0 ? 2.0 * w[k] * (-std::log(mu))
                                      : 2.0 * w[k] * (-std::log1p(-mu));
      compensated_add(&deviance, &deviance_error, term);
    }
    deviance += deviance_error;
    if (!std::isfinite(deviance)) return R_NilValue;
    // This is the relative change in deviance, with 0.1 keeping the ratio finite near zero
    // deviance. A move from 100.0 to 100.00001 gives about 1e-7.
    if (std::fabs(deviance - previous) / (std::fabs(deviance) + 0.1) < control.tol)
      break;
    // Reaching max_iter without passing the test is a failure rather than a partial fit. iter ends
    // as the number of passes run.
    if (iter >= control.max_iter) return R_NilValue;
    ++iter;
    previous = deviance;
  }

  // Final pass: working weights, per-cell masses and slope means at the
  // final iterate, and the factor of the centred scaled slope design.
  for (int j = 0; j < nc; ++j) {
    double sw = 0.0, sw_error = 0.0;
    for (int k = offset[j]; k < offset[j + 1]; ++k) {
      // mu is formed here as e / (1 + e), so e itself must also be finite and positive.
      const double e = std::exp(eta[k]);
      const double mu = e / (1.0 + e);
      if (!std::isfinite(eta[k]) || !std::isfinite(e) || !(e > 0.0) ||
          !inside_probability_bounds(mu) || !(mu * (1.0 - mu) > 0.0)) {
        return R_NilValue;
      }
      W[k] = mu * w[k] * (1.0 - mu);
      if (!std::isfinite(W[k]) || !(W[k] > 0.0)) return R_NilValue;
      compensated_add(&sw, &sw_error, W[k]);
    }
    SW[j] = sw + sw_error;
    if (!std::isfinite(SW[j]) || !(SW[j] > 0.0)) return R_NilValue;
    if (intercept) {
      for (int m = 0; m < p; ++m) {
        double xs = 0.0, xc = 0.0;
        for (int k = offset[j]; k < offset[j + 1]; ++k)
          dot2_accumulate(&xs, &xc, W[k], x[rows * m + k]);
        xbar[(size_t)nc * m + j] = (xs + xc) / SW[j];
        if (!std::isfinite(xbar[(size_t)nc * m + j])) return R_NilValue;
      }
    }
  }
  double largest_diagonal = 0.0;
  if (p >= 1) {
    for (int j = 0; j < nc; ++j) {
      for (int k = offset[j]; k < offset[j + 1]; ++k) {
        const double root = std::sqrt(W[k]);
        for (int m = 0; m < p; ++m) {
          const double centre = intercept ? xbar[(size_t)nc * m + j] : 0.0;
          A[rows * m + k] = (x[rows * m + k] - centre) * root;
        }
      }
    }
    // With null right-hand-side and coefficient pointers, only the triangular factor R of the
    // centred, sqrt(W)-scaled slope design at the final iterate is taken.
    if (!householder_lsq(A, nullptr, R, nullptr, n, p)) return R_NilValue;
    for (int m = 0; m < p; ++m)
      largest_diagonal = std::fmax(largest_diagonal, std::fabs(R[(size_t)p * m + m]));
  }

  // Output order: [0] intercepts (empty without them), [1] beta, [2] SW / N, [3] nc x p slope
  // means (no columns without intercepts), [4] R, [5] observed share, [6] share over a, [7]
  // iterations, [8] rows, [9] reported tolerance, [10] largest absolute diagonal of R times that
  // tolerance, or 0 without slopes.
  const int n_icpt = intercept ? nc : 0;
  SEXP out = alloc_vector_or_null(VECSXP, 11);
  if (out == R_NilValue) return R_NilValue;
  PROTECT(out);
  // Per cell: W / N, the observed share and the share over a.
  double *per_cell = sel_doubles((size_t)nc * 3);
  if (per_cell == nullptr) {
    UNPROTECT(1);
    return R_NilValue;
  }
  for (int j = 0; j < nc; ++j) {
    per_cell[j] = SW[j] / panel.N;
    // The observed share divides the cell's weighted response sum by mU * N.
    per_cell[nc + j] = observed[j] / (setup[j].mU * panel.N);
    per_cell[2 * nc + j] = per_cell[nc + j] / setup[j].a;
  }
  set_double_vector(out, 0, alpha, n_icpt);
  set_double_vector(out, 1, beta, p);
  set_double_vector(out, 2, per_cell, nc);
  set_double_matrix(out, 3, xbar, nc, intercept ? p : 0);
  set_double_matrix(out, 4, R, p, p);
  set_double_vector(out, 5, per_cell + nc, nc);
  set_double_vector(out, 6, per_cell + 2 * nc, nc);
  SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(iter));
  SET_VECTOR_ELT(out, 8, Rf_ScalarReal((double)n));
  SET_VECTOR_ELT(out, 9, Rf_ScalarReal(reported_tol));
  SET_VECTOR_ELT(out, 10, Rf_ScalarReal(p >= 1 ? largest_diagonal * reported_tol : 0.0));
  UNPROTECT(1);
  return out;
}

// Fits one cell, always read as a pair, on every design column with logit_irls, starting from the
// deviance at eta = 0. It then forms the information factor from the final working weights Wt = w
// mu (1 - mu).
SEXP sel_cell_fit(const SelPanel &panel, const SelRecipe &recipe,
                  const SelFitControl &control, SEXP cell, SEXP block) {
  CellSetup setup;
  if (!read_cell(panel, recipe, cell, false, &setup)) return R_NilValue;
  RowSource src = {&panel, &recipe, {}, -1, -1, -1, -1, -1};
  if (!selection_design(panel, recipe, &src.design)) return R_NilValue;
  const int p = src.design.cols;
  if (p < 1 || p > kMaxLogitColumns) return R_NilValue;
  const int n = count_cohort_rows(panel, setup.cohort);
  // The cell's rows must be at least as many as the p coefficients.
  if (n < p) return R_NilValue;
  const size_t rows = (size_t)n;
  double *y = sel_doubles(rows), *w = sel_doubles(rows);
  double *X = sel_doubles(rows * p);
  double *beta = sel_doubles((size_t)p), *factor = sel_doubles((size_t)p * p);
  double *eta = sel_doubles(rows), *mu = sel_doubles(rows);
  double *U = sel_doubles((size_t)p * p);
  if (!y || !w || !X || !beta || !factor || !eta || !mu || !U) {
    return R_NilValue;
  }
  int k = 0;
  // The sums run in long double; null_deviance adds 2 w ln 2 per row, giving the deviance at eta =
  // 0.
  long double yw = 0.0L, total = 0.0L, null_deviance = 0.0L;
  for (int o = panel.cohort_start[setup.cohort - 1];
       o <= panel.cohort_end[setup.cohort - 1]; ++o) {
    const int r = panel.cohort_order[o - 1];
    if (panel.U[r - 1] != TRUE) continue;
    if (!read_row(&src, setup, false, r, nullptr, p, &y[k], &w[k], X + k, rows))
      return R_NilValue;
    yw += (long double)y[k] * w[k];
    total += w[k];
    null_deviance += 2.0L * w[k] * kLn2;
    ++k;
  }
  const double total_weight = (double)total;
  if (!std::isfinite(total_weight) || !(total_weight > 0.0)) return R_NilValue;
  if (!logit_design_screen(X, y, nullptr, n, p, false)) return R_NilValue;
  LogitIrlsProblem problem = {X, y, w, n, p, control.tol, control.max_iter,
                              (double)null_deviance, false, 0};
  LogitIrlsFit fit = {beta, factor, eta, mu, 0, 0.0, 0.0};
  if (!logit_irls(problem, &fit)) return R_NilValue;
  long double sw = 0.0L;
  double *Wt = sel_doubles(rows);
  if (Wt == nullptr) return R_NilValue;
  for (size_t i = 0; i < rows; ++i) {
    const double m = mu[i];
    if (!inside_probability_bounds(m) || !(m * (1.0 - m) > 0.0)) return R_NilValue;
    Wt[i] = m * w[i] * (1.0 - m);
    sw += Wt[i];
  }
  const double sum_W = (double)sw;
  if (!information_factor(X, Wt, n, p, panel.N, U)) return R_NilValue;

  // Mode 2: the W-weighted means of the block's slope columns.
  int n_means = 0;
  const int *slope = nullptr;
  // Slope means are filled only in mode 2, for a block with has_intercept and a non-empty integer
  // slope_cols whose entries all lie in 1..p. Otherwise mode 2 returns a 1 x 0 matrix.
  if (control.mode == 2 && TYPEOF(block) == VECSXP &&
      logical_true(list_element(block, "has_intercept"))) {
    SEXP cols = list_element(block, "slope_cols");
    if (TYPEOF(cols) == INTSXP && XLENGTH(cols) > 0) {
      slope = ints_or_null(cols);
      if (slope == nullptr || XLENGTH(cols) > INT_MAX) return R_NilValue;
      n_means = (int)XLENGTH(cols);
      for (int m = 0; m < n_means; ++m) {
        if (slope[m] == NA_INTEGER || slope[m] < 1 || slope[m] > p)
          return R_NilValue;
      }
    }
  }
  SEXP out = alloc_vector_or_null(VECSXP, 7);
  if (out == R_NilValue) return R_NilValue;
  PROTECT(out);
  SEXP coef = Rf_allocVector(REALSXP, p);
  SET_VECTOR_ELT(out, 0, coef);
  for (int j = 0; j < p; ++j) REAL(coef)[j] = beta[j];
  SEXP chol = Rf_allocMatrix(REALSXP, p, p);
  SET_VECTOR_ELT(out, 1, chol);
  for (size_t i = 0; i < (size_t)p * p; ++i) REAL(chol)[i] = U[i];
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(fit.iter));
  const double observed = (double)yw / (setup.mU * panel.N);
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(observed));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(observed / setup.a));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(sum_W / panel.N));
  if (control.mode == 2) {
    SEXP means = Rf_allocMatrix(REALSXP, 1, n_means);
    SET_VECTOR_ELT(out, 6, means);
    // Each mean is the sum of Wt * X over the sum of Wt, using the same Wt as the information
    // factor.
    for (int m = 0; m < n_means; ++m) {
      long double s = 0.0L;
      for (size_t i = 0; i < rows; ++i)
        s += (long double)Wt[i] * X[rows * (slope[m] - 1) + i];
      REAL(means)[m] = (double)(s / sw);
    }
  } else {
    SET_VECTOR_ELT(out, 6, Rf_allocVector(REALSXP, 0));
  }
  UNPROTECT(1);
  return out;
}

SEXP C_vask_sel_fit_block(SEXP panel, SEXP cells, SEXP cell_ids, SEXP block,
                          SEXP recipe, SEXP control) {
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  SelFitControl c;
  SelPanel p;
  SelRecipe r;
  if (read_control(control, &c) && read_sel_panel(panel, c.single_date, &p) &&
      read_sel_recipe(recipe, &r)) {
    // Mode 1 runs the shared-slope block fit over the integer cell_ids, while modes 2 and 3 fit
    // the single cell given in cells. A control, panel or recipe that fails to parse, or a
    // non-integer cell_ids in mode 1, yields R NULL, and vmaxset then releases any transient
    // R_alloc memory.
    if (c.mode != 1) {
      result = sel_cell_fit(p, r, c, cells, block);
    } else if (TYPEOF(cell_ids) == INTSXP && XLENGTH(cell_ids) <= INT_MAX) {
      result = sel_block_fit(p, r, c, cells, ints_or_null(cell_ids),
                             (int)XLENGTH(cell_ids), block);
    }
  }
  vmaxset(mark);
  return result;
}
