// Chunked square-root compression of a cell's weighted regression: every
// chunk of rows is reduced to its pivoted QR factor and merged into the
// running factor, so a cell of any size costs O(chunk x (p + 2)) memory.
#include <climits>
#include <cmath>
#include <cstring>

#include "imputation/imputation.h"

namespace {

// Squared norm of rows [from, m) of column c.
double tail_squared_norm(const double *col, int from, int m) {
  // Returns 0 when from >= m, which is what the last reflection step gets for its trailing
  // columns.
  double sum = 0.0;
  for (int i = from; i < m; ++i) sum += col[i] * col[i];
  return sum;
}

}  // namespace

// Householder QR with column pivoting on the column-major m x n block A (leading dimension lda),
// which it overwrites. It writes R's upper triangle into S_out as a steps x n column-major matrix,
// with each column put back in its input position, so S_out' S_out equals A' A. It returns false
// on non-finite input or output, or when scratch cannot be allocated.
bool pivoted_qr_compress(double *A, int m, int n, int lda, double *S_out) {
  // Example: a 2-row chunk with 4 columns gets 2 reflections, and S_out is 2 x 4.
  const int steps = m < n ? m : n;
  for (int c = 0; c < n; ++c)
    for (int i = 0; i < m; ++i)
      if (!std::isfinite(A[(size_t)c * lda + i])) return false;
  // perm records which input column now sits in each position; the extra slot keeps the request
  // nonzero when n is 0.
  double *norms = sel_doubles((size_t)n + 1);
  int *perm = sel_ints((size_t)n + 1);
  if (norms == nullptr || perm == nullptr) return false;
  for (int c = 0; c < n; ++c) {
    perm[c] = c;
    // These are the squared norms of whole columns, used only to choose pivots.
    norms[c] = tail_squared_norm(A + (size_t)c * lda, 0, m);
  }
  for (int j = 0; j < steps; ++j) {
    // The column with the largest remaining tail norm becomes the pivot, and a strict > keeps the
    // lowest index on ties.
    int best = j;
    for (int c = j + 1; c < n; ++c)
      if (norms[c] > norms[best]) best = c;
    // Whole columns are swapped, including rows above j that are already reduced, and norms and
    // perm move with them so perm[j] stays the input index of position j.
    if (best != j) {
      double *a = A + (size_t)j * lda, *b = A + (size_t)best * lda;
      for (int i = 0; i < m; ++i) {
        const double tmp = a[i];
        a[i] = b[i];
        b[i] = tmp;
      }
      const double tn = norms[j];
      norms[j] = norms[best];
      norms[best] = tn;
      const int tp = perm[j];
      perm[j] = perm[best];
      perm[best] = tp;
    }
    double *v = A + (size_t)j * lda;
    // Norm of the part below the diagonal by scaled accumulation.
    double scale = 0.0;
    // Dividing by the largest magnitude before squaring keeps very large or very small entries
    // from overflowing or underflowing the sum.
    for (int i = j + 1; i < m; ++i) scale = std::fmax(scale, std::fabs(v[i]));
    double below = 0.0;
    if (scale > 0.0) {
      double ratios = 0.0;
      for (int i = j + 1; i < m; ++i) {
        const double r = v[i] / scale;
        ratios += r * r;
      }
      below = scale * std::sqrt(ratios);
    }
    // below == 0 means the column is already zero under the diagonal, so no reflection is built.
    if (below > 0.0) {
      const double d = v[j];
      // g takes the sign opposite to d, so d - g never cancels. Example: d = 3, below = 4 gives g
      // = -5, tau = 1.6 and inv = 1/8.
      const double g = -std::copysign(std::hypot(d, below), d);
      const double tau = (g - d) / g;
      const double inv = 1.0 / (d - g);
      // The scaled entries form the reflector with an implicit 1 at row j, so H = I - tau v v'.
      // Row j then holds R's diagonal, and the reflector entries below it are never copied out.
      for (int i = j + 1; i < m; ++i) v[i] *= inv;
      v[j] = g;
      for (int c = j + 1; c < n; ++c) {
        double *col = A + (size_t)c * lda;
        // t starts with col[j] because of the implicit unit entry of v.
        double t = col[j];
        for (int i = j + 1; i < m; ++i) t += v[i] * col[i];
        t *= tau;
        col[j] -= t;
        for (int i = j + 1; i < m; ++i) col[i] -= v[i] * t;
        // The tail norm is recomputed from row j+1 rather than downdated, so rounding does not
        // build up in the pivot choice.
        norms[c] = tail_squared_norm(col, j + 1, m);
      }
    } else {
      // The pivot for the next step still has to ignore row j, so the norms shrink here too.
      for (int c = j + 1; c < n; ++c)
        norms[c] = tail_squared_norm(A + (size_t)c * lda, j + 1, m);
    }
  }
  // Entries below the diagonal stay zero because only rows 0..k of column k are copied.
  std::memset(S_out, 0, sizeof(double) * (size_t)steps * n);
  for (int k = 0; k < n; ++k) {
    const double *col = A + (size_t)k * lda;
    const int top = k + 1 < m ? k + 1 : m;
    // perm[k] sends position k back to its input column, so the output columns follow the caller's
    // column order.
    double *dest = S_out + (size_t)perm[k] * steps;
    for (int i = 0; i < top && i < steps; ++i) {
      // On this failure S_out may already be partly written.
      if (!std::isfinite(col[i])) return false;
      dest[i] = col[i];
    }
  }
  return true;
}

bool wls_start(WlsAccumulator *acc, int p, bool intercept, double L, int cap) {
  // Zeroing first sets every counter to 0 and every pointer to null, even when the function then
  // returns false.
  std::memset(acc, 0, sizeof(*acc));
  if (p < 0 || p > kMaxImpSlopes || cap < 1) return false;
  acc->p = p;
  acc->intercept = intercept;
  // Columns are the optional intercept, then p slopes, then the response last. Example: p = 2 with
  // an intercept gives q = 4.
  acc->q = p + (intercept ? 1 : 0) + 1;
  acc->cap = cap;
  acc->L = L;
  const size_t q = (size_t)acc->q, slopes = (size_t)p + 1;
  acc->sumZ = sel_doubles(slopes);
  acc->colmax = sel_doubles(slopes);
  acc->anchor = sel_doubles(slopes);
  acc->chunk_z = sel_doubles(slopes);
  acc->chunk_anchor = sel_doubles(slopes);
  acc->constant = sel_ints(slopes);
  acc->chunk_constant = sel_ints(slopes);
  // A factor never has more than q rows, so q*q is enough. stack holds two such factors one above
  // the other.
  acc->factor = sel_doubles(q * q);
  acc->stack = sel_doubles(2 * q * q);
  acc->merged = sel_doubles(q * q);
  // The chunk is column-major with leading dimension cap, one column per augmented variable.
  acc->chunk = static_cast<double *>(scratch_or_null((size_t)cap * q, sizeof(double)));
  if (acc->sumZ == nullptr || acc->colmax == nullptr || acc->anchor == nullptr ||
      acc->chunk_z == nullptr || acc->chunk_anchor == nullptr ||
      acc->constant == nullptr || acc->chunk_constant == nullptr ||
      acc->factor == nullptr || acc->stack == nullptr ||
      acc->merged == nullptr || acc->chunk == nullptr)
    return false;
  for (int k = 0; k < p; ++k) {
    acc->sumZ[k] = acc->colmax[k] = acc->anchor[k] = 0.0;
    // Every slope starts as constant until a row shows otherwise.
    acc->constant[k] = 1;
  }
  return true;
}

bool wls_add(WlsAccumulator *acc, const double *F, int f_rows,
             const ImpRecipe &recipe, int unit, double y, double w) {
  // A full chunk is flushed before the row is checked, so the chunk never grows past cap rows.
  if (acc->m == acc->cap && !wls_flush(acc)) return false;
  // !(w > 0.0) also rejects a NaN weight.
  if (!std::isfinite(w) || !(w > 0.0) || !std::isfinite(y)) return false;
  // Scaling each row by sqrt(w) makes the squared entries sum to weighted cross-products, for
  // example (r x)^2 = w x^2.
  const double r = std::sqrt(w);
  const int i = acc->m;
  const size_t ld = (size_t)acc->cap;
  int col = 0;
  if (acc->intercept) {
    // When the recipe names an intercept column, the unit's value there must be exactly 1.0. F is
    // column-major with f_rows rows.
    if (recipe.intercept_col >= 0 &&
        F[(size_t)recipe.intercept_col * f_rows + unit] != 1.0)
      return false;
    acc->chunk[i] = r;
    col = 1;
  }
  for (int k = 0; k < acc->p; ++k) {
    const double x = F[(size_t)recipe.slope_col[k] * f_rows + unit];
    const double lx = acc->L * x;
    // Checking lx catches overflow from the multiplier L even when x is finite.
    if (!std::isfinite(x) || !std::isfinite(lx)) return false;
    acc->chunk[(size_t)(col + k) * ld + i] = lx * r;
    // colmax and chunk_z use the raw x, without L.
    acc->colmax[k] = std::fmax(acc->colmax[k], std::fabs(x));
    // The chunk's first row resets the anchor, the constant flag and the sum. Later rows compare
    // against the anchor with exact equality.
    if (i == 0) {
      acc->chunk_anchor[k] = lx;
      acc->chunk_constant[k] = 1;
      acc->chunk_z[k] = 0.0;
    } else if (lx != acc->chunk_anchor[k]) {
      acc->chunk_constant[k] = 0;
    }
    acc->chunk_z[k] += x * w;
  }
  acc->chunk[(size_t)(acc->q - 1) * ld + i] = r * y;
  // The weight totals restart with each chunk and reach the cell totals only in wls_flush.
  if (i == 0) acc->chunk_w = acc->chunk_wy = 0.0;
  acc->chunk_w += w;
  acc->chunk_wy += w * y;
  acc->m = i + 1;
  return true;
}

bool wls_flush(WlsAccumulator *acc) {
  const int m = acc->m, q = acc->q;
  // An empty chunk leaves the state unchanged, so an extra flush does nothing.
  if (m == 0) return true;
  for (int k = 0; k < acc->p; ++k) acc->sumZ[k] += acc->chunk_z[k];
  const int chunk_k = m < q ? m : q;
  // The chunk factor goes straight under the running factor in `stack`.
  const int stacked = acc->k + chunk_k;
  // merged is free at this point, so it holds the chunk factor.
  double *chunk_factor = acc->merged;
  if (!pivoted_qr_compress(acc->chunk, m, q, acc->cap, chunk_factor)) return false;
  // This records stacked even for the first chunk, when it equals chunk_k.
  if (stacked > acc->max_chunk_merge_rows) acc->max_chunk_merge_rows = stacked;
  if (acc->rows == 0) {
    for (int k = 0; k < acc->p; ++k) {
      acc->anchor[k] = acc->chunk_anchor[k];
      acc->constant[k] = acc->chunk_constant[k];
    }
  } else {
    // A slope stays constant only if it was constant in every chunk so far and every anchor
    // matched.
    for (int k = 0; k < acc->p; ++k)
      acc->constant[k] = acc->constant[k] && acc->chunk_constant[k] &&
                         acc->chunk_anchor[k] == acc->anchor[k];
  }
  if (acc->k == 0) {
    acc->n_compressions += 1;
    std::memcpy(acc->factor, chunk_factor, sizeof(double) * (size_t)chunk_k * q);
    acc->k = chunk_k;
  } else {
    // Two compressions are counted: the chunk itself and the merge of the stacked factors.
    acc->n_compressions += 2;
    // The stack has leading dimension stacked, with each column holding the running factor's k
    // rows above the chunk's rows. Since each factor's cross-product equals that of its rows, the
    // merged factor keeps the cross-product of every row seen.
    for (int c = 0; c < q; ++c) {
      double *dest = acc->stack + (size_t)c * stacked;
      std::memcpy(dest, acc->factor + (size_t)c * acc->k, sizeof(double) * acc->k);
      std::memcpy(dest + acc->k, chunk_factor + (size_t)c * chunk_k,
                  sizeof(double) * chunk_k);
    }
    // Example: k = 4, q = 4 and a 100-row chunk give chunk_k = 4, stacked = 8 and merged_k = 4.
    const int merged_k = stacked < q ? stacked : q;
    // Writing into factor is possible here because its old contents were already copied into
    // stack.
    if (!pivoted_qr_compress(acc->stack, stacked, q, stacked, acc->factor))
      return false;
    acc->k = merged_k;
  }
  // Cell totals change only after both compressions succeed.
  acc->rows += m;
  acc->weight_mass += acc->chunk_w;
  acc->sum_wy += acc->chunk_wy;
  acc->m = 0;
  return true;
}

namespace {

SEXP copy_doubles(const double *v, int n) {
  SEXP out = alloc_vector_or_null(REALSXP, n);
  // With n == 0 the copy is skipped and a zero-length vector is returned.
  if (out != R_NilValue && n > 0) std::memcpy(REAL(out), v, sizeof(double) * n);
  return out;
}

SEXP int_scalar(int v) {
  SEXP out = alloc_vector_or_null(INTSXP, 1);
  if (out != R_NilValue) INTEGER(out)[0] = v;
  return out;
}

SEXP double_scalar(double v) { return copy_doubles(&v, 1); }

// list(factor, n, columns) of class "vask_or_wls_summary"; held on the
// caller's protection stack (*held grows by one).
SEXP plain_summary(const WlsAccumulator &acc, SEXP columns, int *held) {
  static const char *const names[] = {"factor", "n", "columns"};
  SEXP out = imp_named_list(3, names);
  if (out == R_NilValue) return out;
  PROTECT(out);
  ++*held;
  SEXP factor = alloc_double_matrix_or_null(acc.k, acc.q);
  if (factor == R_NilValue) return R_NilValue;
  SET_VECTOR_ELT(out, 0, factor);
  if ((size_t)acc.k * acc.q > 0)
    std::memcpy(REAL(factor), acc.factor, sizeof(double) * (size_t)acc.k * acc.q);
  SEXP n = int_scalar((int)acc.rows);
  if (n == R_NilValue) return R_NilValue;
  SET_VECTOR_ELT(out, 1, n);
  SET_VECTOR_ELT(out, 2, columns);
  SEXP cls = alloc_vector_or_null(STRSXP, 1);
  if (cls == R_NilValue) return R_NilValue;
  // The class vector is attached to the protected list before Rf_mkChar allocates, so it cannot be
  // collected in between.
  Rf_setAttrib(out, R_ClassSymbol, cls);
  SET_STRING_ELT(cls, 0, Rf_mkChar("vask_or_wls_summary"));
  return out;
}

SEXP pooled_summary(const WlsAccumulator &acc, SEXP columns, int *held) {
  static const char *const names[] = {"raw",      "n",        "p",         "columns",
                                      "anchor",   "constant", "accounting"};
  static const char *const accounting_names[] = {
      "input_rows", "augmented_cols", "augmented_rows", "max_chunk_merge_rows",
      "n_compressions"};
  SEXP out = imp_named_list(7, names);
  if (out == R_NilValue) return out;
  PROTECT(out);
  ++*held;
  // The nested call protects one more list, so *held grows by two in this function.
  SEXP raw = plain_summary(acc, R_NilValue, held);
  if (raw == R_NilValue) return R_NilValue;
  SET_VECTOR_ELT(out, 0, raw);
  SEXP n = int_scalar((int)acc.rows);
  if (n == R_NilValue) return R_NilValue;
  SET_VECTOR_ELT(out, 1, n);
  SEXP p = int_scalar(acc.p);
  if (p == R_NilValue) return R_NilValue;
  SET_VECTOR_ELT(out, 2, p);
  SET_VECTOR_ELT(out, 3, columns);
  // With no rows, the anchors were never set and an empty vector is returned.
  const int n_anchor = acc.rows > 0 ? acc.p : 0;
  SEXP anchor = copy_doubles(acc.anchor, n_anchor);
  if (anchor == R_NilValue) return R_NilValue;
  SET_VECTOR_ELT(out, 4, anchor);
  SEXP constant = alloc_vector_or_null(LGLSXP, acc.p);
  if (constant == R_NilValue) return R_NilValue;
  SET_VECTOR_ELT(out, 5, constant);
  for (int k = 0; k < acc.p; ++k) LOGICAL(constant)[k] = acc.constant[k] ? TRUE : FALSE;
  SEXP accounting = imp_named_list(5, accounting_names);
  if (accounting == R_NilValue) return R_NilValue;
  SET_VECTOR_ELT(out, 6, accounting);
  // The values follow accounting_names: rows, q as augmented columns, k as augmented rows, and
  // then the two counters.
  const int values[] = {(int)acc.rows, acc.q, acc.k, acc.max_chunk_merge_rows,
                        acc.n_compressions};
  for (int i = 0; i < 5; ++i) {
    SEXP v = int_scalar(values[i]);
    if (v == R_NilValue) return R_NilValue;
    SET_VECTOR_ELT(accounting, i, v);
  }
  SEXP cls = alloc_vector_or_null(STRSXP, 1);
  if (cls == R_NilValue) return R_NilValue;
  Rf_setAttrib(out, R_ClassSymbol, cls);
  SET_STRING_ELT(cls, 0, Rf_mkChar("vask_or_pooled_wls_chunk"));
  return out;
}

}  // namespace

SEXP wls_cell_support(const WlsAccumulator &acc, const ImpRecipe &recipe) {
  static const char *const names[] = {"L",    "summary", "weight_mass", "n",
                                      "sumZ", "sumY",    "colmax"};
  // n is returned as an R integer, so a larger row count is refused.
  if (acc.rows > INT_MAX) return R_NilValue;
  int held = 0;
  SEXP result = R_NilValue;
  SEXP out = imp_named_list(7, names);
  if (out == R_NilValue) return R_NilValue;
  PROTECT(out);
  ++held;
  SEXP columns = recipe.p > 0 ? recipe.columns : R_NilValue;
  // With an intercept the result is the pooled form, which holds the plain summary as raw.
  SEXP summary = acc.intercept ? pooled_summary(acc, columns, &held)
                               : plain_summary(acc, columns, &held);
  // These are declared before the first goto so that no jump crosses an initialization.
  SEXP L, mass, n, sumZ, sumY, colmax;
  if (summary == R_NilValue) goto done;
  SET_VECTOR_ELT(out, 1, summary);
  if ((L = double_scalar(acc.L)) == R_NilValue) goto done;
  SET_VECTOR_ELT(out, 0, L);
  if ((mass = double_scalar(acc.weight_mass)) == R_NilValue) goto done;
  SET_VECTOR_ELT(out, 2, mass);
  if ((n = int_scalar((int)acc.rows)) == R_NilValue) goto done;
  SET_VECTOR_ELT(out, 3, n);
  if ((sumZ = copy_doubles(acc.sumZ, acc.p)) == R_NilValue) goto done;
  SET_VECTOR_ELT(out, 4, sumZ);
  if ((sumY = double_scalar(acc.sum_wy)) == R_NilValue) goto done;
  SET_VECTOR_ELT(out, 5, sumY);
  if ((colmax = copy_doubles(acc.colmax, acc.p)) == R_NilValue) goto done;
  SET_VECTOR_ELT(out, 6, colmax);
  result = out;
done:
  // held counts this function's protect and every protect made by the summary helpers. On any
  // failure result stays R_NilValue.
  UNPROTECT(held);
  return result;
}
