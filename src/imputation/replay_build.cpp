// C_vask_ia_cell_replay_build: per imputation cell, the units posted at both
// dates with their outcome changes, imputed predictions, selection
// probabilities and scores, augmented changes and design rows, which the
// augmented influence chunk replays.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "imputation/imputation.h"

namespace {

// Relative threshold of the column rank: a pivot counts while its
// magnitude exceeds this share of the first (largest) pivot.
constexpr double kReplayRankTolerance = 1e-7;

// One requested cell, walked before anything is allocated.
struct ReplayCell {
  int cohort;
  int n;          // rows recorded
  int batches;
  int rank;
  int *rows;      // 1-based F rows, cohort order
  double *d, *m, *q, *score, *ytilde;
  double *Z, *X;  // n x nz, n x nf (column-major)
};

struct ReplayInputs {
  SelPanel panel;
  ImpData data;
  const SelSpec *backend;
  SEXP cells, groups, q_of_cell;
  const double *F;
  int f_rows, f_cols;
  int chunk;  // 0: the whole cohort at once
  const int *zc, *fc;  // 1-based columns of the core's Z and of F
  int nz, nf;
};

// The imputed prediction of cell `cid`: its group's kept columns and
// slopes, the cell's L and alpha (0 when absent).
bool read_replay_prediction(const ReplayInputs &in, int cid, int *cohort,
                            ImpLinear *fit, double *L) {
  SEXP cell = imp_list_at(in.cells, cid);
  int g = 0, p = 0;
  if (TYPEOF(cell) != VECSXP || !index_element(cell, "group_id", false, 0, &g) ||
      !index_element(cell, "cohort_index", false, 0, cohort) || *cohort < 1 ||
      *cohort > in.panel.h || !real_element(cell, "L", L))
    return false;
  SEXP group = imp_list_at(in.groups, g);
  if (TYPEOF(group) != VECSXP || !index_element(group, "p", false, 0, &p) ||
      p < 0 || p > kMaxImpSlopes ||
      !read_imp_linear(group, "kept_cols_F", "beta", nullptr, in.f_cols,
                       kMaxImpSlopes, fit) ||
      fit->n != p)
    return false;
  return list_element(cell, "alpha") == R_NilValue ||
         real_element(cell, "alpha", &fit->alpha);
}

// Column rank of the n x nz record design: the pivots of a column-pivoted
// QR are its row maxima (each pivot dominates the rest of its row).
bool design_rank(const double *Z, int n, int nz, int *rank) {
  *rank = 0;
  if (n == 0 || nz == 0) return true;
  const int steps = n < nz ? n : nz;
  double *A = sel_doubles((size_t)n * nz), *S = sel_doubles((size_t)steps * nz);
  if (A == nullptr || S == nullptr) return false;
  std::memcpy(A, Z, sizeof(double) * (size_t)n * nz);
  if (!pivoted_qr_compress(A, n, nz, n, S)) return false;
  double first = 0.0;
  for (int i = 0; i < steps; ++i) {
    double pivot = 0.0;
    for (int c = 0; c < nz; ++c) pivot = std::fmax(pivot, std::fabs(S[(size_t)c * steps + i]));
    if (i == 0) first = pivot;
    if (first > 0.0 && pivot > kReplayRankTolerance * first) ++*rank;
  }
  return true;
}

// Walks cell `cid`'s cohort in batches and records its units posted at both
// dates; false on any unusable record or value.
bool walk_cell(const ReplayInputs &in, int cid, ReplayCell *out) {
  const SelPanel &panel = in.panel;
  ImpLinear fit;
  double L = 0.0;
  AugCell cell;
  if (!read_replay_prediction(in, cid, &out->cohort, &fit, &L) ||
      !prepare_aug_cell(in.backend, panel, in.data, in.cells, in.q_of_cell, cid,
                        &cell))
    return false;
  const int first = panel.cohort_start[out->cohort - 1];
  const int last = panel.cohort_end[out->cohort - 1];
  const int size = last >= first ? last - first + 1 : 0;
  const int step = in.chunk == 0 || in.chunk > size ? size : in.chunk;
  const size_t cap = (size_t)size + 1;
  out->rows = sel_ints(cap);
  out->d = sel_doubles(cap);
  out->m = sel_doubles(cap);
  out->q = sel_doubles(cap);
  out->score = sel_doubles(cap);
  out->ytilde = sel_doubles(cap);
  if (!out->rows || !out->d || !out->m || !out->q || !out->score || !out->ytilde)
    return false;
  out->n = 0;
  out->batches = 0;
  R_xlen_t hints[3] = {-1, -1, -1};
  for (int64_t start = first; start <= last; start += step) {
    ++out->batches;
    const int64_t stop = last - start < step ? last : start + step - 1;
    // Without postings at one of the dates no unit is present at both.
    if (!cell.posted) continue;
    for (int64_t k = start; k <= stop; ++k) {
      const int u = panel.cohort_order[k - 1] - 1;
      const double m = imp_predict(fit, in.F, in.f_rows, u, L);
      AugUnit unit;
      if (!evaluate_aug_unit(cell, in.backend, panel, u, m, hints, &unit))
        return false;
      if (unit.R != 1) continue;
      const int at = out->n++;
      out->rows[at] = u + 1;
      out->d[at] = unit.dy;
      out->m[at] = m;
      out->q[at] = unit.q;
      // The logit score of an observed row of the selection model.
      out->score[at] = unit.modelled ? 1.0 - unit.q : 0.0;
      out->ytilde[at] = unit.ytilde;
    }
  }
  const int n = out->n;
  out->Z = sel_doubles((size_t)n * in.nz + 1);
  out->X = sel_doubles((size_t)n * in.nf + 1);
  if (out->Z == nullptr || out->X == nullptr) return false;
  for (int i = 0; i < n; ++i) {
    const size_t u = (size_t)out->rows[i] - 1;
    for (int c = 0; c < in.nz; ++c) {
      const double v = panel.Z[(size_t)(in.zc[c] - 1) * panel.g + u];
      if (!std::isfinite(v)) return false;
      out->Z[(size_t)c * n + i] = v;
    }
    for (int c = 0; c < in.nf; ++c) {
      const double v = in.F[(size_t)(in.fc[c] - 1) * in.f_rows + u];
      if (!std::isfinite(v)) return false;
      out->X[(size_t)c * n + i] = v;
    }
  }
  return design_rank(out->Z, n, in.nz, &out->rank);
}

// 1-based columns, each in 1..limit.
bool columns_within(const int *cols, int n, int limit) {
  for (int k = 0; k < n; ++k)
    if (cols[k] < 1 || cols[k] > limit) return false;
  return true;
}

SEXP double_copy(const double *values, int n) {
  SEXP v = alloc_vector_or_null(REALSXP, n);
  if (v != R_NilValue && n > 0) std::memcpy(REAL(v), values, sizeof(double) * n);
  return v;
}

SEXP matrix_copy(const double *values, int rows, int cols) {
  SEXP v = alloc_double_matrix_or_null(rows, cols);
  if (v != R_NilValue && (size_t)rows * cols > 0)
    std::memcpy(REAL(v), values, sizeof(double) * (size_t)rows * cols);
  return v;
}

// The replay record of one cell, unprotected, or R_NilValue.
SEXP replay_record(const ReplayCell &c, int nz, int nf) {
  static const char *const names[] = {"rows", "d",      "m", "q",     "score",
                                      "ytilde", "Z",   "X", "cohort"};
  SEXP record = imp_named_list(9, names);
  if (record == R_NilValue) return R_NilValue;
  PROTECT(record);
  SEXP rows = alloc_vector_or_null(INTSXP, c.n);
  bool ok = rows != R_NilValue;
  if (ok) {
    SET_VECTOR_ELT(record, 0, rows);
    if (c.n > 0) std::memcpy(INTEGER(rows), c.rows, sizeof(int) * c.n);
  }
  const double *columns[5] = {c.d, c.m, c.q, c.score, c.ytilde};
  for (int k = 0; ok && k < 5; ++k) {
    SEXP v = double_copy(columns[k], c.n);
    ok = v != R_NilValue;
    if (ok) SET_VECTOR_ELT(record, 1 + k, v);
  }
  SEXP Z = ok ? matrix_copy(c.Z, c.n, nz) : R_NilValue;
  ok = ok && Z != R_NilValue;
  if (ok) SET_VECTOR_ELT(record, 6, Z);
  SEXP X = ok ? matrix_copy(c.X, c.n, nf) : R_NilValue;
  ok = ok && X != R_NilValue;
  if (ok) SET_VECTOR_ELT(record, 7, X);
  SEXP cohort = ok ? alloc_vector_or_null(INTSXP, 1) : R_NilValue;
  ok = ok && cohort != R_NilValue;
  if (ok) {
    INTEGER(cohort)[0] = c.cohort;
    SET_VECTOR_ELT(record, 8, cohort);
  }
  UNPROTECT(1);
  return ok ? record : R_NilValue;
}

}  // namespace

SEXP C_vask_ia_cell_replay_build(SEXP spec, SEXP core, SEXP data, SEXP F,
                                 SEXP cids, SEXP z_cols, SEXP f_cols,
                                 SEXP chunk_rows) {
  static const char *const names[] = {"records", "rank", "batches"};
  const void *mark = vmaxget();
  int held = 0;
  bool built = false;
  SEXP result = R_NilValue, records = R_NilValue, rank = R_NilValue,
       batches = R_NilValue;
  ReplayInputs in;
  std::memset(&in, 0, sizeof(in));
  SelSpec backend;
  std::memset(&backend, 0, sizeof(backend));
  ImpCore counts;
  SEXP backend_record = list_element(spec, "selection_backend");
  int n_cids = 0;
  int *ids = nullptr;
  ReplayCell *cell = nullptr;
  if (TYPEOF(spec) != VECSXP || (backend_record != R_NilValue &&
                                 !read_sel_spec(backend_record, &backend)))
    goto done;
  in.backend = backend_record == R_NilValue ? nullptr : &backend;
  in.cells = list_element(spec, "cells");
  in.groups = list_element(spec, "groups");
  in.q_of_cell = list_element(spec, "q_of_cell");
  // The selection design is read from the core; singleton units are never
  // posted at two dates, so their tables are not needed.
  if (TYPEOF(in.cells) != VECSXP || TYPEOF(in.groups) != VECSXP ||
      !read_imp_data(data, &in.data) ||
      !read_aug_state(core, data, false, &in.panel) ||
      !read_imp_core(core, 0, &counts) || counts.N != in.panel.g ||
      counts.h != in.panel.h ||
      !read_double_matrix_dims(F, &in.f_rows, &in.f_cols) ||
      in.f_rows != in.panel.g || !read_chunk_rows_arg(chunk_rows, &in.chunk))
    goto done;
  in.F = doubles_or_null(F);
  if (in.F == nullptr) goto done;
  if (TYPEOF(cids) != INTSXP && TYPEOF(cids) != REALSXP) goto done;
  if (TYPEOF(z_cols) != INTSXP && TYPEOF(z_cols) != REALSXP) goto done;
  if (TYPEOF(f_cols) != INTSXP && TYPEOF(f_cols) != REALSXP) goto done;
  ids = read_id_values(cids, &n_cids);
  in.zc = read_id_values(z_cols, &in.nz);
  in.fc = read_id_values(f_cols, &in.nf);
  if (ids == nullptr || in.zc == nullptr || in.fc == nullptr) goto done;
  if (in.nz == 0 && in.backend != nullptr) {
    in.zc = backend.slope_cols;
    in.nz = backend.n_slope;
  }
  if (!columns_within(ids, n_cids, (int)std::min<R_xlen_t>(XLENGTH(in.cells), INT_MAX)) ||
      !columns_within(in.zc, in.nz, in.panel.z_cols) ||
      !columns_within(in.fc, in.nf, in.f_cols))
    goto done;
  cell = (ReplayCell *)scratch_or_null((size_t)n_cids + 1, sizeof(ReplayCell));
  if (cell == nullptr) goto done;
  for (int k = 0; k < n_cids; ++k)
    if (!walk_cell(in, ids[k], &cell[k])) goto done;

  result = imp_named_list(3, names);
  if (result == R_NilValue) goto done;
  PROTECT(result);
  ++held;
  records = alloc_vector_or_null(VECSXP, n_cids);
  if (records == R_NilValue) goto done;
  SET_VECTOR_ELT(result, 0, records);
  rank = alloc_vector_or_null(INTSXP, n_cids);
  if (rank == R_NilValue) goto done;
  SET_VECTOR_ELT(result, 1, rank);
  batches = alloc_vector_or_null(INTSXP, n_cids);
  if (batches == R_NilValue) goto done;
  SET_VECTOR_ELT(result, 2, batches);
  for (int k = 0; k < n_cids; ++k) {
    SEXP record = replay_record(cell[k], in.nz, in.nf);
    if (record == R_NilValue) goto done;
    SET_VECTOR_ELT(records, k, record);
    INTEGER(rank)[k] = cell[k].rank;
    INTEGER(batches)[k] = cell[k].batches;
  }
  built = true;

done:
  UNPROTECT(held);
  vmaxset(mark);
  return built ? result : R_NilValue;
}
