// C_vask_incomplete_or_supports: per support (a stretch of the row list with
// a date pair), the rows of A-units posted at both dates streamed through
// repeated QR compressions into a square-root factor of the weighted
// cross-product of (intercept, scaled covariates, outcome difference), with
// the column sums, maxima, constancy flags and counts of its regression.
#include "regression/regression.h"

#include "propensity/propensity.h"

#include <cmath>

namespace {

// Sizes the fixed local arrays in support_record, so the listed column count is limited to this.
constexpr int kMaxListedColumns = 256;

// Borrowed pointers and validated settings from read_supports_input, shared read-only by every
// support.
struct SupportsInput {
  const double *y;
  R_xlen_t n_y;
  const int *post_a;
  const int *post_obs;
  R_xlen_t P;
  const int *dates;  // 3 x T: first, last, count
  int T;
  const int *row_list;
  const int *row_unit;
  const double *row_w;
  int L;
  const double *Z;
  int n_A, q;
  // Each column holds the first and last positions in row_list and the date columns s and t.
  const int *sup;  // 4 x S
  int S;
  // One multiplier per support, applied to the listed covariates.
  const double *rho;
  bool intercept;
  int intercept_col;  // 0-based
  int chunk;          // F
  int capacity;       // rows a block holds before it is flushed
  // When true, the block is flushed each time it fills; otherwise it is flushed after every chunk
  // that has observed rows.
  bool block_mode;
  const int *cols;    // n listed columns, 1-based
  int n;
  double sigma;
};

// Requires the exact length and accepts a null pointer only for an empty vector.
bool read_int_vector(SEXP x, R_xlen_t length, const int **out) {
  if (TYPEOF(x) != INTSXP || OBJECT(x) || XLENGTH(x) != length) return false;
  *out = ints_or_null(x);
  return *out != nullptr || length == 0;
}

bool read_supports_input(SEXP y, SEXP post_a_index, SEXP post_obs_index,
                         SEXP date_table, SEXP row_list, SEXP row_units,
                         SEXP row_weights, SEXP covariates, SEXP supports,
                         SEXP multipliers, SEXP control, SupportsInput *in) {
  if (TYPEOF(y) != REALSXP || OBJECT(y)) return false;
  in->n_y = XLENGTH(y);
  in->y = doubles_or_null(y);
  if (TYPEOF(post_a_index) != INTSXP || OBJECT(post_a_index)) return false;
  in->P = XLENGTH(post_a_index);
  if (!read_int_vector(post_obs_index, in->P, &in->post_obs)) return false;
  in->post_a = ints_or_null(post_a_index);
  if ((in->y == nullptr && in->n_y > 0) || (in->post_a == nullptr && in->P > 0))
    return false;
  if (TYPEOF(date_table) != INTSXP) return false;
  SEXP dim = Rf_getAttrib(date_table, R_DimSymbol);
  // date_table must be an integer 3 x T matrix with T >= 1.
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] != 3 ||
      INTEGER(dim)[1] == NA_INTEGER || INTEGER(dim)[1] < 1 ||
      XLENGTH(date_table) != 3 * (R_xlen_t)INTEGER(dim)[1])
    return false;
  in->T = INTEGER(dim)[1];
  in->dates = ints_or_null(date_table);
  if (TYPEOF(row_list) != INTSXP || OBJECT(row_list)) return false;
  const R_xlen_t L = XLENGTH(row_list);
  if (L < 1 || L > 2147483647) return false;
  in->L = (int)L;
  in->row_list = ints_or_null(row_list);
  if (!read_int_vector(row_units, L, &in->row_unit)) return false;
  if (TYPEOF(row_weights) != REALSXP || OBJECT(row_weights) ||
      XLENGTH(row_weights) != L)
    return false;
  in->row_w = doubles_or_null(row_weights);
  if (OBJECT(covariates) || !read_double_matrix_dims(covariates, &in->n_A, &in->q) ||
      in->n_A < 1 || in->q < 1)
    return false;
  in->Z = doubles_or_null(covariates);
  if (TYPEOF(supports) != INTSXP) return false;
  dim = Rf_getAttrib(supports, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] != 4 ||
      INTEGER(dim)[1] == NA_INTEGER || INTEGER(dim)[1] < 1 ||
      XLENGTH(supports) != 4 * (R_xlen_t)INTEGER(dim)[1])
    return false;
  in->S = INTEGER(dim)[1];
  in->sup = ints_or_null(supports);
  if (TYPEOF(multipliers) != REALSXP || XLENGTH(multipliers) != in->S) return false;
  in->rho = doubles_or_null(multipliers);
  if (in->dates == nullptr || in->row_list == nullptr || in->row_w == nullptr ||
      in->Z == nullptr || in->sup == nullptr || in->rho == nullptr)
    return false;
  if (TYPEOF(control) != VECSXP || XLENGTH(control) != 3) return false;
  const int *flags = nullptr;
  // Flags: 0 intercept on or off, 1 intercept column, 2 chunk size, 3 block capacity, 4 block
  // mode.
  if (!read_int_vector(VECTOR_ELT(control, 0), 5, &flags)) return false;
  for (int e = 0; e < 5; ++e)
    if (flags[e] == NA_INTEGER) return false;
  SEXP cols = VECTOR_ELT(control, 1);
  if (TYPEOF(cols) != INTSXP || XLENGTH(cols) > kMaxListedColumns) return false;
  in->n = (int)XLENGTH(cols);
  in->cols = ints_or_null(cols);
  if (in->cols == nullptr && in->n > 0) return false;
  for (int j = 0; j < in->n; ++j)
    if (in->cols[j] == NA_INTEGER || in->cols[j] < 1 || in->cols[j] > in->q)
      return false;
  SEXP sigma = VECTOR_ELT(control, 2);
  if (TYPEOF(sigma) != REALSXP || XLENGTH(sigma) != 1) return false;
  in->sigma = REAL(sigma)[0];
  in->intercept = flags[0] != 0;
  // At least one column besides dy is needed, either listed columns or the intercept.
  if (in->n < 1 && !in->intercept) return false;
  if (flags[2] < 1 || flags[3] < 1) return false;
  if (!std::isfinite(in->sigma) || !(in->sigma > 0.0)) return false;
  // The intercept column is checked only when the intercept is on; otherwise intercept_col is
  // never read.
  if (in->intercept && (flags[1] < 1 || flags[1] > in->q)) return false;
  in->intercept_col = flags[1] - 1;
  in->chunk = flags[2];
  in->block_mode = flags[4] != 0;
  // In chunk mode a block never holds more than one chunk, so capacity is the chunk size; it is
  // capped at L, so chunk 1000 with L = 300 gives 300.
  const int limit = in->block_mode ? flags[3] : flags[2];
  in->capacity = limit < in->L ? limit : in->L;
  return true;
}

// One support's running state: the raw rows of the open block, the
// accumulated factor and the per-column summaries.
struct SupportState {
  // Column layout: the intercept first (when on), then the n listed columns, then dy last.
  int c;                 // factor columns n + E + 1
  // While rows are added, the leading dimension is capacity; flush_packed repacks the block to its
  // row count.
  double *block;         // capacity x c rows sqrt(w) (1, rho Z, dy)
  int block_rows;
  double *block_first;   // n: rho Z of the block's first row
  int *block_constant;   // n: every block row holds block_first
  double *support_first; // n: rho Z of the support's first observed row
  int *support_constant; // n
  // Holds acc_rows <= c rows.
  double *acc;           // accumulated factor, c x c, leading dimension c
  int acc_rows;
  // Holds at most c accumulated rows plus c block rows, so 2c rows always fit.
  double *stack;         // 2c x c
  double *block_factor;  // c x c
  int largest_stack;
  // Two QR calls per flush.
  int compressions;
  int flushed_rows;
  // Whether any block has been folded in; the first flush copies the block's constancy state
  // instead of combining it.
  bool flushed;
};

// Compresses the open block and folds it into the accumulated factor.
bool flush_block(const SupportsInput &in, SupportState *st) {
  const int b = st->block_rows, c = st->c;
  if (b == 0) return true;
  // A support column stays constant only if every block is constant and all blocks share the same
  // first value: blocks starting at 2.0 and 2.0 keep it, 2.0 and 3.0 clear it.
  if (in.intercept) {
    for (int j = 0; j < in.n; ++j) {
      if (!st->flushed) {
        st->support_first[j] = st->block_first[j];
        st->support_constant[j] = st->block_constant[j];
      } else {
        st->support_constant[j] = st->support_constant[j] &&
                                  st->block_constant[j] &&
                                  st->block_first[j] == st->support_first[j];
      }
    }
  }
  st->flushed = true;
  // compress_factor_in_place returns min(b, c) rows, so S' S equals block' block.
  const int kept = b < c ? b : c;
  // The block is laid out with leading dimension b for the compression.
  if (!compress_factor_in_place(st->block, b, c, st->block_factor)) return false;
  const int stacked = st->acc_rows + kept;
  if (stacked > st->largest_stack) st->largest_stack = stacked;
  // Stacking acc above the block factor keeps stack' stack = acc' acc + factor' factor; for
  // example, c = 3 with 3 accumulated rows and 2 kept rows gives 5 <= 2c.
  for (int j = 0; j < c; ++j) {
    for (int i = 0; i < st->acc_rows; ++i)
      st->stack[i + (R_xlen_t)stacked * j] = st->acc[i + (R_xlen_t)c * j];
    for (int i = 0; i < kept; ++i)
      st->stack[st->acc_rows + i + (R_xlen_t)stacked * j] =
          st->block_factor[i + (R_xlen_t)kept * j];
  }
  // Compressing the stack leaves min(stacked, c) rows with the same cross-product.
  const int rows = stacked < c ? stacked : c;
  if (!compress_factor_in_place(st->stack, stacked, c, st->block_factor))
    return false;
  // Copies back into acc with leading dimension c.
  for (int j = 0; j < c; ++j)
    for (int i = 0; i < rows; ++i)
      st->acc[i + (R_xlen_t)c * j] = st->block_factor[i + (R_xlen_t)rows * j];
  st->acc_rows = rows;
  st->compressions += 2;
  st->flushed_rows += b;
  st->block_rows = 0;
  return true;
}

// Packs the open block from leading dimension `capacity` to its row count
// (moving forward is safe: no entry moves past one not yet read) and
// flushes it.
bool flush_packed(const SupportsInput &in, SupportState *st) {
  // Entry (i, j) moves from i + capacity j to i + b j; with capacity 4 and b 2, entry (1, 1) moves
  // from 5 to 3, and when b equals capacity nothing moves.
  const int b = st->block_rows;
  if (b == 0) return true;
  for (int j = 0; j < st->c; ++j)
    for (int i = 0; i < b; ++i)
      st->block[i + (R_xlen_t)b * j] = st->block[i + (R_xlen_t)in.capacity * j];
  return flush_block(in, st);
}

// The record of support j, stored in `result` (protected by the caller) as
// soon as it is allocated; R_NilValue on any failure.
SEXP support_record(const SupportsInput &in, int j, SupportState *st,
                    SEXP result) {
  // Reads the first and last positions in row_list and the date columns s and t for support j.
  const int *column = in.sup + 4 * (int64_t)j;
  const int first = column[0], last = column[1], s = column[2], t = column[3];
  const double rho = in.rho[j];
  if (first == NA_INTEGER || last == NA_INTEGER || first < 1 || first > last ||
      last > in.L || s == NA_INTEGER || t == NA_INTEGER || s < 1 || s > in.T ||
      t < 1 || t > in.T || !std::isfinite(rho))
    return R_NilValue;
  const int *ds = in.dates + 3 * (int64_t)(s - 1);
  const int *dt = in.dates + 3 * (int64_t)(t - 1);
  // Posted only if both dates have a positive count; an unposted support adds weight but no
  // observed rows, so the checks after the loop refuse it.
  const bool posted = ds[2] != NA_INTEGER && ds[2] >= 1 &&
                      dt[2] != NA_INTEGER && dt[2] >= 1;
  if (posted) {
    const int *ranges[2] = {ds, dt};
    for (const int *range : ranges) {
      if (range[0] == NA_INTEGER || range[1] == NA_INTEGER || range[0] < 1 ||
          range[0] > range[1] || range[1] > in.P)
        return R_NilValue;
    }
  }
  // offset moves the listed columns one place right when the intercept takes column 0.
  const int n = in.n, c = st->c, offset = in.intercept ? 1 : 0;
  // The scratch buffers are shared by all supports, so the state is reset before each one.
  st->block_rows = 0;
  st->acc_rows = 0;
  st->largest_stack = 0;
  st->compressions = 0;
  st->flushed_rows = 0;
  st->flushed = false;
  // These arrays are safe because read_supports_input limits n to kMaxListedColumns.
  long double col_sum[kMaxListedColumns];
  long double chunk_col_sum[kMaxListedColumns];
  double col_max[kMaxListedColumns];
  for (int l = 0; l < n; ++l) {
    col_sum[l] = 0.0L;
    col_max[l] = 0.0;
    st->support_first[l] = 0.0;
    st->support_constant[l] = TRUE;
  }
  long double total_weight = 0.0L, observed_weight = 0.0L, weighted_dy = 0.0L;
  double total_rows = 0.0, observed_rows = 0.0;
  // Search hints start at each date's first posting and carry across the rows of this support.
  int64_t remembered_s = posted ? ds[0] : 0, remembered_t = posted ? dt[0] : 0;
  // Walks first..last in steps of chunk: first 1, last 10 and chunk 4 give 1-4, 5-8 and 9-10.
  for (int64_t start = first; start <= last; start += in.chunk) {
    const int64_t end = start + in.chunk - 1 < last ? start + in.chunk - 1 : last;
    long double chunk_weight = 0.0L, chunk_observed = 0.0L, chunk_dy = 0.0L;
    double chunk_rows = 0.0, chunk_observed_rows = 0.0;
    for (int l = 0; l < n; ++l) chunk_col_sum[l] = 0.0L;
    for (int64_t pos = start; pos <= end; ++pos) {
      const int row = in.row_list[pos - 1];
      if (row == NA_INTEGER || row < 1 || row > in.L) return R_NilValue;
      const int a = in.row_unit[row - 1];
      // Rows with a missing or nonpositive unit are skipped entirely and add nothing to the
      // totals; a unit beyond n_A fails the support.
      if (a == NA_INTEGER || a <= 0) continue;
      if (a > in.n_A) return R_NilValue;
      const double w = in.row_w[row - 1];
      // The weight enters the chunk total before the posting checks, so the total covers every row
      // that has a unit.
      chunk_weight += w;
      chunk_rows += 1.0;
      if (!posted) continue;
      const int64_t at_s = gallop_search(in.post_a, ds[0], ds[1], a, &remembered_s);
      if (at_s < 0) continue;
      const int64_t at_t = gallop_search(in.post_a, dt[0], dt[1], a, &remembered_t);
      if (at_t < 0) continue;
      const int o_s = in.post_obs[at_s - 1], o_t = in.post_obs[at_t - 1];
      if (o_s == NA_INTEGER || o_t == NA_INTEGER || o_s < 1 || o_t < 1 ||
          o_s > in.n_y || o_t > in.n_y)
        return R_NilValue;
      const double y_s = in.y[o_s - 1], y_t = in.y[o_t - 1];
      const double dy = y_t - y_s;
      if (!std::isfinite(y_s) || !std::isfinite(y_t) || !std::isfinite(dy))
        return R_NilValue;
      // Observed rows need finite positive weights, since each row is scaled by sqrt(w).
      if (!std::isfinite(w) || !(w > 0.0)) return R_NilValue;
      const double root = std::sqrt(w);
      if (!std::isfinite(root) || !std::isfinite(dy * root)) return R_NilValue;
      // With an intercept, the unit's value in the intercept column must be exactly 1.
      if (in.intercept &&
          !(in.Z[(a - 1) + (R_xlen_t)in.n_A * in.intercept_col] == 1.0))
        return R_NilValue;
      const int b = st->block_rows;
      const int ld = in.capacity;
      // Row b of the block, using leading dimension capacity.
      double *block_row = st->block + b;
      // sqrt(w) in column 0 makes the factor's cross-product hold the weight sum there.
      if (in.intercept) block_row[0] = root;
      for (int l = 0; l < n; ++l) {
        const double z = in.Z[(a - 1) + (R_xlen_t)in.n_A * (in.cols[l] - 1)];
        const double scaled = rho * z;
        if (!std::isfinite(z) || !std::isfinite(scaled) ||
            !std::isfinite(root * scaled))
          return R_NilValue;
        // Sums and maxima use the unscaled z, while the block stores rho z.
        chunk_col_sum[l] += (long double)(w * z);
        if (std::fabs(z) > col_max[l]) col_max[l] = std::fabs(z);
        block_row[(R_xlen_t)ld * (offset + l)] = root * scaled;
        // Constancy compares the scaled value against the block's first observed row.
        if (b == 0) {
          st->block_first[l] = scaled;
          st->block_constant[l] = TRUE;
        } else if (!(scaled == st->block_first[l])) {
          st->block_constant[l] = FALSE;
        }
      }
      block_row[(R_xlen_t)ld * (c - 1)] = root * dy;
      st->block_rows = b + 1;
      chunk_observed += w;
      chunk_dy += (long double)(w * dy);
      chunk_observed_rows += 1.0;
      // In block mode a full block is flushed at once.
      if (in.block_mode && st->block_rows == in.capacity &&
          !flush_packed(in, st))
        return R_NilValue;
    }
    // Chunk totals of observed rows are merged, and in chunk mode the block flushed, only for
    // chunks with at least one observed row.
    if (chunk_observed_rows > 0.0) {
      for (int l = 0; l < n; ++l) col_sum[l] += chunk_col_sum[l];
      observed_weight += chunk_observed;
      weighted_dy += chunk_dy;
      observed_rows += chunk_observed_rows;
      if (!in.block_mode && !flush_packed(in, st)) return R_NilValue;
    }
    total_weight += chunk_weight;
    total_rows += chunk_rows;
  }
  // Flushes the final partial block in block mode.
  if (in.block_mode && !flush_packed(in, st)) return R_NilValue;

  const double total = (double)total_weight, observed = (double)observed_weight;
  const double share = observed / total;
  const double dy_sum = (double)weighted_dy;
  // The support needs positive finite total and observed weight, at least one observed row and a
  // finite dy sum.
  if (!std::isfinite(total) || !(total > 0.0) || !std::isfinite(observed) ||
      !(observed > 0.0) || !(total / in.sigma > 0.0) || !std::isfinite(share) ||
      !(share > 0.0) || !(observed_rows >= 1.0) || !std::isfinite(dy_sum))
    return R_NilValue;
  for (int l = 0; l < n; ++l)
    if (!std::isfinite((double)col_sum[l])) return R_NilValue;

  SEXP record = alloc_vector_or_null(VECSXP, 6);
  if (record == R_NilValue) return R_NilValue;
  // The record is stored in the protected result before its elements are allocated, so each
  // element is protected once attached.
  SET_VECTOR_ELT(result, j, record);
  // The factor is acc_rows x c, copied from acc's leading dimension c.
  SEXP factor = alloc_double_matrix_or_null(st->acc_rows, c);
  if (factor == R_NilValue) return R_NilValue;
  SET_VECTOR_ELT(record, 0, factor);
  for (int jj = 0; jj < c; ++jj)
    for (int i = 0; i < st->acc_rows; ++i)
      REAL(factor)[i + (R_xlen_t)st->acc_rows * jj] = st->acc[i + (R_xlen_t)c * jj];
  SEXP firsts = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(record, 1, firsts);
  SEXP flags = Rf_allocVector(LGLSXP, n);
  SET_VECTOR_ELT(record, 2, flags);
  SEXP sums = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(record, 3, sums);
  SEXP maxima = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(record, 4, maxima);
  for (int l = 0; l < n; ++l) {
    // Without an intercept, constancy is not tracked, so firsts are 0 and flags are TRUE.
    REAL(firsts)[l] = in.intercept ? st->support_first[l] : 0.0;
    LOGICAL(flags)[l] = in.intercept ? st->support_constant[l] : TRUE;
    REAL(sums)[l] = (double)col_sum[l];
    REAL(maxima)[l] = col_max[l];
  }
  SEXP counts = Rf_allocVector(REALSXP, 8);
  SET_VECTOR_ELT(record, 5, counts);
  // Counts: observed rows, largest stack, QR calls, observed weight, weighted dy sum, total
  // weight, total rows and observed share.
  const double values[8] = {observed_rows, (double)st->largest_stack,
                            (double)st->compressions, observed, dy_sum, total,
                            total_rows, share};
  for (int e = 0; e < 8; ++e) REAL(counts)[e] = values[e];
  return record;
}

SEXP or_supports(const SupportsInput &in, int *held) {
  SupportState st;
  // For example, two listed columns with an intercept give c = 4.
  st.c = in.n + (in.intercept ? 1 : 0) + 1;
  const int c = st.c;
  st.block = protected_doubles_or_null((R_xlen_t)in.capacity * c, held);
  st.block_first = protected_doubles_or_null(in.n, held);
  st.block_constant = protected_ints_or_null(in.n, held);
  st.support_first = protected_doubles_or_null(in.n, held);
  st.support_constant = protected_ints_or_null(in.n, held);
  st.acc = protected_doubles_or_null((R_xlen_t)c * c, held);
  st.stack = protected_doubles_or_null((R_xlen_t)2 * c * c, held);
  st.block_factor = protected_doubles_or_null((R_xlen_t)c * c, held);
  if (st.block == nullptr || st.block_first == nullptr ||
      st.block_constant == nullptr || st.support_first == nullptr ||
      st.support_constant == nullptr || st.acc == nullptr ||
      st.stack == nullptr || st.block_factor == nullptr)
    return R_NilValue;
  SEXP result = alloc_vector_or_null(VECSXP, in.S);
  if (result == R_NilValue) return R_NilValue;
  PROTECT(result);
  ++*held;
  for (int j = 0; j < in.S; ++j) {
    // A failure in any support discards all results and returns R_NilValue.
    if (support_record(in, j, &st, result) == R_NilValue) return R_NilValue;
  }
  return result;
}

}  // namespace

SEXP C_vask_incomplete_or_supports(SEXP y, SEXP post_a_index,
                                   SEXP post_obs_index, SEXP date_table,
                                   SEXP row_list, SEXP row_units,
                                   SEXP row_weights, SEXP covariates,
                                   SEXP supports, SEXP multipliers,
                                   SEXP control) {
  // Releases whatever or_supports protected and restores the R_alloc mark on every path.
  const void *mark = vmaxget();
  int held = 0;
  SEXP out = R_NilValue;
  SupportsInput in;
  if (read_supports_input(y, post_a_index, post_obs_index, date_table, row_list,
                          row_units, row_weights, covariates, supports,
                          multipliers, control, &in))
    out = or_supports(in, &held);
  vmaxset(mark);
  UNPROTECT(held);
  return out;
}
