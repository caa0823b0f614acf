// C_vask_retained_cov_gram: scaled cross-product of a retained IF matrix
// about its column means, one chunk of centred rows at a time through the
// BLAS rank-k update.
#define USE_FC_LEN_T
#include "influence/influence.h"

#include <R_ext/BLAS.h>

namespace {

// Mode 2 means: per column, each chunk of g rows is summed in extended
// precision, rounded once, divided by n, and the quotients are added in
// chunk order.
bool chunked_means(const double *psi, R_xlen_t n, int J, R_xlen_t g,
                   double *means) {
  for (int j = 0; j < J; ++j) {
    const double *column = psi + static_cast<R_xlen_t>(j) * n;
    double mean = 0;
    for (R_xlen_t start = 0; start < n; start += g) {
      const R_xlen_t end = g < n - start ? start + g : n;
      long double chunk_column_sum = 0;
      for (R_xlen_t i = start; i < end; ++i) chunk_column_sum += column[i];
      mean += static_cast<double>(chunk_column_sum) / static_cast<double>(n);
    }
    if (!std::isfinite(mean)) return false;
    means[j] = mean;
  }
  return true;
}

SEXP covariance_gram(SEXP psi, SEXP means, SEXP chunk, SEXP scale, SEXP mode) {
  int n_int = 0, J = 0;
  if (!read_double_matrix_dims(psi, &n_int, &J) || n_int < 1 || J < 1)
    return R_NilValue;
  const R_xlen_t n = n_int;
  const double *values = doubles_or_null(psi);
  if (values == nullptr) return R_NilValue;
  for (R_xlen_t i = 0; i < n * J; ++i)
    if (!std::isfinite(values[i])) return R_NilValue;
  int64_t g = 0, which = 0;
  if (OBJECT(chunk) || !read_scalar_count(chunk, &g) || g < 1)
    return R_NilValue;
  if (TYPEOF(scale) != REALSXP || XLENGTH(scale) != 1) return R_NilValue;
  const double divisor = REAL(scale)[0];
  if (!std::isfinite(divisor) || !(divisor > 0)) return R_NilValue;
  // Mode 1 divides by the scale once at the end, mode 2 computes the means
  // and mode 3 takes them given; both of these divide every chunk's
  // cross-product. No other mode has a meaning.
  if (OBJECT(mode) || !read_scalar_count(mode, &which) || which < 1 ||
      which > 3)
    return R_NilValue;

  int held = 0;
  SEXP means_out = R_NilValue;
  const double *mean = nullptr;
  if (which == 2) {
    means_out = PROTECT(alloc_vector_or_null(REALSXP, J));
    ++held;
    if (means_out == R_NilValue ||
        !chunked_means(values, n, J, g, REAL(means_out))) {
      UNPROTECT(held);
      return R_NilValue;
    }
    mean = REAL(means_out);
  } else {
    if (TYPEOF(means) != REALSXP || XLENGTH(means) != J) return R_NilValue;
    mean = doubles_or_null(means);
    if (mean == nullptr) return R_NilValue;
    for (int j = 0; j < J; ++j)
      if (!std::isfinite(mean[j])) return R_NilValue;
  }

  SEXP v_out = PROTECT(alloc_double_matrix_or_null(J, J));
  ++held;
  // The J x J buffer G, like V, is refused rather than raised for.
  SEXP gram_buffer = PROTECT(alloc_double_matrix_or_null(J, J));
  ++held;
  if (v_out == R_NilValue || gram_buffer == R_NilValue) {
    UNPROTECT(held);
    return R_NilValue;
  }
  const R_xlen_t square = static_cast<R_xlen_t>(J) * J;
  double *V = REAL(v_out);
  for (R_xlen_t i = 0; i < square; ++i) V[i] = 0;
  const R_xlen_t chunk_rows = g < n ? g : n;
  double *centred = reinterpret_cast<double *>(
      R_alloc(static_cast<size_t>(chunk_rows) * J, sizeof(double)));
  double *gram = REAL(gram_buffer);
  const double one = 1.0, zero = 0.0;
  for (R_xlen_t start = 0; start < n; start += chunk_rows) {
    const int h = static_cast<int>(chunk_rows < n - start ? chunk_rows
                                                          : n - start);
    for (int j = 0; j < J; ++j) {
      const double *column = values + static_cast<R_xlen_t>(j) * n + start;
      double *f = centred + static_cast<R_xlen_t>(j) * h;
      for (int i = 0; i < h; ++i) f[i] = column[i] - mean[j];
    }
    F77_CALL(dsyrk)("U", "T", &J, &h, &one, centred, &h, &zero, gram,
                    &J FCONE FCONE);
    for (int q = 0; q < J; ++q)
      for (int r = 0; r <= q; ++r) {
        const R_xlen_t at = r + static_cast<R_xlen_t>(q) * J;
        V[at] += which == 1 ? gram[at] : gram[at] / divisor;
      }
  }
  for (int q = 0; q < J; ++q)
    for (int r = 0; r <= q; ++r) {
      const R_xlen_t at = r + static_cast<R_xlen_t>(q) * J;
      if (which == 1) V[at] /= divisor;
      if (!std::isfinite(V[at])) {
        UNPROTECT(held);
        return R_NilValue;
      }
      V[q + static_cast<R_xlen_t>(r) * J] = V[at];
    }

  SEXP result = v_out;
  if (which == 2) {
    result = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    held += 2;
    SET_STRING_ELT(names, 0, Rf_mkChar("means"));
    SET_STRING_ELT(names, 1, Rf_mkChar("V"));
    SET_VECTOR_ELT(result, 0, means_out);
    SET_VECTOR_ELT(result, 1, v_out);
    Rf_setAttrib(result, R_NamesSymbol, names);
  }
  UNPROTECT(held);
  return result;
}

}  // namespace

extern "C" SEXP C_vask_retained_cov_gram(SEXP psi, SEXP means, SEXP chunk,
                                         SEXP scale, SEXP mode) {
  const void *mark = vmaxget();
  SEXP result = covariance_gram(psi, means, chunk, scale, mode);
  vmaxset(mark);
  return result;
}
