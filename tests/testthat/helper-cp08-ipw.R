# The IPW demonstration's panel simulation, kernel pipeline and glm
# reference, loaded from the installed demonstration script (its printed
# report is discarded).
ipw_demo <- local({
  env <- NULL
  function() {
    if (is.null(env)) {
      env <<- new.env(parent = globalenv())
      script <- system.file("demo", "ipw_estimate.R", package = "vask")
      utils::capture.output(sys.source(script, envir = env))
    }
    env
  }
})

# The glm estimate of a cell of the demonstration's panel with the unit
# weights `w`.
ipw_direct_cell <- function(d, panel, cell, w = panel$w) {
  keep <- panel$cohort_index %in% c(cell$treated, cell$controls)
  d$hajek_ipw_did(
    dy = (panel$outcome[, cell$t] - panel$outcome[, cell$s])[keep],
    D = as.double(panel$cohort_index[keep] == cell$treated),
    X = panel$Z_a[keep, ], w = w[keep])
}

# Observer collection on the raw fixture panel: cohorts 1 and 3 accepted
# (reported as views 2 and 1), cohort 2 skipped; every A-unit has a cohort.
collect_setup <- function(p = raw_panel(), s = 1, t = 3, step = 7L) {
  p$cohort[p$cohort == 0L] <- 2L
  Z <- p$design
  colnames(Z) <- c("icpt", "x")
  bounds <- raw_bounds(p, s, t)
  o <- raw_pair_observed(p, bounds)
  keep <- p$cohort[o$unit] %in% c(1L, 3L)
  unit <- o$unit[keep]
  expected <- list(
    risk_a_idx = unit, risk_gi = c(2L, NA, 1L)[p$cohort[unit]],
    risk_w = p$weight[unit], Z_use = Z[unit, , drop = FALSE],
    obs_s = p$post_obs_index[o$at_s[keep]],
    obs_t = p$post_obs_index[o$at_t[keep]], status = 0L)
  dimnames(expected$Z_use) <- list(NULL, colnames(Z))
  list(p = p, expected = expected,
       args = list(post_a_index = p$post_a_index,
                   post_obs_index = p$post_obs_index, bounds = bounds,
                   a_cohort_index = p$cohort, w_a = p$weight, Z_a = Z,
                   owner_cohort_index = c(1L, 3L), view_cohort_index = c(2L, 1L),
                   control = c(length(unit), step, 2L),
                   max_matrix_entries = 1e6))
}

# One validated IPW chunk on a balanced fixture panel: A-units 5..14, five
# observers of cohorts 1 and 2, two links over a two-column design.
ipw_chunk_setup <- function(p = raw_panel(present = 1, seed = 3L)) {
  set.seed(12)
  k <- 5L
  args <- list(
    y = p$y, date_start = p$first, post_a_index = p$post_a_index,
    post_obs_index = p$post_obs_index, a_start = 5L, b_len = 10L,
    obs_pos = c(1L, 3L, 4L, 8L, 10L), obs_g = c(1L, 2L, 1L, 2L, 2L),
    obs_w = runif(k, 0.5, 2), obs_r = runif(k, 0.5, 1),
    obs_odds = runif(k, 0.2, 3), obs_score_base = rnorm(k),
    obs_z = cbind(1, rnorm(k)), link_dates = matrix(c(1L, 2L, 1L, 4L), 2),
    link_par = matrix(c(0.3, -0.2, 0.8, 1.1, 0.4, -0.6, 0.05, 0.1,
                        -0.1, 0.5, 0.6, 0.9, -0.3, 0.2, 0, -0.2), 8),
    dimnames = list(NULL, c("a", "b")), include_components = TRUE,
    max_matrix_entries = NULL)
  list(p = p, args = args)
}

# The chunk's influence columns from their definition, in R.
ipw_chunk_reference <- function(p, a) {
  B <- a$b_len; L <- ncol(a$link_dates)
  zero <- matrix(0, B, L, dimnames = a$dimnames)
  out <- list(phi = zero, rate = zero, beta_score = zero, treated = zero,
              control = zero)
  z <- as.matrix(a$obs_z)
  q <- ncol(z)
  unit <- a$a_start + a$obs_pos - 1L
  for (l in seq_len(L)) {
    at <- function(d) p$y[p$post_obs_index[a$date_start[d] + unit - 1L]]
    dy <- at(a$link_dates[2, l]) - at(a$link_dates[1, l])
    par <- a$link_par[, l]
    zeta <- drop(z %*% par[4 + seq_len(q)])
    theta <- par[-(1:(4 + q))]
    rate <- a$obs_w * theta[a$obs_g]
    score <- a$obs_score_base * zeta
    treated <- ifelse(a$obs_g == 1L, ((a$obs_w / a$obs_r) / par[3]) * (dy - par[1]), 0)
    control <- ifelse(a$obs_g != 1L,
                      ((-((a$obs_w * a$obs_odds) / a$obs_r)) / par[4]) * (dy - par[2]), 0)
    out$phi[a$obs_pos, l] <- rate + ((treated + control) + score)
    out$rate[a$obs_pos, l] <- rate
    out$beta_score[a$obs_pos, l] <- score
    out$treated[a$obs_pos, l] <- treated
    out$control[a$obs_pos, l] <- control
  }
  c(out, list(status = integer(3)))
}
