// C_vask_wls_compress: the square-root factor of a matrix's cross-product,
// or a pooled least-squares fit with one level per block, the level
// absorbed by a Householder reflection of the block's level column and the
// within-block rows streamed through repeated QR compressions.
#define USE_FC_LEN_T
#include "regression/regression.h"

#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include <cmath>

namespace {

// Matrix form: a plain double matrix with at least one row and one column is factored into the
// min(m, n) x n matrix S with S'S = A'A. A classed object, an empty dimension or any failure of
// compress_factor gives R NULL, and the input is left untouched.
SEXP matrix_mode(SEXP x) {
  int m = 0, n = 0;
  if (OBJECT(x) || !read_double_matrix_dims(x, &m, &n) || m < 1 || n < 1)
    return R_NilValue;
  const double *A = doubles_or_null(x);
  if (A == nullptr) return R_NilValue;
  const int k = m < n ? m : n;
  SEXP out = alloc_double_matrix_or_null(k, n);
  if (out == R_NilValue) return R_NilValue;
  // The result is protected only across compress_factor, which takes scratch of its own, and is
  // returned straight after.
  PROTECT(out);
  const bool ok = compress_factor(A, m, n, REAL(out));
  UNPROTECT(1);
  return ok ? out : R_NilValue;
}

// LAPACK workspace size from a query, at least `floor_size`; 0 on failure.
int queried_workspace(double query, int info, int floor_size) {
  // The upper bound keeps the cast to int from overflowing. A failed query or a NaN size yields 0,
  // which every caller treats as failure.
  if (info != 0 || !std::isfinite(query) || !(query < 2147483647.0)) return 0;
  const int size = (int)query;
  return size < floor_size ? floor_size : size;
}

// Applies Q' of a compact QR with `reflectors` reflectors (factor a, m rows)
// to the m x cols matrix c; false on a LAPACK error or missing scratch.
bool apply_qt(double *a, int m, int reflectors, const double *tau, double *c,
              int cols, int floor_size) {
  // With lwork = -1 the first dormqr call is only a workspace query that writes the size to
  // `query`; the second call does the work. Both leading dimensions are m, so c must be stored
  // with m rows.
  int rows = m, ncol = cols, k = reflectors, info = 0, lwork = -1;
  double query = 0.0;
  F77_CALL(dormqr)("L", "T", &rows, &ncol, &k, a, &rows, tau, c, &rows, &query,
                   &lwork, &info FCONE FCONE);
  lwork = queried_workspace(query, info, floor_size);
  if (lwork == 0) return false;
  int held = 0;
  double *work = protected_doubles_or_null(lwork, &held);
  bool ok = false;
  if (work != nullptr) {
    F77_CALL(dormqr)("L", "T", &rows, &ncol, &k, a, &rows, tau, c, &rows, work,
                     &lwork, &info FCONE FCONE);
    ok = info == 0;
  }
  UNPROTECT(held);
  return ok;
}

// Pivoted QR of the m x n matrix a in place; false on error.
bool pivoted_qr(double *a, int m, int n, int *pivot, double *tau,
                bool raise_to_3n, int floor_size) {
  int rows = m, cols = n, info = 0, lwork = -1;
  double query = 0.0;
  // Zeroed pivots leave every column free to move, since a nonzero entry would make dgeqp3 hold
  // that column at the front.
  for (int j = 0; j < n; ++j) pivot[j] = 0;
  F77_CALL(dgeqp3)(&rows, &cols, a, &rows, pivot, tau, &query, &lwork, &info);
  lwork = queried_workspace(query, info, floor_size);
  if (lwork == 0) return false;
  // With raise_to_3n the workspace is lifted to 3n + 1 whenever the query reported no more than
  // 3n.
  if (raise_to_3n && (double)3 * n >= query) lwork = 3 * n + 1;
  int held = 0;
  double *work = protected_doubles_or_null(lwork, &held);
  bool ok = false;
  if (work != nullptr) {
    F77_CALL(dgeqp3)(&rows, &cols, a, &rows, pivot, tau, work, &lwork, &info);
    ok = info == 0;
  }
  UNPROTECT(held);
  return ok;
}

// Parsed list-mode input. `blocks` holds B matrices of t + 2 columns (the level column, t design
// columns, the response), `masks` holds B logical vectors of length t, and `tau` is the relative
// rank tolerance of the final solve.
struct ListInput {
  SEXP blocks;
  SEXP masks;
  int B;
  int t;
  double tau;
};

// Checks x = list(blocks, masks, t, tol) in full before anything is computed. t must be a
// non-negative integer small enough that t + 2 fits an int, tol must be a finite positive double,
// and every block must be a non-classed double matrix with at least one row and exactly t + 2
// columns.
bool read_list_input(SEXP x, ListInput *in) {
  if (OBJECT(x) || XLENGTH(x) != 4) return false;
  in->blocks = VECTOR_ELT(x, 0);
  in->masks = VECTOR_ELT(x, 1);
  if (TYPEOF(in->blocks) != VECSXP || TYPEOF(in->masks) != VECSXP) return false;
  const R_xlen_t B = XLENGTH(in->blocks);
  if (B < 1 || B > 2147483647 || XLENGTH(in->masks) != B) return false;
  int64_t t = 0;
  if (TYPEOF(VECTOR_ELT(x, 2)) != INTSXP ||
      !read_scalar_count(VECTOR_ELT(x, 2), &t) || t < 0 || t > 2147483645)
    return false;
  SEXP tol = VECTOR_ELT(x, 3);
  if (TYPEOF(tol) != REALSXP || XLENGTH(tol) != 1) return false;
  in->tau = REAL(tol)[0];
  if (!std::isfinite(in->tau) || !(in->tau > 0.0)) return false;
  in->B = (int)B;
  in->t = (int)t;
  for (int L = 0; L < in->B; ++L) {
    SEXP block = VECTOR_ELT(in->blocks, L);
    int rows = 0, cols = 0;
    if (OBJECT(block) || !read_double_matrix_dims(block, &rows, &cols) ||
        rows < 1 || cols != in->t + 2)
      return false;
    SEXP mask = VECTOR_ELT(in->masks, L);
    if (TYPEOF(mask) != LGLSXP || XLENGTH(mask) != in->t) return false;
  }
  return true;
}

// The pooled fit; returns the unnamed list of ten or R_NilValue.
SEXP list_mode(SEXP x) {
  ListInput in;
  if (!read_list_input(x, &in)) return R_NilValue;
  // c counts the t design columns plus the response, which is the width of every factor carried
  // through the loop.
  const int t = in.t, B = in.B, c = t + 1;
  int held = 0;
  SEXP out = R_NilValue;
  SEXP result[10];
  // Accumulated factor (at most c rows) and the stack of it over a block's
  // factor (at most 2c rows), column-major with leading dimension 2c.
  const int stack_rows = 2 * c;
  double *stack = protected_doubles_or_null((R_xlen_t)stack_rows * c, &held);
  double *block_factor = protected_doubles_or_null((R_xlen_t)c * c, &held);
  double *acc = protected_doubles_or_null((R_xlen_t)c * c, &held);
  double *rho = nullptr, *first_design = nullptr, *first_response = nullptr;
  int *contributed = nullptr;
  int acc_rows = 0;
  int largest_rows = 0, largest_contribution = 0, largest_stack = 0;
  int compressions = 0;
  if (stack == nullptr || block_factor == nullptr || acc == nullptr) goto fail;
  result[1] = alloc_vector_or_null(REALSXP, B);
  if (result[1] == R_NilValue) goto fail;
  PROTECT(result[1]); ++held;
  result[2] = alloc_double_matrix_or_null(t, B);
  if (result[2] == R_NilValue) goto fail;
  PROTECT(result[2]); ++held;
  result[3] = alloc_vector_or_null(REALSXP, B);
  if (result[3] == R_NilValue) goto fail;
  PROTECT(result[3]); ++held;
  result[4] = alloc_vector_or_null(INTSXP, B);
  if (result[4] == R_NilValue) goto fail;
  PROTECT(result[4]); ++held;
  rho = REAL(result[1]);
  first_design = REAL(result[2]);
  first_response = REAL(result[3]);
  contributed = INTEGER(result[4]);

  // Each block is reduced in turn: its level column is reflected onto row 1, the remaining rows
  // are compressed to at most c rows, and those rows are merged into acc by one more compression.
  // Memory therefore stays O(c^2) whatever the block sizes.
  for (int L = 0; L < B; ++L) {
    SEXP block = VECTOR_ELT(in.blocks, L);
    const int M = Rf_nrows(block);
    const double *values = doubles_or_null(block);
    const int *mask = LOGICAL(VECTOR_ELT(in.masks, L));
    if (values == nullptr) goto fail;
    const R_xlen_t entries = (R_xlen_t)M * (t + 2);
    for (R_xlen_t e = 0; e < entries; ++e)
      if (!std::isfinite(values[e])) goto fail;
    if (M > largest_rows) largest_rows = M;
    int block_held = 0;
    double *level = protected_doubles_or_null(M, &block_held);
    double *rest = protected_doubles_or_null((R_xlen_t)M * c, &block_held);
    int pivot1 = 0;
    double tau1 = 0.0;
    bool ok = level != nullptr && rest != nullptr;
    if (ok) {
      for (int i = 0; i < M; ++i) level[i] = values[i];
      for (R_xlen_t e = 0; e < (R_xlen_t)M * c; ++e) rest[e] = values[M + e];
      // A one-column pivoted QR is a single Householder reflection: level[0] becomes rho, plus or
      // minus the column's norm.
      ok = pivoted_qr(level, M, 1, &pivot1, &tau1, false, 4);
    }
    if (ok) {
      // A zero rho means the level column is all zero and its level cannot be identified, so the
      // whole fit fails. After Q' is applied, row 1 of rest holds each column's component along
      // the level column, and rows 2..M hold what is orthogonal to it.
      rho[L] = level[0];
      ok = std::isfinite(rho[L]) && rho[L] != 0.0 &&
           apply_qt(level, M, 1, &tau1, rest, c, c);
    }
    if (ok) {
      for (R_xlen_t e = 0; e < (R_xlen_t)M * c; ++e)
        if (!std::isfinite(rest[e])) ok = false;
    }
    int contribution = 0;
    if (ok) {
      // Row 1 is kept unmasked for the level back-solve once beta is known.
      for (int j = 0; j < t; ++j) first_design[j + (R_xlen_t)t * L] = rest[(R_xlen_t)M * j];
      first_response[L] = rest[(R_xlen_t)M * t];
      if (M > 1) {
        // Rows 2..M of the rotated columns, masked design columns zeroed.
        const int within = M - 1;
        // compress_factor_in_place writes min(within, c) rows, so a block adds at most c rows. A
        // single-row block adds none and leaves block_factor as it was.
        contribution = within < c ? within : c;
        double *rows_within =
            protected_doubles_or_null((R_xlen_t)within * c, &block_held);
        ok = rows_within != nullptr;
        if (ok) {
          for (int j = 0; j < c; ++j) {
            const bool zeroed = j < t && mask[j] == TRUE;
            for (int i = 0; i < within; ++i)
              rows_within[i + (R_xlen_t)within * j] =
                  zeroed ? 0.0 : rest[(i + 1) + (R_xlen_t)M * j];
          }
          ok = compress_factor_in_place(rows_within, within, c, block_factor);
          ++compressions;
        }
      }
    }
    UNPROTECT(block_held);
    if (!ok) goto fail;
    contributed[L] = contribution;
    if (contribution > largest_contribution) largest_contribution = contribution;
    // The first block seeds acc directly; later blocks are stacked under it.
    if (L == 0) {
      for (int j = 0; j < c; ++j)
        for (int i = 0; i < contribution; ++i)
          acc[i + (R_xlen_t)c * j] = block_factor[i + (R_xlen_t)contribution * j];
      acc_rows = contribution;
      if (acc_rows > largest_stack) largest_stack = acc_rows;
      continue;
    }
    const int stacked = acc_rows + contribution;
    // Nothing to merge when acc is still empty and this block added no rows.
    if (stacked == 0) continue;
    if (stacked > largest_stack) largest_stack = stacked;
    // Accumulated rows above the block's rows, column by column.
    for (int j = 0; j < c; ++j) {
      for (int i = 0; i < acc_rows; ++i)
        stack[i + (R_xlen_t)stacked * j] = acc[i + (R_xlen_t)c * j];
      for (int i = 0; i < contribution; ++i)
        stack[acc_rows + i + (R_xlen_t)stacked * j] =
            block_factor[i + (R_xlen_t)contribution * j];
    }
    // The merged factor again has min(stacked, c) rows, copied back into acc at leading dimension
    // c.
    const int kept = stacked < c ? stacked : c;
    if (!compress_factor_in_place(stack, stacked, c, block_factor)) goto fail;
    ++compressions;
    for (int j = 0; j < c; ++j)
      for (int i = 0; i < kept; ++i)
        acc[i + (R_xlen_t)c * j] = block_factor[i + (R_xlen_t)kept * j];
    acc_rows = kept;
  }

  {
    const int k = acc_rows;
    result[0] = alloc_double_matrix_or_null(k, c);
    if (result[0] == R_NilValue) goto fail;
    PROTECT(result[0]); ++held;
    for (int j = 0; j < c; ++j)
      for (int i = 0; i < k; ++i)
        REAL(result[0])[i + (R_xlen_t)k * j] = acc[i + (R_xlen_t)c * j];
    // Diagnostics: the most rows in one block, the most rows one block added, the tallest stack
    // compressed, and the number of compressions.
    result[5] = Rf_allocVector(INTSXP, 4);
    PROTECT(result[5]); ++held;
    INTEGER(result[5])[0] = largest_rows;
    INTEGER(result[5])[1] = largest_contribution;
    INTEGER(result[5])[2] = largest_stack;
    INTEGER(result[5])[3] = compressions;
    result[6] = alloc_vector_or_null(REALSXP, t);
    if (result[6] == R_NilValue) goto fail;
    PROTECT(result[6]); ++held;
    result[7] = alloc_double_matrix_or_null(t, t);
    if (result[7] == R_NilValue) goto fail;
    PROTECT(result[7]); ++held;
    result[8] = alloc_vector_or_null(INTSXP, t);
    if (result[8] == R_NilValue) goto fail;
    PROTECT(result[8]); ++held;
    if ((R_xlen_t)B + 2 > 2147483647) goto fail;
    result[9] = alloc_vector_or_null(REALSXP, (R_xlen_t)B + 2);
    if (result[9] == R_NilValue) goto fail;
    PROTECT(result[9]); ++held;
    double *beta = REAL(result[6]);
    double *factor = REAL(result[7]);
    int *pivot = INTEGER(result[8]);
    double *tail = REAL(result[9]);
    double rss = 0.0, tolerance = 0.0;
    // With no design columns, acc holds only the response column, and its squared norm is the
    // residual sum of squares.
    if (t == 0) {
      for (int i = 0; i < k; ++i) rss += acc[i] * acc[i];
    } else {
      // Fewer accumulated rows than design columns means the pooled design cannot have full column
      // rank.
      if (k < t) goto fail;
      // stack and block_factor are free after the loop. Since k is at most c, they are large
      // enough for the k x t design and the k response entries.
      double *design = stack;  // k x t, leading dimension k
      double *response = block_factor;
      for (int j = 0; j < t; ++j)
        for (int i = 0; i < k; ++i)
          design[i + (R_xlen_t)k * j] = acc[i + (R_xlen_t)c * j];
      for (int i = 0; i < k; ++i) response[i] = acc[i + (R_xlen_t)c * t];
      int qr_held = 0;
      double *tau = protected_doubles_or_null(t, &qr_held);
      bool ok = tau != nullptr && pivoted_qr(design, k, t, pivot, tau, true, 1);
      double largest = 0.0, smallest = INFINITY;
      // Only the upper triangle of the QR result goes into factor, with the strictly lower part
      // zeroed, and each pivot must name a column in 1..t.
      for (int j = 0; ok && j < t; ++j) {
        if (pivot[j] < 1 || pivot[j] > t) ok = false;
        for (int i = 0; ok && i < t; ++i) {
          const double v = i <= j ? design[i + (R_xlen_t)k * j] : 0.0;
          if (!std::isfinite(v)) ok = false;
          factor[i + (R_xlen_t)t * j] = v;
        }
        if (ok) {
          const double d = std::fabs(factor[j + (R_xlen_t)t * j]);
          if (d > largest) largest = d;
          if (d < smallest) smallest = d;
        }
      }
      if (ok) {
        // The rank test is relative to the largest diagonal. With tau = 1e-10, t = 2 and diagonals
        // 4 and 1e-8, tolerance is 4e-10; 16 * 2 * 4e-10 = 1.28e-8 exceeds 1e-8, so the fit is
        // refused.
        tolerance = in.tau * largest;
        ok = tolerance > 0.0 && smallest > tolerance &&
             smallest > 16.0 * t * tolerance;
      }
      if (ok) ok = apply_qt(design, k, t, tau, response, 1, 1);
      if (ok) {
        // The triangular solve uses the first t rotated entries, and ldb = t suffices for one
        // column. Entry j belongs to pivoted column pivot[j], so it is stored back at that
        // original position.
        int order = t, one = 1;
        const double unit = 1.0;
        F77_CALL(dtrsm)("L", "U", "N", "N", &order, &one, &unit, factor, &order,
                        response, &order FCONE FCONE FCONE FCONE);
        for (int j = 0; ok && j < t; ++j) {
          if (!std::isfinite(response[j])) ok = false;
          beta[pivot[j] - 1] = response[j];
        }
        // Entries t..k-1 of the rotated response lie outside the design's span, so their squares
        // sum to the residual sum of squares.
        for (int i = t; i < k; ++i) rss += response[i] * response[i];
      }
      UNPROTECT(qr_held);
      if (!ok) goto fail;
    }
    if (!std::isfinite(rss)) goto fail;
    tail[0] = rss;
    // tail is (rss, tolerance, one level per block); tolerance stays 0 when t = 0.
    tail[1] = tolerance;
    for (int L = 0; L < B; ++L) {
      long double fitted = 0.0L;  // design row of the level times beta
      for (int j = 0; j < t; ++j)
        fitted += (long double)(first_design[j + (R_xlen_t)t * L] * beta[j]);
      int order = 1, one = 1;
      const double unit = 1.0;
      // Row 1 of the rotated block reads rho * level + first_design . beta = first_response, so
      // the 1 x 1 triangular solve divides by rho.
      double level = first_response[L] - (double)fitted;
      double pivot_entry = rho[L];
      F77_CALL(dtrsm)("L", "U", "N", "N", &order, &one, &unit, &pivot_entry,
                      &order, &level, &order FCONE FCONE FCONE FCONE);
      if (!std::isfinite(level)) goto fail;
      tail[2 + L] = level;
    }
  }
  // Element order: [0] acc as k x c, [1] rho, [2] row-1 design as t x B, [3] row-1 response, [4]
  // rows each block added, [5] diagnostics, [6] beta in original column order, [7] the t x t
  // factor, [8] pivots, [9] tail.
  out = Rf_allocVector(VECSXP, 10);
  for (int e = 0; e < 10; ++e) SET_VECTOR_ELT(out, e, result[e]);
// Every exit, whether it succeeds or fails, drops exactly the protections counted in held.
fail:
  UNPROTECT(held);
  return out;
}

}  // namespace

// A double vector or matrix takes the factor path and a list takes the pooled fit; any other type
// gives R NULL. The vmaxget/vmaxset pair releases transient R_alloc memory taken during the call.
SEXP C_vask_wls_compress(SEXP x) {
  const void *mark = vmaxget();
  SEXP out = R_NilValue;
  if (TYPEOF(x) == REALSXP)
    out = matrix_mode(x);
  else if (TYPEOF(x) == VECSXP)
    out = list_mode(x);
  vmaxset(mark);
  return out;
}
