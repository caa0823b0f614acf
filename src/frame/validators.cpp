// Argument validators, the entry budget and the alias rule shared by the
// validated routines. Each validator reports only its first failure.
#include <cmath>
#include <cstdio>
#include <cstdint>

#include "frame/frame.h"

namespace {

// Any type other than integer or double is named "logical"; the word only fills the message of
// check_typed_vector.
const char *type_word(SEXPTYPE type) {
  if (type == INTSXP) return "integer";
  if (type == REALSXP) return "double";
  return "logical";
}

// The `dim` attribute as (rows, cols) when it is an integer pair of
// positive, non-NA entries; false otherwise.
bool positive_integer_dim(SEXP x, int *rows, int *cols) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) return false;
  const int *d = INTEGER(dim);
  if (d[0] == NA_INTEGER || d[1] == NA_INTEGER || d[0] <= 0 || d[1] <= 0) {
    return false;
  }
  *rows = d[0];
  *cols = d[1];
  return true;
}

// Bytes of one element for the vector types whose storage can be compared.
size_t element_bytes(SEXP x) {
  // Logical values are stored as int, hence the shared case. A zero answer makes storage_start and
  // storage_overlaps treat the object as having no comparable storage.
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
      return sizeof(int);
    case REALSXP:
      return sizeof(double);
    case CPLXSXP:
      return sizeof(Rcomplex);
    case RAWSXP:
      return 1;
    case STRSXP:
    case VECSXP:
    case EXPRSXP:
      return sizeof(SEXP);
    default:
      return 0;
  }
}

// Start of a vector's element storage without materialising a deferred
// (ALTREP) object: storage that does not exist cannot overlap anything.
const void *storage_start(SEXP x) {
  if (element_bytes(x) == 0) return nullptr;
  // For an unmaterialised ALTREP vector DATAPTR_OR_NULL answers null rather than allocating, so
  // the overlap test reports no overlap for it.
  return ALTREP(x) ? DATAPTR_OR_NULL(x) : DATAPTR(x);
}

// End of a byte range, saturated at the top of the address space.
uintptr_t range_end(uintptr_t start, R_xlen_t count, size_t bytes) {
  const uintptr_t top = UINTPTR_MAX;
  const uintptr_t n = static_cast<uintptr_t>(count);
  // The division test finds overflow without computing n * bytes. For example, start = UINTPTR_MAX
  // - 100, count 20 and bytes 8 give (top - start) / 8 = 12 < 20, so the end saturates to top. The
  // bytes != 0 guard avoids dividing by zero.
  if (bytes != 0 && n > (top - start) / bytes) return top;
  return start + n * bytes;
}

}  // namespace

double read_entry_budget(SEXP max_matrix_entries) {
  SEXP x = max_matrix_entries;
  // Class objects, logical values, any object with a dim attribute and lengths other than one are
  // all refused before a value is read.
  bool ok = !Rf_isObject(x) && (TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP) &&
            Rf_getAttrib(x, R_DimSymbol) == R_NilValue && XLENGTH(x) == 1;
  double value = NA_REAL;
  if (ok) {
    if (TYPEOF(x) == REALSXP) {
      value = REAL(x)[0];
    } else if (INTEGER(x)[0] != NA_INTEGER) {
      value = static_cast<double>(INTEGER(x)[0]);
    }
    ok = R_FINITE(value) && value == std::floor(value) && value >= 1.0 &&
         value <= static_cast<double>(kMaxExactEntries);
  }
  if (!ok) {
    raise_condition(0,
                    "`max_matrix_entries` must be an explicit finite integer "
                    "bound in [1, 2^53 - 1].",
                    VASK_BOUND_ERROR);
  }
  return value;
}

double entry_budget_or_unbounded(SEXP max_matrix_entries) {
  // NULL means no budget: positive infinity fails the R_FINITE test in charge_entries, so only the
  // exact-range check applies.
  if (max_matrix_entries == R_NilValue) return R_PosInf;
  return read_entry_budget(max_matrix_entries);
}

void enter_validated_routine() {
  R_CheckUserInterrupt();
  check_fp_environment();
}

uint64_t charge_entries(int held, uint64_t a, uint64_t b, double budget,
                        const char *label) {
  // Returning early for zero also keeps the next line from dividing by zero.
  if (a == 0) return 0;
  // With integer division, floor(M / a) < b holds exactly when a * b > M, so the test finds
  // overflow without forming the product. For example, a = 10 and b = 11 with a budget of 100 pass
  // this test, but the product 110 exceeds the budget below.
  if (kMaxExactEntries / a < b) {
    raise_condition(held,
                    "Entry count overflows exact IEEE binary64 integer range.",
                    VASK_BOUND_ERROR);
  }
  const uint64_t product = a * b;
  if (R_FINITE(budget) && static_cast<double>(product) > budget) {
    char message[256];
    std::snprintf(message, sizeof message,
                  "Allocation for %s (%.0f entries) exceeds explicit "
                  "`max_matrix_entries` (%.0f).",
                  label, static_cast<double>(product), budget);
    raise_condition(held, message, VASK_BOUND_ERROR);
  }
  return product;
}

R_xlen_t check_typed_vector(int held, SEXP x, SEXPTYPE type,
                            const char *routine, const char *arg) {
  // The held count is passed to raise_condition unchanged.
  if (x == R_NilValue || Rf_isObject(x) || TYPEOF(x) != type) {
    char message[256];
    std::snprintf(message, sizeof message,
                  "`%s` in `%s` must be a non-object %s vector.", arg, routine,
                  type_word(type));
    raise_condition(held, message, VASK_BOUND_ERROR);
  }
  return XLENGTH(x);
}

MatrixShape check_typed_matrix(int held, SEXP x, SEXPTYPE type,
                               const char *routine, const char *arg,
                               int required_rows, int required_cols) {
  const R_xlen_t length = check_typed_vector(held, x, type, routine, arg);
  MatrixShape shape = {0, 0};
  // A required count of zero or less accepts any size on that side. The int64 product keeps, say,
  // 50000 x 50000 from overflowing int before it is compared with the length.
  const bool ok =
      positive_integer_dim(x, &shape.rows, &shape.cols) &&
      static_cast<int64_t>(shape.rows) * shape.cols == length &&
      (required_rows <= 0 || required_rows == shape.rows) &&
      (required_cols <= 0 || required_cols == shape.cols);
  if (!ok) {
    char message[256];
    std::snprintf(message, sizeof message,
                  "`%s` in `%s` must be a matrix of the required positive "
                  "dimensions.",
                  arg, routine);
    raise_condition(held, message, VASK_BOUND_ERROR);
  }
  return shape;
}

void check_finite_elements(const double *values, R_xlen_t n, const char *arg) {
  // Blocks of 4096 elements, a user-interrupt check after each full block.
  for (R_xlen_t start = 0; start < n; start += 4096) {
    // The last block may be short. For n = 5000, elements 0 to 4095 form a full block and are
    // followed by an interrupt check, while the 904 elements after them are not.
    const R_xlen_t end = n - start > 4096 ? start + 4096 : n;
    for (R_xlen_t i = start; i < end; ++i) {
      if (!std::isfinite(values[i])) {  // inline, where R_FINITE calls R_finite
        char message[160];
        std::snprintf(message, sizeof message, "Nonfinite element in `%s`.", arg);
        raise_condition(0, message, VASK_ACCURACY_ERROR);
      }
    }
    if (end - start == 4096) R_CheckUserInterrupt();
  }
}

DoubleMatrixShape check_double_matrix(SEXP x, const char *arg, double budget) {
  char message[160];
  // Wrong type and malformed dim are reported as accuracy errors. Bad dimension values and budget
  // or length mismatches are reported as bound errors.
  if (x == R_NilValue || Rf_isObject(x) || TYPEOF(x) != REALSXP) {
    std::snprintf(message, sizeof message,
                  "`%s` must be a non-object double matrix.", arg);
    raise_condition(0, message, VASK_ACCURACY_ERROR);
  }
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) {
    std::snprintf(message, sizeof message,
                  "`%s` must have a 2D integer `dim` attribute.", arg);
    raise_condition(0, message, VASK_ACCURACY_ERROR);
  }
  const int *d = INTEGER(dim);
  if (d[0] == NA_INTEGER || d[1] == NA_INTEGER || d[0] <= 0 || d[1] <= 0) {
    std::snprintf(message, sizeof message,
                  "`%s` must have positive finite matrix dimensions.", arg);
    raise_condition(0, message, VASK_BOUND_ERROR);
  }
  // The budget is charged before the length comparison, so an oversized matrix is refused for its
  // size even when its storage disagrees with its dim.
  const uint64_t entries = charge_entries(0, static_cast<uint64_t>(d[0]),
                                          static_cast<uint64_t>(d[1]), budget,
                                          arg);
  if (entries != static_cast<uint64_t>(XLENGTH(x))) {
    raise_condition(0, "Matrix dimension product disagrees with storage length.",
                    VASK_BOUND_ERROR);
  }
  return DoubleMatrixShape{d[0], d[1], XLENGTH(x)};
}

R_xlen_t check_double_vector(SEXP x, const char *arg, double budget) {
  // Any dim attribute is refused, so matrices and one-dimensional arrays fail here.
  if (x == R_NilValue || Rf_isObject(x) || TYPEOF(x) != REALSXP ||
      Rf_getAttrib(x, R_DimSymbol) != R_NilValue) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "`%s` must be a non-object atomic double vector.", arg);
    raise_condition(0, message, VASK_ACCURACY_ERROR);
  }
  const R_xlen_t n = XLENGTH(x);
  if (n < 1) {
    raise_condition(0, "Invalid empty vector length in native interval guard.",
                    VASK_BOUND_ERROR);
  }
  // Charging n x 1 tests the length against both the exact-integer ceiling and the budget.
  charge_entries(0, static_cast<uint64_t>(n), 1, budget, arg);
  return n;
}

int check_dimnames_tail(SEXP dimnames, int cols, const char *routine) {
  // The first element may be NULL or a list. The second must be a character vector with exactly
  // one entry per column.
  const bool ok = TYPEOF(dimnames) == VECSXP && XLENGTH(dimnames) == 2 &&
                  (VECTOR_ELT(dimnames, 0) == R_NilValue ||
                   TYPEOF(VECTOR_ELT(dimnames, 0)) == VECSXP) &&
                  TYPEOF(VECTOR_ELT(dimnames, 1)) == STRSXP &&
                  XLENGTH(VECTOR_ELT(dimnames, 1)) == cols;
  if (!ok) {
    raise_malformed(0, routine,
                    "dimnames must be NULL or list(NULL_or_slope, <one link ID "
                    "per column>)");
  }
  return cols;
}

bool storage_overlaps(SEXP out, SEXP in) {
  if (element_bytes(out) == 0 || element_bytes(in) == 0) return false;
  // An empty input never overlaps anything, even when its pointer equals the output's.
  if (XLENGTH(in) < 1) return false;
  const void *out_start = storage_start(out);
  const void *in_start = storage_start(in);
  if (out_start == nullptr || in_start == nullptr) return false;
  const uintptr_t p = reinterpret_cast<uintptr_t>(out_start);
  const uintptr_t q = reinterpret_cast<uintptr_t>(in_start);
  // Equal starts count as overlap even if the output is empty, where the range test below would
  // say no.
  if (p == q) return true;
  const uintptr_t p_end = range_end(p, XLENGTH(out), element_bytes(out));
  const uintptr_t q_end = range_end(q, XLENGTH(in), element_bytes(in));
  // Half-open ranges: p = 1000 with four doubles ends at 1032, and q = 1024 lies before that end,
  // so the two overlap.
  return p < q_end && q < p_end;
}

void refuse_if_aliased(int held, SEXP out, SEXP in, const char *message) {
  // Storage that is only partly shared is refused too, not just identical objects.
  if (storage_overlaps(out, in)) raise_condition(held, message, VASK_BOUND_ERROR);
}
