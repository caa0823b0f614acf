// The binomial AIC of a logit fit, as R's binomial family defines it.
#include "propensity/propensity.h"

#include <Rmath.h>

double binomial_aic(const double *y, const double *w, const double *mu, int n,
                    int p) {
  // Log-likelihood of the rows with positive weight, rounded once at the end.
  long double log_likelihood_sum = 0.0L;
  for (int i = 0; i < n; ++i) {
    const double weight = w[i];
    if (!(weight > 0.0)) continue;
    const double successes = fround(weight * y[i], 0.0);
    const double trials = fround(weight, 0.0);
    log_likelihood_sum += (weight / weight) * dbinom(successes, trials, mu[i], 1);
  }
  return 2.0 * (double)p + (-2.0) * (double)log_likelihood_sum;
}
