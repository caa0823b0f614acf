// C_vask_cpt_distinct_grid: the distinct rows of a covariate matrix in
// order of first appearance, with the map from rows to distinct rows and
// the multiplicities, through a linear-probing hash of the rows' bits.
#include <cmath>
#include <cstring>

#include "cpt/cpt.h"

namespace {

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// The hash is seeded with q and folds in each column's bit pattern together with its index before
// mixing. Equal bytes therefore always hash alike, while equal values in different columns feed
// different inputs.
uint64_t row_hash(const double *row, int q) {
  uint64_t h = static_cast<uint64_t>(q) * kGolden;
  for (int c = 1; c <= q; ++c) {
    uint64_t bits;
    std::memcpy(&bits, row + c - 1, sizeof bits);
    h = splitmix64_finalizer(h ^ (bits + static_cast<uint64_t>(c) * kGolden));
  }
  return h;
}

SEXP distinct_grid(SEXP x) {
  int n = 0, q = 0;
  // x must be an n x q double matrix with at least one row and no class. NaN or infinite entries
  // answer NULL.
  if (OBJECT(x) || !read_double_matrix_dims(x, &n, &q) || n < 1)
    return R_NilValue;
  const double *values = doubles_or_null(x);
  if (values == nullptr) return R_NilValue;
  const R_xlen_t entries = static_cast<R_xlen_t>(n) * q;
  if (!all_finite(values, entries)) return R_NilValue;

  int held = 0;
  SEXP result = R_NilValue;
  // A power-of-two slot count of at least 2n + 8 keeps the table at most half full. For n = 10 the
  // bound is 28, giving 32 slots.
  R_xlen_t slots = 16;
  while (slots < 2 * static_cast<R_xlen_t>(n) + 8) slots *= 2;
  // Rows copied row by row with -0 made +0, so equal rows are equal bytes.
  double *rows = scratch_doubles(entries > 0 ? entries : 1, &held);
  int *slot_row = scratch_ints(slots, &held);
  int *first = scratch_ints(n, &held);
  int *mult = scratch_ints(n, &held);
  SEXP map = PROTECT(alloc_vector_or_null(INTSXP, n));
  ++held;
  if (rows == nullptr || slot_row == nullptr || first == nullptr ||
      mult == nullptr || map == R_NilValue)
    goto fail;
  // -0 and +0 compare equal but differ in bits, so -0 is rewritten for memcmp.
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < q; ++c) {
      const double v = values[static_cast<R_xlen_t>(n) * c + i];
      rows[static_cast<R_xlen_t>(i) * q + c] = v == 0 ? 0.0 : v;
    }
  // -1 marks an empty slot.
  for (R_xlen_t t = 0; t < slots; ++t) slot_row[t] = -1;

  {
    const uint64_t mask = static_cast<uint64_t>(slots) - 1;
    const size_t row_bytes = sizeof(double) * static_cast<size_t>(q);
    int distinct = 0;
    // With q = 0 every row hashes alike and compares equal over zero bytes, so all rows fall into
    // one distinct row.
    for (int i = 0; i < n; ++i) {
      const double *row = rows + static_cast<R_xlen_t>(i) * q;
      uint64_t t = row_hash(row, q) & mask;
      // Linear probing: an empty slot starts a new distinct row, numbered in order of first
      // appearance, and a byte match counts the row. Example: rows (1,2), (3,4), (1,2) give map 1,
      // 2, 1, first 1, 2 and mult 2, 1.
      for (;;) {
        const int d = slot_row[t];
        if (d < 0) {
          slot_row[t] = distinct;
          first[distinct] = i;
          mult[distinct] = 1;
          INTEGER(map)[i] = ++distinct;
          break;
        }
        if (std::memcmp(rows + static_cast<R_xlen_t>(first[d]) * q, row,
                        row_bytes) == 0) {
          ++mult[d];
          INTEGER(map)[i] = d + 1;
          break;
        }
        t = (t + 1) & mask;
      }
    }

    // The result lists z, first, map, mult, M (equal to n) and n_distinct; first and map are
    // 1-based.
    result = PROTECT(Rf_allocVector(VECSXP, 6));
    ++held;
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 6));
    ++held;
    const char *const fields[6] = {"z", "first", "map", "mult", "M",
                                   "n_distinct"};
    for (int i = 0; i < 6; ++i) SET_STRING_ELT(names, i, Rf_mkChar(fields[i]));
    Rf_setAttrib(result, R_NamesSymbol, names);
    SEXP z = put_element(result, 0, alloc_double_matrix_or_null(distinct, q));
    SEXP first_out = put_element(result, 1, alloc_vector_or_null(INTSXP, distinct));
    SEXP mult_out = put_element(result, 3, alloc_vector_or_null(INTSXP, distinct));
    // Any refused allocation answers NULL.
    if (z == R_NilValue || first_out == R_NilValue || mult_out == R_NilValue)
      goto fail;
    SET_VECTOR_ELT(result, 2, map);
    for (int d = 0; d < distinct; ++d) {
      INTEGER(first_out)[d] = first[d] + 1;
      INTEGER(mult_out)[d] = mult[d];
      // The values of the first occurrence, as given.
      for (int c = 0; c < q; ++c)
        REAL(z)[static_cast<R_xlen_t>(distinct) * c + d] =
            values[static_cast<R_xlen_t>(n) * c + first[d]];
    }
    SET_VECTOR_ELT(result, 4, Rf_ScalarInteger(n));
    SET_VECTOR_ELT(result, 5, Rf_ScalarInteger(distinct));
  }
  UNPROTECT(held);
  return result;

// Every protected vector is released and the call answers NULL.
fail:
  UNPROTECT(held);
  return R_NilValue;
}

}  // namespace

// vmaxget/vmaxset release any R_alloc memory taken during the call.
extern "C" SEXP C_vask_cpt_distinct_grid(SEXP x) {
  const void *mark = vmaxget();
  SEXP result = distinct_grid(x);
  vmaxset(mark);
  return result;
}
