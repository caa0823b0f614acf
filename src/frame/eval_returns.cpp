// Calls back into R from the fallback routines, which must not raise: an
// error the call raises is caught here and reported as false.
#include "frame/frame.h"

namespace {

struct Evaluation {
  SEXP call;
  SEXP env;
  bool failed;
};

SEXP evaluate(void *data) {
  Evaluation *evaluation = static_cast<Evaluation *>(data);
  Rf_eval(evaluation->call, evaluation->env);
  return R_NilValue;
}

SEXP note_failure(SEXP, void *data) {
  static_cast<Evaluation *>(data)->failed = true;
  return R_NilValue;
}

}  // namespace

bool eval_returns(SEXP call, SEXP env) {
  Evaluation evaluation = {call, env, false};
  R_tryCatchError(evaluate, &evaluation, note_failure, &evaluation);
  return !evaluation.failed;
}
