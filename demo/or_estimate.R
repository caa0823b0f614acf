# One group-time effect of a simulated staggered panel with two covariates
# through the native outcome-regression pipeline, beside the OR
# difference-in-differences estimator for panel data computed directly in R
# (least squares of the outcome change on the covariates among the
# controls, averaged over the treated, with the influence function that
# includes the estimation of the coefficients).
#
#   Rscript demo/or_estimate.R          (with vask installed)
#   demo("or_estimate", package = "vask")

set.seed(42)
n_units <- 400L
n_dates <- 6L
chunk <- 64L

# ---- a staggered panel: cohort 1 treated from date 3, cohort 2 from date
# 5, cohort 3 never; the outcome trend depends on the covariates x1 and x2;
# one frame row per A-unit, frame rows in random order.
first_treat <- rep(c(3L, 5L, 0L), length.out = n_units)
x1 <- rnorm(n_units)
x2 <- runif(n_units, -1, 1)
outcome <- outer(rnorm(n_units), 0.4 * seq_len(n_dates), "+") +
  outer(0.5 * x1 - 0.3 * x2, seq_len(n_dates)) +
  2 * outer(first_treat, seq_len(n_dates), function(g, d) g > 0 & d >= g) +
  matrix(rnorm(n_units * n_dates, sd = 0.8), n_units)

# Postings: date by date, each block holding A-units 1..n in order; the
# outcomes are stored in a shuffled order behind post_obs_index.
obs_order <- sample(n_units * n_dates)
y <- as.vector(outcome)[obs_order]
post_obs_index <- order(obs_order)
post_a_index <- rep(seq_len(n_units), n_dates)
date_start <- as.integer((seq_len(n_dates) - 1L) * n_units + 1L)

a_index <- sample(n_units)
cohort_index <- match(first_treat[a_index], c(3L, 5L, 0L))
w <- runif(n_units, 0.5, 2)
cohort_order <- order(cohort_index)
cohort_first <- match(1:3, cohort_index[cohort_order])
cohort_last <- cumsum(tabulate(cohort_index[cohort_order], 3L))
Z_a <- cbind(1, x1, x2)  # intercept column 1, slope columns 2 and 3
cols <- c(2L, 3L)
arrays <- list(y, date_start, post_a_index, post_obs_index)
native <- function(routine, ...) do.call(.Call, c(list(routine), arrays, list(...)))

# ---- the cell: cohort 1 at date 5 against the never-treated cohort 3,
# base date 2 (the last date before cohort 1's treatment).
treated <- 1L; control <- 3L; s <- 2L; t <- 5L
tr <- c(cohort_first[treated], cohort_last[treated])
ct <- c(cohort_first[control], cohort_last[control])

# 1. fit pass 1 over the two supports: weighted sums of the differences and
# of the slope columns
pass1 <- native(vask:::C_gmm_cp08_fit_pass1, cohort_order, a_index, w, Z_a,
                matrix(as.integer(c(tr, s, t, ct, s, t)), 4), cols, c(0, 0),
                as.integer(c(1L, chunk, ct)), FALSE, NULL, NULL)
stopifnot(identical(pass1$status, integer(4)))
weight_t <- pass1$sums[2, 1]
weight_c <- pass1$sums[2, 2]
mean_t <- pass1$sumZ[, 1] / weight_t
mean_c <- pass1$sumZ[, 2] / weight_c

# 2. the slope solve: the controls' rows (sqrt(w), sqrt(w) dy) from support
# chunks, with sqrt(w) Z beside them, through the WLS compression (the
# intercept is the block's level; the factor and pivot of the slope design
# feed the slope descriptor)
aug <- NULL
for (start in seq(ct[1], ct[2], by = chunk)) {
  out <- native(vask:::C_gmm_cp08_support_chunk, cohort_order, a_index, w, Z_a,
                as.integer(c(start, min(start + chunk - 1L, ct[2]), 1L)),
                as.integer(c(s, t)), FALSE, NULL)
  stopifnot(identical(out$status, integer(4)))
  aug <- rbind(aug, out$augmented)
}
Zc <- Z_a[a_index[cohort_order[ct[1]:ct[2]]], cols]
wls <- .Call(vask:::C_vask_wls_compress,
             list(list(cbind(aug[, 1], aug[, 1] * Zc, aug[, 2])),
                  list(c(FALSE, FALSE)), 2L, 1e-10))
alpha <- wls[[10]][3]
beta <- wls[[7]]
effect <- pass1$sums[3, 1] / weight_t - alpha - sum(mean_t * beta)

# 3. fit pass 2: residual moments and slope scores of the controls at the
# solution (both vanish)
pass2 <- native(vask:::C_gmm_cp08_fit_pass2, cohort_order, a_index, w, Z_a,
                matrix(as.integer(c(s, t)), 2), matrix(c(1, 0, alpha, 0), 4),
                cols, beta, numeric(ct[2] - ct[1] + 1L), as.integer(c(ct, chunk)),
                NULL)
stopifnot(identical(pass2$status, integer(4)))

# 4. OR influence chunks over the cell's frame rows: no forcing (s1 = 0,
# s2 = 1, forcing coefficients 0), unscaled residuals (s3 = 1), block
# divisor W_c / n and link divisor W_t / n with the effect as offset; the
# slope descriptor carries the slope IF (score of the control support
# against its mean design, solved through the factor), the block's mean
# design and the treated mean design of the link.
cell_rows <- cohort_order[c(tr[1]:tr[2], ct[1]:ct[2])]
n <- length(cell_rows)
slope <- list(list(Z_a, cols), beta, wls[[8]], wls[[9]], as.double(n), 2L,
              matrix(c(1, alpha, mean_c)), 2L, matrix(0, 2, 1),
              list(matrix(c(1, mean_c)), matrix(mean_t)))
phi <- NULL
for (rows in split(cell_rows, ceiling(seq_along(cell_rows) / chunk))) {
  out <- native(vask:::C_gmm_cp08_or_if_chunk, rows, cohort_index, a_index, w,
                as.integer(c(s, t)),
                matrix(as.integer(c(treated, 1L, 2L, control, 1L, 2L)), 3),
                matrix(c(0, 1, 1, 0, 1, 1), 3), 2L,
                matrix(c(alpha, weight_c / n, 0), 3), matrix(1L, 2, 1),
                matrix(c(effect, weight_t / n, 0), 3), list(slope, "att"), NULL)
  stopifnot(identical(out$status, integer(4)))
  phi <- c(phi, list(out$phi))
}

# 5. mean and centred scatter of the influence rows: the two unit-batch
# passes, unit weights 1
unit_batch <- vask:::C_gmm_if_unit_batch
counts <- c(0, n, 0, 0); ws <- 0; rs <- 0
for (psi in phi) {
  out <- .Call(unit_batch, 1L, psi, rep(1, nrow(psi)), logical(nrow(psi)),
               counts, ws, rs, NULL, NULL, 1e9)
  counts <- out$counts; ws <- out$weighted_sum; rs <- out$raw_sum
}
if_mean <- unname(ws / counts[4])
counts[1] <- 0; S <- matrix(0, 1, 1)
for (psi in phi) {
  out <- .Call(unit_batch, 2L, psi, rep(1, nrow(psi)), logical(nrow(psi)),
               counts, NULL, NULL, if_mean, S, 1e9)
  counts <- out$counts; S <- out$S
}
se <- sqrt(S[1, 1]) / n

# ---- the same cell directly: OLS of the outcome change on the covariates
# among the controls, the treated mean of the residual change, and the
# influence function with the estimation effect of the coefficients
units <- a_index[cell_rows]
dy <- outcome[units, t] - outcome[units, s]
D <- as.numeric(first_treat[units] == 3L)
X <- cbind(x1, x2)[units, ]
ww <- w[cell_rows]
ols <- lm(dy ~ X, weights = ww, subset = D == 0)
Xi <- cbind(1, X)
m <- drop(Xi %*% coef(ols))
w1 <- ww * D
att <- mean(w1 * (dy - m)) / mean(w1)
ols_if <- (ww * (1 - D) * (dy - m) * Xi) %*% solve(crossprod(Xi, ww * (1 - D) * Xi) / n)
psi <- (w1 * (dy - m - att) - ols_if %*% colMeans(w1 * Xi)) / mean(w1)

cat(sprintf("ATT(g = 3, t = %d), base date %d: %d treated and %d control units\n",
            t, s, tr[2] - tr[1] + 1L, ct[2] - ct[1] + 1L))
cat(sprintf("mean of the influence function (unit-batch pass 1) = %.3g\n", if_mean))
cat(sprintf("control residual sum and slope scores (fit pass 2) = %.3g, %.3g, %.3g\n",
            pass2$moments[1, 1], pass2$g_slope[1, 1], pass2$g_slope[2, 1]))
print(data.frame(
  row.names = c("native OR pipeline", "OR DiD in R (lm)"),
  estimate = c(effect, att),
  std.error = c(se, sqrt(sum(psi^2)) / n)), digits = 15)
