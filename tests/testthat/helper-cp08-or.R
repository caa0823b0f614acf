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

  p <- 0L
  slope_if <- matrix(0, B, 0)
  Za <- matrix(0, B, 0)
  if (!is.null(slope)) {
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
  }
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
