// C_gmm_if_unit_batch: one batch of IF unit rows through pass 1 (weighted and
// raw column sums) or pass 2 (weighted scatter about the pass-1 mean), with
// the running counts c(nout, no, npos, sum_w) carried between batches.
#include "influence/influence.h"

#include <cstring>

namespace {

constexpr const char *kRoutine = "C_gmm_if_unit_batch";
constexpr const char *kAliasMessage =
    "Allocated output aliases input in `C_gmm_if_unit_batch`.";

bool all_finite(const double *values, R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

bool is_whole(double x) { return std::isfinite(x) && x == std::floor(x); }

// A names vector R can set on a length-J output without raising or
// dispatching: a plain character vector of exactly J names. A deserialised
// object can carry a names attribute of another length or class.
bool settable_names(SEXP names, int J) {
  return TYPEOF(names) == STRSXP && !OBJECT(names) && XLENGTH(names) == J;
}

// Names for a pass-1 sum: the input sum's own names, else the column names
// of psi when its dimnames carry one character name per column.
SEXP sum_names(SEXP input_sum, SEXP psi, int J) {
  SEXP names = Rf_getAttrib(input_sum, R_NamesSymbol);
  if (settable_names(names, J)) return names;
  SEXP dimnames = Rf_getAttrib(psi, R_DimNamesSymbol);
  if (TYPEOF(dimnames) == VECSXP && XLENGTH(dimnames) == 2) {
    SEXP columns = VECTOR_ELT(dimnames, 1);
    if (settable_names(columns, J)) return columns;
  }
  return R_NilValue;
}

// The row k of psi (column-major, B rows) holds only finite values.
bool row_finite(const double *psi, R_xlen_t B, int J, R_xlen_t k) {
  for (int j = 0; j < J; ++j)
    if (!std::isfinite(psi[k + static_cast<R_xlen_t>(j) * B])) return false;
  return true;
}

// The replay checks of row k, in order: the declared output count still has
// room (then the row is counted), the row is finite, and its flag is clear
// (a set flag raises `flag_message`, which differs between the passes).
void replay_row(int held, double *nout, double no, const double *psi,
                R_xlen_t B, int J, R_xlen_t k, int flag,
                const char *flag_message) {
  if (!(*nout < no))
    raise_condition(held, "Replay exceeds declared output count.",
                    VASK_REPLAY_ERROR);
  *nout += 1;
  if (!row_finite(psi, B, J, k))
    raise_condition(held, "Cluster sum overflowed.", VASK_REPLAY_ERROR);
  if (flag != 0) raise_condition(held, flag_message, VASK_REPLAY_ERROR);
}

}  // namespace

extern "C" SEXP C_gmm_if_unit_batch(SEXP pass, SEXP psi, SEXP w, SEXP flags,
                                    SEXP counts, SEXP weighted_sum,
                                    SEXP raw_sum, SEXP psi_mean, SEXP S,
                                    SEXP max_matrix_entries) {
  enter_validated_routine();
  // The one routine without an unbounded mode: NULL is refused as malformed.
  const double budget = read_entry_budget(max_matrix_entries);

  if (TYPEOF(pass) != INTSXP || OBJECT(pass) ||
      Rf_getAttrib(pass, R_DimSymbol) != R_NilValue || XLENGTH(pass) != 1 ||
      (INTEGER(pass)[0] != 1 && INTEGER(pass)[0] != 2))
    raise_condition(0,
                    "`pass` in `C_gmm_if_unit_batch` must be integer 1L or 2L.",
                    VASK_BOUND_ERROR);
  const int which_pass = INTEGER(pass)[0];

  const DoubleMatrixShape shape = check_double_matrix(psi, "psi", budget);
  const R_xlen_t B = shape.rows;
  const int J = shape.cols;
  if (check_double_vector(w, "w", budget) != B)
    raise_condition(0,
                    "`w` length in `C_gmm_if_unit_batch` must equal "
                    "`nrow(psi)`.",
                    VASK_BOUND_ERROR);
  if (flags == R_NilValue || TYPEOF(flags) != LGLSXP || OBJECT(flags) ||
      Rf_getAttrib(flags, R_DimSymbol) != R_NilValue)
    raise_condition(0,
                    "`flags` in `C_gmm_if_unit_batch` must be a non-object "
                    "logical vector.",
                    VASK_ACCURACY_ERROR);
  if (XLENGTH(flags) != B)
    raise_condition(0,
                    "`flags` length in `C_gmm_if_unit_batch` must equal "
                    "`nrow(psi)`.",
                    VASK_BOUND_ERROR);
  charge_entries(0, static_cast<uint64_t>(B), 1, budget, "flags");
  if (check_double_vector(counts, "counts", budget) != 4)
    raise_condition(0,
                    "`counts` in `C_gmm_if_unit_batch` must have length 4 "
                    "(`c(nout, no, npos, sum_w)`).",
                    VASK_BOUND_ERROR);

  const uint64_t B64 = static_cast<uint64_t>(B);
  const uint64_t J64 = static_cast<uint64_t>(J);
  const uint64_t psi_entries =
      charge_entries(0, B64, J64, budget, "unit batch psi (B x J)");
  charge_entries(0, 2, B64, budget, "unit batch weights/flags (2 x B)");
  // psi, weights and flags, plus the input and output counts vectors.
  const uint64_t base = psi_entries + 2 * B64 + 8;

  if (which_pass == 1) {
    if (psi_mean != R_NilValue || S != R_NilValue)
      raise_condition(0,
                      "Pass 1 of `C_gmm_if_unit_batch` requires `psi_mean` "
                      "and `S` to be NULL.",
                      VASK_BOUND_ERROR);
    const R_xlen_t n_weighted =
        check_double_vector(weighted_sum, "weighted_sum", budget);
    const R_xlen_t n_raw = check_double_vector(raw_sum, "raw_sum", budget);
    if (n_weighted != J || n_raw != J)
      raise_condition(0,
                      "`weighted_sum` and `raw_sum` lengths in "
                      "`C_gmm_if_unit_batch` must equal `ncol(psi)`.",
                      VASK_BOUND_ERROR);
    charge_entries(0, 4, J64, budget, "unit batch pass-1 sums (4 x J)");
    charge_entries(0, 1, base + 4 * J64, budget,
                   "unit batch pass-1 simultaneous buffers");
  } else {
    if (weighted_sum != R_NilValue || raw_sum != R_NilValue)
      raise_condition(0,
                      "Pass 2 of `C_gmm_if_unit_batch` requires "
                      "`weighted_sum` and `raw_sum` to be NULL.",
                      VASK_BOUND_ERROR);
    if (check_double_vector(psi_mean, "psi_mean", budget) != J)
      raise_condition(0,
                      "`psi_mean` length in `C_gmm_if_unit_batch` must equal "
                      "`ncol(psi)`.",
                      VASK_BOUND_ERROR);
    const DoubleMatrixShape s_shape = check_double_matrix(S, "S", budget);
    if (s_shape.rows != J || s_shape.cols != J)
      raise_condition(0,
                      "`S` dimensions in `C_gmm_if_unit_batch` must be "
                      "`ncol(psi) x ncol(psi)`.",
                      VASK_BOUND_ERROR);
    charge_entries(0, 2, J64, budget, "unit batch pass-2 centering (2 x J)");
    const uint64_t square =
        charge_entries(0, J64, J64, budget, "unit batch covariance (J x J)");
    charge_entries(0, 2, square, budget,
                   "unit batch pass-2 covariance buffers (2 x J x J)");
    // J <= 2^31 - 1 and base <= 2^53 + 2^33: the sum stays far below 2^64.
    charge_entries(0, 1, base + 2 * J64 + 2 * square, budget,
                   "unit batch pass-2 simultaneous buffers");
  }

  const double *w_in = REAL(w);
  for (R_xlen_t k = 0; k < B; ++k)
    if (!std::isfinite(w_in[k]) || w_in[k] < 0)
      raise_condition(0, "Invalid replay weights.", VASK_REPLAY_ERROR);
  const int *flag_in = LOGICAL(flags);
  for (R_xlen_t k = 0; k < B; ++k)
    if (flag_in[k] == NA_LOGICAL)
      raise_condition(0, "`flags` in `C_gmm_if_unit_batch` cannot contain NA.",
                      VASK_BOUND_ERROR);

  const double *counts_in = REAL(counts);
  double nout = counts_in[0];
  const double no = counts_in[1];
  double npos = counts_in[2];
  double sum_w = counts_in[3];
  const double npos_cap = which_pass == 1 ? nout : no;
  if (!is_whole(nout) || !is_whole(no) || !is_whole(npos) ||
      !std::isfinite(sum_w) || !(no >= 1 && no <= 2147483647.0) ||
      !(nout >= 0 && nout <= no) || !(npos >= 0 && npos <= npos_cap) ||
      !(sum_w >= 0))
    raise_condition(0, "Invalid `counts` state in `C_gmm_if_unit_batch`.",
                    VASK_BOUND_ERROR);

  if (which_pass == 1) {
    if (!all_finite(REAL(weighted_sum), J) || !all_finite(REAL(raw_sum), J))
      raise_condition(0, "Replay mean/weight accumulation overflowed.",
                      VASK_REPLAY_ERROR);
  } else {
    if (!all_finite(REAL(psi_mean), J))
      raise_condition(0, "Replay mean overflowed.", VASK_REPLAY_ERROR);
    if (!all_finite(REAL(S), static_cast<R_xlen_t>(J) * J))
      raise_condition(0, "Replay covariance overflowed.", VASK_REPLAY_ERROR);
  }

  const double *psi_in = REAL(psi);

  if (which_pass == 1) {
    SEXP counts_out = PROTECT(Rf_allocVector(REALSXP, 4));
    SEXP weighted_out = PROTECT(Rf_allocVector(REALSXP, J));
    SEXP raw_out = PROTECT(Rf_allocVector(REALSXP, J));
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP result_names = PROTECT(Rf_allocVector(STRSXP, 3));
    const int held = 5;
    SET_STRING_ELT(result_names, 0, Rf_mkChar("counts"));
    SET_STRING_ELT(result_names, 1, Rf_mkChar("weighted_sum"));
    SET_STRING_ELT(result_names, 2, Rf_mkChar("raw_sum"));
    Rf_setAttrib(result, R_NamesSymbol, result_names);
    SET_VECTOR_ELT(result, 0, counts_out);
    SET_VECTOR_ELT(result, 1, weighted_out);
    SET_VECTOR_ELT(result, 2, raw_out);
    Rf_setAttrib(weighted_out, R_NamesSymbol, sum_names(weighted_sum, psi, J));
    Rf_setAttrib(raw_out, R_NamesSymbol, sum_names(raw_sum, psi, J));
    const SEXP outputs[] = {counts_out, weighted_out, raw_out};
    const SEXP inputs[] = {psi, w, counts, weighted_sum, raw_sum};
    for (SEXP out : outputs)
      for (SEXP in : inputs) refuse_if_aliased(held, out, in, kAliasMessage);

    double *weighted = REAL(weighted_out);
    double *raw = REAL(raw_out);
    const double *weighted_in = REAL(weighted_sum);
    const double *raw_in = REAL(raw_sum);
    for (int j = 0; j < J; ++j) {
      weighted[j] = weighted_in[j];
      raw[j] = raw_in[j];
    }

    for (R_xlen_t k = 0; k < B; ++k) {
      poll_interrupt(static_cast<uint64_t>(k));
      replay_row(held, &nout, no, psi_in, B, J, k, flag_in[k],
                 "Closed cluster reappeared.");
      const double wk = w_in[k];
      if (wk > 0) npos += 1;
      // Volatile cells keep each rounding where it is written: the product
      // is formed before the addition and nothing is fused or reassociated.
      volatile double weight_cell = sum_w + wk;
      sum_w = weight_cell;
      bool overflow = !std::isfinite(sum_w);
      for (int j = 0; j < J; ++j) {
        const double value = psi_in[k + static_cast<R_xlen_t>(j) * B];
        volatile double product = value * wk;
        volatile double weighted_cell = weighted[j] + product;
        volatile double raw_cell = raw[j] + value;
        weighted[j] = weighted_cell;
        raw[j] = raw_cell;
        if (!std::isfinite(weighted[j]) || !std::isfinite(raw[j]))
          overflow = true;
      }
      if (overflow)
        raise_condition(held, "Replay mean/weight accumulation overflowed.",
                        VASK_REPLAY_ERROR);
    }

    double *counts_values = REAL(counts_out);
    counts_values[0] = nout;
    counts_values[1] = no;
    counts_values[2] = npos;
    counts_values[3] = sum_w;
    UNPROTECT(held);
    return result;
  }

  SEXP counts_out = PROTECT(Rf_allocVector(REALSXP, 4));
  SEXP s_out = PROTECT(Rf_allocMatrix(REALSXP, J, J));
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP result_names = PROTECT(Rf_allocVector(STRSXP, 2));
  const int held = 4;
  double *deviation = reinterpret_cast<double *>(R_alloc(J, sizeof(double)));
  SET_STRING_ELT(result_names, 0, Rf_mkChar("counts"));
  SET_STRING_ELT(result_names, 1, Rf_mkChar("S"));
  Rf_setAttrib(result, R_NamesSymbol, result_names);
  SET_VECTOR_ELT(result, 0, counts_out);
  SET_VECTOR_ELT(result, 1, s_out);
  copy_square_dimnames(s_out, S, J);
  const SEXP outputs[] = {counts_out, s_out};
  const SEXP inputs[] = {psi, w, counts, psi_mean, S};
  for (SEXP out : outputs)
    for (SEXP in : inputs) refuse_if_aliased(held, out, in, kAliasMessage);

  const R_xlen_t square = static_cast<R_xlen_t>(J) * J;
  double *scatter = REAL(s_out);
  const double *s_in = REAL(S);
  for (R_xlen_t i = 0; i < square; ++i) scatter[i] = s_in[i];
  const double *mean = REAL(psi_mean);
  // Symmetric bit for bit (signed zeros told apart): then the lower
  // triangle needs no arithmetic of its own.
  bool symmetric = true;
  for (int q = 0; q < J && symmetric; ++q)
    for (int r = 0; r < q; ++r)
      if (std::memcmp(&s_in[r + static_cast<R_xlen_t>(q) * J],
                      &s_in[q + static_cast<R_xlen_t>(r) * J],
                      sizeof(double)) != 0) {
        symmetric = false;
        break;
      }

  for (R_xlen_t k = 0; k < B; ++k) {
    poll_interrupt(static_cast<uint64_t>(k));
    replay_row(held, &nout, no, psi_in, B, J, k, flag_in[k],
               "Replay output metadata changed.");
    const double wk = w_in[k];
    for (int j = 0; j < J; ++j) {
      volatile double difference =
          psi_in[k + static_cast<R_xlen_t>(j) * B] - mean[j];
      deviation[j] = difference;
    }
    // S[r, q] += (d_r * d_q) * w_k, each step rounded in a volatile cell so
    // the scatter does not depend on how the compiler schedules it. The
    // product d_r * d_q equals d_q * d_r exactly, so one weighted product
    // serves S[r, q] and S[q, r]. When S came in symmetric bit for bit, the
    // two entries stay equal bit for bit: only the upper triangle is
    // updated, and it is mirrored once at the end.
    bool overflow = false;
    for (int q = 0; q < J; ++q) {
      double *column = scatter + static_cast<R_xlen_t>(q) * J;
      const double dq = deviation[q];
      for (int r = 0; r < q; ++r) {
        volatile double outer = deviation[r] * dq;
        volatile double weighted = outer * wk;
        const double increment = weighted;
        volatile double upper = column[r] + increment;
        column[r] = upper;
        overflow |= !std::isfinite(column[r]);
        if (!symmetric) {
          double *mirror = scatter + static_cast<R_xlen_t>(r) * J + q;
          volatile double lower = *mirror + increment;
          *mirror = lower;
          overflow |= !std::isfinite(*mirror);
        }
      }
      volatile double outer = dq * dq;
      volatile double weighted = outer * wk;
      volatile double diagonal = column[q] + weighted;
      column[q] = diagonal;
      overflow |= !std::isfinite(column[q]);
    }
    if (overflow)
      raise_condition(held, "Replay covariance overflowed.", VASK_REPLAY_ERROR);
  }

  if (symmetric)
    for (int q = 0; q < J; ++q)
      for (int r = 0; r < q; ++r)
        scatter[q + static_cast<R_xlen_t>(r) * J] =
            scatter[r + static_cast<R_xlen_t>(q) * J];

  double *counts_values = REAL(counts_out);
  counts_values[0] = nout;
  counts_values[1] = no;
  counts_values[2] = npos;
  counts_values[3] = sum_w;
  UNPROTECT(held);
  return result;
}
