# A small staggered panel in the list form of the imputation routines, and
# independent reference computations of their summaries.

# N units in three cohorts (treated from date 3, from date 4, never), four
# dates, attrition (some units miss some dates, a few have no postings),
# design F = (1, x1, x2, cohort-2 dummy).
imp_panel <- function(seed = 1, N = 40, T = 4) {
  set.seed(seed)
  cohort <- rep(1:3, length.out = N)
  x1 <- round(rnorm(N), 3)
  x2 <- round(runif(N, -1, 1), 3)
  F <- cbind(1, x1, x2, as.numeric(cohort == 2))
  present <- matrix(runif(N * T) > 0.15, N, T)
  present[c(5, 17), ] <- FALSE                   # units without postings
  y <- outer(x1, 1:T) * 0.3 + x2 + matrix(rnorm(N * T), N, T) +
    outer(cohort == 1, 1:T >= 3) + outer(cohort == 2, 1:T >= 4)
  has <- rowSums(present) > 0
  a_index <- ifelse(has, cumsum(has), NA_integer_)
  post_a <- integer(0); post_obs <- integer(0); yy <- numeric(0)
  date_start <- date_end <- date_count <- integer(T)
  for (d in seq_len(T)) {
    units <- which(present[, d])
    date_start[d] <- length(post_a) + 1L
    post_a <- c(post_a, as.integer(a_index[units]))
    post_obs <- c(post_obs, length(yy) + seq_along(units))
    yy <- c(yy, y[units, d])
    date_end[d] <- length(post_a)
    date_count[d] <- length(units)
  }
  w <- round(runif(N, 0.5, 2), 2)
  order <- order(cohort)
  counts <- tabulate(cohort, 3)
  core <- list(N = as.integer(N), lambda = 0.5, cohorts = 1:3,
               cohort_index = as.integer(cohort),
               cohort_order = as.integer(order),
               cohort_start = as.integer(cumsum(counts) - counts + 1),
               cohort_end = as.integer(cumsum(counts)),
               a_index = as.integer(a_index), w = w,
               a = as.numeric(tapply(w * has, cohort, sum) / tapply(w, cohort, sum)),
               mass_F = as.numeric(tapply(w, cohort, sum) / N))
  data <- list(all_times = as.numeric(2000 + 1:T),
               postings = list(post_a_index = as.integer(post_a),
                               post_obs_index = as.integer(post_obs),
                               date_start = date_start, date_end = date_end,
                               date_count = date_count),
               observations = list(y = yy))
  y[!present] <- NA
  list(core = core, data = data, F = F, y = y, present = present,
       cohort = cohort, w = w)
}

imp_recipe <- function(intercept = TRUE, p = 2L) {
  list(p = p, intercept = intercept, intercept_index = 1L,
       slope_index = seq_len(p) + 1L,
       slope_columns = c("x1", "x2", "dummy")[seq_len(p)])
}

imp_cell <- function(cohort, s, t, L = 1) {
  list(cohort_index = as.integer(cohort), L = L,
       pair = list(s_calendar_index = as.integer(s), t_calendar_index = as.integer(t)))
}

# Rows, outcome changes and weights of a cell, in cohort order.
imp_cell_rows <- function(panel, cohort, s, t) {
  units <- panel$core$cohort_order[panel$cohort[panel$core$cohort_order] == cohort]
  units <- units[panel$present[units, s] & panel$present[units, t]]
  list(units = units, dy = panel$y[units, t] - panel$y[units, s],
       w = panel$w[units])
}

# The design of a cell's regression: (1, L x) with an intercept, L x without.
imp_cell_design <- function(panel, units, slope_cols, L, intercept) {
  X <- L * panel$F[units, slope_cols, drop = FALSE]
  if (intercept) X <- cbind(1, X)
  X
}

# A fixture built once, on first use.
imp_memo <- function(make) {
  cache <- NULL
  function() {
    if (is.null(cache)) cache <<- make()
    cache
  }
}

# The forcing sums of one control cell of an OR block over its units: the
# rate forcing of the residual r (unit weights wu) and the cell forcing of
# the weights v, with the centred block design zz and the cell design Lxu.
imp_force_sums <- function(wu, r, v, zz, Lxu, N) {
  list(afa = sum(wu * r) / N, afb = colSums(wu * r * zz) / N,
       jfaa = sum(v) / N, jfab = unname(colSums(v * Lxu) / N),
       jfba = unname(colSums(v * zz) / N),
       jfbb = unname(crossprod(zz, v * Lxu) / N))
}

# The forcing elements of an OR block record from its cells' sums.
imp_force_record <- function(force) {
  list(a_force_alpha = sapply(force, `[[`, "afa"),
       a_force_beta = unname(sapply(force, `[[`, "afb")),
       j_force_alpha_alpha = sapply(force, `[[`, "jfaa"),
       j_force_alpha_beta = lapply(force, `[[`, "jfab"),
       j_force_beta_alpha = unname(sapply(force, `[[`, "jfba")),
       j_force_beta_beta = lapply(force, `[[`, "jfbb"))
}

# ---- the imputation estimator, computed independently in R -------------
# Target cohort 1, control cohorts 2 and 3, dates (2, 3); cells 1 (target,
# group 1) and 2, 3 (controls, sharing group 2); one pooled outcome
# regression block over the control cells; a logit treatment model of
# cohort 1 against all cohorts. Every slope multiplier is L.
# Returns the three effects and the records the influence chunk reads.
imp_estimator <- function(panel, w = panel$w, L = 1.5, s = 2L, t = 3L) {
  N <- panel$core$N
  coh <- panel$cohort
  has <- !is.na(panel$core$a_index)
  a <- as.numeric(tapply(w * has, coh, sum) / tapply(w, coh, sum))
  mass_F <- as.numeric(tapply(w, coh, sum) / N)
  Lx <- L * panel$F[, 2:3]
  cell_cohort <- c(1L, 2L, 3L)
  cell_group <- c(1L, 2L, 2L)
  rows <- lapply(cell_cohort, function(j) {
    u <- which(coh == j & panel$present[, s] & panel$present[, t])
    list(u = u, dy = panel$y[u, t] - panel$y[u, s])
  })
  # Group fits: per-cell intercepts, shared slopes, within-cell centring.
  cells <- vector("list", 3)
  groups <- vector("list", 2)
  for (g in 1:2) {
    members <- which(cell_group == g)
    xt <- NULL; yy <- NULL; ww <- NULL; means <- list()
    for (c in members) {
      u <- rows[[c]]$u
      xbar <- colSums(w[u] * Lx[u, ]) / sum(w[u])
      means[[as.character(c)]] <- xbar
      xt <- rbind(xt, sweep(Lx[u, ], 2, xbar))
      yy <- c(yy, rows[[c]]$dy); ww <- c(ww, w[u])
    }
    H <- crossprod(sqrt(ww) * xt)
    beta <- drop(solve(H, crossprod(xt, ww * yy)))
    groups[[g]] <- list(p = 2L, kept_cols_F = 2:3, beta = beta,
                        fit = list(R = chol(H), pivot = 1:2),
                        cell_ids = as.integer(members), kept_columns = c("x1", "x2"))
    for (c in members) {
      u <- rows[[c]]$u
      xbar <- means[[as.character(c)]]
      cells[[c]] <- list(group_id = g, cohort_index = cell_cohort[c], L = L,
                         alpha = sum(w[u] * rows[[c]]$dy) / sum(w[u]) - sum(xbar * beta),
                         mass = sum(w[u]) / N, mean_d = unname(xbar),
                         pair = list(s_calendar_index = s, t_calendar_index = t))
    }
  }
  pred <- function(c, u) cells[[c]]$alpha + drop(Lx[u, , drop = FALSE] %*% groups[[cell_group[c]]]$beta)
  # Outcome regression block on the control cells' imputed changes.
  ctrl_u <- lapply(2:3, function(k) which(coh == k))
  bu <- unlist(ctrl_u)
  bv <- w[bu] * a[coh[bu]]
  bm <- c(pred(2, ctrl_u[[1]]), pred(3, ctrl_u[[2]]))
  mu <- colSums(bv * Lx[bu, ]) / sum(bv)
  z <- sweep(Lx[bu, ], 2, mu)
  Hb <- crossprod(sqrt(bv) * z)
  beta_b <- drop(solve(Hb, crossprod(z, bv * bm)))
  alpha_b <- sum(bv * bm) / sum(bv) - sum(mu * beta_b)
  opred <- function(u) alpha_b + drop(Lx[u, , drop = FALSE] %*% beta_b)
  force <- lapply(1:2, function(J) {
    u <- ctrl_u[[J]]; c <- J + 1L
    v <- w[u] * a[J + 1]
    r <- pred(c, u) - opred(u)
    zz <- sweep(Lx[u, ], 2, mu)
    imp_force_sums(w[u], r, v, zz, Lx[u, ], N)
  })
  block <- c(list(L = L, alpha = alpha_b, mass = sum(bv) / N, mean_d = unname(mu),
                  control_cell_ids = 2:3),
             imp_force_record(force))
  # Treatment model: cohort 1 against cohorts 1..3, weights a w.
  X <- panel$F[, 1:2]
  D <- as.numeric(coh == 1)
  pw <- a[coh] * w
  gam <- suppressWarnings(glm.fit(X, D, weights = pw, family = binomial(),
                                  control = list(epsilon = 1e-15, maxit = 100))$coefficients)
  eta <- drop(X %*% gam)
  pi <- plogis(eta)
  odds <- exp(eta)
  Ht <- crossprod(sqrt(pw * pi * (1 - pi)) * X)
  a_forcing <- sapply(1:3, function(k) { u <- coh == k; colSums(w[u] * X[u, ] * (D[u] - pi[u])) / N })
  treatment <- list(target_cohort_index = 1L, all_cohort_indices = 1:3,
                    coefficients = unname(gam), H_chol = unname(chol(Ht / N)),
                    a_forcing = unname(a_forcing))
  # Target means over cohort 1, control means over cohorts 2 and 3.
  tu <- which(coh == 1)
  T_gl <- sum(w[tu] * pred(1, tu)) / sum(w[tu])
  B_gl <- sum(w[tu] * opred(tu)) / sum(w[tu])
  cw <- a[coh[bu]] * w[bu] * odds[bu]
  C_ol <- sum(cw * bm) / sum(cw)
  ob <- opred(bu)
  B_ol <- sum(cw * ob) / sum(cw)
  by <- function(f) sapply(1:2, function(J) { sel <- coh[bu] == J + 1; f(sel) })
  link <- list(
    link_id = "g1_t3", or_block_id = 1L, target_cell_id = 1L, target_cohort_index = 1L,
    L = L, d_plus = a[1] * sum(w[tu]) / N, T_gl = T_gl, a_coeff_T_g = 0,
    d_bar_plus_j = unname(colSums(w[tu] * Lx[tu, ]) / sum(w[tu])),
    trt_id = 1L, d_minus = sum(cw) / N, C_ol = C_ol, B_ol = B_ol, B_gl = B_gl,
    a_coeff_Bg_g = 0,
    d_bar_plus_or = unname(colSums(w[tu] * Lx[tu, ]) / sum(w[tu])),
    d_bar_minus_or = unname(colSums(cw * Lx[bu, ]) / sum(cw)),
    control_cohort_indices = 2:3, control_cell_ids = 2:3,
    a_coeff_C_k = by(function(sel) sum((cw / a[coh[bu]])[sel] * (bm[sel] - C_ol)) / sum(cw)),
    m_minus_k = by(function(sel) sum(cw[sel]) / sum(cw)),
    d_bar_minus_j_k = lapply(1:2, function(J) {
      sel <- coh[bu] == J + 1
      unname(colSums(cw[sel] * Lx[bu[sel], ]) / sum(cw))
    }),
    a_coeff_Bo_k = by(function(sel) sum((cw / a[coh[bu]])[sel] * (ob[sel] - B_ol)) / sum(cw)),
    g_C_gamma = unname(colSums(cw * X[bu, ] * (bm - C_ol)) / sum(cw)),
    g_Bo_gamma = unname(colSums(cw * X[bu, ] * (ob - B_ol)) / sum(cw)))
  core <- panel$core
  core$w <- w; core$a <- a; core$mass_F <- mass_F
  spec <- list(outcome_recipe = list(intercept = TRUE),
               treatment_recipe = list(p = 2L, index = 1:2),
               est_method = "dr", cells = cells, groups = groups,
               shared_or = list(outcome_pooling = "pooled", blocks = list(block),
                                p = 2L, kept_cols_F = 2:3, beta = unname(beta_b),
                                fit = list(R = chol(Hb), pivot = 1:2)),
               treatments = list(treatment), links = list(link))
  list(effects = c(ipw = T_gl - C_ol, reg = T_gl - B_gl, dr = T_gl - B_gl - C_ol + B_ol),
       spec = spec, core = core)
}

# N * w_u * d effect / d w_u by central differences, every stage refitted.
imp_numerical_if <- function(panel, h = 1e-5) {
  N <- panel$core$N
  t(vapply(seq_len(N), function(u) {
    up <- panel$w; up[u] <- up[u] * (1 + h)
    dn <- panel$w; dn[u] <- dn[u] * (1 - h)
    N * (imp_estimator(panel, up)$effects - imp_estimator(panel, dn)$effects) / (2 * h)
  }, numeric(3)))
}

imp_if_native <- function(est, panel, method, rows = seq_len(panel$core$N),
                          scope = "plain",
                          ids = list(cids = 1:3, gids = 1:2, bids = 1L, tids = 1L)) {
  spec <- est$spec
  spec$est_method <- method
  native("C_vask_ia_imp_if_chunk", spec, est$core, panel$data, panel$F,
         as.integer(rows), 1L, ids, scope)
}
