// Storage access for the fallback routines, which must never raise:
// allocations R cannot satisfy, and deferred (ALTREP) vectors R cannot
// materialise, answer a null result instead of an R error. A compact
// sequence of a few bytes can stand for 10^10 elements, and a 1 x J matrix
// asks for a J x J result.
#include "frame/frame.h"

namespace {

// Below this many elements a refused allocation means R itself has run out
// of memory; such requests skip the cost of a catch (some microseconds, as
// much as a small batch's whole work).
constexpr R_xlen_t kCaughtAllocationElements = R_xlen_t{1} << 16;

struct MatrixRequest {
  int rows;
  int cols;
};

SEXP allocate_requested(void *data) {
  const MatrixRequest *request = static_cast<const MatrixRequest *>(data);
  return Rf_allocMatrix(REALSXP, request->rows, request->cols);
}

struct VectorRequest {
  SEXPTYPE type;
  R_xlen_t n;
};

SEXP allocate_vector_requested(void *data) {
  const VectorRequest *request = static_cast<const VectorRequest *>(data);
  return Rf_allocVector(request->type, request->n);
}

struct StorageRequest {
  SEXP x;
  void *values;
};

// DATAPTR materialises a deferred vector, and for a wrapper whose payload
// is shared it first gives the wrapper a private copy, so the pointer may
// be written through.
SEXP materialise_requested(void *data) {
  StorageRequest *request = static_cast<StorageRequest *>(data);
  request->values = DATAPTR(request->x);
  return R_NilValue;
}

SEXP request_refused(SEXP, void *) { return R_NilValue; }

bool has_element_storage(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
      return true;
    default:
      return false;
  }
}

}  // namespace

SEXP alloc_double_matrix_or_null(int rows, int cols) {
  if (static_cast<R_xlen_t>(rows) * cols <= kCaughtAllocationElements)
    return Rf_allocMatrix(REALSXP, rows, cols);
  MatrixRequest request = {rows, cols};
  return R_tryCatchError(allocate_requested, &request, request_refused,
                         nullptr);
}

SEXP alloc_vector_or_null(SEXPTYPE type, R_xlen_t n) {
  if (n < 0) return R_NilValue;
  if (n <= kCaughtAllocationElements) return Rf_allocVector(type, n);
  VectorRequest request = {type, n};
  return R_tryCatchError(allocate_vector_requested, &request, request_refused,
                         nullptr);
}

void *writable_storage_or_null(SEXP x) {
  if (!has_element_storage(x)) return nullptr;
  if (!ALTREP(x) || XLENGTH(x) <= kCaughtAllocationElements) return DATAPTR(x);
  StorageRequest request = {x, nullptr};
  R_tryCatchError(materialise_requested, &request, request_refused, nullptr);
  return request.values;
}

const void *readable_storage_or_null(SEXP x) {
  if (!has_element_storage(x)) return nullptr;
  if (!ALTREP(x)) return DATAPTR(x);
  // Already materialised (or a wrapper around ordinary storage): read it
  // without copying.
  const void *values = DATAPTR_OR_NULL(x);
  if (values != nullptr) return values;
  return writable_storage_or_null(x);
}

double *protected_doubles_or_null(R_xlen_t n, int *held) {
  SEXP x = alloc_vector_or_null(REALSXP, n);
  if (x == R_NilValue) return nullptr;
  PROTECT(x);
  ++*held;
  return REAL(x);
}

int *protected_ints_or_null(R_xlen_t n, int *held) {
  SEXP x = alloc_vector_or_null(INTSXP, n);
  if (x == R_NilValue) return nullptr;
  PROTECT(x);
  ++*held;
  return INTEGER(x);
}

bool writable_beside(SEXP target, const SEXP *read, int count) {
  if (!writable_in_place(target)) return false;
  for (int i = 0; i < count; ++i)
    if (read[i] == target || storage_overlaps(target, read[i])) return false;
  return true;
}
