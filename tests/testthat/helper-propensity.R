# Fixtures and independent reference computations for the propensity fits.

# Simulated logit data: an n x p design (an intercept column when
# `intercept`), a 0/1 response and positive weights.
logit_fixture <- function(n = 400L, p = 4L, intercept = TRUE, seed = 1L) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  if (intercept) X[, 1] <- 1
  colnames(X) <- paste0("x", seq_len(p))
  rownames(X) <- paste0("r", seq_len(n))
  beta <- seq(0.6, -0.6, length.out = p)
  y <- as.double(rbinom(n, 1L, plogis(drop(X %*% beta))))
  w <- runif(n, 0.5, 2)
  list(X = X, y = y, w = w)
}

# R's own weighted binomial fit of the same model, started like the native
# fit (every mu at one half) so that the iterates and the factor agree.
glm_reference <- function(X, y, w, epsilon = 1e-12) {
  df <- data.frame(y = y, X)
  suppressWarnings(glm(
    y ~ 0 + ., data = df, weights = w, family = binomial(),
    mustart = rep(0.5, length(y)),
    control = glm.control(epsilon = epsilon, maxit = 100)
  ))
}

# A cohort-pair risk set: group 1 treated, groups 2..m controls, each group's
# mass a fraction `rates` of its group_mass.
risk_set_fixture <- function(n = 360L, m = 3L, seed = 2L,
                             rates = c(0.5, 0.25, 0.8)[seq_len(m)]) {
  set.seed(seed)
  x1 <- rnorm(n)
  x2 <- runif(n, -1, 1)
  Z <- cbind(icpt = 1, x1 = x1, x2 = x2)
  rownames(Z) <- sprintf("row%03d", seq_len(n))
  group <- as.integer(ifelse(runif(n) < plogis(-0.2 + 0.7 * x1 - 0.5 * x2), 1L,
                             sample(2:m, n, replace = TRUE)))
  risk_w <- runif(n, 0.5, 1.5)
  pair_mass <- as.vector(tapply(risk_w, factor(group, levels = seq_len(m)), sum))
  group_mass <- setNames(pair_mass / rates, paste0("g", seq_len(m)))
  info <- list(n = 1000, m_cohorts = m, group_mass = group_mass)
  list(Z = Z, group = group, risk_w = risk_w, info = info,
       risk_a_idx = seq_len(n), control = c(1e-12, 50))
}

fit_risk_set <- function(fx) {
  .Call(vask:::C_vask_ipw_glm_fit, fx$Z, fx$group, fx$risk_w,
        list(fx$info, fx$risk_a_idx, fx$control))
}

# Everything the risk-set record derives from the data and the coefficients,
# recomputed in R from the record's own beta.
risk_set_reference <- function(fx, beta) {
  m <- fx$info$m_cohorts
  g <- factor(fx$group, levels = seq_len(m))
  pair_count <- as.vector(table(g))
  pair_mass <- as.vector(tapply(fx$risk_w, g, sum))
  rates <- pair_mass / unname(fx$info$group_mass)
  fit_weights <- fx$risk_w / pmax(unname(rates)[fx$group], 1e-6)
  eta <- drop(fx$Z %*% beta)
  prob <- unname(plogis(eta))
  capped <- prob >= 0.999999
  odds <- unname(ifelse(capped, 999998.9999712444, exp(eta)))
  treated <- fx$group == 1L
  a_obs <- fit_weights[treated]
  b_obs <- fit_weights[!treated] * odds[!treated]
  N <- fx$info$n
  clipping <- list(
    eps = 1e-6, p_min = min(prob), p_max = max(prob),
    p_clip_max = min(max(prob), 0.999999), p_n = length(prob),
    p_capped = sum(capped), p_capped_ctrl = sum(capped & !treated),
    r_min = min(rates), r_max = max(rates), r_floor_min = max(min(rates), 1e-6),
    r_n = m, r_floored = sum(rates <= 1e-6), w_max = max(fit_weights)
  )
  list(pair_count = pair_count, pair_mass = pair_mass, rates = rates,
       D_use = as.double(treated), fit_weights = fit_weights,
       odds_use = odds, prob_use = prob, is_t = treated, is_c = !treated,
       a_obs = a_obs, b_obs = b_obs, sum_a = sum(a_obs), mean_a = sum(a_obs) / N,
       sum_b = sum(b_obs), mean_b = sum(b_obs) / N, clipping = clipping)
}

# First-mode IPW Hessian pieces computed in R.
hessian_reference <- function(Z, fit_w, prob, group, risk_w, rates, N) {
  b <- fit_w * prob * (1 - prob)
  H <- crossprod(Z, Z * b) / N
  m <- length(rates)
  A <- matrix(0, ncol(Z), m)
  for (g in seq_len(m)) {
    if (rates[g] <= 1e-6) next
    rows <- which(group == g)
    d <- (as.double(g == 1L) - prob[rows]) * risk_w[rows] / rates[g]^2
    A[, g] <- -colSums(Z[rows, , drop = FALSE] * d) / N
  }
  list(H = H, A_beta_r = A)
}

# Second-mode IPW contrast and loadings computed in R.
contrast_reference <- function(rec, factors, dy, q) {
  t_rows <- which(rec$is_t)
  c_rows <- which(rec$is_c)
  Tmean <- sum(rec$a_obs * dy[t_rows]) / rec$sum_a
  Cmean <- sum(rec$b_obs * dy[c_rows]) / rec$sum_b
  d <- ifelse(rec$prob_use[c_rows] < 0.999999, (dy[c_rows] - Cmean) * rec$b_obs, 0)
  G_beta <- -colSums(rec$Z_use[c_rows, , drop = FALSE] * d) / rec$sum_b
  m <- length(rec$rates)
  G_r <- numeric(m)
  for (g in seq_len(m)[-1]) {
    r <- rec$rates[g]
    if (r <= 1e-6) next
    rows <- rec$risk_gi == g
    G_r[g] <- sum(rec$risk_w[rows] * rec$odds_use[rows] * (dy[rows] - Cmean)) /
      (r^2 * rec$sum_b)
  }
  U <- factors$H_chol
  loading_beta <- drop(backsolve(U, forwardsolve(t(U), G_beta)))
  loading_rate <- G_r + drop(crossprod(factors$A_beta_r, loading_beta))
  list(Tmean = Tmean, Cmean = Cmean, mu = Tmean - Cmean, G_beta = G_beta,
       G_r = G_r, loading_beta = loading_beta, loading_rate = loading_rate,
       rate_coef_s0 = -(rec$rates / q) * loading_rate,
       rate_coef_s1 = ((1 - rec$rates) / q) * loading_rate)
}
