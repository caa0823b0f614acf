// The complete-frame influence function of the IPW contrast for a chunk of
// state rows, with treatment weights built from selection models. The
// routine keeps the bookkeeping; prediction, solves, logistic values,
// flooring and finiteness rules are the R layer's functions, each result
// checked for type and length before it is read.
#include <climits>
#include <cmath>
#include <cstring>

#include "propensity/propensity.h"

namespace {

// Builds, for each requested treatment model, the per-row influence values phi over a chunk of
// state rows. It first validates every input shape and checks a size estimate against budget.
// Next, for each listed selection model, it computes the influence, predicted value and presence
// of the chunk rows through the R prediction, pair evaluator and solve functions. Each treatment
// model then stacks its cohorts' rate columns and selection influences into U_t. It forms a score
// and a four-column direct term on rows whose presence is exactly 1, solves its system, and takes
// phi from S_t.
const char *const kMeansNames[] = {"T", "M", "dp", "dm"};

bool is_plain_list(SEXP x) {
  // Only an unclassed, non-ALTREP list qualifies, and its single attribute, if it has one, must be
  // names.
  if (TYPEOF(x) != VECSXP || OBJECT(x) || ALTREP(x)) return false;
  SEXP a = ATTRIB(x);
  return a == R_NilValue ||
         (CDR(a) == R_NilValue && TAG(a) == R_NamesSymbol);
}

bool is_function(SEXP x) {
  return TYPEOF(x) == CLOSXP || TYPEOF(x) == BUILTINSXP ||
         TYPEOF(x) == SPECIALSXP;
}

// A double matrix rows x cols, not an object nor ALTREP, whose attributes
// are `dim` and the names in `allowed` only.
bool is_matrix_with(SEXP x, int rows, int cols, const SEXP *allowed,
                    int allowed_count) {
  if (TYPEOF(x) != REALSXP || OBJECT(x) || ALTREP(x)) return false;
  // dim is always permitted; any other attribute must appear in allowed, or the matrix is
  // rejected.
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) {
    if (TAG(a) == R_DimSymbol) continue;
    bool ok = false;
    for (int i = 0; i < allowed_count; ++i) ok = ok || TAG(a) == allowed[i];
    if (!ok) return false;
  }
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) return false;
  // A negative rows or cols leaves that dimension free.
  if (rows >= 0 && INTEGER(dim)[0] != rows) return false;
  if (cols >= 0 && INTEGER(dim)[1] != cols) return false;
  // The dim product must equal the length, which guards the column-major indexing done on REAL(x)
  // later.
  return INTEGER(dim)[0] != NA_INTEGER && INTEGER(dim)[1] != NA_INTEGER &&
         (int64_t)INTEGER(dim)[0] * INTEGER(dim)[1] == XLENGTH(x);
}

bool is_plain_matrix(SEXP x, int rows, int cols) {
  const SEXP allowed[] = {R_DimNamesSymbol};
  return is_matrix_with(x, rows, cols, allowed, 1);
}

// Both assume x has already passed is_matrix_with, so dim is a length-two integer vector.
int matrix_rows(SEXP x) { return INTEGER(Rf_getAttrib(x, R_DimSymbol))[0]; }
int matrix_cols(SEXP x) { return INTEGER(Rf_getAttrib(x, R_DimSymbol))[1]; }

// A non-object vector of `type` with exactly n elements.
bool is_vector_of(SEXP x, SEXPTYPE type, R_xlen_t n) {
  // Unlike is_plain_vector, this checks only type, class and length, so attributes such as names
  // are allowed.
  return TYPEOF(x) == type && !OBJECT(x) && XLENGTH(x) == n;
}

bool is_plain_vector(SEXP x, SEXPTYPE type, R_xlen_t n) {
  return is_plain_typed(x, type) && XLENGTH(x) == n;
}

bool means_are_named(SEXP means) {
  // Requires exactly one attribute, names, spelled T, M, dp, dm in that order, so later code can
  // read the four values by position.
  if (TYPEOF(means) != REALSXP || OBJECT(means) || ALTREP(means) ||
      XLENGTH(means) != 4)
    return false;
  SEXP a = ATTRIB(means);
  if (a == R_NilValue || CDR(a) != R_NilValue || TAG(a) != R_NamesSymbol)
    return false;
  SEXP names = CAR(a);
  if (TYPEOF(names) != STRSXP || XLENGTH(names) != 4) return false;
  for (int i = 0; i < 4; ++i)
    if (STRING_ELT(names, i) == NA_STRING ||
        std::strcmp(CHAR(STRING_ELT(names, i)), kMeansNames[i]) != 0)
      return false;
  return true;
}

// Every value of `ids` in 1..limit.
bool ids_within(SEXP ids, R_xlen_t limit) {
  const int *v = INTEGER(ids);
  // NA_INTEGER is tested first. A limit of 0 makes any non-empty ids fail.
  for (R_xlen_t i = 0; i < XLENGTH(ids); ++i)
    if (v[i] == NA_INTEGER || v[i] < 1 || v[i] > limit) return false;
  return true;
}

bool id_listed(SEXP ids, int id) {
  const int *v = INTEGER(ids);
  for (R_xlen_t i = 0; i < XLENGTH(ids); ++i)
    if (v[i] == id) return true;
  return false;
}

// A numeric result of the R layer with exactly n values, read as doubles
// (an integer or logical NA becomes NA_real_); nullptr otherwise.
double *numeric_result(SEXP x, R_xlen_t n) {
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP)
    return nullptr;
  if (XLENGTH(x) != n) return nullptr;
  // The copy lives in R_alloc memory, so it stays valid after x is unprotected.
  double *out = (double *)R_alloc((size_t)n + 1, sizeof(double));
  for (R_xlen_t i = 0; i < n; ++i) {
    if (TYPEOF(x) == REALSXP) {
      out[i] = REAL(x)[i];
    } else {
      const int v = TYPEOF(x) == INTSXP ? INTEGER(x)[i] : LOGICAL(x)[i];
      // A logical NA has the same value as NA_INTEGER, so one test covers both types.
      out[i] = v == NA_INTEGER ? NA_REAL : (double)v;
    }
  }
  return out;
}

// A double matrix result of exactly rows x cols, or nullptr.
const double *matrix_result(SEXP x, int rows, int cols) {
  if (TYPEOF(x) != REALSXP) return nullptr;
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  // Only type and dim are checked; the result may carry other attributes.
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
      INTEGER(dim)[0] != rows || INTEGER(dim)[1] != cols ||
      XLENGTH(x) != (R_xlen_t)rows * cols)
    return nullptr;
  return REAL(x);
}

SEXP fresh_matrix(int rows, int cols) {
  SEXP m = Rf_allocMatrix(REALSXP, rows, cols);
  double *v = REAL(m);
  // Rf_allocMatrix leaves the contents uninitialised, so every entry is zeroed.
  for (R_xlen_t i = 0; i < (R_xlen_t)rows * cols; ++i) v[i] = 0.0;
  return m;
}

SEXP transposed(const double *x, int rows, int cols) {
  SEXP t = Rf_allocMatrix(REALSXP, cols, rows);
  double *out = REAL(t);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i)
      out[j + (R_xlen_t)cols * i] = x[i + (R_xlen_t)rows * j];
  return t;
}

// Evaluating in the base environment makes symbols such as `%*%` and `[` resolve to base R.
SEXP call_in_base(SEXP call) { return Rf_eval(call, R_BaseEnv); }

// R's own matrix product of two double matrices.
SEXP base_product(SEXP a, SEXP b) {
  SEXP call = PROTECT(Rf_lang3(Rf_install("%*%"), a, b));
  SEXP value = call_in_base(call);
  UNPROTECT(1);
  return value;
}

// The solve of a fit's information system for each row of `scores` (rows x
// cols): cp04_solve(H_chol, t(scores)), transposed back. nullptr when the
// result is not a cols x rows double matrix.
const double *solved_rows(SEXP solve, SEXP H_chol, const double *scores,
                          int rows, int cols, SEXP *keep) {
  SEXP t_scores = PROTECT(transposed(scores, rows, cols));
  SEXP call = PROTECT(Rf_lang3(solve, H_chol, t_scores));
  SEXP value = PROTECT(call_in_base(call));
  const double *solved = matrix_result(value, cols, rows);
  const double *out = nullptr;
  if (solved != nullptr) {
    *keep = transposed(solved, cols, rows);
    out = REAL(*keep);
  }
  UNPROTECT(3);
  return out;
}

// The chunk's row values at the chosen positions, in chunk order, of the
// chunk vector's own type.
SEXP chunk_rows_at(SEXP chunk, const int *positions, int m) {
  // Values are copied from the caller's chunk, so callees receive 1-based state row numbers, not
  // the 0-based rows array.
  SEXP rows = Rf_allocVector(TYPEOF(chunk), m);
  for (int i = 0; i < m; ++i) {
    if (TYPEOF(chunk) == INTSXP)
      INTEGER(rows)[i] = INTEGER(chunk)[positions[i]];
    else
      REAL(rows)[i] = REAL(chunk)[positions[i]];
  }
  return rows;
}

struct StateRecord {
  SEXP Z;
  const double *z;
  int H;
  int p;
  const int *cohort;
  const int *a_index;
  const double *w;
  // U is a logical flag per row; only TRUE rows enter the rate columns and the selection scores.
  const int *U;
  const double *rho;
  const double *a;
  const double *mass_U;
  int C;
};

bool read_state(SEXP bundle, R_xlen_t f, StateRecord *s) {
  if (TYPEOF(bundle) != VECSXP) return false;
  SEXP state = list_element_named(bundle, "state");
  if (!is_plain_list(state)) return false;
  // Symbols are installed once and kept in a static table. Z may carry dimnames and the four
  // model-matrix attributes listed.
  static SEXP allowed[6] = {nullptr};
  if (allowed[0] == nullptr) {
    allowed[0] = R_DimNamesSymbol;
    allowed[1] = Rf_install("intercept");
    allowed[2] = Rf_install("has_intercept");
    allowed[3] = Rf_install("assign");
    allowed[4] = Rf_install("contrasts");
  }
  s->Z = list_element_named(state, "Z");
  if (!is_matrix_with(s->Z, -1, -1, allowed, 5)) return false;
  s->H = matrix_rows(s->Z);
  s->p = matrix_cols(s->Z);
  // The state must have at least as many rows as the chunk has entries, and at least one column.
  if (s->H < f || s->p < 1) return false;
  SEXP cohort = list_element_named(state, "cohort_index");
  SEXP a_index = list_element_named(state, "a_index");
  SEXP w = list_element_named(state, "w");
  SEXP U = list_element_named(state, "U");
  SEXP rho = list_element_named(state, "rho");
  SEXP a = list_element_named(state, "a");
  SEXP mass_U = list_element_named(state, "mass_U");
  if (!is_vector_of(cohort, INTSXP, s->H) ||
      !is_vector_of(a_index, INTSXP, s->H) || !is_vector_of(w, REALSXP, s->H) ||
      !is_vector_of(U, LGLSXP, s->H) || !is_vector_of(rho, REALSXP, s->H))
    return false;
  // C, the cohort count, is the length of a, and mass_U must match it.
  if (TYPEOF(a) != REALSXP || OBJECT(a) || XLENGTH(a) < 1 ||
      XLENGTH(a) > INT_MAX || !is_vector_of(mass_U, REALSXP, XLENGTH(a)))
    return false;
  s->C = (int)XLENGTH(a);
  s->z = REAL(s->Z);
  s->cohort = INTEGER(cohort);
  s->a_index = INTEGER(a_index);
  s->w = REAL(w);
  s->U = LOGICAL(U);
  s->rho = REAL(rho);
  s->a = REAL(a);
  s->mass_U = REAL(mass_U);
  return true;
}

}  // namespace

extern "C" SEXP C_gmm_legacy_ipw_chunk(SEXP bundle, SEXP treatment_design,
                                       SEXP fits, SEXP chunk,
                                       SEXP treatment_ids, SEXP selection_ids,
                                       SEXP pair_evaluator, SEXP functions,
                                       SEXP budget) {
  // ---- validation: every failure answers NULL ----
  if ((TYPEOF(chunk) != INTSXP && TYPEOF(chunk) != REALSXP) ||
      OBJECT(chunk) || ATTRIB(chunk) != R_NilValue || XLENGTH(chunk) < 1 ||
      XLENGTH(chunk) >= INT_MAX)
    return R_NilValue;
  const int f = (int)XLENGTH(chunk);
  StateRecord st;
  if (!read_state(bundle, f, &st)) return R_NilValue;
  const int p = st.p, C = st.C;
  if (TYPEOF(treatment_design) != VECSXP) return R_NilValue;
  SEXP Z_a = list_element_named(treatment_design, "Z_a");
  if (!is_plain_matrix(Z_a, -1, -1) || matrix_rows(Z_a) < 1 ||
      matrix_cols(Z_a) < 1)
    return R_NilValue;
  const int n_A = matrix_rows(Z_a), q = matrix_cols(Z_a);
  if (TYPEOF(fits) != VECSXP) return R_NilValue;
  SEXP selection_specs = list_element_named(fits, "selection_specs");
  SEXP selections = list_element_named(fits, "selections");
  SEXP treatment_specs = list_element_named(fits, "treatment_specs");
  SEXP treatments = list_element_named(fits, "treatments");
  if (!is_plain_list(selection_specs) || !is_plain_list(selections) ||
      !is_plain_list(treatment_specs) || !is_plain_list(treatments))
    return R_NilValue;

  // Chunk rows: finite, integral, inside the state, with usable fields.
  int *rows = (int *)R_alloc((size_t)f, sizeof(int));
  for (int k = 0; k < f; ++k) {
    // An integer NA becomes NA_REAL, so the finiteness test below rejects it just as for doubles.
    double v = TYPEOF(chunk) == INTSXP
                   ? (INTEGER(chunk)[k] == NA_INTEGER ? NA_REAL
                                                      : INTEGER(chunk)[k])
                   : REAL(chunk)[k];
    if (!R_FINITE(v) || v != std::floor(v) || v < 1.0 || v > st.H)
      return R_NilValue;
    // rows[] holds 0-based state rows, and each row's cohort must name one of the C cohorts.
    const int r = (int)v - 1;
    if (st.cohort[r] == NA_INTEGER || st.cohort[r] < 1 || st.cohort[r] > C)
      return R_NilValue;
    // An a_index of 0 is accepted and counts as untreated in the rate columns; present rows later
    // need it to be at least 1.
    if (st.a_index[r] == NA_INTEGER || st.a_index[r] < 0 ||
        st.a_index[r] > n_A)
      return R_NilValue;
    if (st.U[r] == NA_LOGICAL) return R_NilValue;
    rows[k] = r;
  }
  if (!is_plain_typed(treatment_ids, INTSXP) ||
      !is_plain_typed(selection_ids, INTSXP))
    return R_NilValue;
  // Every id must index both the spec list and the fit list of its kind.
  if (!ids_within(selection_ids, XLENGTH(selection_specs)) ||
      !ids_within(selection_ids, XLENGTH(selections)) ||
      !ids_within(treatment_ids, XLENGTH(treatment_specs)) ||
      !ids_within(treatment_ids, XLENGTH(treatments)))
    return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(selection_ids); ++i) {
    const int id = INTEGER(selection_ids)[i] - 1;
    SEXP spec = VECTOR_ELT(selection_specs, id);
    SEXP fit = VECTOR_ELT(selections, id);
    SEXP cohort = list_element_named(spec, "cohort");
    if (!is_plain_vector(cohort, INTSXP, 1) || INTEGER(cohort)[0] < 1 ||
        INTEGER(cohort)[0] > C)
      return R_NilValue;
    // Only the presence of the `pair` element is checked; its value is passed on to the pair
    // evaluator.
    if (list_element_named(spec, "pair") == R_UnboundValue) return R_NilValue;
    if (!is_plain_vector(list_element_named(fit, "coefficients"), REALSXP, p) ||
        !is_plain_matrix(list_element_named(fit, "H_chol"), p, p))
      return R_NilValue;
  }
  const int64_t k_trt = XLENGTH(treatment_ids);
  double largest_P = 0.0;
  for (int64_t i = 0; i < k_trt; ++i) {
    const int id = INTEGER(treatment_ids)[i] - 1;
    SEXP spec = VECTOR_ELT(treatment_specs, id);
    SEXP fit = VECTOR_ELT(treatments, id);
    SEXP cohorts = list_element_named(spec, "cohorts");
    SEXP sel = list_element_named(spec, "selection_ids");
    if (!is_plain_typed(cohorts, INTSXP) || XLENGTH(cohorts) < 1 ||
        !ids_within(cohorts, C))
      return R_NilValue;
    const int64_t N = XLENGTH(cohorts);
    if (!is_plain_vector(sel, INTSXP, N) || !ids_within(sel, XLENGTH(selections)))
      return R_NilValue;
    // Each treatment's selection ids must also appear in selection_ids, so its sel_store lookups
    // below always find a computed entry.
    for (int64_t l = 0; l < N; ++l)
      if (!id_listed(selection_ids, INTEGER(sel)[l])) return R_NilValue;
    if (list_element_named(spec, "pair") == R_UnboundValue) return R_NilValue;
    // V = N * (p + 1), one rate column plus p influence columns per cohort; for example, N = 2 and
    // p = 3 give V = 8.
    if (N * (p + 1) > INT_MAX) return R_NilValue;
    const int V = (int)(N * (p + 1));
    SEXP partials = list_element_named(fit, "partials");
    if (!is_plain_vector(list_element_named(fit, "coefficients"), REALSXP, q) ||
        !is_plain_matrix(list_element_named(fit, "H_chol"), q, q) ||
        !is_plain_matrix(list_element_named(fit, "cross"), q, V) ||
        !means_are_named(list_element_named(fit, "means")) ||
        !is_plain_list(partials) ||
        !is_plain_matrix(list_element_named(partials, "upstream"), 4, V) ||
        !is_plain_matrix(list_element_named(partials, "beta"), 4, q))
      return R_NilValue;
    // Pt is a size estimate for this treatment model; only the largest over all listed models
    // enters the budget check.
    const double Pt = (10.0 * q + V + 64.0) * f + (double)V * q + 4.0 * V +
                      4.0 * q + 512.0 * (p + q + 16.0) +
                      8.0 * (p + q + 1.0) * (p + q + 1.0);
    if (Pt > largest_P) largest_P = Pt;
  }
  if (!is_function(pair_evaluator) || TYPEOF(functions) != VECSXP)
    return R_NilValue;
  const char *function_names[] = {"cp04_predict_selection", "cp04_solve",
                                  "ipw_logit_values", "ipw_clip_floor",
                                  "cp04_finite"};
  SEXP fn[5];
  for (int i = 0; i < 5; ++i) {
    // Each R helper is looked up by name in `functions`, and all five must be callable.
    fn[i] = list_element_named(functions, function_names[i]);
    if (!is_function(fn[i])) return R_NilValue;
  }
  SEXP predict_fn = fn[0], solve_fn = fn[1], logit_fn = fn[2],
       floor_fn = fn[3], finite_fn = fn[4];
  if (TYPEOF(budget) != REALSXP || XLENGTH(budget) != 1 ||
      !R_FINITE(REAL(budget)[0]))
    return R_NilValue;
  const double n_sel = (double)XLENGTH(selections);
  const double n_trt = (double)XLENGTH(treatments);
  const double k_sel = (double)XLENGTH(selection_ids);
  // M_est estimates the selection phase. The estimate takes the larger of it and largest_P, plus
  // per-list and per-row terms.
  const double M_est = (6.0 * p + 32.0) * f + 2.0 * p * p + 512.0 * (p + 8.0);
  const double estimate =
      32.0 * (n_trt + 3.0 * n_sel + C + k_sel + (double)k_trt + 32.0) +
      ((p + 2.0) * k_sel + C + (double)k_trt) * f +
      (M_est > largest_P ? M_est : largest_P);
  // A non-finite estimate, or one above budget, returns NULL before any R helper is called.
  if (!R_FINITE(estimate) || estimate > REAL(budget)[0]) return R_NilValue;

  vask_pair_operation_arithmetic();

  int held = 0;
  // Per selection model: influence (f x p), predicted, presence.
  SEXP sel_store = PROTECT(Rf_allocVector(VECSXP, XLENGTH(selections)));
  ++held;
  // result likewise has one slot per treatment model; only listed ids receive a value, and the
  // rest stay NULL.
  SEXP result = PROTECT(Rf_allocVector(VECSXP, XLENGTH(treatments)));
  ++held;

  // Rate columns R0 (f x C).
  SEXP R0 = PROTECT(fresh_matrix(f, C));
  ++held;
  double *rate = REAL(R0);
  for (int k = 0; k < f; ++k) {
    const int r = rows[k];
    if (st.U[r] != TRUE) continue;
    const int c = st.cohort[r] - 1;
    const double treated = st.a_index[r] >= 1 ? 1.0 : 0.0;
    // This is the rate column of cohort c, set only on U rows. For example, treated = 1, a[c] =
    // 0.25, w = 2 and mass_U[c] = 10 give 0.15. Other rows stay 0.
    rate[k + (R_xlen_t)f * c] = ((treated - st.a[c]) * st.w[r]) / st.mass_U[c];
  }

  int *positions = (int *)R_alloc((size_t)f, sizeof(int));
  for (R_xlen_t i = 0; i < XLENGTH(selection_ids); ++i) {
    const int id = INTEGER(selection_ids)[i] - 1;
    SEXP spec = VECTOR_ELT(selection_specs, id);
    SEXP fit = VECTOR_ELT(selections, id);
    const int c = INTEGER(list_element_named(spec, "cohort"))[0];
    SEXP store = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP infl = fresh_matrix(f, p);
    SET_VECTOR_ELT(store, 0, infl);
    SEXP predicted = Rf_allocVector(REALSXP, f);
    SET_VECTOR_ELT(store, 1, predicted);
    SEXP presence = Rf_allocVector(REALSXP, f);
    SET_VECTOR_ELT(store, 2, presence);
    // These are zeroed so that rows outside the model's cohort, or outside U, read as predicted 0
    // and presence 0 in the treatment phase.
    for (int k = 0; k < f; ++k) REAL(predicted)[k] = REAL(presence)[k] = 0.0;
    // Once the store sits in the protected sel_store, it no longer needs its own protection.
    SET_VECTOR_ELT(sel_store, id, store);
    UNPROTECT(1);
    int m = 0;
    for (int k = 0; k < f; ++k)
      if (st.cohort[rows[k]] == c && st.U[rows[k]] == TRUE) positions[m++] = k;
    // With no such rows, the model's influence, predicted and presence stay all zero and no R
    // helper is called.
    if (m == 0) continue;
    SEXP at_rows = PROTECT(chunk_rows_at(chunk, positions, m));
    SEXP call = PROTECT(Rf_lang5(predict_fn, bundle, at_rows, spec, fit));
    SEXP got = PROTECT(call_in_base(call));
    const double *pred = numeric_result(got, m);
    // Drops call and got. at_rows stays protected for the pair evaluator call, which is why this
    // failure path unprotects held + 1.
    UNPROTECT(2);
    if (pred == nullptr) {
      UNPROTECT(held + 1);
      return R_NilValue;
    }
    call = PROTECT(Rf_lang4(pair_evaluator, at_rows,
                            list_element_named(spec, "pair"),
                            Rf_ScalarLogical(FALSE)));
    got = PROTECT(call_in_base(call));
    const double *pres = TYPEOF(got) == VECSXP
                             ? numeric_result(list_element_named(got, "S"), m)
                             : nullptr;
    // Drops at_rows, call and got; pres has already been copied to R_alloc memory.
    UNPROTECT(3);
    if (pres == nullptr) {
      UNPROTECT(held);
      return R_NilValue;
    }
    SEXP score = PROTECT(fresh_matrix(m, p));
    double *sc = REAL(score);
    for (int i2 = 0; i2 < m; ++i2) {
      const int k = positions[i2], r = rows[k];
      REAL(predicted)[k] = pred[i2];
      REAL(presence)[k] = pres[i2];
      for (int j = 0; j < p; ++j)
        sc[i2 + (R_xlen_t)m * j] =
            ((pres[i2] - pred[i2]) * st.w[r]) * st.z[r + (R_xlen_t)st.H * j];
    }
    SEXP kept = R_NilValue;
    const double *solved = solved_rows(
        solve_fn, list_element_named(fit, "H_chol"), sc, m, p, &kept);
    // Protecting kept, or R_NilValue when the solve failed, lets the failure path's held + 2 cover
    // both score and kept.
    PROTECT(kept);
    if (solved == nullptr) {
      UNPROTECT(held + 2);
      return R_NilValue;
    }
    double *out = REAL(infl);
    for (int i2 = 0; i2 < m; ++i2)
      for (int j = 0; j < p; ++j)
        out[positions[i2] + (R_xlen_t)f * j] = solved[i2 + (R_xlen_t)m * j];
    UNPROTECT(2);
  }

  for (int64_t t_i = 0; t_i < k_trt; ++t_i) {
    const int id = INTEGER(treatment_ids)[t_i] - 1;
    SEXP spec = VECTOR_ELT(treatment_specs, id);
    SEXP fit = VECTOR_ELT(treatments, id);
    SEXP cohorts = list_element_named(spec, "cohorts");
    SEXP sel = list_element_named(spec, "selection_ids");
    const int N = (int)XLENGTH(cohorts);
    const int V = N * (p + 1);
    // means was checked to be named T, M, dp, dm in that order.
    const double *means = REAL(list_element_named(fit, "means"));
    const double T_mean = means[0], M_mean = means[1], dp = means[2],
                 dm = means[3];
    int local = 0;
    SEXP U_t = PROTECT(fresh_matrix(f, V));
    ++local;
    double *u = REAL(U_t);
    double *presence_t = (double *)R_alloc((size_t)f, sizeof(double));
    double *predicted_t = (double *)R_alloc((size_t)f, sizeof(double));
    for (int k = 0; k < f; ++k) presence_t[k] = predicted_t[k] = 0.0;
    for (int l = 0; l < N; ++l) {
      const int c = INTEGER(cohorts)[l];
      SEXP store = VECTOR_ELT(sel_store, INTEGER(sel)[l] - 1);
      const double *infl = REAL(VECTOR_ELT(store, 0));
      const double *pred = REAL(VECTOR_ELT(store, 1));
      const double *pres = REAL(VECTOR_ELT(store, 2));
      // Block l of U_t starts at column l * (p + 1): first its rate column, then the p influence
      // columns of selection model sel[l]. With p = 2, block 1 spans columns 3..5.
      const R_xlen_t base = (R_xlen_t)f * l * (p + 1);
      for (int k = 0; k < f; ++k)
        u[base + k] = rate[k + (R_xlen_t)f * (c - 1)];
      for (int j = 0; j < p; ++j)
        for (int k = 0; k < f; ++k)
          u[base + (R_xlen_t)f * (j + 1) + k] = infl[k + (R_xlen_t)f * j];
      for (int k = 0; k < f; ++k) {
        // presence_t and predicted_t take selection values only on rows of cohort c; rows of
        // unlisted cohorts keep 0.
        if (st.cohort[rows[k]] != c) continue;
        presence_t[k] = pres[k];
        predicted_t[k] = pred[k];
      }
    }
    int Q = 0;
    for (int k = 0; k < f; ++k)
      if (presence_t[k] == 1.0) positions[Q++] = k;
    SEXP direct = PROTECT(fresh_matrix(f, 4));
    ++local;
    double *dir = REAL(direct);
    for (int k = 0; k < f; ++k) {
      // Columns 2 and 3 start at -dp and -dm on every row, and present rows add D * W and X_c
      // below. Columns 0 and 1 stay 0 except on present rows.
      dir[k + 2 * (R_xlen_t)f] = -dp;
      dir[k + 3 * (R_xlen_t)f] = -dm;
    }
    SEXP score = PROTECT(fresh_matrix(f, q));
    ++local;
    double *sc = REAL(score);
    if (Q > 0) {
      // Present rows must name an A-unit: R's row selection drops index 0.
      SEXP a_rows = PROTECT(Rf_allocVector(INTSXP, Q));
      ++local;
      for (int i2 = 0; i2 < Q; ++i2) {
        const int a = st.a_index[rows[positions[i2]]];
        if (a < 1) {
          UNPROTECT(held + local);
          return R_NilValue;
        }
        INTEGER(a_rows)[i2] = a;
      }
      SEXP select = PROTECT(Rf_lang5(Rf_install("["), Z_a, a_rows,
                                     R_MissingArg, Rf_ScalarLogical(FALSE)));
      ++local;
      // This builds Z_a[a_rows, , drop = FALSE]. The fifth cell of the call is tagged drop, and
      // R_MissingArg leaves the column index empty, so the result stays Q x q even when Q = 1.
      SET_TAG(CDR(CDR(CDR(CDR(select)))), Rf_install("drop"));
      SEXP X = PROTECT(call_in_base(select));
      ++local;
      const double *x = matrix_result(X, Q, q);
      SEXP at_rows = PROTECT(chunk_rows_at(chunk, positions, Q));
      ++local;
      SEXP call = PROTECT(Rf_lang4(pair_evaluator, at_rows,
                                   list_element_named(spec, "pair"),
                                   Rf_ScalarLogical(TRUE)));
      ++local;
      SEXP pair_value = PROTECT(call_in_base(call));
      ++local;
      const double *dy = TYPEOF(pair_value) == VECSXP
                             ? numeric_result(
                                   list_element_named(pair_value, "dy"), Q)
                             : nullptr;
      call = PROTECT(
          Rf_lang3(logit_fn, X, list_element_named(fit, "coefficients")));
      ++local;
      SEXP logit = PROTECT(call_in_base(call));
      ++local;
      const double *prob = nullptr, *eta = nullptr, *odds = nullptr;
      // A non-list logit result leaves all three pointers null and fails the check below.
      if (TYPEOF(logit) == VECSXP) {
        prob = numeric_result(list_element_named(logit, "prob"), Q);
        eta = numeric_result(list_element_named(logit, "eta"), Q);
        odds = numeric_result(list_element_named(logit, "odds"), Q);
      }
      // x is checked only here, after every call, so a mismatched shape from the row selection
      // also returns NULL.
      if (x == nullptr || dy == nullptr || prob == nullptr || eta == nullptr ||
          odds == nullptr) {
        UNPROTECT(held + local);
        return R_NilValue;
      }
      // prob, eta and odds are stacked into one vector so a single finiteness call covers all
      // three; its return value is not read.
      SEXP replay = PROTECT(Rf_allocVector(REALSXP, 3 * (R_xlen_t)Q));
      ++local;
      for (int i2 = 0; i2 < Q; ++i2) {
        REAL(replay)[i2] = prob[i2];
        REAL(replay)[Q + i2] = eta[i2];
        REAL(replay)[2 * (R_xlen_t)Q + i2] = odds[i2];
      }
      call = PROTECT(Rf_lang3(finite_fn, replay,
                              Rf_mkString("treatment replay")));
      ++local;
      call_in_base(call);
      SEXP selection_prob = PROTECT(Rf_allocVector(REALSXP, Q));
      ++local;
      // The floor applies to the present rows' selection probabilities, each taken from its
      // cohort's selection model.
      for (int i2 = 0; i2 < Q; ++i2)
        REAL(selection_prob)[i2] = predicted_t[positions[i2]];
      call = PROTECT(Rf_lang2(floor_fn, selection_prob));
      ++local;
      SEXP floored_value = PROTECT(call_in_base(call));
      ++local;
      const double *floored = numeric_result(floored_value, Q);
      if (floored == nullptr) {
        UNPROTECT(held + local);
        return R_NilValue;
      }
      // D is 1 for rows in the first listed cohort and 0 for all others.
      const int treated_cohort = INTEGER(cohorts)[0];
      for (int i2 = 0; i2 < Q; ++i2) {
        const int k = positions[i2], r = rows[k], c = st.cohort[r];
        const double D = c == treated_cohort ? 1.0 : 0.0;
        // For example, a = 0.5, w = 2, floored 0.8 and rho 1 give W = 1.25. With D = 1 and prob
        // 0.6, the score factor is 0.4 * 1.25 = 0.5.
        const double W = (st.a[c - 1] * st.w[r]) / (floored[i2] * st.rho[r]);
        const double factor = (D - prob[i2]) * W;
        for (int j = 0; j < q; ++j)
          sc[k + (R_xlen_t)f * j] = x[i2 + (R_xlen_t)Q * j] * factor;
        // Treated rows fill column 0 and the others fill column 1. X_c is zero when D is 1, so
        // each present row contributes to only one of the two columns.
        dir[k] = (D * W * (dy[i2] - T_mean)) / dp;
        const double X_c = (1.0 - D) * W * odds[i2];
        dir[k + (R_xlen_t)f] = ((dy[i2] - M_mean) * X_c) / dm;
        dir[k + 2 * (R_xlen_t)f] += D * W;
        dir[k + 3 * (R_xlen_t)f] += X_c;
      }
    }
    // G = U_t %*% t(cross) + score; B_t = t(cp04_solve(H_chol, t(G))).
    SEXP cross = list_element_named(fit, "cross");
    // cross is q x V, so its transpose lets base %*% give the f x q product with U_t.
    SEXP t_cross = PROTECT(transposed(REAL(cross), q, V));
    ++local;
    SEXP G = PROTECT(base_product(U_t, t_cross));
    ++local;
    const double *g = matrix_result(G, f, q);
    if (g == nullptr) {
      UNPROTECT(held + local);
      return R_NilValue;
    }
    SEXP G_sum = PROTECT(Rf_allocMatrix(REALSXP, f, q));
    ++local;
    // G_sum adds the treatment score, which is nonzero only on present rows, to the propagated
    // selection part.
    for (R_xlen_t e = 0; e < (R_xlen_t)f * q; ++e)
      REAL(G_sum)[e] = g[e] + sc[e];
    SEXP B_keep = R_NilValue;
    const double *B_t = solved_rows(solve_fn, list_element_named(fit, "H_chol"),
                                    REAL(G_sum), f, q, &B_keep);
    PROTECT(B_keep);
    ++local;
    if (B_t == nullptr) {
      UNPROTECT(held + local);
      return R_NilValue;
    }
    // S_t = (U_t %*% t(upstream) + direct) + B_t %*% t(beta).
    SEXP partials = list_element_named(fit, "partials");
    SEXP t_upstream = PROTECT(
        transposed(REAL(list_element_named(partials, "upstream")), 4, V));
    ++local;
    SEXP t_beta =
        PROTECT(transposed(REAL(list_element_named(partials, "beta")), 4, q));
    ++local;
    SEXP first = PROTECT(base_product(U_t, t_upstream));
    ++local;
    SEXP second = PROTECT(base_product(B_keep, t_beta));
    ++local;
    const double *s1 = matrix_result(first, f, 4);
    const double *s2 = matrix_result(second, f, 4);
    if (s1 == nullptr || s2 == nullptr) {
      UNPROTECT(held + local);
      return R_NilValue;
    }
    // checked holds B_t (f x q) followed by S_t (f x 4), so one finiteness call covers both; its
    // return value is not read.
    SEXP checked = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)f * (q + 4)));
    ++local;
    double *all = REAL(checked);
    for (R_xlen_t e = 0; e < (R_xlen_t)f * q; ++e) all[e] = B_t[e];
    double *S_t = all + (R_xlen_t)f * q;
    for (R_xlen_t e = 0; e < (R_xlen_t)f * 4; ++e)
      S_t[e] = (s1[e] + dir[e]) + s2[e];
    SEXP call = PROTECT(Rf_lang3(finite_fn, checked,
                                 Rf_mkString("complete frame IF")));
    ++local;
    call_in_base(call);
    SEXP slot = PROTECT(Rf_allocVector(VECSXP, 1));
    ++local;
    // Each treatment result is a list with a single element, phi.
    Rf_setAttrib(slot, R_NamesSymbol, Rf_mkString("phi"));
    SEXP phi = Rf_allocVector(REALSXP, f);
    SET_VECTOR_ELT(slot, 0, phi);
    // phi is column 0 of S_t minus column 1; for example, 0.7 and 0.2 give 0.5.
    for (int k = 0; k < f; ++k) REAL(phi)[k] = S_t[k] - S_t[k + (R_xlen_t)f];
    SET_VECTOR_ELT(result, id, slot);
    // local counts this iteration's protections, so each pass leaves only held protected.
    UNPROTECT(local);
  }
  UNPROTECT(held);
  return result;
}
