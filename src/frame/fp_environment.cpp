// The run-time check of the arithmetic model that validated interval
// enclosures rely on: binary64, round to nearest ties to even, gradual
// underflow, no fused multiply-add. Nothing is cached between calls.
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "frame/frame.h"

namespace {

// Every probe operation loads its operands from and stores its result to
// volatile cells, so the compiler can neither fold it at build time nor keep
// it in a wider register nor fuse a product into the following sum.
double vol(double x) {
  volatile double cell = x;
  return cell;
}
double vadd(double a, double b) {
  volatile double x = a, y = b;
  volatile double r = x + y;
  return r;
}
double vsub(double a, double b) {
  volatile double x = a, y = b;
  volatile double r = x - y;
  return r;
}
double vmul(double a, double b) {
  volatile double x = a, y = b;
  volatile double r = x * y;
  return r;
}
double vdiv(double a, double b) {
  volatile double x = a, y = b;
  volatile double r = x / y;
  return r;
}

// The pattern is read back through a volatile store, so it is the stored binary64 value. memcpy
// copies it without breaking strict aliasing.
uint64_t bits_of(double x) {
  volatile double cell = x;
  double copy = cell;
  uint64_t bits;
  std::memcpy(&bits, &copy, sizeof bits);
  return bits;
}

// 1 + 2^-53 lies exactly halfway between 1 and 1 + 2^-52, so these powers of two build exact ties
// around 1.
const double kTwoM51 = 4.440892098500626e-16;   // 2^-51
const double kTwoM52 = 2.220446049250313e-16;   // 2^-52
const double kTwoM53 = 1.1102230246251565e-16;  // 2^-53
const double kTwoM105 = 2.465190328815662e-32;  // 2^-105

// The five probe inputs as measured in the running environment.
struct ProbeInputs {
  int rounding;
  double tiny;
  double sum_a;
  double sum_b;
  double fma_residual;
};

// Measuring apart from testing lets C_gmm_test_arithmetic_probe pass chosen values through the
// same tests.
ProbeInputs measure_environment() {
  ProbeInputs in;
  in.rounding = std::fegetround() == FE_TONEAREST ? 0 : 1;
  in.tiny = step_up(vol(0.0));
  // The tie 1 + 2^-53 must round to the even neighbour, 1.0.
  in.sum_a = vadd(vol(1.0), vol(kTwoM53));
  // 1 + 2^-52 has an odd last bit, so adding the tie 2^-53 must round up to the even 1 + 2^-51.
  in.sum_b = vadd(vadd(vol(1.0), vol(kTwoM52)), vol(kTwoM53));
  const double one_plus = vadd(vol(1.0), vol(kTwoM52));
  // (1 + 2^-52)^2 is exactly 1 + 2^-51 + 2^-104. A rounded product drops 2^-104 and leaves a
  // residual of 0, while a fused multiply-subtract would leave 2^-104.
  const double prod = vmul(one_plus, one_plus);
  in.fma_residual = vsub(prod, vadd(vol(1.0), vol(kTwoM51)));
  return in;
}

// Runs the probe tests in order; on failure *message names the first
// failing test. Every comparison is a floating-point comparison.
bool run_arithmetic_probe(const ProbeInputs &in, const char **message) {
  if (in.rounding != 0) {
    *message = "Unsupported floating-point rounding mode: FE_TONEAREST is required.";
    return false;
  }
  if (bits_of(1.0) != 0x3FF0000000000000ULL ||
      bits_of(-2.0) != 0xC000000000000000ULL) {
    *message = "Unsupported IEEE-754 binary64 bit representation.";
    return false;
  }
  const double tiny = vol(in.tiny);
  // tiny must be the smallest positive subnormal, whose pattern is 1. tiny / 2 is exactly halfway
  // between 0 and tiny, and ties-to-even gives 0. Flushing subnormals would make tiny or the sum
  // equal zero.
  if (!(tiny > 0.0) || bits_of(tiny) != 0x0000000000000001ULL ||
      !(vadd(tiny, 0.0) == tiny) || !(vmul(tiny, 1.0) == tiny) ||
      !(vdiv(tiny, 2.0) == 0.0) || !(step_down(tiny) == 0.0)) {
    *message = "Gradual underflow check failed (FTZ/DAZ or subnormal flushing detected).";
    return false;
  }
  // Stepping down from +0 must give the negative subnormal with only the sign bit and bit 0 set,
  // and it must cancel tiny exactly.
  const double d = step_down(vol(0.0));
  if (!(d < 0.0) || bits_of(d) != 0x8000000000000001ULL ||
      !(vadd(tiny, d) == 0.0)) {
    *message = "Negative subnormal stepping or cancellation check failed.";
    return false;
  }
  // Both results are subnormal, so flush-to-zero would turn them into 0. g + tiny must rebuild
  // DBL_MIN exactly.
  const double h = vmul(vol(DBL_MIN), 0.5);
  const double g = vsub(vol(DBL_MIN), tiny);
  if (!(h > 0.0) || !(h < DBL_MIN) || !(g > 0.0) || !(g < DBL_MIN) ||
      !(vadd(g, tiny) == DBL_MIN)) {
    *message = "Normal-to-subnormal gradual underflow transition check failed.";
    return false;
  }
  const double one_plus_52 = vadd(vol(1.0), vol(kTwoM52));
  const double one_plus_51 = vadd(vol(1.0), vol(kTwoM51));
  // 2^-53 + 2^-105 is just over half an ulp of 1. Adding it must round up to 1 + 2^-52, with no
  // tie to break.
  const double just_past_half = vadd(vol(kTwoM53), vol(kTwoM105));
  if (!(vol(in.sum_a) == 1.0) || !(one_plus_51 == vol(in.sum_b)) ||
      !(vsub(vol(-1.0), vol(kTwoM53)) == -1.0) ||
      !(vsub(-one_plus_52, vol(kTwoM53)) == -one_plus_51) ||
      !(vadd(vol(1.0), just_past_half) == one_plus_52) ||
      !(vsub(vol(-1.0), just_past_half) == -one_plus_52)) {
    *message = "Round-to-nearest ties-to-even (RNTE) addition/subtraction probe failed.";
    return false;
  }
  if (!(vol(in.fma_residual) == 0.0)) {
    *message = "Unwanted FMA contraction or non-RNTE multiplication detected.";
    return false;
  }
  volatile double two = 2.0;
  volatile double root = std::sqrt(two);
  // Correctly rounded division and sqrt have single fixed bit patterns, which are compared here.
  if (bits_of(vdiv(vol(1.0), vol(3.0))) != 0x3FD5555555555555ULL ||
      bits_of(root) != 0x3FF6A09E667F3BCDULL) {
    *message = "Round-to-nearest ties-to-even division/sqrt probe failed.";
    return false;
  }
  return true;
}

// This rejects classed objects, anything with a dim attribute and any length other than 1.
bool is_plain_scalar_double(SEXP x) {
  return TYPEOF(x) == REALSXP && !Rf_isObject(x) &&
         Rf_getAttrib(x, R_DimSymbol) == R_NilValue && XLENGTH(x) == 1;
}

}  // namespace

// Every call measures again, and a failure is raised with the native class, which also carries the
// accuracy class.
void check_fp_environment() {
  const ProbeInputs in = measure_environment();
  const char *message = nullptr;
  if (!run_arithmetic_probe(in, &message)) {
    raise_condition(0, message, VASK_NATIVE_ERROR);
  }
}

// The function returns 1 only when the check passes, because a failure leaves through
// raise_condition.
extern "C" int vask_pair_operation_arithmetic(void) {
  check_fp_environment();
  return 1;
}

extern "C" SEXP C_gmm_native_status(void) {
  R_CheckUserInterrupt();
  check_fp_environment();

  const char *names[] = {"backend",          "c_registration",
                         "force_symbols",    "fallback_permitted",
                         "flt_radix",        "dbl_mant_dig",
                         "rounding_mode",    "gradual_underflow_verified",
                         "volatile_fp_stores", "compiled_hotspots"};
  const char *hotspots[] = {"C_gmm_iv_dot", "C_gmm_iv_norm",
                            "C_gmm_iv_mat_residual", "C_gmm_iv_eigen_residual",
                            "C_gmm_iv_mat_product"};
  SEXP status = PROTECT(Rf_allocVector(VECSXP, 10));
  SEXP status_names = PROTECT(Rf_allocVector(STRSXP, 10));
  for (int i = 0; i < 10; ++i) SET_STRING_ELT(status_names, i, Rf_mkChar(names[i]));
  Rf_setAttrib(status, R_NamesSymbol, status_names);
  SET_VECTOR_ELT(status, 0, Rf_mkString("native_c_ieee754_binary64"));
  SET_VECTOR_ELT(status, 1, Rf_ScalarLogical(TRUE));
  SET_VECTOR_ELT(status, 2, Rf_ScalarLogical(TRUE));
  SET_VECTOR_ELT(status, 3, Rf_ScalarLogical(FALSE));
  SET_VECTOR_ELT(status, 4, Rf_ScalarInteger(FLT_RADIX));
  SET_VECTOR_ELT(status, 5, Rf_ScalarInteger(DBL_MANT_DIG));
  SET_VECTOR_ELT(status, 6, Rf_mkString("FE_TONEAREST"));
  SET_VECTOR_ELT(status, 7, Rf_ScalarLogical(TRUE));
  SET_VECTOR_ELT(status, 8, Rf_ScalarLogical(TRUE));
  // hot goes into the protected list before Rf_mkChar allocates, so it stays reachable without its
  // own protection.
  SEXP hot = Rf_allocVector(STRSXP, 5);
  SET_VECTOR_ELT(status, 9, hot);
  for (int i = 0; i < 5; ++i) SET_STRING_ELT(hot, i, Rf_mkChar(hotspots[i]));
  UNPROTECT(2);
  return status;
}

// Only the type and length of the inputs are checked, so chosen values can drive each failure
// message.
extern "C" SEXP C_gmm_test_arithmetic_probe(SEXP rounding, SEXP tiny,
                                            SEXP sum_a, SEXP sum_b,
                                            SEXP fma_residual) {
  const bool ok = TYPEOF(rounding) == INTSXP && XLENGTH(rounding) == 1 &&
                  TYPEOF(tiny) == REALSXP && XLENGTH(tiny) == 1 &&
                  TYPEOF(sum_a) == REALSXP && XLENGTH(sum_a) == 1 &&
                  TYPEOF(sum_b) == REALSXP && XLENGTH(sum_b) == 1 &&
                  TYPEOF(fma_residual) == REALSXP && XLENGTH(fma_residual) == 1;
  if (!ok) raise_condition(0, "Invalid probe arguments.", VASK_CONTROL_ERROR);

  ProbeInputs in;
  // A negative code, NA included, stands for round to nearest.
  in.rounding = INTEGER(rounding)[0] < 0 ? 0 : INTEGER(rounding)[0];
  in.tiny = REAL(tiny)[0];
  in.sum_a = REAL(sum_a)[0];
  in.sum_b = REAL(sum_b)[0];
  in.fma_residual = REAL(fma_residual)[0];
  const char *message = nullptr;
  if (!run_arithmetic_probe(in, &message)) {
    raise_condition(0, message, VASK_NATIVE_ERROR);
  }
  return Rf_ScalarLogical(TRUE);
}

extern "C" SEXP C_gmm_next(SEXP x, SEXP up) {
  R_CheckUserInterrupt();
  check_fp_environment();
  if (!is_plain_scalar_double(x)) {
    raise_condition(0, "Invalid interval endpoint.", VASK_ACCURACY_ERROR);
  }
  if (TYPEOF(up) != LGLSXP || Rf_isObject(up) ||
      Rf_getAttrib(up, R_DimSymbol) != R_NilValue || XLENGTH(up) != 1 ||
      LOGICAL(up)[0] == NA_LOGICAL) {
    raise_condition(0, "Invalid interval direction.", VASK_ACCURACY_ERROR);
  }
  const double value = REAL(x)[0];
  if (std::isnan(value)) {
    raise_condition(0, "Invalid interval endpoint.", VASK_ACCURACY_ERROR);
  }
  // For example, 1 with up TRUE gives 1 + 2^-52, and -Inf with up TRUE gives -DBL_MAX.
  return Rf_ScalarReal(LOGICAL(up)[0] ? step_up(value) : step_down(value));
}

extern "C" SEXP C_gmm_sexp_aliases(SEXP a, SEXP b) {
  R_CheckUserInterrupt();
  check_fp_environment();
  // NULL is a single shared object, so it is excluded: two NULL arguments answer FALSE.
  return Rf_ScalarLogical(a == b && a != R_NilValue);
}
