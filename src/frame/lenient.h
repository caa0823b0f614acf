// Lenient readers of the fallback (C_vask_) family: the non-raising twins of
// the validators in frame.h. Each answers false / nullptr / R_NilValue for
// anything it cannot use and never warns, coerces through R, or raises, so a
// routine can turn every refusal into its NULL answer. Included by frame.h.
#ifndef VASK_FRAME_LENIENT_H
#define VASK_FRAME_LENIENT_H

#include <cstddef>
#include <cstdint>

// ---- scalars -----------------------------------------------------------
// First element of an integer, logical or double vector of length >= 1, as
// a double; false for other types, an empty vector or an NA/NaN.
bool read_real_scalar(SEXP x, double *value);
// Like read_real_scalar, as an int: a double is truncated toward zero like
// as.integer() and must then lie in R's integer range (NaN and +-Inf fail).
bool read_int_scalar(SEXP x, int *value);
// A count given exactly: an integer of length 1 that is not NA, or a double
// of length 1 that is finite, integral and within [-2^31, 2^31 - 1].
bool read_scalar_count(SEXP x, int64_t *value);

// ---- shapes --------------------------------------------------------------
// Rows and columns of a double matrix whose integer `dim` agrees with its
// storage (an object is accepted); false for anything else.
bool read_double_matrix_dims(SEXP x, int *rows, int *cols);

// A plain vector of `type`: exactly that type, not an object, not ALTREP,
// no attributes at all.
inline bool is_plain_typed(SEXP x, SEXPTYPE type) {
  return TYPEOF(x) == type && !OBJECT(x) && !ALTREP(x) &&
         ATTRIB(x) == R_NilValue;
}

// ---- storage -------------------------------------------------------------
// R raises when it cannot allocate, and a compact sequence of a few bytes can
// stand for 10^10 elements: these answer a null result instead.
//
// A fresh rows x cols double matrix, or R_NilValue.
SEXP alloc_double_matrix_or_null(int rows, int cols);
// A fresh vector of `type` and length n, or R_NilValue.
SEXP alloc_vector_or_null(SEXPTYPE type, R_xlen_t n);
// The elements of a logical, integer or double vector, materialising a
// deferred (ALTREP) one; nullptr for other types or when R cannot. The
// writable form may be written through only by a caller that owns the
// object (see writable_in_place).
const void *readable_storage_or_null(SEXP x);
void *writable_storage_or_null(SEXP x);

inline const double *doubles_or_null(SEXP x) {
  return TYPEOF(x) == REALSXP
             ? static_cast<const double *>(readable_storage_or_null(x))
             : nullptr;
}
inline const int *ints_or_null(SEXP x) {  // integer or logical
  return TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP
             ? static_cast<const int *>(readable_storage_or_null(x))
             : nullptr;
}

// True when an argument may be updated in place: an ordinary (non-ALTREP)
// vector that no other binding shares.
inline bool writable_in_place(SEXP x) {
  return !ALTREP(x) && !MAYBE_SHARED(x);
}

// ---- scratch -------------------------------------------------------------
// count * size bytes from R's transient allocator (R_alloc), or nullptr
// when the product overflows or R cannot allocate it (never raises).
void *scratch_or_null(size_t count, size_t size);
// `count` long double accumulators, all zero, from R's transient allocator
// and aligned for long double (R_alloc alone aligns for double only).
long double *alloc_long_double_sums(size_t count);

#endif
