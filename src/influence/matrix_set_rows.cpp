// C_vask_matrix_set_rows: writes a block of source rows, or selected source
// columns with signs or multipliers, into a target matrix the caller owns.
// Everything is validated before the first write; FALSE leaves the target as
// it was. A target that is shared, deferred (ALTREP) or overlapped by any
// vector the call reads answers FALSE, so no value is read after it was
// overwritten.
#include "influence/influence.h"

#include <cstring>

namespace {

// The target is written through, the source only read.
struct Target {
  double *values;
  R_xlen_t rows;
  R_xlen_t cols;
};
struct Source {
  const double *values;
  R_xlen_t rows;
  R_xlen_t cols;
};

// The target's shape; its storage is fetched by writable_target once the
// request has been validated.
bool read_target(SEXP x, Target *m) {
  int rows = 0, cols = 0;
  if (!read_double_matrix_dims(x, &rows, &cols)) return false;
  m->values = nullptr;
  m->rows = rows;
  m->cols = cols;
  return true;
}

// Fetches the target's storage when it may be written while the `count`
// vectors in `read` are read.
bool writable_target(SEXP x, const SEXP *read, int count, Target *m) {
  if (!writable_beside(x, read, count)) return false;
  m->values = static_cast<double *>(writable_storage_or_null(x));
  return m->values != nullptr;
}

bool read_source(SEXP x, Source *m) {
  int rows = 0, cols = 0;
  if (!read_double_matrix_dims(x, &rows, &cols)) return false;
  m->values = doubles_or_null(x);
  m->rows = rows;
  m->cols = cols;
  return m->values != nullptr;
}

bool set_row_block(SEXP target, SEXP spec, SEXP source, Target *dst,
                   const Source &src) {
  if (OBJECT(spec)) return false;
  int64_t start = 0;
  if (!read_scalar_count(spec, &start)) return false;
  if (dst->cols != src.cols || src.rows <= 0 || start <= 0) return false;
  if (dst->rows < src.rows + start - 1) return false;
  const R_xlen_t n = src.rows * src.cols;
  for (R_xlen_t i = 0; i < n; ++i)
    if (!std::isfinite(src.values[i])) return false;
  const SEXP read[] = {spec, source};
  if (!writable_target(target, read, 2, dst)) return false;
  for (R_xlen_t j = 0; j < src.cols; ++j)
    std::memcpy(dst->values + j * dst->rows + (start - 1),
                src.values + j * src.rows,
                static_cast<size_t>(src.rows) * sizeof(double));
  return true;
}

bool set_column_pairs(SEXP target, SEXP spec, SEXP source, Target *dst,
                      const Source &src) {
  if (dst->rows <= 0 || src.rows <= 0) return false;
  SEXP rows = VECTOR_ELT(spec, 0);
  SEXP dst_cols = VECTOR_ELT(spec, 1);
  SEXP src_cols = VECTOR_ELT(spec, 2);
  SEXP multipliers = XLENGTH(spec) >= 4 ? VECTOR_ELT(spec, 3) : R_NilValue;
  if (TYPEOF(dst_cols) != INTSXP || TYPEOF(src_cols) != INTSXP) return false;
  const R_xlen_t pairs = XLENGTH(dst_cols);
  if (XLENGTH(src_cols) != pairs) return false;
  if (multipliers != R_NilValue &&
      (TYPEOF(multipliers) != REALSXP || XLENGTH(multipliers) != pairs))
    return false;

  // A block writes target rows start..start + r - 1; a scatter list writes
  // row_index[i] for each source row i.
  const int *row_index = nullptr;
  R_xlen_t start = 1;
  if (rows == R_NilValue) {
    if (dst->rows != src.rows) return false;
  } else {
    if (TYPEOF(rows) != INTSXP || XLENGTH(rows) != src.rows) return false;
    row_index = ints_or_null(rows);
    if (row_index == nullptr) return false;
    bool consecutive = true;
    for (R_xlen_t i = 0; i < src.rows; ++i) {
      const int r = row_index[i];
      if (r == NA_INTEGER || r < 1 || r > dst->rows) return false;
      if (r != row_index[0] + i) consecutive = false;
    }
    if (consecutive && row_index[0] + src.rows - 1 <= dst->rows) {
      start = row_index[0];
      row_index = nullptr;
    }
  }
  const int *to = ints_or_null(dst_cols);
  const int *from_col = ints_or_null(src_cols);
  const double *factor =
      multipliers == R_NilValue ? nullptr : doubles_or_null(multipliers);
  if (to == nullptr || from_col == nullptr ||
      (multipliers != R_NilValue && factor == nullptr))
    return false;
  for (R_xlen_t t = 0; t < pairs; ++t) {
    if (to[t] == NA_INTEGER || to[t] < 1 || to[t] > dst->cols) return false;
    if (from_col[t] == NA_INTEGER || from_col[t] < 1 ||
        from_col[t] > src.cols)
      return false;
  }

  const SEXP read[] = {source, rows, dst_cols, src_cols, multipliers};
  if (!writable_target(target, read, 5, dst)) return false;
  const double *from = src.values;
  for (R_xlen_t t = 0; t < pairs; ++t) {
    const double h = factor == nullptr ? 1.0 : factor[t];
    const double *in = from + (from_col[t] - 1) * src.rows;
    double *out = dst->values + (to[t] - 1) * dst->rows;
    if (row_index != nullptr) {
      for (R_xlen_t i = 0; i < src.rows; ++i)
        out[row_index[i] - 1] = in[i] * h;
    } else if (h == 1.0) {
      std::memcpy(out + (start - 1), in,
                  static_cast<size_t>(src.rows) * sizeof(double));
    } else if (h == -1.0) {
      for (R_xlen_t i = 0; i < src.rows; ++i) out[start - 1 + i] = -in[i];
    } else {
      for (R_xlen_t i = 0; i < src.rows; ++i) out[start - 1 + i] = in[i] * h;
    }
  }
  return true;
}

}  // namespace

extern "C" SEXP C_vask_matrix_set_rows(SEXP target, SEXP spec, SEXP source) {
  const void *mark = vmaxget();
  bool written = false;
  Target dst;
  Source src;
  if (read_target(target, &dst) && read_source(source, &src)) {
    if (TYPEOF(spec) != VECSXP)
      written = set_row_block(target, spec, source, &dst, src);
    else if (XLENGTH(spec) >= 3)
      written = set_column_pairs(target, spec, source, &dst, src);
  }
  vmaxset(mark);
  return Rf_ScalarLogical(written ? TRUE : FALSE);
}
