// Progress points of the fallback scans: the caller's callback, or a user
// interrupt check.
#include "panel/panel.h"

ProgressPoint begin_progress(SEXP callback, SEXP env, int *held) {
  if (!Rf_isFunction(callback) || TYPEOF(env) != ENVSXP)
    return ProgressPoint{R_NilValue, R_NilValue};
  SEXP call = PROTECT(Rf_lang1(callback));
  ++*held;
  return ProgressPoint{call, env};
}

bool progress_point(const ProgressPoint &progress) {
  if (progress.call == R_NilValue) {
    R_CheckUserInterrupt();
    return true;
  }
  return eval_returns(progress.call, progress.env);
}
