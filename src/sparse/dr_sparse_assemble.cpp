// Per-chunk assembly of the sparse DR influence: each passed treatment
// model's column from its prepared direct coordinates, the full IF of the
// global OR coefficients and of the model's own coefficients, and the
// support rates; scattered to the model's link positions.
//
// Status (7, 2, model, row): a DR value or one of its four components at
// that row is not finite; the model and those after it are not scattered.
#include <climits>

#include "sparse/sparse.h"

namespace {

const char *const kRoutine = "C_gmm_dr_sparse_assemble";
const char *const kAliasFrozen = "Sparse DR output aliases frozen operators.";

// The model's DR column into `column`; returns the 1-based first row whose
// value, xi row or components are not finite, or 0.
int assemble_model(const FrozenDrRecord &r, int k, int N, const double *up,
                   const double *beta_if, const double *direct, const double *xi,
                   double *column) {
  const int g = r.g;
  const int *mdl = r.models + 4 * (int64_t)k;
  const int first = mdl[0] - 1;  // position of the model's first support in field 14
  const int count = mdl[1];
  const double *partials = r.beta_partials + (int64_t)4 * g * k;
  const double *loadings = r.loadings + (int64_t)r.l * k;
  const double *own_direct = direct + (int64_t)N * 4 * k;
  int failing = 0;
  for (int i = 0; i < N; ++i) {
    double global = 0.0;
    for (int c = 0; c < r.l; ++c) global += beta_if[i + (int64_t)N * c] * loadings[c];
    double partial[4] = {0.0, 0.0, 0.0, 0.0};  // sum_q xi[r, q] A[4(q - 1) + m]
    bool finite = true;
    for (int q = 0; q < g; ++q) {
      const double x = xi[i + (int64_t)N * q];
      finite = finite && R_FINITE(x);
      for (int m = 0; m < 4; ++m) partial[m] += x * partials[4 * (int64_t)q + m];
    }
    double upstream[4] = {0.0, 0.0, 0.0, 0.0};  // sum_i up[r, j_i] U[4(pi_i - 1) + m]
    double upstream_gap = 0.0;                  // sum_i up[r, j_i] (U1 - U2)
    for (int s = 0; s < count; ++s) {
      const int pos = first + s;
      const double rate = up[i + (int64_t)N * (r.model_supports[pos] - 1)];
      const double *U = r.upstream + 4 * (int64_t)pos;
      for (int m = 0; m < 4; ++m) upstream[m] += rate * U[m];
      upstream_gap += rate * (U[0] - U[1]);
    }
    const double value =
        (((own_direct[i] - own_direct[i + (int64_t)N]) - global) - partial[1]) + upstream_gap;
    column[i] = value;
    finite = finite && R_FINITE(value);
    for (int m = 0; m < 4; ++m)
      finite = finite && R_FINITE((own_direct[i + (int64_t)N * m] + upstream[m]) + partial[m]);
    if (!finite && failing == 0) failing = i + 1;
  }
  return failing;
}

}  // namespace

SEXP C_gmm_dr_sparse_assemble(SEXP prepared_rates, SEXP global_beta_if,
                              SEXP prepared_direct, SEXP xi_gamma, SEXP record,
                              SEXP passed_model_count, SEXP max_matrix_entries) {
  enter_validated_routine();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  const FrozenDrRecord r = read_frozen_dr_record(0, record, INT_MAX);
  const int N = check_flat_matrix(0, kRoutine, prepared_rates, REALSXP, -1, r.m_s,
                                  "prepared rates").rows;
  check_flat_matrix(0, kRoutine, global_beta_if, REALSXP, N, r.l, "full global beta IF");
  check_flat_matrix(0, kRoutine, prepared_direct, REALSXP, N, 4 * r.n_tm,
                    "all prepared direct coordinates");
  const bool count_ok = TYPEOF(passed_model_count) == INTSXP &&
                        XLENGTH(passed_model_count) == 1 &&
                        INTEGER(passed_model_count)[0] != NA_INTEGER &&
                        INTEGER(passed_model_count)[0] >= 0 &&
                        INTEGER(passed_model_count)[0] <= r.n_tm;
  const int passed = count_ok ? INTEGER(passed_model_count)[0] : -1;
  if (N < 1 || !count_ok || TYPEOF(xi_gamma) != VECSXP || OBJECT(xi_gamma) ||
      XLENGTH(xi_gamma) != passed)
    raise_malformed(0, kRoutine, "invalid passed model count or full gamma records");
  for (int k = 0; k < passed; ++k)
    check_flat_matrix(0, kRoutine, VECTOR_ELT(xi_gamma, k), REALSXP, N, r.g, "full xi_gamma");

  charge_entries(0, N, r.e, budget, "sparse DR IF output");
  if (R_FINITE(budget) &&
      (long double)N * r.e + N + r.e + 1024.0L > (long double)budget)
    raise_condition(0, "Sparse DR assembly exceeds its explicit concurrent bound.",
                    VASK_BOUND_ERROR);

  int held = 0;
  SEXP phi = PROTECT(Rf_allocMatrix(REALSXP, N, r.e));
  ++held;
  SEXP status = new_status_vector(&held);
  const SEXP prepared_inputs[] = {prepared_rates, global_beta_if, prepared_direct};
  for (SEXP prepared : prepared_inputs)
    refuse_if_aliased(held, phi, prepared, "Sparse DR output aliases prepared inputs.");
  for (int k = 0; k < passed; ++k)
    refuse_if_aliased(held, phi, VECTOR_ELT(xi_gamma, k),
                      "Sparse DR output aliases full xi_gamma.");
  refuse_record_alias(held, phi, record, 20, kAliasFrozen);
  unsigned char *seen = (unsigned char *)R_alloc((size_t)r.e, 1);
  for (int q = 0; q < r.e; ++q) seen[q] = 0;
  for (int q = 0; q < r.e; ++q) {
    unsigned char &mark = seen[r.links[q] - 1];
    if (mark) raise_malformed(held, kRoutine, "duplicate requested link position");
    mark = 1;
  }

  double *out = REAL(phi);
  for (int64_t k = 0; k < (int64_t)N * r.e; ++k) out[k] = 0.0;
  int *status_values = INTEGER(status);
  double *column = (double *)R_alloc((size_t)N, sizeof(double));
  for (int k = 0; k < passed; ++k) {
    R_CheckUserInterrupt();
    const int failing = assemble_model(r, k, N, REAL(prepared_rates), REAL(global_beta_if),
                                       REAL(prepared_direct), REAL(VECTOR_ELT(xi_gamma, k)),
                                       column);
    if (failing != 0) {
      set_status(status_values, kStatusNonfiniteDrIf, 2, k + 1, failing);
      break;
    }
    const int *mdl = r.models + 4 * (int64_t)k;
    for (int q = 0; q < mdl[3]; ++q) {
      double *target = out + (int64_t)N * (r.links[mdl[2] - 1 + q] - 1);
      for (int i = 0; i < N; ++i) target[i] = column[i];
    }
  }

  static const char *const kNames[] = {"phi", "status"};
  const SEXP values[] = {phi, status};
  SEXP result = build_named_list(&held, 2, kNames, values);
  UNPROTECT(held);
  return result;
}
