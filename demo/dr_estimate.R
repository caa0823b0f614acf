# One group-time effect of a simulated staggered panel with two covariates
# through the native doubly robust pipeline, beside the locally efficient
# DR difference-in-differences estimator for panel data computed directly
# in R with lm and glm; then the same cell through the incomplete-panel fits
# on the complete panel and with a third of the observations missing.
#
#   Rscript demo/dr_estimate.R          (with vask installed)
#   demo("dr_estimate", package = "vask")

set.seed(2020)
n_units <- 2000L
n_dates <- 5L
chunk <- 256L
truth <- 2

# ---- a staggered panel: adoption (date 3, date 4 or never) depends on x1,
# the outcome trend on x1 and x2; one frame row per A-unit, shuffled.
x1 <- rnorm(n_units)
x2 <- runif(n_units, -1, 1)
adopts <- runif(n_units) < plogis(-0.4 + 0.8 * x1 - 0.5 * x2)
first_treat <- ifelse(adopts, sample(c(3L, 4L), n_units, TRUE), 0L)
outcome <- rnorm(n_units) + outer(0.3 + 0.4 * x1 - 0.3 * x2, seq_len(n_dates)) +
  truth * outer(first_treat, seq_len(n_dates), function(g, d) g > 0 & d >= g) +
  matrix(rnorm(n_units * n_dates, sd = 0.5), n_units)

obs_order <- sample(n_units * n_dates)
y <- as.vector(outcome)[obs_order]
post_obs_index <- order(obs_order)
post_a_index <- rep(seq_len(n_units), n_dates)
date_start <- as.integer((seq_len(n_dates) - 1L) * n_units + 1L)
a_index <- sample(n_units)
cohort_index <- match(first_treat[a_index], c(3L, 4L, 0L))
w <- runif(n_units, 0.5, 2)
cohort_order <- order(cohort_index)
cohort_first <- match(1:3, cohort_index[cohort_order])
cohort_last <- cumsum(tabulate(cohort_index[cohort_order], 3L))
Z_a <- cbind(1, x1, x2)
cols <- c(2L, 3L)
arrays <- list(y, date_start, post_a_index, post_obs_index)
native <- function(routine, ...) do.call(.Call, c(list(routine), arrays, list(...)))

# ---- the cell: cohort 1 (adopting at date 3) at date 4 against the
# never-treated cohort 3, base date 2.
treated <- 1L; control <- 3L; s <- 2L; t <- 4L
tr <- c(cohort_first[treated], cohort_last[treated])
ct <- c(cohort_first[control], cohort_last[control])

# 1. OR fit among the controls: fit pass 1 for the weighted sums of the
# differences and covariates, the support chunk for the rows
# (sqrt(w), sqrt(w) dy), and the WLS compression for the slopes, the
# intercept (the block's level) and the triangular factor of the slopes.
pass1 <- native(vask:::C_gmm_cp08_fit_pass1, cohort_order, a_index, w, Z_a,
                matrix(as.integer(c(tr, s, t, ct, s, t)), 4), cols, c(0, 0),
                as.integer(c(1L, chunk, ct)), FALSE, NULL, NULL)
stopifnot(identical(pass1$status, integer(4)))
aug <- native(vask:::C_gmm_cp08_support_chunk, cohort_order, a_index, w, Z_a,
              as.integer(c(ct, 1L)), as.integer(c(s, t)), FALSE, NULL)$augmented
Zc <- Z_a[a_index[cohort_order[ct[1]:ct[2]]], cols]
wls <- .Call(vask:::C_vask_wls_compress,
             list(list(cbind(aug[, 1], aug[, 1] * Zc, aug[, 2])),
                  list(c(FALSE, FALSE)), 2L, 1e-10))
alpha <- wls[[10]][3]
gamma <- wls[[7]]
mean_c <- pass1$sumZ[, 2] / pass1$sums[2, 2]

# 2. the propensity score: weighted logit with its information factor
rows <- sort(which(cohort_index %in% c(treated, control)))
n <- length(rows)
D <- as.numeric(cohort_index[rows] == treated)
X_trt <- Z_a[a_index[rows], ]
ps <- .Call(vask:::C_vask_cp04_logit_fast, X_trt, D, w[rows], 1e-14, 100L, n)
eta <- drop(X_trt %*% ps$coefficients)
wp <- w[rows] * D
wm <- w[rows] * exp(eta) * (1 - D)
score <- w[rows] * (D - plogis(eta)) * X_trt

# 3. the DR treatment batch over the cell's rows (rates 1: the cohorts are
# sampled whole)
cohort_rows <- list(which(D == 1), which(D == 0))
batch <- native(vask:::C_gmm_cp08_dr_treatment_batch, rows, a_index, X_trt,
                X_trt[, cols], gamma, wp, wm, cohort_rows,
                sapply(cohort_rows, function(r) colSums(score[r, , drop = FALSE])),
                colSums(wm * X_trt), c(sum(wp), sum(wm), sum(wp) / n, sum(wm) / n, n),
                matrix(as.integer(c(s, t)), 2), matrix(c(1, alpha, 1, 1), 4),
                c(chunk, 0L), NULL)
stopifnot(identical(batch$status, integer(4)))

# 4. per chunk: prepare (endpoint gather, upstream products), the R-side
# combination xi = (score + upstream) H^-1 through the batch solve, and the
# assembly of the DR influence column (OR slope IF through the slope
# descriptor with the model's contraction d_bar_diff)
sup <- matrix(as.integer(c(treated, 1L, 2L, control, 1L, 2L)), 3)
sup_par <- matrix(1, 3, 2)  # s1 = 1: no rate forcing
mdl <- matrix(as.integer(c(1L, 2L, 1L, 2L, treated, control)))
mdl_cross <- matrix(batch$cross[c(1, 4, 2, 5, 3, 6)])
mdl_par <- matrix(c(alpha, batch$means[1:4, 1], batch$V_dr[, 1], batch$U_dr[, 1]))
slope <- list(list(Z_a, cols), gamma, wls[[8]], wls[[9]], as.double(n), 2L,
              matrix(c(1, alpha, mean_c)), 2L, matrix(0, 2, 1),
              matrix(c(1, batch$d_bar_diff[, 1])))
phi <- list()
for (piece in split(seq_len(n), ceiling(seq_len(n) / chunk))) {
  prep <- native(vask:::C_gmm_cp08_dr_if_prepare, rows[piece], cohort_index,
                 a_index, w, as.integer(c(s, t)), sup, sup_par, mdl, mdl_cross, NULL)
  stopifnot(identical(prep$status, integer(4)))
  xi <- .Call(vask:::C_vask_dr_batch_chol_solve, list(list(H_chol = ps$H_chol)),
              1L, score[piece, ] + prep$upstream, c(3L, 1L))[[1]]
  out <- .Call(vask:::C_gmm_cp08_dr_if_assemble, rows[piece], cohort_index,
               a_index, w, prep$gather, sup, sup_par, mdl, mdl_par, xi,
               seq_along(piece), wp[piece], wm[piece], 1L, 1L,
               list(slope, "att"), NULL)
  stopifnot(identical(out$status, integer(4)))
  phi[[length(phi) + 1L]] <- out$phi
}

# 5. mean and centred scatter of the influence rows (unit-batch passes)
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
effect <- batch$means[7, 1]
se <- sqrt(S[1, 1]) / n

# ---- the same cell directly in R: OLS among the controls, logit
# propensity score, normalised weights, and the influence function with the
# estimation effects of both nuisance fits
dr_did <- function(dy, D, X, w) {
  Xi <- cbind(1, X)
  mu <- fitted(suppressWarnings(glm(D ~ X, family = binomial(), weights = w,
                                    control = glm.control(epsilon = 1e-14))))
  m <- drop(Xi %*% coef(lm(dy ~ X, weights = w, subset = D == 0)))
  w1 <- w * D
  w0 <- w * mu / (1 - mu) * (1 - D)
  eta_t <- mean(w1 * (dy - m)) / mean(w1)
  eta_c <- mean(w0 * (dy - m)) / mean(w0)
  N <- length(dy)
  ols_if <- (w * (1 - D) * (dy - m) * Xi) %*% solve(crossprod(Xi, w * (1 - D) * Xi) / N)
  ps_if <- (w * (D - mu) * Xi) %*% solve(crossprod(Xi, w * mu * (1 - mu) * Xi) / N)
  psi <- (w1 * (dy - m - eta_t) - ols_if %*% colMeans(w1 * Xi)) / mean(w1) -
    (w0 * (dy - m - eta_c) + ps_if %*% colMeans(w0 * (dy - m - eta_c) * Xi) -
       ols_if %*% colMeans(w0 * Xi)) / mean(w0)
  c(estimate = eta_t - eta_c, std.error = sqrt(sum(psi^2)) / N)
}
units <- a_index[rows]
direct <- dr_did(outcome[units, t] - outcome[units, s], D,
                 cbind(x1, x2)[units, ], w[rows])

# ---- the incomplete-panel fits: the OR support of the controls and the DR
# treatment fit of the cell, read from a sparse layout (only observed
# (unit, date) pairs posted); first complete, then with a third missing.
incomplete <- function(keep) {
  post <- which(keep[cbind(post_a_index, rep(seq_len(n_dates), each = n_units))])
  pa <- post_a_index[post]
  po <- post_obs_index[post]
  date <- rep(seq_len(n_dates), each = n_units)[post]
  first <- match(seq_len(n_dates), date)
  last <- length(date) - match(seq_len(n_dates), rev(date)) + 1L
  table <- rbind(first, last, tabulate(date, n_dates))
  sup <- .Call(vask:::C_vask_incomplete_or_supports, y, pa, po, table,
               cohort_order, a_index, w, Z_a, matrix(as.integer(c(ct, s, t)), 4),
               1, list(c(1L, 1L, chunk, 512L, 1L), cols, 1))[[1]]
  coef <- qr.coef(qr(sup[[1]][, 1:3]), sup[[1]][, 4])
  both <- keep[, s] & keep[, t]
  n_r <- sum(cohort_index %in% c(treated, control) & both[a_index])
  fit <- .Call(vask:::C_vask_incomplete_dr_trt_fit, y, pa, po,
               as.integer(c(table[1:2, s], table[1:2, t])), cohort_index,
               a_index, w, Z_a, c(treated, control), c(1, 1, 1, 1),
               list(1:3, cols), list(c(1, coef[[1]]), unname(coef[2:3])),
               c(n_r, 0, n_r, 1e-14, 100))
  in_set <- rows[both[a_index[rows]]]
  d <- dr_did(outcome[a_index[in_set], t] - outcome[a_index[in_set], s],
              as.numeric(cohort_index[in_set] == treated),
              cbind(x1, x2)[a_index[in_set], ], w[in_set])
  c(estimate = fit[[9]][7], std.error = d[["std.error"]], n = n_r)
}
complete <- incomplete(matrix(TRUE, n_units, n_dates))
missing <- matrix(runif(n_units * n_dates) > 1 / 3, n_units, n_dates)
thinned <- incomplete(missing)

cat(sprintf("ATT(g = 3, t = %d), base date %d: %d treated and %d control units, true effect %g\n",
            t, s, sum(D), sum(1 - D), truth))
cat(sprintf("mean of the influence function (unit-batch pass 1) = %.3g\n", if_mean))
print(data.frame(
  row.names = c("native DR pipeline", "DR DiD in R (lm, glm)",
                "incomplete-panel fits, complete panel",
                sprintf("incomplete-panel fits, %d of %d observations kept", sum(missing),
                        length(missing))),
  estimate = c(effect, direct[["estimate"]], complete[["estimate"]],
               thinned[["estimate"]]),
  std.error = c(se, direct[["std.error"]], complete[["std.error"]],
                thinned[["std.error"]]),
  units = c(n, n, complete[["n"]], thinned[["n"]])), digits = 12)
