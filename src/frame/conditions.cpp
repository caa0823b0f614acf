// Classed conditions: every refusal of the validated family is a list
// (message, call = NULL, diagnostics = list()) signalled through stop().
#include <cstdio>
#include <cstring>

#include "frame/frame.h"

namespace {

// The symbol is installed once and cached in a function-local static. Installed symbols stay alive
// for the whole session, so the cached pointer needs no protection.
SEXP stop_symbol() {
  static SEXP symbol = nullptr;
  if (symbol == nullptr) symbol = Rf_install("stop");
  return symbol;
}

// These follow the leading class, from most to least specific. Handlers for "error" or "condition"
// therefore catch every refusal, and the class vector has six or seven entries.
const char *const kCommonClasses[] = {"vask_gmm_refusal", "vask_gmm_error",
                                      "vask_error", "error", "condition"};

}  // namespace

void raise_condition(int held, const char *message, const char *leading_class) {
  // stop() jumps past the caller's own UNPROTECT. Releasing the caller's protections here is what
  // keeps the protection stack balanced.
  if (held > 0) Rf_unprotect(held);

  SEXP condition = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  SET_STRING_ELT(names, 2, Rf_mkChar("diagnostics"));
  Rf_setAttrib(condition, R_NamesSymbol, names);
  SET_VECTOR_ELT(condition, 0, Rf_mkString(message));
  SET_VECTOR_ELT(condition, 1, R_NilValue);
  SET_VECTOR_ELT(condition, 2, Rf_allocVector(VECSXP, 0));

  // A native-environment failure is also an accuracy failure.
  const bool native = std::strcmp(leading_class, VASK_NATIVE_ERROR) == 0;
  // A VASK_NATIVE_ERROR leading class gives native, accuracy and the five common classes, which is
  // 7. Any other leading class gives 6.
  const int n_classes = native ? 7 : 6;
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, n_classes));
  int at = 0;
  SET_STRING_ELT(classes, at++, Rf_mkChar(leading_class));
  if (native) SET_STRING_ELT(classes, at++, Rf_mkChar(VASK_ACCURACY_ERROR));
  for (const char *common : kCommonClasses) {
    SET_STRING_ELT(classes, at++, Rf_mkChar(common));
  }
  Rf_setAttrib(condition, R_ClassSymbol, classes);

  SEXP call = PROTECT(Rf_lang2(stop_symbol(), condition));
  // Evaluating in the base environment makes symbol lookup find base::stop, not a stop bound in
  // user code.
  Rf_eval(call, R_BaseEnv);
  // stop() does not return; if it ever did, the refusal must still happen.
  UNPROTECT(4);
  // This fallback keeps the [[noreturn]] promise even if the evaluation returns.
  Rf_error("%s", message);
}

void raise_malformed(int held, const char *routine, const char *detail) {
  // snprintf truncates an overlong routine or detail to the 320-byte buffer.
  char message[320];
  std::snprintf(message, sizeof message, "Malformed arguments to `%s`: %s.",
                routine, detail);
  raise_condition(held, message, VASK_BOUND_ERROR);
}

// Status 1 and any code outside 2-4 share the generic overflow/inconclusive message.
void raise_interval_status(int held, int status) {
  const char *message;
  switch (status) {
    case 2:
      message = "Interval division crosses zero.";
      break;
    case 3:
      message = "Negative interval square root.";
      break;
    case 4:
      message = "Invalid interval endpoint.";
      break;
    default:
      message = "Validated scalar arithmetic overflowed or became inconclusive.";
      break;
  }
  raise_condition(held, message, VASK_ACCURACY_ERROR);
}

extern "C" void vask_pair_operation_error(const char *message,
                                          const char *leading_class) {
  // No protections are released here, so C callers must have released their own before calling.
  raise_condition(0, message, leading_class);
}
