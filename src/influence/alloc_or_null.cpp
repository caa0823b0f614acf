// Allocation for the fallback routines of this folder, whose J x J (and
// projected B x J) results can be far larger than any of their inputs: a
// request R cannot satisfy answers R_NilValue instead of raising.
#include "influence/influence.h"

namespace {

struct MatrixRequest {
  int rows;
  int cols;
};

SEXP allocate_requested(void *data) {
  const MatrixRequest *request = static_cast<const MatrixRequest *>(data);
  return Rf_allocMatrix(REALSXP, request->rows, request->cols);
}

SEXP allocation_refused(SEXP, void *) { return R_NilValue; }

}  // namespace

SEXP alloc_double_matrix_or_null(int rows, int cols) {
  MatrixRequest request = {rows, cols};
  return R_tryCatchError(allocate_requested, &request, allocation_refused,
                         nullptr);
}
