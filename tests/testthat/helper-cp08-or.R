# Independent R computations of the OR influence chunk and the pieces of
# the OR pipeline, written from the estimator's formulas with plain vector
# arithmetic (no native code).

# phi of the OR influence chunk for chunk `rows` of a cp08 fixture panel,
# with outcomes read from its data frame, assuming every support check
# passes. `blk` is an integer vector or the ragged list; `slope` the
# ten-element slope descriptor or NULL.
or_if_reference <- function(panel, rows, dates, sup, sup_par, blk, blk_par,
                            lnk, lnk_par, slope = NULL) {
  B <- length(rows)
  cohort <- panel$cohort_index[rows]
  a <- panel$a_index[rows]
  w <- panel$w[rows]
  n_s <- ncol(sup)
  member <- vapply(seq_len(n_s), function(k) !is.na(cohort) & cohort == sup[1, k],
                   logical(B))
  member <- matrix(member, B)
  dy <- matrix(0, B, n_s)
  u <- matrix(0, B, n_s)
  for (k in seq_len(n_s)) {
    r <- member[, k]
    dy[r, k] <- cp08_ref_dy(panel, rows[r], dates[sup[2, k]], dates[sup[3, k]])
    u[r, k] <- w[r] * (1 - (a[r] >= 1) * sup_par[1, k]) / sup_par[2, k]
  }
  s3 <- sup_par[3, ]

  sl <- slope_if_reference(member, dy, u, w, a, s3, slope)
  p <- sl$p
  slope_if <- sl$slope_if
  Za <- sl$Za
  beta <- if (p > 0) slope[[2]]
  meand <- if (p > 0) slope[[10]][[1]] else NULL
  lnk_c <- if (p > 0) slope[[10]][[2]] else NULL
  block_fit <- function(b) if (p > 0) drop((meand[1, b] * Za) %*% beta) else 0
  block_kappa <- function(b) if (p > 0) drop(slope_if %*% meand[-1, b]) else 0

  ragged <- is.list(blk)
  n_b <- if (ragged) length(blk[[1]]) - 1L else length(blk)
  psi <- matrix(0, B, n_b)
  for (b in seq_len(n_b)) {
    alpha <- blk_par[1, b]
    fit <- block_fit(b)
    if (!ragged) {
      k <- blk[b]
      x <- ifelse(member[, k], ((dy[, k] - alpha) - fit) * (w * s3[k]), 0)
      psi[, b] <- (x + blk_par[3, b] * u[, k]) / blk_par[2, b] - block_kappa(b)
    } else {
      incidences <- seq(blk[[1]][b], blk[[1]][b + 1] - 1L)
      T <- 0
      U <- 0
      for (m in incidences) {
        k <- blk[[2]][m]
        T <- T + ifelse(member[, k], (w * s3[k]) * ((dy[, k] - alpha) - fit), 0)
        U <- U + blk[[3]][m] * u[, k]
      }
      psi[, b] <- (T + U) / blk_par[2, b] - block_kappa(b)
    }
  }
  L <- ncol(lnk)
  phi <- matrix(0, B, L)
  for (l in seq_len(L)) {
    k <- lnk[1, l]
    b <- lnk[2, l]
    alpha <- blk_par[1, b]
    V <- ifelse(member[, k],
                ((w * s3[k]) * (((dy[, k] - alpha) - block_fit(b)) - lnk_par[1, l])) /
                  lnk_par[2, l], 0)
    slope_term <- if (p > 0) drop(slope_if %*% lnk_c[, l]) else 0
    phi[, l] <- (V - psi[, b]) - slope_term + lnk_par[3, l] * u[, k]
  }
  phi
}

# The slope IF (B x p) of a chunk from the slope descriptor: the score of
# the slope blocks (rows of each block's support, `member` B x n_s, their
# endpoint differences `dy` and forcing terms `u`, B x n_s) plus the
# control forcing, solved through the pivoted triangular factor. p = 0 and
# an empty IF without a descriptor; Za holds the design rows of the chunk.
slope_if_reference <- function(member, dy, u, w, a, s3, slope) {
  B <- nrow(member)
  if (is.null(slope)) return(list(p = 0L, slope_if = matrix(0, B, 0), Za = matrix(0, B, 0)))
  design <- slope[[1]]
  Z <- if (is.list(design)) design[[1]][, design[[2]], drop = FALSE] else design
  p <- ncol(Z)
  Za <- Z[pmin(pmax(a, 1L), nrow(Z)), , drop = FALSE]
  beta <- slope[[2]]
  S <- matrix(0, B, p)
  for (b in seq_along(slope[[6]])) {
    k <- slope[[6]][b]
    D <- slope[[7]][1, b]; E <- slope[[7]][2, b]; q <- slope[[7]][-(1:2), b]
    r <- member[, k]
    X <- D * Za[r, , drop = FALSE]
    resid <- (w[r] * abs(s3[k])) * ((dy[r, k] - E) - drop(X %*% beta))
    S[r, ] <- S[r, ] + resid * sweep(X, 2, q)
  }
  S <- S + u[, slope[[8]], drop = FALSE] %*% t(slope[[9]])
  R <- slope[[3]]
  pivot <- slope[[4]]
  h <- backsolve(R, forwardsolve(t(R), t(S[, pivot, drop = FALSE])))
  slope_if <- matrix(0, B, p)
  slope_if[, pivot] <- slope[[5]] * t(h)
  list(p = p, slope_if = slope_if, Za = Za)
}

# Calls the OR influence chunk with a named argument list.
or_if_call <- function(args) {
  with(args, .Call(vask:::C_gmm_cp08_or_if_chunk,
    y, date_start, post_a_index, post_obs_index, rows, cohort_index, a_index,
    w, dates, sup, sup_par, blk, blk_par, lnk, lnk_par, dimnames,
    max_matrix_entries))
}

# The difference-in-differences of weighted means for cohorts `treated` and
# `control` between calendar dates s and t, from the data frame, with its
# plug-in standard error: the square root of
#   sum(w^2 (dy - mean)^2) / sum(w)^2 over the treated
# + the same over the controls.
did_of_means <- function(panel, treated, control, s, t) {
  rows <- seq_along(panel$cohort_index)
  dy <- cp08_ref_dy(panel, rows, s, t)
  group <- function(h) {
    in_h <- panel$cohort_index == h
    list(w = panel$w[in_h], dy = dy[in_h])
  }
  tr <- group(treated)
  ct <- group(control)
  mean_t <- sum(tr$w * tr$dy) / sum(tr$w)
  mean_c <- sum(ct$w * ct$dy) / sum(ct$w)
  se <- sqrt(sum((tr$w * (tr$dy - mean_t))^2) / sum(tr$w)^2 +
               sum((ct$w * (ct$dy - mean_c))^2) / sum(ct$w)^2)
  c(estimate = mean_t - mean_c, se = se)
}

# The OR estimate of one group-time cell through the native pipeline, with
# an intercept-only design: support chunks and fit pass 1 for the weighted
# difference sums of the treated and control cohorts, the intercept solve,
# fit pass 2 for the control residual moments, the OR influence chunks, and
# the unit-batch moments of the influence matrix. `chunk` is the number of
# frame rows per call.
or_pipeline_estimate <- function(panel, treated, control, s, t, chunk = 5L) {
  range_of <- function(h) c(panel$cohort_first[h], panel$cohort_last[h])
  tr <- range_of(treated)
  ct <- range_of(control)
  arrays <- unname(panel[c("y", "date_start", "post_a_index", "post_obs_index")])
  call <- function(routine, ...) do.call(.Call, c(list(routine), arrays, list(...)))

  # support chunks: weighted sums of each cohort's differences, chunk by chunk
  chunk_sums <- function(range) {
    starts <- seq(range[1], range[2], by = chunk)
    total <- c(0, 0, 0)
    for (start in starts) {
      end <- min(start + chunk - 1L, range[2])
      out <- call(vask:::C_gmm_cp08_support_chunk, panel$cohort_order,
                  panel$a_index, panel$w, panel$Z_a,
                  as.integer(c(start, end, 1L)), as.integer(c(s, t)), FALSE, NULL)
      stopifnot(identical(out$status, integer(4)))
      total <- total + out$sums
    }
    total
  }
  chunked <- cbind(chunk_sums(tr), chunk_sums(ct))

  # fit pass 1 over the two supports (treated, control)
  sup <- matrix(as.integer(c(tr, s, t, ct, s, t)), 4)
  pass1 <- call(vask:::C_gmm_cp08_fit_pass1, panel$cohort_order, panel$a_index,
                panel$w, panel$Z_a, sup, integer(0), c(0, 0),
                as.integer(c(1L, chunk, ct)), FALSE, NULL, NULL)
  stopifnot(identical(pass1$status, integer(4)))
  weight_t <- pass1$sums[2, 1]
  weight_c <- pass1$sums[2, 2]

  # intercept solve: the control cohort's weighted mean difference; the
  # effect is the treated cohort's mean residual against it
  alpha <- pass1$sums[3, 2] / weight_c
  effect <- pass1$sums[3, 1] / weight_t - alpha

  # fit pass 2: residual moments of the controls against the intercept
  pass2 <- call(vask:::C_gmm_cp08_fit_pass2, panel$cohort_order, panel$a_index,
                panel$w, panel$Z_a, matrix(as.integer(c(s, t)), 2),
                matrix(c(0, 0, alpha, 0), 4), integer(0), numeric(0),
                numeric(0), as.integer(c(ct, chunk)), NULL)
  stopifnot(identical(pass2$status, integer(4)))

  # OR influence chunks over the cell's frame rows. With s1 = 0, s2 = 1 and
  # every forcing coefficient 0 the forcing terms vanish; s3 = 1 leaves the
  # residuals unscaled. The block divisor W_c / n and the link divisor
  # W_t / n with offset `effect` make phi the influence function of the
  # effect normalised so that its variance is sum(phi^2) / n^2.
  cell_rows <- panel$cohort_order[c(tr[1]:tr[2], ct[1]:ct[2])]
  n <- length(cell_rows)
  phi <- or_cell_if_chunks(panel, treated, control, s, t, cell_rows, chunk,
                           alpha, weight_c / n, effect, weight_t / n, NULL)

  moments <- or_if_moments(phi, n)
  list(effect = effect, se = sqrt(moments$S[1, 1]) / n, if_mean = moments$mean,
       alpha = alpha, chunk_sums = chunked, fit_sums = pass1$sums,
       control_moments = pass2$moments, n = n)
}

# The OR influence chunks of one cell (`rows` in chunks of `chunk`): the
# treated support 1 and the control support 2 without forcing (s1 = 0,
# s2 = 1, forcing coefficients 0) and with unscaled residuals (s3 = 1), the
# control block with intercept `alpha` and divisor `block_divisor`, one link
# with offset `effect` and divisor `link_divisor`, and the slope descriptor
# `slope` or NULL. Returns the list of B x 1 influence matrices.
or_cell_if_chunks <- function(panel, treated, control, s, t, rows, chunk, alpha,
                              block_divisor, effect, link_divisor, slope) {
  arrays <- unname(panel[c("y", "date_start", "post_a_index", "post_obs_index")])
  args <- list(
    rows = NULL, cohort_index = panel$cohort_index, a_index = panel$a_index,
    w = panel$w, dates = as.integer(c(s, t)),
    sup = matrix(as.integer(c(treated, 1L, 2L, control, 1L, 2L)), 3),
    sup_par = matrix(c(0, 1, 1, 0, 1, 1), 3),
    blk = 2L, blk_par = matrix(c(alpha, block_divisor, 0), 3),
    lnk = matrix(1L, 2, 1), lnk_par = matrix(c(effect, link_divisor, 0), 3),
    dimnames = list(slope, "att"), max_matrix_entries = NULL)
  lapply(split(rows, ceiling(seq_along(rows) / chunk)), function(piece) {
    args$rows <- piece
    out <- do.call(.Call, c(list(vask:::C_gmm_cp08_or_if_chunk), arrays,
                            unname(args)))
    stopifnot(identical(out$status, integer(4)))
    out$phi
  })
}

# Mean and centred scatter of the influence rows of `phi_chunks` (a list of
# B x J matrices, one unit per row, unit weights 1) through the two
# unit-batch passes.
or_if_moments <- function(phi_chunks, n) {
  J <- ncol(phi_chunks[[1]])
  unit_batch <- vask:::C_gmm_if_unit_batch
  budget <- 1e9
  counts <- c(0, n, 0, 0)
  weighted_sum <- numeric(J)
  raw_sum <- numeric(J)
  for (psi in phi_chunks) {
    B <- nrow(psi)
    out <- .Call(unit_batch, 1L, psi, rep(1, B), logical(B), counts,
                 weighted_sum, raw_sum, NULL, NULL, budget)
    counts <- out$counts
    weighted_sum <- out$weighted_sum
    raw_sum <- out$raw_sum
  }
  mean <- weighted_sum / counts[4]
  counts <- c(0, n, counts[3], counts[4])
  S <- matrix(0, J, J)
  for (psi in phi_chunks) {
    B <- nrow(psi)
    out <- .Call(unit_batch, 2L, psi, rep(1, B), logical(B), counts, NULL,
                 NULL, unname(mean), S, budget)
    counts <- out$counts
    S <- out$S
  }
  list(mean = unname(mean), S = S)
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

# The OR estimate of one group-time cell with the two covariates x1, x2 as
# slopes: the kernel OR fit (fit pass 1, support chunk, WLS compression),
# fit pass 2 for the control residual moments and slope scores at the
# solution, the OR influence chunks with the slope descriptor, and the
# unit-batch moments. The effect is the treated mean of the outcome change
# minus the treated mean of the fitted control change.
or_slope_pipeline_estimate <- function(panel, treated, control, s, t, chunk = 16L) {
  arrays <- unname(panel[c("y", "date_start", "post_a_index", "post_obs_index")])
  call <- function(routine, ...) do.call(.Call, c(list(routine), arrays, list(...)))
  or <- or_kernel_fit(panel, treated, control, s, t, chunk)
  ct <- c(panel$cohort_first[control], panel$cohort_last[control])
  pass2 <- call(vask:::C_gmm_cp08_fit_pass2, panel$cohort_order, panel$a_index,
                panel$w, panel$Z_a, matrix(as.integer(c(s, t)), 2),
                matrix(c(1, 0, or$alpha, 0), 4), or$cols, or$beta,
                numeric(ct[2] - ct[1] + 1L),
                as.integer(c(ct, chunk)), NULL)
  stopifnot(identical(pass2$status, integer(4)))
  mean_t <- or$mean_z[, 1]
  mean_c <- or$mean_z[, 2]
  effect <- or$dy_sums[1] / or$weights[1] - or$alpha - sum(mean_t * or$beta)
  rows <- sort(which(panel$cohort_index %in% c(treated, control)))
  n <- length(rows)
  slope <- list(list(panel$Z_a, or$cols), or$beta, or$R, or$pivot, as.double(n),
                2L, matrix(c(1, or$alpha, mean_c)), 2L, matrix(0, 2, 1),
                list(matrix(c(1, mean_c)), matrix(mean_t)))
  phi <- or_cell_if_chunks(panel, treated, control, s, t, rows, chunk, or$alpha,
                           or$weights[2] / n, effect, or$weights[1] / n, slope)
  moments <- or_if_moments(phi, n)
  list(effect = effect, se = sqrt(moments$S[1, 1]) / n, if_mean = moments$mean,
       psi = unname(unlist(lapply(phi, as.vector))), control_moments = pass2$moments,
       g_slope = pass2$g_slope, or = or, n = n)
}

# The reference phi of an argument list of the OR influence chunk.
or_reference_of <- function(args, slope = NULL, panel = cp08_fixture()) {
  with(args, or_if_reference(panel, rows, dates, sup, sup_par, blk, blk_par,
                             lnk, lnk_par, slope))
}

# The k-th chunk row (all frame rows, in order) of cohort h.
or_row_of <- function(panel, h, k = 1L) which(panel$cohort_index == h)[k]
