# One group-time effect of a simulated staggered panel with two covariates
# through the native IPW kernels (pair summary, observer collection,
# propensity fit, Hessian and contrast, influence chunks, unit-batch
# moments), beside the normalised (Hajek) inverse-probability-weighted
# difference-in-differences estimator computed directly with glm.
#
#   Rscript demo/ipw_estimate.R          (with vask installed)
#   demo("ipw_estimate", package = "vask")

# ---- a staggered panel: cohort 1 first treated at date 2, cohort 2 at
# date 3, cohort 3 at date 5, cohort 4 never. Adoption and outcome trends
# both depend on the covariates, so only the covariate-adjusted comparison
# is unbiased. Postings are date by date, each block holding A-units 1..n in
# order; the outcomes are stored shuffled behind post_obs_index.
simulate_ipw_panel <- function(n_units = 600L, n_dates = 6L, seed = 11L) {
  set.seed(seed)
  x1 <- rnorm(n_units)
  x2 <- runif(n_units, -1, 1)
  score <- cbind(0.1 + 0.3 * x1, 0.2 + 0.6 * x1 - 0.5 * x2, -0.2 + 0.4 * x2, 0)
  prob <- exp(score) / rowSums(exp(score))
  cohort <- vapply(seq_len(n_units), function(i) sample.int(4L, 1L, prob = prob[i, ]), 1L)
  first_treat <- c(2L, 3L, 5L, 0L)[cohort]
  trend <- 0.3 + 0.5 * x1 - 0.4 * x2
  dates <- seq_len(n_dates)
  treated <- outer(first_treat, dates, function(g, d) g > 0 & d >= g)
  outcome <- outer(rnorm(n_units) + x1, rep(1, n_dates)) + outer(trend, dates) +
    treated * (1 + 0.25 * outer(first_treat, dates, function(g, d) d - g)) +
    matrix(rnorm(n_units * n_dates, sd = 0.7), n_units)
  obs_order <- sample(n_units * n_dates)
  list(
    n_units = n_units, n_dates = n_dates, x1 = x1, x2 = x2, outcome = outcome,
    y = as.vector(outcome)[obs_order], post_obs_index = order(obs_order),
    post_a_index = rep(seq_len(n_units), n_dates),
    date_start = as.integer((dates - 1L) * n_units + 1L),
    cohort_index = as.integer(cohort), w = runif(n_units, 0.5, 2),
    Z_a = cbind(icpt = 1, x1 = x1, x2 = x2)
  )
}

# Posting range (first, last) of a date in the balanced layout.
date_range <- function(panel, d) {
  c(panel$date_start[d], panel$date_start[d] + panel$n_units - 1L)
}

# The cell of cohort `treated` at date t against the cohorts in `controls`
# (not yet treated at t), base date s: through the kernels, chunk by chunk of
# `chunk` A-units, with the influence columns of `kernel` ("gmm" for
# C_gmm_ipw_if_chunk, "raw" for C_vask_ipw_raw_if_chunk).
ipw_cell_estimate <- function(panel, treated, controls, s, t, chunk = 128L,
                              kernel = c("gmm", "raw")) {
  kernel <- match.arg(kernel)
  n_A <- panel$n_units
  K <- 4L
  owners <- as.integer(c(treated, controls))  # increasing: treated first
  stopifnot(!is.unsorted(owners, strictly = TRUE))
  m <- length(owners)
  labels <- paste0("cohort", owners)
  bounds <- as.integer(c(date_range(panel, s), date_range(panel, t)))

  # 1. who is observed at both dates, per cohort, with their weight
  summary <- .Call(vask:::C_vask_ipw_raw_pair_summary, panel$post_a_index,
                   bounds, panel$cohort_index, panel$w, c(K, n_A, n_A, 1L))
  n_cell <- sum(summary$cohort_pair_count[owners])

  # 2. the observers: A-unit, view index (1 = treated), weight, design row
  obs <- .Call(vask:::C_gmm_ipw_raw_observer_collect, panel$post_a_index,
               panel$post_obs_index, bounds, panel$cohort_index, panel$w,
               panel$Z_a, owners, seq_len(m), c(n_cell, 256L, m), 1e8)
  stopifnot(obs$status == 0L)

  # 3. the propensity fit on the observers; every cohort is observed in
  # full (balanced panel), so each group's mass is its pair mass: rates 1
  group_mass <- setNames(summary$cohort_pair_mass[owners], labels)
  info <- list(n = n_cell, m_cohorts = m, group_mass = group_mass)
  fit <- .Call(vask:::C_vask_ipw_glm_fit, obs$Z_use, obs$risk_gi, obs$risk_w,
               list(info, obs$risk_a_idx, c(1e-13, 60)))
  stopifnot(!is.null(fit))

  # 4. information matrix, then the contrast of the outcome difference and
  # the loadings of the coefficient and rate estimation error
  factors <- .Call(vask:::C_vask_ipw_hessian, fit$Z_use, fit$fit_weights,
                   fit$prob_use, fit$risk_gi, fit$risk_w, fit$rates,
                   as.double(c(n_cell, m)))
  contrast <- .Call(vask:::C_vask_ipw_hessian, fit, factors, panel$y, obs$obs_s,
                    obs$obs_t, unname(group_mass) / n_cell, labels)
  stopifnot(!is.null(factors), !is.null(contrast))

  # 5. influence chunks over all A-units (rows outside the cell are 0)
  rates <- fit$rates[obs$risk_gi]
  score_base <- (obs$risk_w / rates) * ((obs$risk_gi == 1L) - fit$prob_use)
  link_par <- c(contrast$Tmean, contrast$Cmean, fit$mean_a, fit$mean_b,
                contrast$loading_beta, contrast$rate_coef_s1)
  raw_par <- c(fit$mean_a, contrast$Tmean, fit$mean_b, contrast$Cmean,
               fit$beta, contrast$loading_beta, fit$rates,
               contrast$rate_coef_s0, contrast$rate_coef_s1)
  groups <- integer(K)
  groups[owners] <- seq_len(m)
  mask <- matrix(as.integer(seq_len(K) %in% owners), K, 1L)
  model <- matrix(c(1L, 1L, m, groups, 0L), K + 4L, 1L)
  pair <- matrix(c(bounds, 1L), 5L, 1L)
  phi <- list()
  for (a_start in seq(1L, n_A, by = chunk)) {
    B <- min(chunk, n_A - a_start + 1L)
    if (kernel == "gmm") {
      j <- which(obs$risk_a_idx >= a_start & obs$risk_a_idx < a_start + B)
      out <- .Call(vask:::C_gmm_ipw_if_chunk, panel$y, panel$date_start,
                   panel$post_a_index, panel$post_obs_index, a_start, B,
                   obs$risk_a_idx[j] - a_start + 1L, obs$risk_gi[j],
                   obs$risk_w[j], rates[j], fit$odds_use[j], score_base[j],
                   obs$Z_use[j, , drop = FALSE], matrix(c(s, t), 2L),
                   matrix(link_par), list(NULL, "att"), FALSE, 1e8)
      stopifnot(identical(out$status, integer(3)))
      phi[[length(phi) + 1L]] <- out$phi
    } else {
      out <- .Call(vask:::C_vask_ipw_raw_if_chunk, seq.int(a_start, length.out = B),
                   panel$post_a_index, panel$post_obs_index, panel$y,
                   panel$cohort_index, panel$w, panel$Z_a, pair, mask, model,
                   list(raw_par, 1L))
      stopifnot(!is.null(out))
      phi[[length(phi) + 1L]] <- out$phi
    }
  }

  # 6. mean and scatter of the cell's influence rows: the two unit-batch
  # passes, weight 1 for the cell's A-units and 0 for the others
  in_cell <- panel$cohort_index %in% owners
  unit_batch <- vask:::C_gmm_if_unit_batch
  counts <- c(0, n_A, 0, 0); ws <- 0; rs <- 0; first <- 1L
  for (psi in phi) {
    rows <- first:(first + nrow(psi) - 1L)
    out <- .Call(unit_batch, 1L, psi, as.double(in_cell[rows]),
                 logical(nrow(psi)), counts, ws, rs, NULL, NULL, 1e9)
    counts <- out$counts; ws <- out$weighted_sum; rs <- out$raw_sum
    first <- first + nrow(psi)
  }
  if_mean <- unname(ws / counts[4])
  counts[1] <- 0; S <- matrix(0, 1, 1); first <- 1L
  for (psi in phi) {
    rows <- first:(first + nrow(psi) - 1L)
    out <- .Call(unit_batch, 2L, psi, as.double(in_cell[rows]),
                 logical(nrow(psi)), counts, NULL, NULL, if_mean, S, 1e9)
    counts <- out$counts; S <- out$S
    first <- first + nrow(psi)
  }
  list(effect = contrast$mu, se = sqrt(S[1, 1] / (n_cell - 1) / n_cell),
       if_mean = if_mean, n = n_cell, influence = unlist(lapply(phi, drop)),
       in_cell = in_cell, fit = fit)
}

# ---- the same cell directly in R: the normalised IPW DiD estimator for
# panel data, and its standard error from the influence function that
# carries the estimation of the propensity score.
hajek_ipw_did <- function(dy, D, X, w) {
  n <- length(dy)
  ps_fit <- suppressWarnings(glm(D ~ 0 + X, family = binomial(), weights = w,
                                 control = glm.control(epsilon = 1e-14, maxit = 100)))
  ps <- unname(fitted(ps_fit))
  w_treat <- w * D
  w_cont <- w * ps * (1 - D) / (1 - ps)
  eta_treat <- mean(w_treat * dy) / mean(w_treat)
  eta_cont <- mean(w_cont * dy) / mean(w_cont)
  score_ps <- w * (D - ps) * X
  hessian_ps <- solve(crossprod(X, X * (w * ps * (1 - ps)))) * n
  inf_treat <- w_treat * (dy - eta_treat) / mean(w_treat)
  m2 <- colMeans(w_cont * (dy - eta_cont) * X)
  inf_cont <- (w_cont * (dy - eta_cont) + score_ps %*% hessian_ps %*% m2) /
    mean(w_cont)
  inf <- drop(inf_treat - inf_cont)
  list(att = eta_treat - eta_cont, se = sd(inf) / sqrt(n), influence = inf)
}

panel <- simulate_ipw_panel()
cell <- list(treated = 2L, controls = c(3L, 4L), s = 2L, t = 4L)
gmm <- ipw_cell_estimate(panel, cell$treated, cell$controls, cell$s, cell$t,
                         kernel = "gmm")
raw <- ipw_cell_estimate(panel, cell$treated, cell$controls, cell$s, cell$t,
                         kernel = "raw")
keep <- panel$cohort_index %in% c(cell$treated, cell$controls)
direct <- hajek_ipw_did(
  dy = (panel$outcome[, cell$t] - panel$outcome[, cell$s])[keep],
  D = as.double(panel$cohort_index[keep] == cell$treated),
  X = panel$Z_a[keep, ], w = panel$w[keep])

cat(sprintf("ATT(g = 3, t = %d), base date %d: %d units of cohort 2 against %d not-yet-treated units\n",
            cell$t, cell$s, sum(panel$cohort_index == cell$treated),
            sum(keep) - sum(panel$cohort_index == cell$treated)))
cat(sprintf("mean of the influence function (unit-batch pass 1) = %.3g\n", gmm$if_mean))
cat(sprintf("largest gap between the two kernels' influence columns = %.3g\n",
            max(abs(gmm$influence - raw$influence))))
cat(sprintf("largest gap between the kernels' and R's influence function = %.3g\n",
            max(abs(gmm$influence[keep] - direct$influence))))
print(data.frame(
  row.names = c("native IPW kernels (validated chunk)", "native IPW kernels (raw chunk)",
                "Hajek IPW DiD in R (glm)"),
  estimate = c(gmm$effect, raw$effect, direct$att),
  std.error = c(gmm$se, raw$se, direct$se)), digits = 15)
