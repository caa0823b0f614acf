// The native frame: classed conditions, argument validators, the entry
// budget, the alias rule, the floating-point environment check and the
// namespace promise helpers. Every routine of the library refuses and
// validates through this interface; nothing here allocates before it has
// decided to raise, except the condition object itself.
#ifndef VASK_FRAME_H
#define VASK_FRAME_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstdint>
#include <cstring>

#include "frame/r_compat.h"
#include "frame/lenient.h"

// Leading classes of the conditions the library raises.
#define VASK_BOUND_ERROR "vask_gmm_bound_error"
#define VASK_ACCURACY_ERROR "vask_gmm_accuracy_error"
#define VASK_NATIVE_ERROR "vask_gmm_native_error"
#define VASK_REPLAY_ERROR "vask_gmm_replay_error"
#define VASK_CONTROL_ERROR "vask_gmm_control_error"

// Largest integer a binary64 holds exactly: every entry count stays below it.
constexpr uint64_t kMaxExactEntries = 9007199254740991ULL;  // 2^53 - 1

// ---- conditions --------------------------------------------------------
// `held` is the number of protections the caller still holds; the raisers
// release them before building the condition, so PROTECT stays balanced.
[[noreturn]] void raise_condition(int held, const char *message,
                                  const char *leading_class);
// "Malformed arguments to `routine`: detail." with class vask_gmm_bound_error.
[[noreturn]] void raise_malformed(int held, const char *routine,
                                  const char *detail);
// Maps an interval status word (1-4) to its message, vask_gmm_accuracy_error.
[[noreturn]] void raise_interval_status(int held, int status);

// ---- common prologue ---------------------------------------------------
// Interrupt check followed by the floating-point environment check.
void enter_validated_routine();
// The environment check alone (interval routines run it first thing).
void check_fp_environment();
// +Inf for NULL, otherwise read_entry_budget(x).
double entry_budget_or_unbounded(SEXP max_matrix_entries);
double read_entry_budget(SEXP max_matrix_entries);

// ---- budget ------------------------------------------------------------
// Exact a * b, refused when it leaves [0, 2^53 - 1] or exceeds `budget`.
uint64_t charge_entries(int held, uint64_t a, uint64_t b, double budget,
                        const char *label);

// ---- validators --------------------------------------------------------
struct MatrixShape {
  int rows;
  int cols;
};
struct DoubleMatrixShape {
  int rows;
  int cols;
  R_xlen_t length;
};

// Non-NULL, non-object, exactly `type` (INTSXP, REALSXP or LGLSXP).
R_xlen_t check_typed_vector(int held, SEXP x, SEXPTYPE type,
                            const char *routine, const char *arg);
// check_typed_vector plus a positive integer `dim` of length 2 matching the
// length; required_rows / required_cols <= 0 accept any count.
MatrixShape check_typed_matrix(int held, SEXP x, SEXPTYPE type,
                               const char *routine, const char *arg,
                               int required_rows, int required_cols);
// Raises "Nonfinite element in `arg`." at the first NA/NaN/Inf.
void check_finite_elements(const double *values, R_xlen_t n, const char *arg);
// Double matrices of the interval routines and the unit-batch moments.
DoubleMatrixShape check_double_matrix(SEXP x, const char *arg, double budget);
// Double vectors (no dim) of the interval routines.
R_xlen_t check_double_vector(SEXP x, const char *arg, double budget);
// dimnames of a B x L output: list(NULL or list, character(L)).
int check_dimnames_tail(SEXP dimnames, int cols, const char *routine);

// ---- alias rule --------------------------------------------------------
// True when the element storages of `out` and `in` overlap (in non-empty).
bool storage_overlaps(SEXP out, SEXP in);
// Raises `message` (vask_gmm_bound_error) when they overlap.
void refuse_if_aliased(int held, SEXP out, SEXP in, const char *message);

// ---- interrupt cadence -------------------------------------------------
// Call with the running count after an element is processed: checks for a
// user interrupt on every 4096th element.
inline void poll_interrupt(uint64_t processed) {
  if (processed != 0 && (processed & 4095u) == 0) R_CheckUserInterrupt();
}

// ---- directed steps ----------------------------------------------------
// IEEE 754 nextUp / nextDown; NaN gives R's NaN. Exact increments of the
// bit pattern, with the special cases of nextafter toward an infinity:
// zeros step to the smallest subnormal of the direction's sign, an infinity
// in the direction stays, the opposite one becomes the largest finite value.
// A finite nonzero value steps by one unit of its pattern: away from zero
// adds one to the pattern of a positive value and subtracts one from a
// negative one, chosen from the sign without a branch (the signs of the
// values stepped in a long sum are random); one unsigned comparison of the
// pattern without its sign sends zeros, infinities and NaN to the rare path.
#if defined(__GNUC__)
#define VASK_LIKELY(condition) __builtin_expect(!!(condition), 1)
#else
#define VASK_LIKELY(condition) (condition)
#endif
inline bool finite_nonzero_pattern(uint64_t bits) {
  return (bits << 1) - 1 < 0xFFDFFFFFFFFFFFFFULL;  // (bits << 1): 0 < . < 2 * Inf
}
inline uint64_t away_from_zero_increment(uint64_t bits) {
  return 1 - 2 * (bits >> 63);  // 1, or 2^64 - 1 (that is, -1) when negative
}
inline double step_up(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  if (VASK_LIKELY(finite_nonzero_pattern(bits))) {
    bits += away_from_zero_increment(bits);  // DBL_MAX becomes +Inf
    std::memcpy(&x, &bits, sizeof bits);
    return x;
  }
  if (x != x) return R_NaN;
  if (x == 0.0) return 4.9406564584124654e-324;
  return x > 0.0 ? x : -1.7976931348623157e308;  // +Inf stays, -Inf: -DBL_MAX
}
inline double step_down(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  if (VASK_LIKELY(finite_nonzero_pattern(bits))) {
    bits -= away_from_zero_increment(bits);  // -DBL_MAX becomes -Inf
    std::memcpy(&x, &bits, sizeof bits);
    return x;
  }
  if (x != x) return R_NaN;
  if (x == 0.0) return -4.9406564584124654e-324;
  return x < 0.0 ? x : 1.7976931348623157e308;  // -Inf stays, +Inf: DBL_MAX
}

// ---- exported plain functions (also registered as C callables) ----------
extern "C" {
int vask_pair_operation_arithmetic(void);
void vask_pair_operation_error(const char *message, const char *leading_class);
SEXP vask_legacy_binding_cache(SEXP environment);
SEXP vask_legacy_promise_value(SEXP environment, SEXP symbol, SEXP promise,
                               SEXP cache);
}

// ---- routines of the frame ---------------------------------------------
extern "C" {
SEXP C_gmm_native_status(void);
SEXP C_gmm_test_arithmetic_probe(SEXP rounding, SEXP tiny, SEXP sum_a,
                                 SEXP sum_b, SEXP fma_residual);
SEXP C_gmm_sexp_aliases(SEXP a, SEXP b);
SEXP C_gmm_next(SEXP x, SEXP up);
}

#endif
