// C_vask_if_unit_batch_weighted: the NULL-answering twin of the unit-batch
// passes (modes 1 and 2) and a one-shot unweighted mean and scatter of an IF
// matrix, optionally formed as scores %*% X (mode 3).
#define USE_FC_LEN_T
#include "influence/influence.h"

#include <R_ext/BLAS.h>

namespace {

// Largest whole number a double carries exactly; counts beyond it are unusable.
constexpr double kMaxWholeCount = 9007199254740991.0;

// The mode as Rf_asInteger reads it, limited to inputs for which
// Rf_asInteger can neither warn nor raise.
bool read_mode(SEXP x, int *mode) {
  // Integer and logical modes go straight to Rf_asInteger. A real mode must have at least one
  // element, and its first element must be non-NaN and strictly within ±2^31. Every other type is
  // refused, so the entry point returns NULL for it.
  switch (TYPEOF(x)) {
    case INTSXP:
    case LGLSXP:
      break;
    case REALSXP: {
      if (XLENGTH(x) < 1) return false;
      const double v = REAL(x)[0];
      if (std::isnan(v) || v >= 2147483648.0 || v <= -2147483648.0)
        return false;
      break;
    }
    default:
      return false;
  }
  *mode = Rf_asInteger(x);
  return true;
}

// A count entry read as a whole number by truncation toward zero.
bool read_whole_count(double x, double *value) {
  // NaN, infinities and magnitudes above 2^53-1 are refused. Other values lose their fraction
  // toward zero, so 3.9 reads as 3 and -2.5 reads as -2. Negative counts are not refused here.
  if (!std::isfinite(x) || std::fabs(x) > kMaxWholeCount) return false;
  *value = std::trunc(x);
  return true;
}

// An empty range (n = 0) counts as finite.
bool all_finite(const double *values, R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

// Callers must keep each element of values protected, because the two allocations here can trigger
// garbage collection before the elements are attached to the list.
SEXP named_list(const char *const *names, const SEXP *values, int n) {
  SEXP result = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP result_names = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) {
    SET_STRING_ELT(result_names, i, Rf_mkChar(names[i]));
    SET_VECTOR_ELT(result, i, values[i]);
  }
  Rf_setAttrib(result, R_NamesSymbol, result_names);
  UNPROTECT(2);
  return result;
}

// psi points to a column-major B x J matrix, and w points to B weights. npos and sum_w are copied
// unchecked from counts, and each pass decides for itself how to validate them.
struct BatchInput {
  const double *psi;
  const double *w;
  R_xlen_t B;
  int J;
  double nout;
  double no;
  double npos;
  double sum_w;
};

// Checks shared by modes 1 and 2: psi, weights, flags (all exactly FALSE)
// and a counts vector with room for B more units.
bool read_batch_input(SEXP psi, SEXP w, SEXP flags, SEXP counts,
                      BatchInput *in) {
  int rows = 0, cols = 0;
  // Classed objects are refused before the dimensions are read.
  if (OBJECT(psi) || !read_double_matrix_dims(psi, &rows, &cols)) return false;
  // An empty batch or an empty column set is refused, so B and J are at least 1 below.
  if (rows < 1 || cols < 1) return false;
  const R_xlen_t B = rows;
  if (TYPEOF(w) != REALSXP || XLENGTH(w) != B) return false;
  if (TYPEOF(flags) != LGLSXP || XLENGTH(flags) != B) return false;
  if (TYPEOF(counts) != REALSXP || XLENGTH(counts) != 4) return false;
  const int *flag = ints_or_null(flags);
  const double *psi_values = doubles_or_null(psi);
  const double *c = doubles_or_null(counts);
  const double *w_values = doubles_or_null(w);
  if (flag == nullptr || psi_values == nullptr || c == nullptr ||
      w_values == nullptr)
    return false;
  // NA_LOGICAL is nonzero, so an NA flag refuses the batch just as TRUE does.
  for (R_xlen_t k = 0; k < B; ++k)
    if (flag[k] != 0) return false;
  // B is R_xlen_t, so B * cols is formed in the wider type rather than in int.
  if (!all_finite(psi_values, B * cols)) return false;
  double nout = 0, no = 0;
  if (!read_whole_count(c[0], &nout) || !read_whole_count(c[1], &no))
    return false;
  // The counts must leave room for the batch: with nout = 5 and B = 3, no must be at least 8.
  // Weights are not checked here.
  if (!(no >= nout + static_cast<double>(B))) return false;
  in->psi = psi_values;
  in->w = w_values;
  in->B = B;
  in->J = cols;
  in->nout = nout;
  in->no = no;
  in->npos = c[2];
  in->sum_w = c[3];
  return true;
}

SEXP counts_vector(double nout, double no, double npos, double sum_w) {
  SEXP out = Rf_allocVector(REALSXP, 4);
  double *c = REAL(out);
  c[0] = nout;
  c[1] = no;
  c[2] = npos;
  c[3] = sum_w;
  return out;
}

// Adds the batch onto the incoming running sums and returns fresh vectors, so the caller's objects
// are never modified. nout grows by B, npos by the number of positive weights, and sum_w by the
// sum of the weights. Any failure returns NULL.
SEXP weighted_pass1(SEXP psi, SEXP w, SEXP flags, SEXP counts,
                    SEXP weighted_sum, SEXP raw_sum) {
  BatchInput in;
  if (!read_batch_input(psi, w, flags, counts, &in)) return R_NilValue;
  const int J = in.J;
  const R_xlen_t B = in.B;
  if (TYPEOF(weighted_sum) != REALSXP || XLENGTH(weighted_sum) != J)
    return R_NilValue;
  if (TYPEOF(raw_sum) != REALSXP || XLENGTH(raw_sum) != J) return R_NilValue;
  double npos = 0;
  // The stored npos is truncated first, so 4.7 continues from 4.
  if (!read_whole_count(in.npos, &npos)) return R_NilValue;
  const double *weighted_in = doubles_or_null(weighted_sum);
  const double *raw_in = doubles_or_null(raw_sum);
  if (weighted_in == nullptr || raw_in == nullptr) return R_NilValue;

  double sum_w = in.sum_w;
  for (R_xlen_t k = 0; k < B; ++k) {
    sum_w += in.w[k];
    // A weight counts toward npos only if it is greater than zero, so zero, negative and NaN
    // weights are skipped. A NaN weight still poisons sum_w and is refused below.
    if (in.w[k] > 0) npos += 1;
  }
  // A non-finite weight, or a sum that overflows, refuses the whole batch.
  if (!std::isfinite(sum_w)) return R_NilValue;

  SEXP weighted_out = PROTECT(Rf_allocVector(REALSXP, J));
  SEXP raw_out = PROTECT(Rf_allocVector(REALSXP, J));
  double *weighted = REAL(weighted_out);
  double *raw = REAL(raw_out);
  // Column by column: each sum still adds the rows in batch order, and a
  // non-finite running sum cannot turn finite again, so checking the end
  // of each column is checking every step.
  for (int j = 0; j < J; ++j) {
    // Column j starts j * B entries into the column-major psi.
    const double *column = in.psi + static_cast<R_xlen_t>(j) * B;
    double weighted_acc = weighted_in[j];
    double raw_acc = raw_in[j];
    for (R_xlen_t k = 0; k < B; ++k) {
      weighted_acc += in.w[k] * column[k];
      raw_acc += column[k];
    }
    if (!std::isfinite(weighted_acc) || !std::isfinite(raw_acc)) {
      UNPROTECT(2);
      return R_NilValue;
    }
    weighted[j] = weighted_acc;
    raw[j] = raw_acc;
  }
  SEXP counts_out = PROTECT(
      counts_vector(in.nout + static_cast<double>(B), in.no, npos, sum_w));
  static const char *const names[] = {"counts", "weighted_sum", "raw_sum"};
  const SEXP values[] = {counts_out, weighted_out, raw_out};
  // All three values are protected while named_list allocates.
  SEXP result = named_list(names, values, 3);
  UNPROTECT(3);
  return result;
}

// Adds w_k * d d' to a copy of S for each row, where d is the row's deviation from psi_mean. sum_w
// is handed back exactly as given, and npos is handed back truncated but not incremented.
SEXP weighted_pass2(SEXP psi, SEXP w, SEXP flags, SEXP counts, SEXP psi_mean,
                    SEXP S) {
  BatchInput in;
  if (!read_batch_input(psi, w, flags, counts, &in)) return R_NilValue;
  const int J = in.J;
  const R_xlen_t B = in.B;
  const R_xlen_t square = static_cast<R_xlen_t>(J) * J;
  if (TYPEOF(psi_mean) != REALSXP || XLENGTH(psi_mean) != J) return R_NilValue;
  if (TYPEOF(S) != REALSXP || XLENGTH(S) != square) return R_NilValue;
  double npos = 0;
  if (!read_whole_count(in.npos, &npos)) return R_NilValue;
  const double *s_in = doubles_or_null(S);
  const double *mean = doubles_or_null(psi_mean);
  if (s_in == nullptr || mean == nullptr) return R_NilValue;

  // PROTECT accepts R_NilValue, so the single UNPROTECT on failure balances it.
  SEXP s_out = PROTECT(alloc_double_matrix_or_null(J, J));
  if (s_out == R_NilValue) {
    UNPROTECT(1);
    return R_NilValue;
  }
  copy_square_dimnames(s_out, S, J);
  double *scatter = REAL(s_out);
  // S is copied so that the caller's matrix stays untouched if a later row overflows.
  for (R_xlen_t i = 0; i < square; ++i) scatter[i] = s_in[i];
  // This scratch comes from R_alloc and is released by vmaxset in the entry point.
  double *deviation = reinterpret_cast<double *>(R_alloc(J, sizeof(double)));

  for (R_xlen_t k = 0; k < B; ++k) {
    for (int j = 0; j < J; ++j)
      deviation[j] = in.psi[k + static_cast<R_xlen_t>(j) * B] - mean[j];
    // Weights are not checked up front. A NaN or infinite w_k makes the diagonal increment (d_0 *
    // d_0) * w_k non-finite even when d_0 is 0, so such a row always ends in NULL.
    const double wk = in.w[k];
    // (d_r * d_q) * w_k equals (d_q * d_r) * w_k exactly, so one product
    // serves both mirrored entries; S itself need not be symmetric.
    bool overflow = false;
    for (int q = 0; q < J; ++q) {
      double *column = scatter + static_cast<R_xlen_t>(q) * J;
      const double dq = deviation[q];
      for (int r = 0; r <= q; ++r) {
        const double increment = (deviation[r] * dq) * wk;
        column[r] += increment;
        if (!std::isfinite(column[r])) overflow = true;
        if (r != q) {
          double *mirror = scatter + static_cast<R_xlen_t>(r) * J + q;
          *mirror += increment;
          if (!std::isfinite(*mirror)) overflow = true;
        }
      }
    }
    // The overflow flag is tested once per row, after every entry of that row's update has been
    // added.
    if (overflow) {
      UNPROTECT(1);
      return R_NilValue;
    }
  }
  // sum_w was never validated in this pass and passes through as received.
  SEXP counts_out = PROTECT(counts_vector(in.nout + static_cast<double>(B),
                                          in.no, npos, in.sum_w));
  static const char *const names[] = {"counts", "S"};
  const SEXP values[] = {counts_out, s_out};
  SEXP result = named_list(names, values, 2);
  UNPROTECT(2);
  return result;
}

// Rows per projection block: B for TRUE, a positive integer as given, 0 for
// no projection.
R_xlen_t projection_block(SEXP project, R_xlen_t B) {
  // Only a length-one TRUE selects a single block. FALSE, NA and real-valued inputs such as 2.0
  // all fall through to 0.
  if (TYPEOF(project) == LGLSXP && XLENGTH(project) == 1 &&
      LOGICAL(project)[0] == TRUE)
    return B;
  if (TYPEOF(project) == INTSXP && XLENGTH(project) == 1 &&
      INTEGER(project)[0] != NA_INTEGER && INTEGER(project)[0] > 0)
    return INTEGER(project)[0];
  return 0;
}

// Without projection, X is itself the B x J influence matrix and must have as many rows as scores.
// With projection, X is e x J and psi = scores %*% X. Every row weighs 1, so sum_w = B and both
// sums equal the column sums. S is the scatter about psi_mean, or about zero when center is FALSE.
SEXP one_shot_moments(SEXP X, SEXP scores, SEXP center, SEXP project) {
  int x_rows = 0, J = 0, B_int = 0, e = 0;
  if (OBJECT(X) || !read_double_matrix_dims(X, &x_rows, &J)) return R_NilValue;
  if (!read_double_matrix_dims(scores, &B_int, &e)) return R_NilValue;
  if (B_int < 1 || e < 1 || J < 1) return R_NilValue;
  if (TYPEOF(center) != LGLSXP || XLENGTH(center) != 1 ||
      LOGICAL(center)[0] == NA_LOGICAL)
    return R_NilValue;
  const bool centred = LOGICAL(center)[0] != 0;
  const R_xlen_t B = B_int;
  const R_xlen_t block = projection_block(project, B);
  // An unprojected 10 x 3 scores matrix needs X to have 10 rows. A projected one needs X to have 3
  // rows.
  if (block == 0 && x_rows != B_int) return R_NilValue;
  if (block != 0 && x_rows != e) return R_NilValue;
  const double *score = doubles_or_null(scores);
  const double *x = doubles_or_null(X);
  if (score == nullptr || x == nullptr) return R_NilValue;
  // scores must be finite even without projection, although its values are then used only for its
  // row count.
  if (!all_finite(score, B * e)) return R_NilValue;
  if (block != 0 && !all_finite(x, static_cast<R_xlen_t>(e) * J))
    return R_NilValue;

  int held = 0;
  SEXP psi_out = R_NilValue;
  const double *psi = x;
  if (block != 0) {
    psi_out = PROTECT(alloc_double_matrix_or_null(B_int, J));
    ++held;
    if (psi_out == R_NilValue) {
      UNPROTECT(held);
      return R_NilValue;
    }
    double *product = REAL(psi_out);
    const double one = 1.0, zero = 0.0;
    // With B = 10 and block = 4, the blocks are rows 0-3, 4-7 and 8-9. Offsetting both scores and
    // product by start, with leading dimension B_int, makes each dgemm write only its own rows.
    // beta = 0 overwrites them.
    for (R_xlen_t start = 0; start < B; start += block) {
      const int rows = static_cast<int>(block < B - start ? block : B - start);
      F77_CALL(dgemm)("N", "N", &rows, &J, &e, &one, score + start, &B_int, x,
                      &e, &zero, product + start, &B_int FCONE FCONE);
    }
    psi = product;
  }
  // This check catches non-finite entries of an unprojected X and overflow in the product.
  if (!all_finite(psi, B * J)) {
    UNPROTECT(held);
    return R_NilValue;
  }

  SEXP weighted_out = PROTECT(Rf_allocVector(REALSXP, J));
  SEXP raw_out = PROTECT(Rf_allocVector(REALSXP, J));
  SEXP mean_out = PROTECT(Rf_allocVector(REALSXP, J));
  SEXP s_out = PROTECT(alloc_double_matrix_or_null(J, J));
  SEXP sum_w_out = PROTECT(Rf_ScalarReal(static_cast<double>(B)));
  held += 5;
  // held already counts all five protections, including the one on a nil s_out.
  if (s_out == R_NilValue) {
    UNPROTECT(held);
    return R_NilValue;
  }
  double *mean = REAL(mean_out);
  for (int j = 0; j < J; ++j) {
    const double *column = psi + static_cast<R_xlen_t>(j) * B;
    double column_sum = 0;
    for (R_xlen_t k = 0; k < B; ++k) column_sum += column[k];
    // When center is FALSE the mean is zero, so S becomes the raw second moment sum(psi_k psi_k').
    mean[j] = centred ? column_sum / static_cast<double>(B) : 0.0;
    if (!std::isfinite(column_sum) || !std::isfinite(mean[j])) {
      UNPROTECT(held);
      return R_NilValue;
    }
    // With unit weights the weighted and raw sums are the same numbers.
    REAL(weighted_out)[j] = column_sum;
    REAL(raw_out)[j] = column_sum;
  }

  // Row by row over the upper triangle; d_r * d_q is the same product as
  // d_q * d_r, so mirroring at the end gives the full row-by-row sum.
  const R_xlen_t square = static_cast<R_xlen_t>(J) * J;
  double *scatter = REAL(s_out);
  for (R_xlen_t i = 0; i < square; ++i) scatter[i] = 0;
  double *deviation = reinterpret_cast<double *>(R_alloc(J, sizeof(double)));
  for (R_xlen_t k = 0; k < B; ++k) {
    for (int j = 0; j < J; ++j)
      deviation[j] = psi[k + static_cast<R_xlen_t>(j) * B] - mean[j];
    for (int q = 0; q < J; ++q) {
      double *column = scatter + static_cast<R_xlen_t>(q) * J;
      const double dq = deviation[q];
      for (int r = 0; r <= q; ++r) column[r] += deviation[r] * dq;
    }
  }
  // A running sum that turns non-finite stays non-finite, so testing each upper-triangle entry
  // once, before mirroring it, covers every step.
  for (int q = 0; q < J; ++q)
    for (int r = 0; r <= q; ++r) {
      const double entry = scatter[r + static_cast<R_xlen_t>(q) * J];
      if (!std::isfinite(entry)) {
        UNPROTECT(held);
        return R_NilValue;
      }
      scatter[q + static_cast<R_xlen_t>(r) * J] = entry;
    }

  static const char *const names[] = {"sum_w",    "weighted_sum", "raw_sum",
                                      "psi_mean", "S",            "psi"};
  const SEXP values[] = {sum_w_out, weighted_out, raw_out,
                         mean_out,  s_out,        psi_out};
  // psi_out is listed last, so a count of 5 drops it when there was no projection.
  SEXP result = named_list(names, values, block != 0 ? 6 : 5);
  UNPROTECT(held);
  return result;
}

}  // namespace

// Mode 1 reads a2-a7, mode 2 reads a2-a5 with a8 and a9, and mode 3 reads a2-a5. Unused arguments
// are ignored, and any other or unreadable mode yields NULL.
extern "C" SEXP C_vask_if_unit_batch_weighted(SEXP mode, SEXP a2, SEXP a3,
                                              SEXP a4, SEXP a5, SEXP a6,
                                              SEXP a7, SEXP a8, SEXP a9) {
  // Restoring the mark frees the R_alloc scratch of modes 2 and 3 on every path, including the
  // NULL returns.
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  int which = 0;
  if (read_mode(mode, &which)) {
    if (which == 1)
      result = weighted_pass1(a2, a3, a4, a5, a6, a7);
    else if (which == 2)
      result = weighted_pass2(a2, a3, a4, a5, a8, a9);
    else if (which == 3)
      result = one_shot_moments(a2, a3, a4, a5);
  }
  vmaxset(mark);
  return result;
}
