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

# ---- kernel-level fixtures and references ---------------------------------

# A treatment batch on the cp08 fixture panel: n estimation rows, two
# treatment and two OR columns, m = 2 supports, K = 2 models (the second
# with a support rate below the floor).
dr_batch_args <- function(p = cp08_fixture(n_units = 30L, n_dates = 5L)) {
  rows <- c(1L, 2L, 4L, 5L, 7L, 8L, 9L, 12L, 13L, 15L, 18L, 20L, 21L, 25L, 28L)
  n <- length(rows)
  cp08_with_seed(31L, {
    X_trt <- cbind(1, round(rnorm(n), 3))
    Z_or <- matrix(round(rnorm(2 * n), 3), n)
    list(y = p$y, date_start = p$date_start, post_a_index = p$post_a_index,
         post_obs_index = p$post_obs_index, rows = rows, a_index = p$a_index,
         X_trt = X_trt, Z_or = Z_or, beta = c(0.4, -0.3),
         wp = round(runif(n), 3) * (p$cohort_index[rows] == 1),
         wm = round(runif(n, 0.2, 2), 3) * (p$cohort_index[rows] == 3),
         cohort_rows = list(which(p$cohort_index[rows] == 1),
                            which(p$cohort_index[rows] == 3)),
         score_sums = matrix(round(rnorm(4), 3), 2),
         wm_design = c(1.5, -0.5), norm = c(2.5, 7.5, 0.25, 0.75, 10),
         pairs = matrix(c(2L, 4L, 1L, 5L), 2),
         model_par = matrix(c(0.7, 0.2, 0.5, 0.8, 1.1, -0.3, 2, 1e-7), 4),
         ctl = c(4L, 0L), max_matrix_entries = NULL)
  })
}

# Every output block of the treatment batch from the data frame.
dr_batch_reference <- function(panel, args) {
  with(args, {
    n <- length(rows)
    K <- ncol(pairs)
    m <- length(cohort_rows)
    p_trt <- ncol(X_trt)
    out <- list(means = matrix(0, 12, K), d_bar_plus = matrix(0, ncol(Z_or), K),
                d_bar_minus = matrix(0, ncol(Z_or), K), d_bar_diff = matrix(0, ncol(Z_or), K),
                cross = matrix(0, p_trt * m, K), U_dr = matrix(0, 4 * m, K),
                U_ipw = matrix(0, 4 * m, K), V_dr = matrix(0, 4 * p_trt, K),
                V_ipw = matrix(0, 4 * p_trt, K))
    for (k in seq_len(K)) {
      L <- model_par[1, k]; alpha <- model_par[2, k]
      dy <- cp08_ref_dy(panel, rows, pairs[1, k], pairs[2, k])
      r <- dy - (drop((L * Z_or) %*% beta) + alpha)
      yp <- sum(wp * dy) / norm[1]; ym <- sum(wm * dy) / norm[2]
      rp <- sum(wp * r) / norm[1]; rm <- sum(wm * r) / norm[2]
      Dp <- colSums(wp * L * Z_or) / norm[1]
      Dm <- colSums(wm * L * Z_or) / norm[2]
      U <- sum((Dp - Dm) * beta)
      out$means[, k] <- c(rp, rm, norm[3], norm[4], rp, rm, rp - rm, yp, ym,
                          yp - ym, rp, yp - ym - U)
      out$d_bar_plus[, k] <- Dp
      out$d_bar_minus[, k] <- Dm
      out$d_bar_diff[, k] <- Dp - Dm
      for (j in seq_len(m)) {
        i <- cohort_rows[[j]]
        if (!length(i)) next
        rate <- model_par[2 + j, k]
        V <- if (rate > 1e-6) -1 / (norm[5] * rate) else 0
        out$cross[(j - 1) * p_trt + seq_len(p_trt), k] <- score_sums[, j] * V
        A <- sum(wp[i] * (r[i] - rp)) / norm[3]; B <- sum((r[i] - rm) * wm[i]) / norm[4]
        E <- sum(wp[i] * (dy[i] - yp)) / norm[3]; F <- sum((dy[i] - ym) * wm[i]) / norm[4]
        P <- sum(wp[i]); M <- sum(wm[i])
        out$U_dr[4 * (j - 1) + 1:4, k] <- c(A, B, P, M) * V
        out$U_ipw[4 * (j - 1) + 1:4, k] <- c(E, F, P, M) * V
      }
      G <- colSums(wm * (r - rm) * X_trt)
      H <- colSums(wm * (dy - ym) * X_trt)
      out$V_dr[, k] <- as.vector(rbind(0, G / (norm[4] * norm[5]), 0, wm_design / norm[5]))
      out$V_ipw[, k] <- as.vector(rbind(0, H / (norm[4] * norm[5]), 0, wm_design / norm[5]))
    }
    out
  })
}

# Prepare and assembly of the 12 fixture rows: supports (cohort 1 at
# gather dates 1-2, cohort 2 at 1-3, cohort 3 at 2-3), two models of two
# supports each, forcing terms switched on (s1 != 1), a slope descriptor.
dr_chunk_args <- function(p = cp08_fixture()) {
  base <- list(rows = 1:12, cohort_index = p$cohort_index, a_index = p$a_index,
               w = p$w)
  sup <- matrix(c(1L, 1L, 2L, 2L, 1L, 3L, 3L, 2L, 3L), 3)
  sup_par <- matrix(c(0.1, 2, 1.5, 0.2, 3, 0.7, 0, 1, 1), 3)
  mdl <- matrix(c(1L, 2L, 1L, 3L, 1L, 3L,
                  1L, 3L, 2L, 3L, 2L, 3L), 6)
  prepare <- c(p[c("y", "date_start", "post_a_index", "post_obs_index")], base,
               list(dates = c(2L, 4L, 5L), sup = sup, sup_par = sup_par, mdl = mdl,
                    mdl_cross = matrix(c(0.5, -1, 0.25, 2, 1.5, 0, -0.5, 1), 4),
                    max_matrix_entries = NULL))
  X <- p$Z_a[p$a_index[p$cohort_index == 3], c(3L, 2L)]
  slope <- list(list(p$Z_a, c(2L, 3L)), c(0.4, -0.7), qr.R(qr(X)), c(2L, 1L), 2.5,
                c(3L, 1L), matrix(c(1, 0.3, 0.1, 0.2, 0.5, -0.2, 0.05, 0.3), 4),
                c(3L, 2L), matrix(c(0.3, -0.1, 0.2, 0.4), 2),
                matrix(c(0.8, 0.1, 0.5, 1.2, -0.3, 0.2), 3))
  mdl_par <- cp08_with_seed(41L, matrix(round(rnorm(2 * (5 + 8 + 8)), 3), 21))
  mdl_par[4:5, ] <- c(0.6, 0.9, 1.3, 0.4)
  assemble <- c(base, list(gather = NULL, sup = sup, sup_par = sup_par, mdl = mdl,
                           mdl_par = mdl_par,
                           xi = cp08_with_seed(42L, matrix(round(rnorm(24), 3), 12)),
                           rr = c(1L, 3L, 4L, 7L, 8L, 11L),
                           wp = c(0.5, 1, 0, 0.25, 2, 0), wm = c(0, 0.5, 1.5, 1, 0, 0.75),
                           lnk = c(2L, 1L, 2L), n_ok = 2L,
                           dimnames = list(slope, c("a", "b", "c")),
                           max_matrix_entries = NULL))
  list(prepare = prepare, assemble = assemble)
}

# Support forcing terms (B x n_s) and membership of chunk rows.
dr_chunk_forcing <- function(args) {
  with(args, {
    cohort <- cohort_index[rows]
    a <- a_index[rows]
    member <- sapply(seq_len(ncol(sup)), function(k) cohort == sup[1, k])
    u <- sapply(seq_len(ncol(sup)), function(k)
      ifelse(member[, k], w[rows] * (1 - (a >= 1) * sup_par[1, k]) / sup_par[2, k], 0))
    list(member = member, u = u)
  })
}

# Upstream products of the prepare step (B x p_trt per model).
cp08_dr_prepare_reference <- function(args) {
  u <- dr_chunk_forcing(args)$u
  m <- nrow(args$mdl) / 2 - 1
  p_trt <- nrow(args$mdl_cross) / m
  lapply(seq_len(ncol(args$mdl)), function(i) {
    supports <- args$mdl[2 + seq_len(m), i]
    sapply(seq_len(p_trt), function(l)
      drop(u[, supports, drop = FALSE] %*% args$mdl_cross[(l - 1) * m + seq_len(m), i]))
  })
}

# DR IF columns of the assembly (B x n_ok) from its arguments.
cp08_dr_assemble_reference <- function(args) {
  with(args, {
    B <- length(rows)
    fx <- dr_chunk_forcing(args)
    n_s <- ncol(sup)
    dy <- sapply(seq_len(n_s), function(k)
      ifelse(fx$member[, k], gather[, sup[3, k]] - gather[, sup[2, k]], 0))
    slope <- if (is.null(dimnames)) NULL else dimnames[[1]]
    sl <- slope_if_reference(fx$member, dy, fx$u, w[rows], a_index[rows],
                             sup_par[3, ], slope)
    m <- nrow(mdl) / 2 - 1
    p_trt <- (nrow(mdl_par) - 5 - 4 * m) / 4
    out <- matrix(0, B, n_ok)
    for (k in seq_len(n_ok)) {
      par <- mdl_par[, k]
      g <- matrix(par[5 + seq_len(4 * p_trt)], 4)
      h <- matrix(par[5 + 4 * p_trt + seq_len(4 * m)], 4)
      x_cols <- if (ncol(xi) == p_trt) seq_len(p_trt) else (k - 1) * p_trt + seq_len(p_trt)
      x <- drop(xi[, x_cols, drop = FALSE] %*% g[2, ])
      u <- fx$u[, mdl[2 + seq_len(m), k], drop = FALSE]
      v1 <- v2 <- numeric(B)
      d <- gather[rr, mdl[2, k]] - gather[rr, mdl[1, k]]
      fit <- if (sl$p > 0) drop((slope[[10]][1, k] * sl$Za[rr, , drop = FALSE]) %*% slope[[2]]) else 0
      e <- d - (par[1] + fit)
      v1[rr] <- wp * (e - par[2]) / par[4]
      v2[rr] <- wm * (e - par[3]) / par[5]
      s <- if (sl$p > 0) drop(sl$slope_if %*% slope[[10]][-1, k]) else 0
      out[, k] <- v1 - v2 - s - x + drop(u %*% (h[1, ] - h[2, ]))
    }
    out
  })
}
