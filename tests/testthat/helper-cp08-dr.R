# The doubly robust estimate of one group-time cell: through the native
# kernels (WLS compression, logit fit, DR treatment batch, prepare, batch
# solve, assembly, unit batch), and directly in R from the estimator's
# formulas with lm and glm.

# A staggered panel whose adoption depends on x1 and whose trends depend on
# x1 and x2, in the data-frame form cp08_panel lays out: cohorts adopt at
# dates 3 and 4 or never, the effect is `effect` from adoption on.
dr_simulate <- function(n_units = 300L, n_dates = 5L, effect = 2, seed = 11L) {
  cp08_with_seed(seed, {
    x1 <- round(rnorm(n_units), 4)
    x2 <- round(runif(n_units, -1, 1), 4)
    treated <- runif(n_units) < plogis(-0.4 + 0.8 * x1 - 0.5 * x2)
    first_treat <- ifelse(treated, sample(c(3L, 4L), n_units, TRUE), 0L)
    unit <- data.frame(id = 100L + seq_len(n_units) * 7L,
                       first_treat = first_treat, x1 = x1, x2 = x2,
                       weight = round(runif(n_units, 0.5, 2), 3),
                       level = rnorm(n_units))
    df <- merge(unit, data.frame(time = seq_len(n_dates)))
    on <- df$first_treat > 0 & df$time >= df$first_treat
    df$y <- df$level + (0.3 + 0.4 * df$x1 - 0.3 * df$x2) * df$time +
      effect * on + rnorm(nrow(df), sd = 0.5)
    df$level <- NULL
    df <- df[order(df$id, df$time), ]
    rownames(df) <- NULL
    df
  })
}

# One cell's sample from the data frame: outcome change, treatment
# indicator, the two covariates and the weights of the treated and control
# cohorts' units (multipliers `scale` on the weights, for derivatives).
dr_cell_sample <- function(panel, treated, control, s, t) {
  rows <- sort(which(panel$cohort_index %in% c(treated, control)))
  a <- panel$a_index[rows]
  list(rows = rows, dy = cp08_ref_dy(panel, rows, s, t),
       D = as.numeric(panel$cohort_index[rows] == treated),
       X = panel$Z_a[a, 2:3, drop = FALSE], w = panel$w[rows])
}

# The locally efficient DR DiD estimator for panel data (least squares of
# the outcome change on the covariates among the controls, logit propensity
# score, normalised weights) and its influence function, from lm and glm.
dr_reference <- function(dy, D, X, w) {
  n <- length(dy)
  Xi <- cbind(1, X)
  ps <- suppressWarnings(glm(D ~ X, family = binomial(), weights = w,
                             control = glm.control(epsilon = 1e-14, maxit = 100)))
  mu <- unname(fitted(ps))
  ols <- lm(dy ~ X, weights = w, subset = D == 0)
  m <- drop(Xi %*% coef(ols))
  w1 <- w * D
  w0 <- w * mu / (1 - mu) * (1 - D)
  eta_t <- mean(w1 * (dy - m)) / mean(w1)
  eta_c <- mean(w0 * (dy - m)) / mean(w0)
  # estimation effect of the OLS coefficients and of the propensity score
  ols_if <- (w * (1 - D) * (dy - m) * Xi) %*% solve(crossprod(Xi, w * (1 - D) * Xi) / n)
  ps_if <- (w * (D - mu) * Xi) %*% solve(crossprod(Xi, w * mu * (1 - mu) * Xi) / n)
  inf_t <- (w1 * (dy - m) - w1 * eta_t - ols_if %*% colMeans(w1 * Xi)) / mean(w1)
  inf_c <- (w0 * (dy - m) - w0 * eta_c +
              ps_if %*% colMeans(w0 * (dy - m - eta_c) * Xi) -
              ols_if %*% colMeans(w0 * Xi)) / mean(w0)
  psi <- drop(inf_t - inf_c)
  list(effect = eta_t - eta_c, psi = psi, se = sqrt(sum(psi^2)) / n)
}

# The OR DiD estimator for panel data (least squares of the outcome change
# on the covariates among the controls, averaged over the treated) with the
# influence function that includes the estimation of the coefficients.
or_reference <- function(dy, D, X, w) {
  n <- length(dy)
  Xi <- cbind(1, X)
  ols <- lm(dy ~ X, weights = w, subset = D == 0)
  m <- drop(Xi %*% coef(ols))
  w1 <- w * D
  effect <- mean(w1 * (dy - m)) / mean(w1)
  ols_if <- (w * (1 - D) * (dy - m) * Xi) %*% solve(crossprod(Xi, w * (1 - D) * Xi) / n)
  psi <- drop((w1 * (dy - m) - w1 * effect) - ols_if %*% colMeans(w1 * Xi)) / mean(w1)
  list(effect = effect, psi = psi, se = sqrt(sum(psi^2)) / n)
}

# Central differences of an estimator with respect to unit i's weight
# multiplier (every fit rerun): n times the derivative is the influence
# value of unit i.
weight_derivative <- function(estimator, sample, i, h = 1e-5) {
  at <- function(step) {
    w <- sample$w
    w[i] <- w[i] * (1 + step)
    estimator(sample$dy, sample$D, sample$X, w)$effect
  }
  length(sample$dy) * (at(h) - at(-h)) / (2 * h)
}

# The OR fit of a cell through the kernels: fit pass 1 over the two
# supports (weighted sums of the differences and of the covariates), the
# support chunk of the controls for the rows (sqrt(w), sqrt(w) dy), and the
# slope solve of the WLS compression with the intercept as the block level.
or_kernel_fit <- function(panel, treated, control, s, t, chunk) {
  arrays <- unname(panel[c("y", "date_start", "post_a_index", "post_obs_index")])
  call <- function(routine, ...) do.call(.Call, c(list(routine), arrays, list(...)))
  range_of <- function(h) c(panel$cohort_first[h], panel$cohort_last[h])
  tr <- range_of(treated)
  ct <- range_of(control)
  cols <- c(2L, 3L)
  pass1 <- call(vask:::C_gmm_cp08_fit_pass1, panel$cohort_order, panel$a_index,
                panel$w, panel$Z_a, matrix(as.integer(c(tr, s, t, ct, s, t)), 4),
                cols, c(0, 0), as.integer(c(1L, chunk, ct)), FALSE, NULL, NULL)
  stopifnot(identical(pass1$status, integer(4)))
  chunk_out <- call(vask:::C_gmm_cp08_support_chunk, panel$cohort_order,
                    panel$a_index, panel$w, panel$Z_a,
                    as.integer(c(ct, 1L)), as.integer(c(s, t)), FALSE, NULL)
  stopifnot(identical(chunk_out$status, integer(4)))
  aug <- chunk_out$augmented
  Z <- panel$Z_a[panel$a_index[panel$cohort_order[ct[1]:ct[2]]], cols]
  block <- cbind(aug[, 1], aug[, 1] * Z, aug[, 2])
  fit <- .Call(vask:::C_vask_wls_compress, list(list(block), list(c(FALSE, FALSE)),
                                                 2L, 1e-10))
  stopifnot(!is.null(fit))
  list(alpha = fit[[10]][3], beta = fit[[7]], R = fit[[8]], pivot = fit[[9]],
       weights = pass1$sums[2, ], mean_z = sweep(pass1$sumZ, 2, pass1$sums[2, ], "/"),
       dy_sums = pass1$sums[3, ], cols = cols)
}

# The DR estimate of one group-time cell through the kernels. Units enter
# the treatment model with rate 1 (the whole cohorts are sampled), so the
# support forcing terms vanish (s1 = 1) and the upstream products are zero.
dr_pipeline_estimate <- function(panel, treated, control, s, t, chunk = 16L,
                                 budget = NULL) {
  arrays <- unname(panel[c("y", "date_start", "post_a_index", "post_obs_index")])
  call <- function(routine, ...) do.call(.Call, c(list(routine), arrays, list(...)))
  or <- or_kernel_fit(panel, treated, control, s, t, chunk)
  rows <- sort(which(panel$cohort_index %in% c(treated, control)))
  n <- length(rows)
  a <- panel$a_index[rows]
  D <- as.numeric(panel$cohort_index[rows] == treated)
  w <- panel$w[rows]
  X_trt <- cbind(1, panel$Z_a[a, or$cols])
  Z_or <- panel$Z_a[a, or$cols, drop = FALSE]

  # propensity: the logit fit with the factor of its normalised information
  ps <- .Call(vask:::C_vask_cp04_logit_fast, X_trt, D, w, 1e-14, 100L, n)
  stopifnot(!is.null(ps))
  eta <- drop(X_trt %*% ps$coefficients)
  mu <- plogis(eta)
  wp <- w * D
  wm <- w * exp(eta) * (1 - D)
  score <- w * (D - mu) * X_trt
  cohort_rows <- list(which(D == 1), which(D == 0))
  score_sums <- sapply(cohort_rows, function(r) colSums(score[r, , drop = FALSE]))
  batch <- call(vask:::C_gmm_cp08_dr_treatment_batch, rows, panel$a_index,
                X_trt, Z_or, or$beta, wp, wm, cohort_rows, score_sums,
                colSums(wm * X_trt), c(sum(wp), sum(wm), sum(wp) / n, sum(wm) / n, n),
                matrix(as.integer(c(s, t)), 2), matrix(c(1, or$alpha, 1, 1), 4),
                c(as.integer(chunk), 0L), budget)
  stopifnot(identical(batch$status, integer(4)))
  p_trt <- ncol(X_trt)
  m <- 2L
  # cross is support-major, the prepare step reads it coordinate-major
  mdl_cross <- matrix(batch$cross[as.vector(t(matrix(seq_len(p_trt * m), p_trt)))], ncol = 1)
  mdl_par <- matrix(c(or$alpha, batch$means[1:4, 1], batch$V_dr[, 1], batch$U_dr[, 1]))
  sup <- matrix(as.integer(c(treated, 1L, 2L, control, 1L, 2L)), 3)
  sup_par <- matrix(1, 3, 2)
  mdl <- matrix(as.integer(c(1L, 2L, 1L, 2L, treated, control)))
  slope <- list(list(panel$Z_a, or$cols), or$beta, or$R, or$pivot, as.double(n),
                2L, matrix(c(1, or$alpha, or$mean_z[, 2])), 2L, matrix(0, 2, 1),
                matrix(c(1, batch$d_bar_diff[, 1])))
  H_fits <- list(list(H_chol = ps$H_chol))
  phi <- list()
  for (piece in split(seq_len(n), ceiling(seq_len(n) / chunk))) {
    chunk_rows <- rows[piece]
    prep <- call(vask:::C_gmm_cp08_dr_if_prepare, chunk_rows, panel$cohort_index,
                 panel$a_index, panel$w, as.integer(c(s, t)), sup, sup_par, mdl,
                 mdl_cross, budget)
    stopifnot(identical(prep$status, integer(4)))
    # the treatment model's influence: (score + upstream) H^-1
    xi <- .Call(vask:::C_vask_dr_batch_chol_solve, H_fits, 1L,
                score[piece, , drop = FALSE] + prep$upstream, c(p_trt, 1L))[[1]]
    out <- .Call(vask:::C_gmm_cp08_dr_if_assemble, chunk_rows, panel$cohort_index,
                 panel$a_index, panel$w, prep$gather, sup, sup_par, mdl, mdl_par,
                 xi, seq_along(piece), wp[piece], wm[piece], 1L, 1L,
                 list(slope, "att"), budget)
    stopifnot(identical(out$status, integer(4)))
    phi[[length(phi) + 1L]] <- out$phi
  }
  moments <- or_if_moments(phi, n)
  list(effect = batch$means[7, 1], se = sqrt(moments$S[1, 1]) / n,
       if_mean = moments$mean, psi = unlist(lapply(phi, as.vector)),
       rows = rows, batch = batch, or = or, ps = ps)
}

# The incomplete-panel fits of one cell on the sparse layout of a panel
# (only observed (unit, date) pairs posted): the OR support of the control
# cohort, the R-side least-squares solve of its factor, and the DR
# treatment fit of the treated and control cohorts against that OR fit.
incomplete_dr_estimate <- function(panel, treated, control, s, t, chunk = 7L,
                                   block_mode = 0L) {
  sp <- cp08_sparse_layout(panel)
  counts <- ifelse(sp$bounds[1, ] > 0, sp$bounds[2, ] - sp$bounds[1, ] + 1L, 0L)
  date_table <- rbind(sp$bounds, as.integer(counts))
  ct <- c(panel$cohort_first[control], panel$cohort_last[control])
  sup <- .Call(vask:::C_vask_incomplete_or_supports, panel$y, sp$post_a_index,
               sp$post_obs_index, date_table, panel$cohort_order, panel$a_index,
               panel$w, panel$Z_a, matrix(as.integer(c(ct, s, t)), 4), 1,
               list(c(1L, 1L, chunk, 5L, block_mode), c(2L, 3L), 1))
  stopifnot(!is.null(sup))
  S <- sup[[1]][[1]]
  coef <- qr.coef(qr(S[, 1:3]), S[, 4])
  # the risk set: rows of the two cohorts whose unit is posted at s and t
  observed <- function(d) {
    b <- sp$bounds[, d]
    if (b[1] == 0L) integer(0) else sp$post_a_index[b[1]:b[2]]
  }
  both <- intersect(observed(s), observed(t))
  in_set <- panel$cohort_index %in% c(treated, control) & panel$a_index %in% both
  n_r <- sum(in_set)
  fit <- .Call(vask:::C_vask_incomplete_dr_trt_fit, panel$y, sp$post_a_index,
               sp$post_obs_index, as.integer(c(sp$bounds[, s], sp$bounds[, t])),
               panel$cohort_index, panel$a_index, panel$w, panel$Z_a,
               as.integer(c(treated, control)), c(1, 1, 1, 1),
               list(1:3, 2:3), list(c(1, coef[[1]]), unname(coef[2:3])),
               c(n_r, 0, n_r, 1e-14, 100))
  stopifnot(!is.null(fit))
  list(effect = fit[[9]][7], fit = fit, support = sup[[1]], or_coef = unname(coef),
       risk_rows = sort(which(in_set)))
}
