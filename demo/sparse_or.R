# One group-time outcome-regression effect with a covariate regression on an
# unbalanced panel, its influence function from the sparse OR kernel (frozen
# operators, postings located through date bounds), and the standard error
# that the influence function gives, beside the effect's derivative in two
# units' weights computed by refitting.
#
#   Rscript demo/sparse_or.R          (with vask installed)
#   demo("sparse_or", package = "vask")

set.seed(7)
n_units <- 600L
n_dates <- 5L
chunk <- 128L

# ---- a staggered panel: cohort 1 treated from date 3, cohort 2 never; two
# unit covariates; about 10% of the (unit, date) observations missing.
cohort <- rep(1:2, length.out = n_units)
X <- cbind(rnorm(n_units), runif(n_units, 1, 3))
outcome <- outer(0.5 * X[, 1] - 0.3 * X[, 2], 0.2 * seq_len(n_dates), "+") +
  1.5 * outer(cohort == 1L, seq_len(n_dates) >= 3L) +
  matrix(rnorm(n_units * n_dates, sd = 0.7), n_units)
observed <- matrix(runif(n_units * n_dates) > 0.1, n_units)

# Postings of observed pairs only, date by date, A-units increasing within a
# date; `date_bounds` holds each date's first and last posting.
post_date <- col(observed)[observed]
post_a_index <- row(observed)[observed]
y <- outcome[observed]
post_obs_index <- seq_along(y)
first <- match(seq_len(n_dates), post_date)
last <- length(post_date) + 1L - match(seq_len(n_dates), rev(post_date))
date_bounds <- rbind(first, last, deparse.level = 0)
storage.mode(date_bounds) <- "integer"
a_index <- seq_len(n_units)
w <- runif(n_units, 0.5, 2)
design <- cbind(1, X)

# ---- the cell: cohort 1 between dates 2 and 4 against cohort 2.
s <- 2L; t <- 4L
posted <- observed[, s] & observed[, t]
d <- outcome[, t] - outcome[, s]
effect_of <- function(w) {
  ctrl <- cohort == 2L & posted
  trt <- cohort == 1L & posted
  fit <- lm.wfit(cbind(1, X[ctrl, ]), d[ctrl], w[ctrl])$coefficients
  list(theta = sum(w[trt] * (d[trt] - cbind(1, X[trt, ]) %*% fit)) / sum(w[trt]),
       fit = fit, W_t = sum(w[trt]), W_c = sum(w[ctrl]),
       m_t = colSums(w[trt] * X[trt, ]) / sum(w[trt]),
       m_c = colSums(w[ctrl] * X[ctrl, ]) / sum(w[ctrl]),
       S = crossprod(sqrt(w[ctrl]) * sweep(X[ctrl, ], 2, colSums(w[ctrl] * X[ctrl, ]) / sum(w[ctrl]))))
}
est <- effect_of(w)

# ---- the frozen OR record: supports (cohort, s, t) for the treated and the
# control cohort, one block on the control support with the fitted
# intercept and mean-centred slope scores, one link to the treated support.
record <- list(
  1L, matrix(c(1L, s, t, 2L, s, t), 3), matrix(c(0.5, 1, 1, 0.5, 1, 1), 3),
  matrix(c(1L, 1L, 2L, 1L, 1L, 1L), 6), matrix(c(1, est$fit[1], est$W_c, 0), 4),
  matrix(c(1L, 2L, 1L, 0L, 1L), 5), c(2L, 3L), unname(est$fit[-1]), c(0, 0),
  est$m_c, 2L, 0, integer(0), numeric(0), matrix(1L, 3, 1),
  matrix(c(est$theta, est$W_t, 0), 3), drop(solve(est$S, est$m_t - est$m_c)))

phi <- unlist(lapply(split(seq_len(n_units), ceiling(seq_len(n_units) / chunk)), function(rows) {
  out <- .Call(vask:::C_gmm_or_sparse_if, y, post_a_index, post_obs_index, rows,
               cohort, a_index, w, date_bounds, design, record, NULL)
  stopifnot(identical(out$status, integer(4)))
  out$phi[, 1]
}))

cat(sprintf("effect %.4f, influence-function standard error %.4f\n",
            est$theta, sqrt(sum(phi^2))))
for (i in c(which(posted & cohort == 1L)[1], which(posted & cohort == 2L)[1])) {
  h <- 1e-6
  up <- w; up[i] <- w[i] * (1 + h)
  down <- w; down[i] <- w[i] * (1 - h)
  cat(sprintf("unit %d: influence %.6f, refitted derivative %.6f\n", i, phi[i],
              (effect_of(up)$theta - effect_of(down)$theta) / (2 * h)))
}
