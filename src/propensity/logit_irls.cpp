// The weighted logistic IRLS shared by the propensity fits, and the design
// screen that runs before it.
#define USE_FC_LEN_T
#include "propensity/propensity.h"

#include <R_ext/BLAS.h>

#include <algorithm>
#include <cmath>

// Example of the sign test: column (1, 2) with y = (1, 0) signs to (1, -2), which has both signs,
// so it passes; with y = (1, 1) it signs to (1, 2), which has one sign only, and the screen fails.
bool logit_design_screen(const double *X, const double *y, const double *w,
                         int n, int p, bool refuse_degenerate) {
  const size_t rows = (size_t)n;
  for (int j = 0; j < p; ++j) {
    const double *column = X + (size_t)j * rows;
    bool any_positive = false, any_negative = false, any_nonzero = false;
    for (size_t i = 0; i < rows; ++i) {
      const double x = column[i];
      if (!std::isfinite(x)) return false;
      if (x == 0.0) continue;
      any_nonzero = true;
      // Rows with a weight of zero, below zero or NaN still count toward any_nonzero but are not
      // signed.
      if (w != nullptr && !(w[i] > 0.0)) continue;
      const double signed_entry = (y[i] == 1.0) ? x : -x;
      if (signed_entry > 0.0) any_positive = true;
      if (signed_entry < 0.0) any_negative = true;
    }
    // A column whose nonzero entries all sit in unweighted rows has neither sign and passes this
    // test.
    if (any_positive != any_negative) return false;
    if (!refuse_degenerate) continue;
    if (!any_nonzero) return false;
    for (int k = 0; k < j; ++k) {
      const double *earlier = X + (size_t)k * rows;
      size_t i = 0;
      while (i < rows && column[i] == earlier[i]) ++i;
      if (i == rows) return false;
    }
  }
  return true;
}

bool logit_irls(const LogitIrlsProblem &problem, LogitIrlsFit *fit) {
  const int n = problem.n, p = problem.p;
  const size_t rows = (size_t)n;
  const double *X = problem.X, *y = problem.y, *w = problem.w;
  double *beta = fit->beta, *eta = fit->eta, *mu = fit->mu;

  double *scaled_design = (double *)R_alloc(rows * (size_t)p, sizeof(double));
  double *working_response = (double *)R_alloc(rows, sizeof(double));
  double *root_weight = (double *)R_alloc(rows, sizeof(double));

  for (size_t i = 0; i < rows; ++i) {
    eta[i] = 0.0;
    mu[i] = 0.5;
  }
  for (int j = 0; j < p; ++j) beta[j] = 0.0;
  // Example: epsilon 1e-8 gives 1e-11; epsilon 1e-3 gives 1e-6, which is capped to 1e-7.
  const double qr_tol = std::min(problem.epsilon / 1000.0, 1e-7);
  fit->qr_tol = qr_tol;
  double previous_deviance = problem.start_deviance;
  int iter = 1;

  for (;;) {
    for (size_t i = 0; i < rows; ++i) {
      if (problem.allow_zero_weights && w[i] == 0.0) {
        root_weight[i] = 0.0;
        working_response[i] = 0.0;
        continue;
      }
      // At the start eta = 0 gives derivative = variance = 0.25, so s = 0.5 sqrt(w) and a row with
      // y = 1 gets working response 2 s.
      const double e = std::exp(eta[i]);
      const double one_plus = 1.0 + e;
      const double derivative = e / (one_plus * one_plus);
      const double variance = mu[i] * (1.0 - mu[i]);
      // The negated tests also reject NaN.
      if (!(variance > 0.0) || !(derivative > 0.0) || !std::isfinite(derivative)) {
        return false;
      }
      const double s = std::sqrt(derivative * derivative * w[i] / variance);
      root_weight[i] = s;
      working_response[i] = ((y[i] - mu[i]) / derivative + eta[i]) * s;
    }
    for (int j = 0; j < p; ++j) {
      const double *column = X + (size_t)j * rows;
      double *scaled = scaled_design + (size_t)j * rows;
      for (size_t i = 0; i < rows; ++i) scaled[i] = column[i] * root_weight[i];
    }
    const bool solved =
        problem.least_squares != nullptr
            ? problem.least_squares(scaled_design, working_response, fit->factor,
                                    beta, n, p)
            : qr_least_squares(scaled_design, working_response, fit->factor, beta,
                               n, p, qr_tol, problem.full_block);
    if (!solved) return false;

    const int one = 1;
    const double unit = 1.0, zero = 0.0;
    // Computes eta = X beta from the unscaled design as an n x 1 matrix product.
    F77_CALL(dgemm)("N", "N", &n, &one, &p, &unit, X, &n, beta, &p, &zero, eta,
                    &n FCONE FCONE);

    // The sum is accumulated in long double to limit rounding over many rows.
    long double deviance_sum = 0.0L;
    for (size_t i = 0; i < rows; ++i) {
      const double linear = eta[i];
      // An out-of-range eta or probability ends the fit as a failure rather than being clipped.
      if (!std::isfinite(linear) || !(std::fabs(linear) < kLogitEtaBound)) {
        return false;
      }
      const double e = std::exp(linear);
      const double probability = e / (1.0 + e);
      if (!(probability > kLogitProbFloor && probability < kLogitProbCeiling)) {
        return false;
      }
      mu[i] = probability;
      // mu is updated for every row, but only rows with w > 0 enter the deviance.
      if (!(w[i] > 0.0)) continue;
      const double tail = (y[i] == 1.0) ? probability : 1.0 - probability;
      // Any y other than 1 is treated as 0; e.g. w = 1, y = 1 and probability 0.5 add 2 ln 2,
      // about 1.386.
      deviance_sum += 2.0 * w[i] * std::log(1.0 / tail);
    }
    const double deviance = (double)deviance_sum;
    if (!std::isfinite(deviance)) return false;
    // The first pass compares against start_deviance; e.g. deviance 10 after 10.00001 gives about
    // 9.9e-7, below epsilon 1e-6, so the fit converges.
    if (std::fabs(deviance - previous_deviance) / (std::fabs(deviance) + 0.1) <
        problem.epsilon) {
      fit->iter = iter;
      fit->deviance = deviance;
      return true;
    }
    // Compared before the increment so that maxit = INT_MAX cannot overflow.
    if (iter >= problem.maxit) return false;
    ++iter;
    // iter counts completed QR steps, and it is the value that fit->iter reports.
    previous_deviance = deviance;
  }
}
