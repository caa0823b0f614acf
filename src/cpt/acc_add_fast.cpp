// C_vask_cpt_acc_add_fast: the accumulator's add with the kappa, xi and
// cross blocks formed row by row from the model's per-row vectors, for the
// two fixed layouts (1: two kappa columns, 2: one). The call is checked in
// full, formed entries included, before the record is touched; the updates
// then follow the general add's order, so both adds of the same blocks leave
// the same record.
#include <cmath>

#include "cpt/cpt.h"

namespace {

struct FastRows {
  int layout;
  R_xlen_t m;        // selected rows
  const double *b[5];
  double a[2];       // a_k
  const double *Z, *W, *T;
  int nz, nw, nt;
  bool flag;
};

// Kw and Ky of selected row r.
void row_blocks(const FastRows &f, R_xlen_t r, double kw[2], double ky[2]) {
  if (f.layout == 1) {
    const double b1 = f.b[0][r], b2 = f.b[1][r], b3 = f.b[2][r];
    kw[0] = b2 * b1;
    kw[1] = (1 - b1) * b2 * b3;
    ky[0] = f.b[4][r];
    ky[1] = f.b[4][r];
  } else {
    kw[0] = f.b[0][r];
    ky[0] = f.b[1][r];
  }
}

// Column c of the xi row Xg of selected row r (0 where the column skips it).
double xi_entry(const FastRows &f, R_xlen_t r, int c, const double kw[2],
                const double ky[2]) {
  const int K = f.layout == 1 ? 2 : 1;
  if (c < f.nz) {
    const double z = f.Z[r + f.m * c];
    if (z == 0) return 0;
    double t = 0;  // the row's unit_a increment
    for (int k = 0; k < K; ++k) t += kw[k] * ky[k] * f.a[k];
    return t * z;
  }
  c -= f.nz;
  if (f.layout == 1 && c < f.nw) {
    const double b4 = f.b[3][r];
    const double w = f.W[r + f.m * c];
    if (b4 == 0 || w == 0) return 0;
    return f.a[1] * kw[1] * ky[1] * (w * b4);
  }
  if (f.layout == 1) c -= f.nw;
  double weight = 0;  // w_r
  for (int k = 0; k < K; ++k) weight += f.a[k] * kw[k];
  if (f.flag) {
    if (c == 0) return -weight;
    c -= 1;
  }
  const double t = f.T[r + f.m * c];
  return t == 0 ? 0 : -t * weight;
}

// Entry (row, k) of the cross block P; rows past the Z and W columns are 0.
double cross_entry(const FastRows &f, int row, int k) {
  double sum = 0;
  double kw[2], ky[2];
  if (row < f.nz) {
    const double *z = f.Z + f.m * row;
    for (R_xlen_t r = 0; r < f.m; ++r) {
      if (z[r] == 0) continue;
      row_blocks(f, r, kw, ky);
      sum += kw[k] * z[r];
    }
    return sum;
  }
  row -= f.nz;
  if (f.layout != 1 || row >= f.nw || k != 1) return 0;
  const double *w = f.W + f.m * row;
  for (R_xlen_t r = 0; r < f.m; ++r) {
    if (w[r] == 0) continue;
    row_blocks(f, r, kw, ky);
    sum += kw[1] * w[r] * f.b[3][r];
  }
  return sum;
}

// A double element of a list that the fused add reads: not an object, every
// entry finite, `rows` x cols with `cols` returned (a vector without dim is
// one column). False for anything else.
bool finite_columns(SEXP x, R_xlen_t rows, int *cols, const double **values) {
  if (TYPEOF(x) != REALSXP || OBJECT(x)) return false;
  if (Rf_getAttrib(x, R_DimSymbol) == R_NilValue) {
    if (XLENGTH(x) != rows) return false;
    *cols = 1;
  } else {
    int r = 0;
    if (!read_double_matrix_dims(x, &r, cols) || r != rows) return false;
  }
  *values = doubles_or_null(x);
  return *values != nullptr &&
         all_finite(*values, rows * static_cast<R_xlen_t>(*cols));
}

bool matrix_with_columns(SEXP x, R_xlen_t rows, int cols,
                         const double **values) {
  int found = 0;
  return Rf_getAttrib(x, R_DimSymbol) != R_NilValue &&
         finite_columns(x, rows, &found, values) && found == cols;
}

// An integral count in [0, limit] given as a double; NaN, infinities,
// fractions and values out of range are refused rather than truncated.
bool count_in_range(double v, int limit, int *count) {
  if (!(v >= 0 && v <= limit) || v != std::floor(v)) return false;
  *count = static_cast<int>(v);
  return true;
}

// Calls visit(values, cols) for every non-NULL element of the Xc list in
// order; false at the first element that is not a finite double block of n
// rows (nothing is visited after it).
template <typename Visit>
bool each_xc_block(SEXP xc_list, R_xlen_t n, Visit visit) {
  for (R_xlen_t e = 0; e < XLENGTH(xc_list); ++e) {
    SEXP x = VECTOR_ELT(xc_list, e);
    if (x == R_NilValue) continue;
    int cols = 0;
    const double *values = nullptr;
    if (!finite_columns(x, n, &cols, &values)) return false;
    visit(values, cols);
  }
  return true;
}

enum Answer { kNull, kFalse, kTrue };

// Reads the layout's parameters, vectors and matrices into `f`.
Answer read_layout(const CptAccumulator *acc, const double *par,
                   R_xlen_t n_par, SEXP vectors, SEXP matrices, R_xlen_t m,
                   FastRows *f) {
  const bool one = f->layout == 1;
  if (acc->K != (one ? 2 : 1)) return kFalse;
  if (n_par != (one ? 5 : 3)) return kFalse;
  const double p0 = par[0], p1 = one ? par[1] : 1;
  if (!std::isfinite(p0) || p0 == 0 || !std::isfinite(p1) || p1 == 0)
    return kFalse;
  f->a[0] = 1 / p0;
  f->a[1] = -1 / p1;
  int flag = 0;
  f->nw = 0;
  if (!count_in_range(par[one ? 2 : 1], acc->C, &f->nz) ||
      (one && !count_in_range(par[3], acc->C, &f->nw)) ||
      !count_in_range(par[one ? 4 : 2], 1, &flag))
    return kFalse;
  f->flag = flag != 0;

  const int n_vec = one ? 5 : 2;
  if (XLENGTH(vectors) != n_vec) return kFalse;
  for (int v = 0; v < n_vec; ++v) {
    SEXP x = VECTOR_ELT(vectors, v);
    if (Rf_getAttrib(x, R_DimSymbol) != R_NilValue) return kFalse;
    int cols = 0;
    if (!finite_columns(x, m, &cols, &f->b[v])) return kFalse;
  }

  if (XLENGTH(matrices) != (one ? 3 : 2)) return kFalse;
  f->Z = f->W = f->T = nullptr;
  if (f->nz > 0 && !matrix_with_columns(VECTOR_ELT(matrices, 0), m, f->nz, &f->Z))
    return kFalse;
  if (f->nw > 0 && !matrix_with_columns(VECTOR_ELT(matrices, 1), m, f->nw, &f->W))
    return kFalse;
  SEXP t = VECTOR_ELT(matrices, one ? 2 : 1);
  f->nt = 0;
  if (t != R_NilValue) {
    if (Rf_getAttrib(t, R_DimSymbol) == R_NilValue ||
        !finite_columns(t, m, &f->nt, &f->T))
      return kFalse;
  }
  if (static_cast<int64_t>(f->flag) + f->nz + f->nw + f->nt != acc->C)
    return kFalse;
  return kTrue;
}

// Every formed entry the general add would require finite: the kappa blocks
// and their products, the xi rows and the cross block.
bool formed_entries_finite(const FastRows &f, int K, int C) {
  double kw[2], ky[2];
  for (R_xlen_t r = 0; r < f.m; ++r) {
    row_blocks(f, r, kw, ky);
    for (int k = 0; k < K; ++k)
      if (!std::isfinite(kw[k]) || !std::isfinite(ky[k]) ||
          !std::isfinite(kw[k] * ky[k]))
        return false;
    for (int c = 0; c < C; ++c)
      if (!std::isfinite(xi_entry(f, r, c, kw, ky))) return false;
  }
  for (int c = 0; c < C; ++c)
    for (int k = 0; k < K; ++k)
      if (!std::isfinite(cross_entry(f, c, k))) return false;
  return true;
}

SEXP add_fast(SEXP acc_ptr, SEXP layout, SEXP units, SEXP sel, SEXP vectors,
              SEXP matrices, SEXP xc_list, SEXP params, SEXP unit_grid,
              SEXP unit_cluster) {
  CptAccumulator *acc = live_accumulator(acc_ptr);
  if (acc == nullptr) return R_NilValue;
  const int *layout_value = int_vector_of_length(layout, 1);
  if (layout_value == nullptr) return R_NilValue;
  FastRows f;
  f.layout = layout_value[0];
  if (f.layout != 1 && f.layout != 2) return R_NilValue;
  if (TYPEOF(units) != INTSXP || TYPEOF(sel) != INTSXP ||
      TYPEOF(unit_grid) != INTSXP || TYPEOF(unit_cluster) != INTSXP ||
      TYPEOF(vectors) != VECSXP || TYPEOF(matrices) != VECSXP ||
      TYPEOF(xc_list) != VECSXP || TYPEOF(params) != REALSXP ||
      OBJECT(params))
    return R_NilValue;
  const R_xlen_t n = XLENGTH(units);
  if (n == 0) return Rf_ScalarLogical(TRUE);
  const R_xlen_t m = XLENGTH(sel);
  const int *unit = int_vector_of_length(units, n);
  const int *rows = int_vector_of_length(sel, m);
  const int *grid_of = int_vector_of_length(unit_grid, acc->U);
  const int *cluster_of = int_vector_of_length(unit_cluster, acc->U);
  const double *par = doubles_or_null(params);
  if (unit == nullptr || rows == nullptr || grid_of == nullptr ||
      cluster_of == nullptr || par == nullptr)
    return R_NilValue;
  if (!unit_indices_in_range(acc, unit, n, grid_of, cluster_of))
    return R_NilValue;
  for (R_xlen_t r = 0; r < m; ++r)
    if (rows[r] < 1 || rows[r] > n) return R_NilValue;

  // The Xc columns, over all n rows.
  int64_t xc_columns = 0;
  if (!each_xc_block(xc_list, n, [&xc_columns](const double *, int cols) {
        xc_columns += cols;
      }) ||
      xc_columns != acc->C)
    return Rf_ScalarLogical(FALSE);

  f.m = m;
  const Answer read =
      read_layout(acc, par, XLENGTH(params), vectors, matrices, m, &f);
  if (read != kTrue) return read == kNull ? R_NilValue : Rf_ScalarLogical(FALSE);
  const int K = acc->K, C = acc->C;
  if (!formed_entries_finite(f, K, C)) return Rf_ScalarLogical(FALSE);

  // Nothing was refused: apply, in the general add's order.
  const int64_t G = acc->G, D = acc->D, U = acc->U;
  for (int c = 0; c < C; ++c)
    for (int k = 0; k < K; ++k) {
      const double p = cross_entry(f, c, k);
      acc->cross_sum[C * k + c] += p;
    }
  double kw[2], ky[2];
  for (int k = 0; k < K; ++k) {
    double column_sum = 0;
    for (R_xlen_t r = 0; r < m; ++r) {
      const int u = unit[rows[r] - 1] - 1;
      row_blocks(f, r, kw, ky);
      const double y = kw[k] * ky[k];
      acc->grid_kappa[G * k + grid_of[u] - 1] += y;
      acc->cluster_kappa[D * k + cluster_of[u] - 1] += kw[k];
      acc->unit_a[u] += y * f.a[k];
      if (acc->keep_rows) acc->unit_kappa[U * k + u] += kw[k];
      column_sum += kw[k];
    }
    acc->kappa_total[k] += column_sum;
  }
  for (int c = 0; c < C; ++c)
    for (R_xlen_t r = 0; r < m; ++r) {
      const int u = unit[rows[r] - 1] - 1;
      row_blocks(f, r, kw, ky);
      const double v = xi_entry(f, r, c, kw, ky);
      if (v != 0) acc->grid_xi[G * c + grid_of[u] - 1] += v;
    }
  int c = 0;
  each_xc_block(xc_list, n, [&](const double *values, int cols) {
    for (int j = 0; j < cols; ++j, ++c) {
      const double *column = values + n * j;
      for (R_xlen_t i = 0; i < n; ++i) {
        const int u = unit[i] - 1;
        if (column[i] != 0)
          acc->cluster_xi[D * c + cluster_of[u] - 1] += column[i];
        if (acc->keep_rows) acc->unit_xi[U * c + u] += column[i];
      }
    }
  });
  acc->rows_added += static_cast<double>(n);
  return Rf_ScalarLogical(TRUE);
}

}  // namespace

extern "C" SEXP C_vask_cpt_acc_add_fast(SEXP acc, SEXP layout, SEXP units,
                                        SEXP sel, SEXP vectors, SEXP matrices,
                                        SEXP xc_list, SEXP params,
                                        SEXP unit_grid, SEXP unit_cluster) {
  const void *mark = vmaxget();
  SEXP result = add_fast(acc, layout, units, sel, vectors, matrices, xc_list,
                         params, unit_grid, unit_cluster);
  vmaxset(mark);
  return result;
}
