# Cost of the native weighted logit fit next to R's glm.fit on the same data:
# n = 1e6 rows and 10 columns (an intercept and nine covariates), positive
# weights, both started from every mu at one half and run to the same
# relative deviance tolerance, side by side in one run.
#
# Run from the package root with vask installed, for example
#   Rscript bench/propensity.R
library(bench)

ipw_glm_fit <- vask:::C_vask_ipw_glm_fit

set.seed(1)
n <- 1e6
p <- 10L
X <- cbind(1, matrix(rnorm(n * (p - 1L)), n, p - 1L))
beta <- seq(-0.5, 0.5, length.out = p)
y <- as.double(rbinom(n, 1L, plogis(drop(X %*% beta))))
w <- runif(n, 0.5, 2)
epsilon <- 1e-8

native_fit <- function() .Call(ipw_glm_fit, X, y, w, c(epsilon, 25))
r_fit <- function() {
  suppressWarnings(glm.fit(X, y, weights = w, family = binomial(),
                           mustart = rep(0.5, n),
                           control = glm.control(epsilon = epsilon, maxit = 25)))
}

# Both must fit the same model for the timings to compare like with like.
native <- native_fit()
reference <- r_fit()
stopifnot(!is.null(native),
          isTRUE(all.equal(unname(native$beta), unname(reference$coefficients),
                           tolerance = 1e-6)),
          isTRUE(all.equal(native$deviance, reference$deviance, tolerance = 1e-10)),
          native$iter == reference$iter)

timings <- bench::mark(
  `C_vask_ipw_glm_fit (1e6 x 10)` = native_fit(),
  `glm.fit (1e6 x 10)` = r_fit(),
  check = FALSE, min_iterations = 3, filter_gc = FALSE
)

table <- data.frame(
  operation = as.character(timings$expression),
  min = format(timings$min),
  median = format(timings$median),
  mem_alloc = format(timings$mem_alloc),
  iterations = timings$n_itr
)
print(table, row.names = FALSE)
cat(sprintf("glm.fit / C_vask_ipw_glm_fit median time: %.2f\n",
            as.numeric(timings$median[2]) / as.numeric(timings$median[1])))
