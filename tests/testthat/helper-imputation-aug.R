# The augmented imputation estimator computed independently in R: the
# imputation estimator of helper-imputation.R with every unit of a cohort
# weighted by the inverse of its estimated probability of being observed at
# both dates of its cell. The selection logit has one intercept per cell and
# slopes shared by the three cells (one common-slope block); the augmented
# change of unit u in cell c is
#   Y~ = m + R / max(q, 1e-6) (dy - m)   (m the cell's imputed change),
# and Y~ replaces m in the target mean, the control means and the response
# of the shared outcome regression. Nothing here calls the library.

# imp_panel plus a selection design (1, x1, z2) and a few units outside the
# selection model (U FALSE: probability 1).
aug_panel <- function(seed = 3, N = 60) {
  panel <- imp_panel(seed = seed, N = N)
  set.seed(seed + 100)
  panel$Zsel <- cbind(1, panel$F[, 2], round(rnorm(N), 3))
  panel$U <- rep(TRUE, N)
  panel$U[c(4, 29, 47)] <- FALSE
  panel
}

aug_observed <- function(panel, s, t) panel$present[, s] & panel$present[, t]

# The selection logit by glm: cell (= cohort) intercepts, shared slopes on
# Zsel[, 2:3], weights w, over the units with U TRUE.
aug_selection_fit <- function(panel, w, s, t) {
  U <- panel$U
  X <- cbind(outer(panel$cohort, 1:3, "==") + 0, panel$Zsel[, 2:3])
  fit <- suppressWarnings(glm.fit(X[U, ], as.numeric(aug_observed(panel, s, t)[U]),
                                  weights = w[U], family = binomial(),
                                  control = glm.control(epsilon = 1e-15, maxit = 100)))
  theta <- unname(fit$coefficients)
  q <- ifelse(U, plogis(drop(X %*% theta)), 1)
  list(theta = theta, q = q, X = X)
}

# The effects of the three methods from plain refits: lm.wfit for the cell
# regressions (per-cell intercepts, slopes shared within a group) and the
# outcome regression, glm for the selection and treatment logits.
aug_effects_plain <- function(panel, w = panel$w, L = 1.5, s = 2L, t = 3L) {
  coh <- panel$cohort
  has <- !is.na(panel$core$a_index)
  a <- as.numeric(tapply(w * has, coh, sum) / tapply(w, coh, sum))
  R <- aug_observed(panel, s, t)
  dy <- ifelse(R, panel$y[, t] - panel$y[, s], 0)
  Lx <- L * panel$F[, 2:3]
  m <- numeric(length(w))
  for (members in list(1L, 2:3)) {
    u <- which(coh %in% members & R)
    X <- cbind(outer(coh[u], members, "==") + 0, Lx[u, ])
    b <- lm.wfit(X, dy[u], w[u])$coefficients
    k <- coh %in% members
    m[k] <- drop(cbind(outer(coh[k], members, "==") + 0, Lx[k, ]) %*% b)
  }
  q <- aug_selection_fit(panel, w, s, t)$q
  yt <- m + ifelse(R, (dy - m) / pmax(q, 1e-6), 0)
  bu <- coh != 1
  ob <- lm.wfit(cbind(1, Lx[bu, ]), yt[bu], (w * a[coh])[bu])$coefficients
  o <- drop(cbind(1, Lx) %*% ob)
  D <- as.numeric(coh == 1)
  gam <- suppressWarnings(glm.fit(panel$F[, 1:2], D, weights = a[coh] * w,
                                  family = binomial(),
                                  control = list(epsilon = 1e-15, maxit = 100))$coefficients)
  cw <- (a[coh] * w * exp(drop(panel$F[, 1:2] %*% gam)))[bu]
  tu <- coh == 1
  T_gl <- weighted.mean(yt[tu], w[tu]); B_gl <- weighted.mean(o[tu], w[tu])
  C_ol <- weighted.mean(yt[bu], cw); B_ol <- weighted.mean(o[bu], cw)
  c(ipw = T_gl - C_ol, reg = T_gl - B_gl, dr = T_gl - B_gl - C_ol + B_ol)
}

# The estimator with every record the influence chunk reads. The stage-1
# cell and group fits and the treatment model are those of imp_estimator;
# the selection backend, the outcome regression on Y~ and the link records
# are built here. Selection coordinates: the three cohort rates (ids 1:3),
# then the block's three cell intercepts and two slopes (ids 4:8).
aug_estimator <- function(panel, w = panel$w, L = 1.5, s = 2L, t = 3L) {
  base <- imp_estimator(panel, w, L, s, t)
  spec <- base$spec
  N <- panel$core$N
  coh <- panel$cohort
  a <- base$core$a
  Lx <- L * panel$F[, 2:3]
  R <- aug_observed(panel, s, t)
  dy <- ifelse(R, panel$y[, t] - panel$y[, s], 0)
  # Imputed change of every unit in its own cohort's cell.
  m <- vapply(seq_len(N), function(u) {
    cell <- spec$cells[[coh[u]]]
    cell$alpha + sum(Lx[u, ] * spec$groups[[cell$group_id]]$beta)
  }, 0)
  # Selection fit and its block records.
  sel <- aug_selection_fit(panel, w, s, t)
  q <- sel$q
  U <- panel$U
  Zs <- panel$Zsel[, 2:3]
  p_fit <- plogis(drop(sel$X %*% sel$theta))
  Wsel <- ifelse(U, w * p_fit * (1 - p_fit), 0)
  z_bar <- t(sapply(1:3, function(c) colSums((Wsel * Zs)[coh == c, ]) / sum(Wsel[coh == c])))
  zc <- Zs - z_bar[coh, ]
  Hs <- crossprod(sqrt(Wsel) * zc)
  block <- list(branch = "common_slope", has_intercept = TRUE, alpha = sel$theta[1:3],
                beta = sel$theta[4:5], cell_ids = 1:3, B_m = 3L,
                m_b = as.numeric(tapply(Wsel, coh, sum)) / N, z_bar = unname(z_bar),
                slope_fit = list(R = unname(chol(Hs)), pivot = 1:2))
  backend <- list(
    selection_model = "pair_logit", design_spec = list(d = 2L, slope_cols = 2:3),
    cells = lapply(1:3, function(c) list(cohort = c, block_id = 1L, local_b = c,
      pair = list(s_calendar_index = s, t_calendar_index = t))),
    blocks = list(block), block_specs = list(list(reference = NULL)),
    pair_cohorts = lapply(1:3, function(c) list(cohort = c, pair_cell_id = c, block_id = 1L)))
  up_map <- list(n_a = 3L, cohorts_a = 1:3, theta_coords = list(4:8), D = 8L)
  # Augmented change, its weight loading and its derivative by the block
  # coordinates: g = d eta / d theta (cell dummy, then the slope columns).
  nu <- ifelse(R, 1 / pmax(q, 1e-6), 0)
  lam <- 1 - nu
  yt <- m + nu * (dy - m)
  kappa <- ifelse(R & U & q > 1e-6, -nu * (1 - q) * (dy - m), 0)
  g <- cbind(outer(coh, 1:3, "==") + 0, Zs)
  kg <- kappa * g
  # Target side.
  tu <- coh == 1
  sw <- sum(w[tu])
  T_gl <- sum(w[tu] * yt[tu]) / sw
  # Outcome regression on the control cohorts' augmented changes.
  bu <- coh != 1
  bv <- (w * a[coh])[bu]
  mu <- colSums(bv * Lx[bu, ]) / sum(bv)
  z <- sweep(Lx[bu, ], 2, mu)
  Hb <- crossprod(sqrt(bv) * z)
  beta_b <- drop(solve(Hb, crossprod(z, bv * yt[bu])))
  alpha_b <- sum(bv * yt[bu]) / sum(bv) - sum(mu * beta_b)
  o <- alpha_b + drop(Lx %*% beta_b)
  lamb <- lam[bu]
  force <- lapply(2:3, function(k) {
    sel_k <- coh[bu] == k
    u <- which(bu)[sel_k]
    v <- w[u] * a[k] * lamb[sel_k]
    r <- yt[u] - o[u]
    zz <- z[sel_k, , drop = FALSE]
    imp_force_sums(w[u], r, v, zz, Lx[u, ], N)
  })
  or_block <- c(list(L = L, alpha = alpha_b, mass = sum(bv) / N, mean_d = unname(mu),
                     control_cell_ids = 2:3),
                imp_force_record(force))
  # Control side: treatment odds of the imputation estimator's model.
  tr <- spec$treatments[[1]]
  X <- panel$F[, 1:2]
  odds <- exp(drop(X %*% tr$coefficients))
  cw <- (a[coh] * w * odds)[bu]
  scw <- sum(cw)
  C_ol <- sum(cw * yt[bu]) / scw
  B_gl <- sum(w[tu] * o[tu]) / sw
  B_ol <- sum(cw * o[bu]) / scw
  by_k <- function(f) lapply(2:3, function(k) f(coh[bu] == k))
  link <- list(
    link_id = "g1_t3_aug", or_block_id = 1L, target_cell_id = 1L, target_cohort_index = 1L,
    L = L, d_plus = a[1] * sw / N, T_gl = T_gl, a_coeff_T_g = 0,
    lam_T = sum(w[tu] * lam[tu]) / sw,
    nu_T = unname(colSums(w[tu] * lam[tu] * Lx[tu, ]) / sw),
    sel_T_ids = 4:8, sel_T = unname(colSums(w[tu] * kg[tu, ]) / sw),
    trt_id = 1L, d_minus = scw / N, C_ol = C_ol, B_ol = B_ol, B_gl = B_gl,
    a_coeff_Bg_g = 0,
    d_bar_plus_or = unname(colSums(w[tu] * Lx[tu, ]) / sw),
    d_bar_minus_or = unname(colSums(cw * Lx[bu, ]) / scw),
    control_cohort_indices = 2:3, control_cell_ids = 2:3,
    a_coeff_C_k = unlist(by_k(function(k) sum((cw / a[coh[bu]] * (yt[bu] - C_ol))[k]) / scw)),
    lam_C_k = unlist(by_k(function(k) sum((cw * lamb)[k]) / scw)),
    nu_C_k = by_k(function(k) unname(colSums((cw * lamb * Lx[bu, ])[k, ]) / scw)),
    sel_C_ids = 4:8, sel_C = unname(colSums(cw * kg[bu, ]) / scw),
    a_coeff_Bo_k = unlist(by_k(function(k) sum((cw / a[coh[bu]] * (o[bu] - B_ol))[k]) / scw)),
    g_C_gamma = unname(colSums(cw * X[bu, ] * (yt[bu] - C_ol)) / scw),
    g_Bo_gamma = unname(colSums(cw * X[bu, ] * (o[bu] - B_ol)) / scw),
    q_alpha_ids = 4:8, q_alpha = unname(colSums(bv * kg[bu, ]) / N),
    q_beta_ids = 4:8, q_beta = unname(crossprod(z, bv * kg[bu, ]) / N))
  spec$shared_or <- list(outcome_pooling = "pooled", blocks = list(or_block), p = 2L,
                         kept_cols_F = 2:3, beta = unname(beta_b),
                         fit = list(R = unname(chol(Hb)), pivot = 1:2))
  spec$links <- list(link)
  spec$selection_backend <- backend
  spec$up_map <- up_map
  spec$q_of_cell <- 1:3
  core <- base$core
  core$U <- U
  core$mass_U <- as.numeric(tapply(ifelse(U, w, 0), coh, sum)) / N
  core$Z <- panel$Zsel
  list(effects = c(ipw = T_gl - C_ol, reg = T_gl - B_gl, dr = T_gl - B_gl - C_ol + B_ol),
       spec = spec, core = core, ytilde = yt, q = q)
}

# N * w_u * d effect / d w_u by central differences, every stage refitted.
aug_numerical_if <- function(panel, h = 1e-5) {
  N <- panel$core$N
  t(vapply(seq_len(N), function(u) {
    up <- panel$w; up[u] <- up[u] * (1 + h)
    dn <- panel$w; dn[u] <- dn[u] * (1 - h)
    N * (aug_effects_plain(panel, up) - aug_effects_plain(panel, dn)) / (2 * h)
  }, numeric(3)))
}

aug_ids <- function() list(cids = 1:3, zids = 1:3, gids = 1:2, bids = 1L, tids = 1L, uids = 4:8)

aug_if_native <- function(est, panel, method, rows = seq_len(panel$core$N),
                          scope = "plain", ids = aug_ids(), reconstruction = NULL,
                          spec = est$spec) {
  spec$est_method <- method
  native("C_vask_ia_aug_if_chunk", spec, est$core, panel$data, panel$F,
         as.integer(rows), 1L, ids, scope, reconstruction)
}

# The compact reconstruction adjoint of the link: its net loading on each
# cell intercept's influence and on each group's slope influence, through
# the direct imputation-fit terms and through the outcome regression's cell
# forcing (d P_C and d Q_C by the cell and group influence).
aug_adjoint <- function(est, method) {
  spec <- est$spec
  lk <- spec$links[[1]]
  ob <- spec$shared_or$blocks[[1]]
  N <- est$core$N
  Hb_inv <- N * chol2inv(spec$shared_or$fit$R)
  through <- function(d_bar) {
    e <- drop(Hb_inv %*% (d_bar - ob$mean_d))
    list(cell = sapply(1:2, function(J) ob$j_force_alpha_alpha[J] / ob$mass +
                                         sum(ob$j_force_beta_alpha[, J] * e)),
         group = Reduce(`+`, lapply(1:2, function(J) ob$j_force_alpha_beta[[J]] / ob$mass +
                                                     drop(crossprod(ob$j_force_beta_beta[[J]], e)))))
  }
  P <- through(lk$d_bar_plus_or)
  Q <- through(lk$d_bar_minus_or)
  zero <- list(cell = c(0, 0), group = c(0, 0))
  ctrl <- list(cell = lk$lam_C_k, group = lk$nu_C_k[[1]] + lk$nu_C_k[[2]])
  if (method == "reg") ctrl <- zero
  fP <- if (method == "ipw") zero else P
  fQ <- if (method == "dr") Q else zero
  list(kind = "compact_reconstruction_adjoint",
       tilde_lambda = c(lk$lam_T, fQ$cell - fP$cell - ctrl$cell),
       tilde_nu = list(lk$nu_T, fQ$group - fP$group - ctrl$group))
}
