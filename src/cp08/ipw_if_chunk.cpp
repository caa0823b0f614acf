// C_gmm_ipw_if_chunk: IPW influence columns for one chunk of consecutive
// A-units, one column per link (a date pair with its fitted parameters):
// treated and control terms, the rate term and the propensity-score term,
// optionally returned separately.
#include <cstdio>

#include "cp08/cp08.h"

namespace {

const char *const kRoutine = "C_gmm_ipw_if_chunk";
const char *const kAliasMessage =
    "Allocated output aliases input in `C_gmm_ipw_if_chunk`.";

// Status codes of the three-integer status (code, link, chunk position).
enum IpwStatusCode : int {
  // Codes for status[0]. Zero means no failure; status[1] is the 1-based link and status[2] the
  // observer's position in the chunk.
  kIpwNonfiniteOutcome = 1,
  kIpwNonfiniteDifference = 2,
  kIpwNonfiniteInfluence = 3,
  kIpwMissingPosting = 4,
};

// Formats one argument into a 200-byte message, so longer text is cut by snprintf, and raises it
// as a bound error.
[[noreturn]] void refuse(int held, const char *format, const char *arg) {
  char message[200];
  std::snprintf(message, sizeof(message), format, arg);
  raise_condition(held, message, VASK_BOUND_ERROR);
}

// Rejects NULL, any object with a class attribute, and any type other than the requested one.
// Returns the length.
R_xlen_t typed_vector(SEXP x, SEXPTYPE type, const char *arg) {
  if (x == R_NilValue || OBJECT(x) || TYPEOF(x) != type)
    refuse(0,
           type == INTSXP
               ? "`%s` in `C_gmm_ipw_if_chunk` must be a non-object integer "
                 "vector."
               : "`%s` in `C_gmm_ipw_if_chunk` must be a non-object double "
                 "vector.",
           arg);
  return XLENGTH(x);
}

// Accepts only a single non-NA integer of at least 1; doubles are refused.
int positive_count(SEXP x, const char *arg) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER ||
      INTEGER(x)[0] < 1)
    refuse(0, "`%s` in `C_gmm_ipw_if_chunk` must be one integer >= 1.", arg);
  return INTEGER(x)[0];
}

// Both dimensions must be positive and their product must equal the vector's length.
MatrixShape positive_matrix(SEXP x, SEXPTYPE type, const char *arg) {
  const R_xlen_t n = typed_vector(x, type, arg);
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
      INTEGER(dim)[0] == NA_INTEGER || INTEGER(dim)[1] == NA_INTEGER ||
      INTEGER(dim)[0] < 1 || INTEGER(dim)[1] < 1 ||
      (int64_t)INTEGER(dim)[0] * INTEGER(dim)[1] != (int64_t)n)
    refuse(0,
           "`%s` in `C_gmm_ipw_if_chunk` must be a matrix with positive "
           "dimensions.",
           arg);
  return MatrixShape{INTEGER(dim)[0], INTEGER(dim)[1]};
}

// Records the failure and returns false, so callers can write ok = stop_with(...) and end their
// loops.
bool stop_with(int *status, int code, int link, int position) {
  status[0] = code;
  status[1] = link;
  status[2] = position;
  return false;
}

}  // namespace

SEXP C_gmm_ipw_if_chunk(SEXP y, SEXP date_start, SEXP post_a_index,
                        SEXP post_obs_index, SEXP a_start, SEXP b_len,
                        SEXP obs_pos, SEXP obs_g, SEXP obs_w, SEXP obs_r,
                        SEXP obs_odds, SEXP obs_score_base, SEXP obs_z,
                        SEXP link_dates, SEXP link_par, SEXP dimnames,
                        SEXP include_components, SEXP max_matrix_entries) {
  enter_validated_routine();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  const R_xlen_t n_y = typed_vector(y, REALSXP, "y");
  const R_xlen_t n_cal = typed_vector(date_start, INTSXP, "date_start");
  const R_xlen_t n_p = typed_vector(post_a_index, INTSXP, "post_a_index");
  const R_xlen_t n_obs = typed_vector(post_obs_index, INTSXP, "post_obs_index");
  const R_xlen_t k = typed_vector(obs_pos, INTSXP, "obs_pos");
  const R_xlen_t k_g = typed_vector(obs_g, INTSXP, "obs_g");
  const R_xlen_t k_w = typed_vector(obs_w, REALSXP, "obs_w");
  const R_xlen_t k_r = typed_vector(obs_r, REALSXP, "obs_r");
  const R_xlen_t k_odds = typed_vector(obs_odds, REALSXP, "obs_odds");
  const R_xlen_t k_score =
      typed_vector(obs_score_base, REALSXP, "obs_score_base");
  const R_xlen_t z_length = typed_vector(obs_z, REALSXP, "obs_z");
  // Each posting has both an A-unit and an observation index, so the two arrays must pair up.
  if (n_p != n_obs)
    raise_condition(0,
                    "`post_a_index` and `post_obs_index` in "
                    "`C_gmm_ipw_if_chunk` differ in length.",
                    VASK_BOUND_ERROR);
  const int first_unit = positive_count(a_start, "a_start");
  const int B = positive_count(b_len, "b_len");
  // The last unit is first_unit + B - 1, which must fit in an int. For example, a_start =
  // 2147483000 with b_len = 700 sums to 2147483700, above 2^31 = 2147483648, and is refused.
  if ((int64_t)first_unit + B > (int64_t{1} << 31))
    raise_condition(0,
                    "Chunk range in `C_gmm_ipw_if_chunk` exceeds the integer "
                    "A-unit range.",
                    VASK_BOUND_ERROR);
  // There are k observers, each at a distinct position among the chunk's B units, so k cannot
  // exceed B.
  if (k_g != k || k_w != k || k_r != k || k_odds != k || k_score != k || k > B)
    raise_condition(0,
                    "Observer arrays in `C_gmm_ipw_if_chunk` must share one "
                    "length no larger than `b_len`.",
                    VASK_BOUND_ERROR);
  // Without a dim attribute, obs_z is read as a single column of k values.
  int p = 1;
  SEXP z_dim = Rf_getAttrib(obs_z, R_DimSymbol);
  if (z_dim != R_NilValue) {
    if (TYPEOF(z_dim) != INTSXP || XLENGTH(z_dim) != 2 ||
        INTEGER(z_dim)[0] == NA_INTEGER || INTEGER(z_dim)[1] == NA_INTEGER ||
        INTEGER(z_dim)[0] != k || INTEGER(z_dim)[1] < 1)
      raise_condition(0,
                      "`obs_z` in `C_gmm_ipw_if_chunk` must be a k x p design "
                      "matrix (p >= 1 columns).",
                      VASK_BOUND_ERROR);
    p = INTEGER(z_dim)[1];
  }
  // Charges k x p entries and requires obs_z to hold exactly that count.
  const uint64_t z_entries = charge_entries(
      0, (uint64_t)k, (uint64_t)p, budget, "C_gmm_ipw_if_chunk observer design (k x p)");
  if ((uint64_t)z_length != z_entries)
    raise_condition(0,
                    "`obs_z` in `C_gmm_ipw_if_chunk` must hold exactly k x p "
                    "entries.",
                    VASK_BOUND_ERROR);
  const MatrixShape dates_shape = positive_matrix(link_dates, INTSXP, "link_dates");
  const MatrixShape par_shape = positive_matrix(link_par, REALSXP, "link_par");
  // link_par rows are mu1, mu0, pi1, pi0, then p beta values and m theta values. Rows must exceed
  // 4 + p, so m >= 1.
  if (dates_shape.rows != 2 || (int64_t)par_shape.rows <= 4 + (int64_t)p ||
      dates_shape.cols != par_shape.cols)
    raise_condition(0,
                    "Link descriptors in `C_gmm_ipw_if_chunk` must be 2 x L "
                    "dates and (4 + p + m) x L parameters.",
                    VASK_BOUND_ERROR);
  const int L = dates_shape.cols;
  const int m = par_shape.rows - 4 - p;
  if (TYPEOF(include_components) != LGLSXP ||
      XLENGTH(include_components) != 1 ||
      LOGICAL(include_components)[0] == NA_LOGICAL)
    raise_condition(0,
                    "`include_components` in `C_gmm_ipw_if_chunk` must be TRUE "
                    "or FALSE.",
                    VASK_BOUND_ERROR);
  const bool components = LOGICAL(include_components)[0] != 0;
  // Row names must be NULL and the column names must be L strings, one per link.
  if (dimnames != R_NilValue &&
      (TYPEOF(dimnames) != VECSXP || XLENGTH(dimnames) != 2 ||
       VECTOR_ELT(dimnames, 0) != R_NilValue ||
       TYPEOF(VECTOR_ELT(dimnames, 1)) != STRSXP ||
       XLENGTH(VECTOR_ELT(dimnames, 1)) != L))
    raise_condition(0,
                    "`dimnames` in `C_gmm_ipw_if_chunk` must be NULL or "
                    "list(NULL, <L link IDs>).",
                    VASK_BOUND_ERROR);
  // Charges the B x L cells once per returned matrix: five with components, otherwise one.
  const uint64_t cells = charge_entries(0, (uint64_t)B, (uint64_t)L, budget,
                                        "C_gmm_ipw_if_chunk output (B x L)");
  charge_entries(0, components ? 5 : 1, cells, budget,
                 "C_gmm_ipw_if_chunk outputs (IF plus optional components)");
  if (p > 1 && k >= 1)
    charge_entries(0, (uint64_t)k + (uint64_t)p, 1, budget,
                   "C_gmm_ipw_if_chunk exact matrix-product scratch (k + p)");
  const int *position = INTEGER(obs_pos);
  const int *cohort = INTEGER(obs_g);
  // Positions must strictly increase, so no two observers share a cell. Cohort indices select a
  // theta entry, and cohort 1 takes the treated branch.
  for (R_xlen_t j = 0; j < k; ++j) {
    if (position[j] == NA_INTEGER || position[j] < 1 || position[j] > B ||
        (j > 0 && position[j] <= position[j - 1]) ||
        cohort[j] == NA_INTEGER || cohort[j] < 1 || cohort[j] > m)
      raise_condition(0,
                      "Observer positions in `C_gmm_ipw_if_chunk` must "
                      "strictly increase within the chunk, with cohort "
                      "indices in 1..m.",
                      VASK_BOUND_ERROR);
  }
  const int *dates = INTEGER(link_dates);
  for (int64_t e = 0; e < 2 * (int64_t)L; ++e) {
    if (dates[e] == NA_INTEGER || dates[e] < 1 || dates[e] > n_cal)
      raise_condition(0,
                      "Link calendar indices in `C_gmm_ipw_if_chunk` are "
                      "outside the posting dates.",
                      VASK_BOUND_ERROR);
  }

  // phi, then (with components) rate, beta_score, treated and control.
  const int n_matrices = components ? 5 : 1;
  SEXP matrices[5] = {R_NilValue, R_NilValue, R_NilValue, R_NilValue,
                      R_NilValue};
  double *cell[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  int held = 0;
  SEXP link_names = R_NilValue;
  if (dimnames != R_NilValue) {
    // Builds a fresh list(NULL, link IDs) that every returned matrix shares as its dimnames.
    link_names = PROTECT(Rf_allocVector(VECSXP, 2));
    ++held;
    SET_VECTOR_ELT(link_names, 1, VECTOR_ELT(dimnames, 1));
  }
  for (int e = 0; e < n_matrices; ++e) {
    matrices[e] = PROTECT(Rf_allocMatrix(REALSXP, B, L));
    ++held;
    refuse_if_aliased(held, matrices[e], y, kAliasMessage);
    refuse_if_aliased(held, matrices[e], obs_w, kAliasMessage);
    refuse_if_aliased(held, matrices[e], link_par, kAliasMessage);
    cell[e] = REAL(matrices[e]);
    // Units of the chunk without an observer stay zero in every matrix.
    for (uint64_t c = 0; c < cells; ++c) cell[e][c] = 0.0;
    if (link_names != R_NilValue)
      Rf_setAttrib(matrices[e], R_DimNamesSymbol, link_names);
  }
  SEXP status = PROTECT(Rf_allocVector(INTSXP, 3));
  ++held;
  int *status_values = INTEGER(status);
  status_values[0] = status_values[1] = status_values[2] = 0;
  // The linear predictor of p > 1 columns is R's own matrix product.
  SEXP coefficients = R_NilValue, product_call = R_NilValue;
  double *zeta = nullptr;
  // Per-observer scratch. It first holds the outcome differences of a link and then the linear
  // predictor.
  if (k >= 1) zeta = (double *)R_alloc((size_t)k, sizeof(double));
  // The call obs_z %*% coefficients is built once. Each link refills the coefficient vector before
  // the call is evaluated.
  if (p > 1 && k >= 1) {
    coefficients = PROTECT(Rf_allocVector(REALSXP, p));
    ++held;
    static SEXP product_symbol = Rf_install("%*%");
    product_call = PROTECT(Rf_lang3(product_symbol, obs_z, coefficients));
    ++held;
  }

  const double *outcome = REAL(y);
  const int *starts = INTEGER(date_start);
  const int *units = INTEGER(post_a_index);
  const int *observations = INTEGER(post_obs_index);
  const double *w = REAL(obs_w), *r = REAL(obs_r), *odds = REAL(obs_odds);
  const double *score_base = REAL(obs_score_base), *z = REAL(obs_z);
  const double *parameters = REAL(link_par);
  const int par_rows = par_shape.rows;
  // Posting position of observer j at calendar date d (1-based), 0 when the
  // observer has no readable posting there.
  auto posting_at = [&](R_xlen_t j, int d) -> int64_t {
    const int unit = first_unit + position[j] - 1;
    const int64_t q = slot_posting(starts, units, n_p, unit, d);
    if (q == 0) return 0;
    const int o = observations[q - 1];
    return (o == NA_INTEGER || o < 1 || o > n_y) ? 0 : q;
  };
  // Assumes posting_at is nonzero. The first pass below guarantees this for every link date before
  // any outcome is read.
  auto outcome_at = [&](R_xlen_t j, int d) -> double {
    return outcome[observations[posting_at(j, d) - 1] - 1];
  };

  bool ok = true;
  // First pass: every observer needs a readable posting at both dates of every link. The first gap
  // stops all work and no outcome is read.
  for (int l = 0; ok && l < L; ++l) {
    R_CheckUserInterrupt();
    for (int e = 0; ok && e < 2; ++e) {
      const int d = dates[2 * (int64_t)l + e];
      for (R_xlen_t j = 0; j < k; ++j) {
        if (posting_at(j, d) == 0) {
          ok = stop_with(status_values, kIpwMissingPosting, l + 1, position[j]);
          break;
        }
        poll_interrupt((uint64_t)j + 1);
      }
    }
  }
  // Second pass: one phi column per link. It stops at the first link that sets a status.
  for (int l = 0; ok && l < L; ++l) {
    R_CheckUserInterrupt();
    const int s = dates[2 * (int64_t)l], t = dates[2 * (int64_t)l + 1];
    const double *par = parameters + (int64_t)par_rows * l;
    const double mu1 = par[0], mu0 = par[1], pi1 = par[2], pi0 = par[3];
    const double *beta = par + 4, *theta = par + 4 + p;
    double *phi_column = cell[0] + (int64_t)B * l;
    // The differences wait in the predictor scratch until every outcome
    // of the link is known to be finite, so each outcome is read once.
    for (R_xlen_t j = 0; j < k; ++j) {
      const double before = outcome_at(j, s), after = outcome_at(j, t);
      if (!R_FINITE(before) || !R_FINITE(after)) {
        ok = stop_with(status_values, kIpwNonfiniteOutcome, l + 1, position[j]);
        break;
      }
      zeta[j] = after - before;
    }
    // Each difference is written into phi at its unit's row even when it is not finite. The link
    // then stops with kIpwNonfiniteDifference.
    for (R_xlen_t j = 0; ok && j < k; ++j) {
      const double difference = zeta[j];
      phi_column[position[j] - 1] = difference;
      if (!R_FINITE(difference))
        ok = stop_with(status_values, kIpwNonfiniteDifference, l + 1,
                       position[j]);
    }
    // With k = 0 there is no predictor to compute and the link's columns stay zero.
    if (!ok || k == 0) continue;
    if (p == 1) {
      // Adding 0.0 turns a product of -0.0 into +0.0.
      for (R_xlen_t j = 0; j < k; ++j) zeta[j] = 0.0 + beta[0] * z[j];
    } else {
      for (int c = 0; c < p; ++c) REAL(coefficients)[c] = beta[c];
      SEXP product = PROTECT(Rf_eval(product_call, R_BaseEnv));
      // Guards against a product that is not k doubles; held + 1 also releases the protected
      // product.
      if (TYPEOF(product) != REALSXP || XLENGTH(product) != k)
        raise_malformed(held + 1, kRoutine,
                        "the linear predictor product is not k doubles");
      for (R_xlen_t j = 0; j < k; ++j) zeta[j] = REAL(product)[j];
      UNPROTECT(1);
    }
    for (R_xlen_t j = 0; j < k; ++j) {
      const int at = position[j] - 1, g = cohort[j];
      const double difference = phi_column[at];
      // The rate term is the observer's weight times theta for its cohort.
      const double rate = w[j] * theta[g - 1];
      const double score = score_base[j] * zeta[j];
      double treated = 0.0, control = 0.0;
      // Only cohort 1 gets the treated term; every other cohort gets the negative control term.
      // For example, w = 2, r = 0.5, pi1 = 0.4, difference = 3 and mu1 = 1 give (2 / 0.5) / 0.4 *
      // 2 = 20.
      if (g == 1) {
        treated = ((w[j] / r[j]) / pi1) * (difference - mu1);
      } else {
        control = ((-((w[j] * odds[j]) / r[j])) / pi0) * (difference - mu0);
      }
      // Summed as rate + ((treated + control) + score), a fixed rounding order.
      const double value = rate + ((treated + control) + score);
      phi_column[at] = value;
      if (components) {
        const int64_t c = (int64_t)B * l + at;
        cell[1][c] = rate;
        cell[2][c] = score;
        cell[3][c] = treated;
        cell[4][c] = control;
      }
      // The non-finite value has already been stored in phi and the components before the walk
      // stops.
      if (!R_FINITE(value)) {
        ok = stop_with(status_values, kIpwNonfiniteInfluence, l + 1,
                       position[j]);
        break;
      }
      poll_interrupt((uint64_t)j + 1);
    }
  }

  // The status is always the last element, after phi and the optional rate, beta_score, treated
  // and control matrices.
  static const char *const kPlain[] = {"phi", "status"};
  static const char *const kFull[] = {"phi",     "rate",    "beta_score",
                                      "treated", "control", "status"};
  SEXP values[6];
  for (int e = 0; e < n_matrices; ++e) values[e] = matrices[e];
  values[n_matrices] = status;
  SEXP out = build_named_list(&held, n_matrices + 1, components ? kFull : kPlain,
                              values);
  UNPROTECT(held);
  return out;
}
