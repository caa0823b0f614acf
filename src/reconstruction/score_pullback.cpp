// Score pullback: an adjoint (a per-cell scalar lambda and a per-group
// coefficient vector nu) pulled back through the cached per-cell regressors
// of a reconstruction view gives a score over the B output positions:
//   result[rr[i]] += (D[i, ] %*% nu + lambda_c) * s_rr[i]
// for each requested cell c and each row i of its cache entry, with D the
// (centred, when the model has an intercept) regressor matrix.
#include <cmath>
#include <cstring>

#include "reconstruction/reconstruction.h"

namespace {

// 0-based index of `id` in a strictly increasing vector, or -1.
R_xlen_t find_id(SEXP ids, int id) {
  // An empty `ids` gives hi = -1, so the loop never runs and the answer is -1. The binary search
  // is sound only because every caller passes ids that read_adjoint already checked as strictly
  // increasing.
  const int *v = INTEGER(ids);
  R_xlen_t lo = 0, hi = XLENGTH(ids) - 1;
  while (lo <= hi) {
    const R_xlen_t mid = lo + (hi - lo) / 2;
    if (v[mid] == id) return mid;
    if (v[mid] < id)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

// The adjoint as the walk reads it.
struct Adjoint {
  SEXP lambda;     // tilde_lambda
  SEXP nu;         // tilde_nu
  SEXP cell_ids;   // compact form only, else R_NilValue
  SEXP group_ids;  // compact form only, else R_NilValue
};

// Two layouts are accepted. In the full form, tilde_lambda has one value per cell and tilde_nu one
// entry per group, indexed directly. In the compact form (kind "compact_reconstruction_adjoint"),
// cell_ids and group_ids list which cells and groups are present, and the lambda and nu vectors
// run parallel to those id lists.
bool read_adjoint(SEXP adjoint, int64_t n_cells, int64_t n_groups,
                  Adjoint *out) {
  out->lambda = record_element(adjoint, "tilde_lambda");
  out->nu = record_element(adjoint, "tilde_nu");
  if (!is_plain_typed(out->lambda, REALSXP) ||
      !is_plain_typed(out->nu, VECSXP))
    return false;
  SEXP kind = record_element(adjoint, "kind");
  const bool compact = is_plain_typed(kind, STRSXP) && XLENGTH(kind) == 1 &&
                       STRING_ELT(kind, 0) != NA_STRING &&
                       std::strcmp(CHAR(STRING_ELT(kind, 0)),
                                   "compact_reconstruction_adjoint") == 0;
  out->cell_ids = R_NilValue;
  out->group_ids = R_NilValue;
  if (!compact)
    return XLENGTH(out->lambda) == n_cells && XLENGTH(out->nu) == n_groups;
  out->cell_ids = record_element(adjoint, "cell_ids");
  out->group_ids = record_element(adjoint, "group_ids");
  if (!is_increasing_ids(out->cell_ids, n_cells) ||
      !is_increasing_ids(out->group_ids, n_groups))
    return false;
  return XLENGTH(out->lambda) == XLENGTH(out->cell_ids) &&
         XLENGTH(out->nu) == XLENGTH(out->group_ids);
}

// The group's entry of tilde_nu: R_NilValue when the compact form omits the
// group or the entry is NULL.
SEXP group_nu(const Adjoint &adjoint, int g) {
  // Full form: g is 1-based and read_cell_group bounds it by the group count, which read_adjoint
  // matched against tilde_nu.
  if (adjoint.group_ids == R_NilValue) return VECTOR_ELT(adjoint.nu, g - 1);
  const R_xlen_t k = find_id(adjoint.group_ids, g);
  return k < 0 ? R_NilValue : VECTOR_ELT(adjoint.nu, k);
}

// A cell left out of the compact form counts as lambda 0. Example: cell_ids (2, 5) and lambda
// (0.1, 0.4) give 0.4 for cell 5 and 0 for cell 3.
double cell_lambda(const Adjoint &adjoint, int c) {
  if (adjoint.cell_ids == R_NilValue) return REAL(adjoint.lambda)[c - 1];
  const R_xlen_t k = find_id(adjoint.cell_ids, c);
  return k < 0 ? 0.0 : REAL(adjoint.lambda)[k];
}

// The cell record of cell c and its group's record and p; false when either
// record is unusable.
bool read_cell_group(SEXP cells, SEXP groups, int c, SEXP *cell, SEXP *group,
                     int *g, int64_t *p) {
  *cell = VECTOR_ELT(cells, c - 1);
  // group_id must be an integral count in 1..length(groups) before it indexes the groups list, so
  // a bad id answers false instead of reading out of range.
  if (!is_named_list(*cell)) return false;
  int64_t group_id;
  if (!read_count_scalar(record_element(*cell, "group_id"), 1, &group_id) ||
      group_id > XLENGTH(groups))
    return false;
  *g = (int)group_id;
  *group = VECTOR_ELT(groups, group_id - 1);
  if (!is_named_list(*group)) return false;
  return read_count_scalar(record_element(*group, "p"), 0, p);
}

}  // namespace

extern "C" SEXP C_gmm_reconstruction_score_pullback(SEXP view, SEXP state,
                                                    SEXP adjoint, SEXP cells,
                                                    SEXP alternative,
                                                    SEXP bound) {
  // ---- validation: every failure answers NULL ----
  if (!is_named_list(view) || !is_named_list(state) ||
      !is_named_list(adjoint))
    return R_NilValue;
  double limit;
  if (is_plain_typed(bound, REALSXP) && XLENGTH(bound) == 1) {
    limit = REAL(bound)[0];
  } else if (is_plain_typed(bound, INTSXP) && XLENGTH(bound) == 1 &&
             INTEGER(bound)[0] != NA_INTEGER) {
    limit = INTEGER(bound)[0];
  } else {
    return R_NilValue;
  }
  // The negated comparison also rejects NaN.
  if (!R_FINITE(limit) || !(limit > 0.0)) return R_NilValue;
  SEXP state_cells = record_element(state, "cells");
  SEXP state_groups = record_element(state, "groups");
  if (!is_plain_typed(state_cells, VECSXP) ||
      !is_plain_typed(state_groups, VECSXP) ||
      XLENGTH(state_cells) > INT_MAX || XLENGTH(state_groups) > INT_MAX)
    return R_NilValue;
  const int64_t n_cells = XLENGTH(state_cells);
  const int64_t n_groups = XLENGTH(state_groups);
  SEXP position = record_element(view, "position");
  SEXP cache = record_element(view, "cache");
  if (!is_plain_typed(position, INTSXP) || XLENGTH(position) != n_cells ||
      !is_plain_typed(cache, VECSXP))
    return R_NilValue;
  int64_t B;
  if (!read_count_scalar(record_element(state, "B"), 1, &B))
    return R_NilValue;
  SEXP intercept_value = record_element(state, "intercept");
  if (!is_plain_typed(intercept_value, LGLSXP) ||
      XLENGTH(intercept_value) != 1 ||
      LOGICAL(intercept_value)[0] == NA_LOGICAL)
    return R_NilValue;
  const bool intercept = LOGICAL(intercept_value)[0] != 0;
  // Requested cells may repeat; each occurrence adds its contribution again.
  if (!is_plain_typed(cells, INTSXP) || XLENGTH(cells) > n_cells)
    return R_NilValue;
  const R_xlen_t requested = XLENGTH(cells);
  const int *cell_ids = INTEGER(cells);
  for (R_xlen_t k = 0; k < requested; ++k)
    if (cell_ids[k] == NA_INTEGER || cell_ids[k] < 1 ||
        cell_ids[k] > n_cells)
      return R_NilValue;
  // When given, alternative runs parallel to the cache and holds, per position, a matrix used
  // instead of centring d_rr.
  const bool has_alternative = alternative != R_NilValue;
  if (has_alternative && (!is_plain_typed(alternative, VECSXP) ||
                          XLENGTH(alternative) != XLENGTH(cache)))
    return R_NilValue;
  Adjoint adj;
  if (!read_adjoint(adjoint, n_cells, n_groups, &adj)) return R_NilValue;

  const int *positions = INTEGER(position);
  int64_t widest = 0;  // P, the largest p of a requested cell's group
  // First pass checks every requested cell before anything is allocated. The second pass relies on
  // these checks and does not repeat them.
  for (R_xlen_t k = 0; k < requested; ++k) {
    const int c = cell_ids[k];
    const int at = positions[c - 1];
    if (at == NA_INTEGER || at < 1 || at > XLENGTH(cache)) return R_NilValue;
    SEXP cell, group;
    int g;
    int64_t p;
    if (!read_cell_group(state_cells, state_groups, c, &cell, &group, &g, &p))
      return R_NilValue;
    SEXP entry = VECTOR_ELT(cache, at - 1);
    // A NULL cache entry passes here and is skipped in the second pass, so that cell adds nothing
    // to the score.
    if (entry != R_NilValue && !is_cache_entry(entry, B, p)) return R_NilValue;
    if (p > 0 && intercept &&
        !is_mean_vector(record_element(cell, "mean_d"),
                        record_element(group, "kept_columns"), p))
      return R_NilValue;
    SEXP nu = group_nu(adj, g);
    if (nu != R_NilValue &&
        (!is_plain_typed(nu, REALSXP) || XLENGTH(nu) != p))
      return R_NilValue;
    if (has_alternative && entry != R_NilValue) {
      SEXP alt = VECTOR_ELT(alternative, at - 1);
      if (alt == R_NilValue) {
        // With an intercept and p > 0, the second pass takes the alternative matrix as D, so a
        // NULL slot there cannot be used.
        if (p > 0 && intercept) return R_NilValue;
      } else if (!is_plain_matrix(alt, XLENGTH(record_element(entry, "rr")),
                                  p)) {
        return R_NilValue;
      }
    }
    if (p > widest) widest = p;
  }
  // Result and per-cell temporaries, charged before anything is allocated.
  const long double charge = (long double)(4 * widest + 8) * (long double)B +
                             1024.0L + 8.0L * (long double)widest;
  if (!(charge <= (long double)limit)) return R_NilValue;
  // Refuses when B times the widest p exceeds 2^52, whatever the bound allows.
  if ((long double)B * (long double)widest > 4503599627370496.0L)  // 2^52
    return R_NilValue;

  vask_pair_operation_arithmetic();

  SEXP result = PROTECT(Rf_allocVector(REALSXP, B));
  double *score = REAL(result);
  for (int64_t i = 0; i < B; ++i) score[i] = 0.0;
  // One call object `%*%`(D, nu) is built once and its two arguments are swapped in for each cell.
  SEXP product = PROTECT(
      Rf_lang3(Rf_install("%*%"), R_NilValue, R_NilValue));
  for (R_xlen_t k = 0; k < requested; ++k) {
    // Interrupts are polled once every 256 cells.
    if (k > 0 && k % 256 == 0) R_CheckUserInterrupt();
    const int c = cell_ids[k];
    const int at = positions[c - 1];
    SEXP entry = VECTOR_ELT(cache, at - 1);
    if (entry == R_NilValue) continue;
    SEXP cell, group;
    int g;
    int64_t p;
    // The return value is ignored because the first pass already accepted this cell and group.
    read_cell_group(state_cells, state_groups, c, &cell, &group, &g, &p);
    SEXP rr = record_element(entry, "rr");
    const double *s_rr = REAL(record_element(entry, "s_rr"));
    const int *out = INTEGER(rr);
    const R_xlen_t rows = XLENGTH(rr);
    // Without an intercept the model has no per-cell lambda, so only D %*% nu contributes.
    const double lambda = intercept ? cell_lambda(adj, c) : 0.0;
    const double *q = nullptr;
    // Counts the objects this iteration protects, so the UNPROTECT at its end releases exactly
    // those.
    int held = 0;
    if (p > 0) {
      SEXP nu = group_nu(adj, g);
      if (nu == R_NilValue) {
        // A group absent from the compact adjoint, or with a NULL entry, acts as a zero nu of
        // length p. D %*% nu is then all zeros.
        nu = PROTECT(Rf_allocVector(REALSXP, p));
        ++held;
        for (int64_t j = 0; j < p; ++j) REAL(nu)[j] = 0.0;
      }
      SEXP d_rr = record_element(entry, "d_rr");
      SEXP D = d_rr;
      // The intercept case uses the alternative matrix as already centred. Without an intercept, D
      // is d_rr unchanged.
      if (intercept && has_alternative) {
        D = VECTOR_ELT(alternative, at - 1);
      } else if (intercept) {
        D = PROTECT(Rf_allocMatrix(REALSXP, (int)rows, (int)p));
        ++held;
        const double *mean_d = REAL(record_element(cell, "mean_d"));
        const double *raw = REAL(d_rr);
        double *centred = REAL(D);
        for (int64_t j = 0; j < p; ++j)
          for (R_xlen_t i = 0; i < rows; ++i)
            centred[i + rows * j] = raw[i + rows * j] - mean_d[j];
      }
      SETCADR(product, D);
      SETCADDR(product, nu);
      // Evaluating in base resolves `%*%` to base's operator. Example: with rows = 4 and p = 2,
      // the product must be a double vector of length 4, or the check below raises an error.
      SEXP value = PROTECT(Rf_eval(product, R_BaseEnv));
      ++held;
      // Clearing the arguments stops the reused call from keeping this cell's D and nu reachable
      // after the iteration.
      SETCADR(product, R_NilValue);
      SETCADDR(product, R_NilValue);
      if (TYPEOF(value) != REALSXP || XLENGTH(value) != rows)
        Rf_error("Unexpected base matrix-product result in reconstruction "
                 "score pullback.");
      q = REAL(value);
    }
    for (R_xlen_t i = 0; i < rows; ++i) {
      // Each step is rounded on its own through memory, so the score is
      // the same whatever the compiler would otherwise fold or keep wide.
      volatile double h;
      if (q != nullptr) {
        volatile double sum = q[i] + lambda;
        h = sum * s_rr[i];
      } else {
        h = lambda * s_rr[i];
      }
      // out[i] lies in 1..B because is_cache_entry checked rr, so the index stays inside score.
      volatile double total = score[out[i] - 1] + h;
      score[out[i] - 1] = total;
    }
    UNPROTECT(held);
  }
  UNPROTECT(2);
  return result;
}
