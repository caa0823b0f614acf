# Fixtures and independent reference computations for the selection-model
# routines: a small staggered panel with attrition (a unit is missing at a
# date with a probability that depends on its covariate), in the list form
# the selection routines read.

# Simulates the panel. Cohort 1 is treated from date 3, cohort 2 from date
# 4, cohort 3 never. Units observed at one date only are singleton units
# (no postings, a_index 0); units never observed have no unit-table entry.
sel_fixture <- function(n_units = 240L, n_dates = 5L, seed = 7L) {
  set.seed(seed)
  cohort <- rep(1:3, length.out = n_units)
  x1 <- rnorm(n_units)
  x2 <- runif(n_units, -1, 1)
  seen <- matrix(runif(n_units * n_dates), n_units) <
    plogis(outer(1.1 + 0.9 * x1, c(1.5, 0.8, 0.5, 0.3, 0.6), "+") - 0.8)
  n_seen <- rowSums(seen)
  # A-units: units seen at two dates or more, numbered in a shuffled order.
  multi <- which(n_seen >= 2)
  a_of_unit <- integer(n_units)
  a_of_unit[multi] <- sample(length(multi))
  effect <- rnorm(n_units)
  first_treat <- c(3L, 4L, 0L)[cohort]
  outcome <- outer(effect + 0.5 * x1, 0.3 * seq_len(n_dates), "+") +
    1.5 * outer(first_treat, seq_len(n_dates), function(g, d) g > 0 & d >= g) +
    matrix(rnorm(n_units * n_dates, sd = 0.6), n_units)

  # Observations in a shuffled order: one per (unit, date) seen.
  obs <- which(seen, arr.ind = TRUE)
  obs <- obs[sample(nrow(obs)), , drop = FALSE]
  y <- outcome[obs]
  calendar_index <- as.integer(obs[, 2])
  obs_unit <- as.integer(obs[, 1])

  # Postings: per date, the A-units seen there in increasing order.
  post_a <- integer(0); post_obs <- integer(0)
  date_start <- date_end <- date_count <- integer(n_dates)
  for (d in seq_len(n_dates)) {
    k <- which(calendar_index == d & a_of_unit[obs_unit] > 0)
    k <- k[order(a_of_unit[obs_unit[k]])]
    date_start[d] <- length(post_a) + 1L
    post_a <- c(post_a, a_of_unit[obs_unit[k]])
    post_obs <- c(post_obs, k)
    date_count[d] <- length(k)
    date_end[d] <- length(post_a)
  }

  # Unit table: observed units by identifier (id = 1000 + unit).
  id <- 1000 + seq_len(n_units)
  observed_units <- sort(unique(obs_unit))
  unit_id_key <- id[observed_units]
  n_obs <- as.integer(n_seen[observed_units])
  obs_start <- match(observed_units, obs_unit)

  # State rows: the units in a shuffled order.
  row_unit <- sample(n_units)
  U <- rep(TRUE, n_units)
  U[row_unit %in% sample(n_units, 6)] <- FALSE
  w <- runif(n_units, 0.5, 2)
  rho <- rep(1, n_units)
  Z <- cbind(1, x1[row_unit])
  state <- list(
    a_index = a_of_unit[row_unit],
    cohort_index = cohort[row_unit],
    cohort_order = order(cohort[row_unit]),
    U = U, rho = rho, w = w, Z = Z, N = n_units,
    n_A = length(multi), id = id[row_unit]
  )
  state <- sel_state_stats(state)
  owner <- list(
    postings = list(date_start = date_start, date_end = date_end,
                    date_count = date_count, post_a_index = post_a,
                    post_obs_index = post_obs),
    observations = list(y = y, calendar_index = calendar_index),
    n_singleton_units = sum(n_seen == 1), id_type = "numeric",
    unit_id_key = unit_id_key,
    units = list(n_obs = n_obs, obs_start = obs_start)
  )
  # Treatment design indexed by A-unit.
  unit_of_a <- integer(length(multi)); unit_of_a[a_of_unit[multi]] <- multi
  Z_a <- cbind(1, x1[unit_of_a], x2[unit_of_a])
  list(state = state, owner = owner, Z_a = Z_a, seen = seen,
       outcome = outcome, row_unit = row_unit, n_dates = n_dates)
}

# Cohort ranges, rates a (share of units with postings) and masses mass_U
# of the U rows, recomputed from the weights w.
sel_state_stats <- function(state) {
  h <- 3L
  ord <- state$cohort_order
  sizes <- tabulate(state$cohort_index, h)
  state$cohort_start <- cumsum(c(1L, sizes))[seq_len(h)]
  state$cohort_end <- cumsum(sizes)
  keep <- state$U
  wu <- ifelse(keep, state$w, 0)
  mass <- tapply(wu, factor(state$cohort_index, 1:h), sum)
  posted <- tapply(wu * (state$a_index >= 1), factor(state$cohort_index, 1:h), sum)
  state$a <- as.vector(posted / mass)
  state$mass_U <- as.vector(mass) / state$N
  state
}

sel_panel <- function(f, state = f$state, owner = f$owner) {
  env <- new.env()
  env$panel_owner <- owner
  list(state = state, panel_ref = env)
}

# Presence of each state row at date d and at both dates of (s, t), and the
# outcome change, from the simulated truth (independent of the postings).
sel_truth <- function(f, s, t) {
  st <- f$state
  u <- f$row_unit
  multi <- st$a_index >= 1
  list(at_s = f$seen[u, s], present = multi & f$seen[u, s] & f$seen[u, t],
       dy = f$outcome[cbind(u, t)] - f$outcome[cbind(u, s)])
}

sel_pair_cell <- function(cohort, s = 2L, t = 4L, ...) {
  list(cohort = cohort, pair = list(s_calendar_index = s, t_calendar_index = t), ...)
}

# Weighted logit by glm on the rows of one cohort with U TRUE.
sel_glm <- function(X, y, w) {
  suppressWarnings(glm.fit(X, y, weights = w, family = binomial(),
                           control = glm.control(epsilon = 1e-14, maxit = 100)))
}

# Replaces each argument of a valid call by each hostile value: a C_vask_
# routine must return (anything) without a condition, and no argument may
# change (the panel owner behind the environment included).
sel_hostile_sweep <- function(routine, args) {
  bad <- character(0)
  pool <- hostile_values()
  snapshot <- function(a) lapply(a, function(x)
    if (is.list(x) && is.environment(x$panel_ref)) list(x, x$panel_ref$panel_owner) else x)
  before <- snapshot(args)
  for (name in names(args)) {
    for (label in names(pool)) {
      call_args <- args
      call_args[name] <- list(pool[[label]])
      outcome <- tryCatch({
        do.call(native, c(list(routine), unname(call_args)))
        "returned"
      }, condition = function(c) paste("condition:", conditionMessage(c)))
      if (outcome != "returned") bad <- c(bad, paste(routine, name, label, outcome))
    }
  }
  if (!identical(snapshot(args), before)) bad <- c(bad, paste(routine, "modified an argument"))
  bad
}

# A recipe that restates the state through reference slot 1: keyed weights,
# a dated role design whose rows for slot value 2 follow rows of another
# slot value, and the cohort statistics as 1 x h matrices.
sel_recipe <- function(f) {
  st <- f$state
  N <- st$N
  g <- length(st$w)
  keys <- c(1 * (N + 1) + seq_len(g), 2 * (N + 1) + seq_len(g))
  list(N = N,
       recipes = list(design_index = 2L, weight_index = 3),
       weight_keys = 3 * (N + 1) + seq_along(st$w), w = st$w,
       role_slot = c(s = "sel"),
       designs = list(x = list(kind = "static", static = f$Z_a),
                      sel = list(kind = "dated", keys = keys, Z = rbind(st$Z + 5, st$Z))),
       stats = list(a = matrix(st$a, 1), mass_U = matrix(st$mass_U, 1)))
}

# ---- the whole selection estimator -------------------------------------
sel_trt_spec <- function(cohorts = c(1L, 3L), selection_ids = cohorts, s = 2L,
                         t = 4L, n_observers = 1L)
  list(pair = list(s_calendar_index = s, t_calendar_index = t),
       cohorts = cohorts, selection_ids = selection_ids,
       n_observers = n_observers, reference = NULL)

# Independent computation in R: selection logits by glm (one per cohort,
# "cell"; one with cohort intercepts and a shared slope over the pair,
# "pair_block"; or over the stacked periods s and t with cohort-by-date
# intercepts, q = p_s p_t, "period_block"), the inverse-selection-weighted
# treatment logit by glm, and weighted means.
sel_reference_estimate <- function(f, spec = sel_trt_spec(), selection = "cell") {
  st <- f$state
  s <- spec$pair$s_calendar_index; t <- spec$pair$t_calendar_index
  tr <- sel_truth(f, s, t)
  q <- rep(NA_real_, length(st$w))
  x1 <- st$Z[, 2]
  if (selection == "cell") {
    for (c in spec$cohorts) {
      k <- st$U & st$cohort_index == c
      g <- sel_glm(st$Z[k, ], as.double(tr$present[k]), st$w[k])
      q[k] <- plogis(drop(st$Z[k, ] %*% coef(g)))
    }
  } else if (selection == "pair_block") {
    k <- st$U
    X <- cbind(outer(st$cohort_index[k], 1:3, "=="), x1[k]) + 0
    g <- sel_glm(X, as.double(tr$present[k]), st$w[k])
    q[k] <- plogis(drop(X %*% coef(g)))
  } else {
    k <- which(st$U)
    seen <- f$seen[f$row_unit, ]
    X <- rbind(cbind(outer(st$cohort_index[k], 1:3, "=="), 0, 0, 0, x1[k]),
               cbind(0, 0, 0, outer(st$cohort_index[k], 1:3, "=="), x1[k])) + 0
    g <- sel_glm(X, as.double(c(seen[k, s], seen[k, t])), rep(st$w[k], 2))
    p <- plogis(drop(X %*% coef(g)))
    q[k] <- p[seq_along(k)] * p[length(k) + seq_along(k)]
  }
  ord <- st$cohort_order
  rows <- ord[st$U[ord] & st$cohort_index[ord] %in% spec$cohorts & tr$present[ord]]
  m <- st$a[st$cohort_index[rows]] * st$w[rows] / (q[rows] * st$rho[rows])
  D <- as.double(st$cohort_index[rows] == spec$cohorts[1])
  X <- f$Z_a[st$a_index[rows], ]
  g <- sel_glm(X, D, m)
  odds <- exp(drop(X %*% coef(g)))
  dy <- tr$dy[rows]
  a <- D * m; b <- (1 - D) * m * odds
  list(rows = rows, beta = unname(coef(g)), mean_t = sum(a * dy) / sum(a),
       mean_c = sum(b * dy) / sum(b), mass_t = sum(a) / st$N,
       mass_c = sum(b) / st$N, effect = sum(a * dy) / sum(a) - sum(b * dy) / sum(b),
       unweighted = mean(dy[D == 1]) - mean(dy[D == 0]))
}

# The estimator through the routines with single-cell selection fits:
# per-cohort pair fits, then the inverse-selection-weighted treatment fit.
sel_run_single_cell <- function(f, w = f$state$w, spec = sel_trt_spec(),
                                tol = 1e-14) {
  f$state$w <- w
  f$state <- sel_state_stats(f$state)
  P <- sel_panel(f)
  s <- spec$pair$s_calendar_index; t <- spec$pair$t_calendar_index
  fits <- lapply(1:3, function(c) {
    r <- native("C_vask_sel_fit_block", P, sel_pair_cell(c, s, t), NULL, NULL,
                NULL, c(3, 0, tol, 100))
    list(coefficients = r[[1]], H_chol = r[[2]])
  })
  spec$n_observers <- sel_observer_count(f, spec)
  tf <- native("C_vask_sel_trt_fit", 1L, P, spec, fits, NULL, NULL, NULL,
               list(Z_a = f$Z_a), c(tol, 100))
  list(f = f, panel = P, fits = fits, spec = spec, tf = tf,
       effect = tf[[7]][1] - tf[[7]][2])
}

sel_observer_count <- function(f, spec) {
  tr <- sel_truth(f, spec$pair$s_calendar_index, spec$pair$t_calendar_index)
  st <- f$state
  sum(st$U & st$cohort_index %in% spec$cohorts & tr$present)
}

sel_treatment_record <- function(tf, upstream_ids = NULL) {
  rec <- list(coefficients = tf[[1]], H_chol = tf[[2]], cross = tf[[4]],
              partials = list(upstream = tf[[5]], beta = tf[[6]]), means = tf[[7]])
  if (!is.null(upstream_ids)) rec$upstream_ids <- upstream_ids
  rec
}

# Empirical influence by central differences: for each listed state row,
# N * d effect / d eps where the row's weight is scaled by (1 + eps) and
# every fit is rerun.
sel_numeric_if <- function(run, f, rows, h = 1e-5) {
  vapply(rows, function(r) {
    up <- f$state$w; up[r] <- up[r] * (1 + h)
    down <- f$state$w; down[r] <- down[r] * (1 - h)
    f$state$N * (run(up)$effect - run(down)$effect) / (2 * h)
  }, 0)
}

# A selection spec record with one common-slope block over the pair cells
# of the three cohorts (independent = FALSE) or over the period cells at s
# and at t (independent period logit), the block's fitted records filled in.
sel_block_spec <- function(f, s = 2L, t = 4L, independent = FALSE, tol = 1e-14) {
  P <- sel_panel(f)
  if (independent) {
    cells <- c(lapply(1:3, function(c) list(cohort = c, block_id = 1L, local_b = c,
                                             date_spec = list(calendar_index = s))),
               lapply(1:3, function(c) list(cohort = c, block_id = 1L, local_b = 3L + c,
                                             date_spec = list(calendar_index = t))))
    pair_cohorts <- lapply(1:3, function(c)
      list(cohort = c, s_cell_id = c, t_cell_id = 3L + c, s_block_id = 1L, t_block_id = 1L))
  } else {
    cells <- lapply(1:3, function(c) c(sel_pair_cell(c, s, t), list(block_id = 1L, local_b = c)))
    pair_cohorts <- lapply(1:3, function(c) list(cohort = c, pair_cell_id = c, block_id = 1L))
  }
  ids <- seq_along(cells)
  fit <- native("C_vask_sel_fit_block", P, cells, ids,
                list(has_intercept = TRUE, slope_cols = 2L), NULL,
                c(1, as.double(independent), tol, 100))
  block <- list(branch = "common_slope", has_intercept = TRUE, alpha = fit[[1]],
                beta = fit[[2]], cell_ids = ids, B_m = length(ids), m_b = fit[[3]],
                z_bar = fit[[4]], slope_fit = list(R = fit[[5]], pivot = 1L))
  list(selection_model = if (independent) "independent_period_logit" else "pair_logit",
       design_spec = list(d = 1L, slope_cols = 2L), cells = cells,
       blocks = list(block), block_specs = list(list(reference = NULL)),
       pair_cohorts = pair_cohorts)
}

# Coordinates: the three cohort rates, then the block's coefficients.
sel_up_map <- function(spec) {
  nb <- length(spec$blocks[[1]]$cell_ids) + 1L
  list(n_a = 3L, cohorts_a = 1:3, theta_coords = list(3L + seq_len(nb)), D = 3L + nb)
}

# The upstream ids of a treatment fit on the block spec record: per
# cohort its rate, then the block's coefficients (twice for the
# independent period logit: the s cell's block, then the t cell's).
sel_upstream_ids <- function(spec, cohorts) {
  theta <- sel_up_map(spec)$theta_coords[[1]]
  times <- if (spec$selection_model == "independent_period_logit") 2L else 1L
  unlist(lapply(cohorts, function(c) c(c, rep(theta, times))))
}

sel_run_blocks <- function(f, w = f$state$w, spec = sel_trt_spec(),
                           independent = FALSE, tol = 1e-14) {
  f$state$w <- w
  f$state <- sel_state_stats(f$state)
  s <- spec$pair$s_calendar_index; t <- spec$pair$t_calendar_index
  backend <- sel_block_spec(f, s, t, independent, tol)
  P <- sel_panel(f)
  spec$n_observers <- sel_observer_count(f, spec)
  tf <- native("C_vask_sel_trt_fit", 2L, P, spec, backend, NULL, NULL, NULL,
               list(Z_a = f$Z_a), c(tol, 100))
  list(f = f, panel = P, backend = backend, spec = spec, tf = tf,
       effect = tf[[7]][1] - tf[[7]][2])
}

# Loadings of the effect on the upstream columns: (PU1 - PU2) +
# cross' H^-1 (PB1 - PB2).
sel_loadings <- function(tf) {
  drop(tf[[5]][1, ] - tf[[5]][2, ] +
         t(tf[[4]]) %*% chol2inv(tf[[2]]) %*% (tf[[6]][1, ] - tf[[6]][2, ]))
}

# The doubly robust estimator with a separate outcome regression: the block
# selection fit, the outcome regression of dy on L x1 (with an intercept)
# over the selection-weighted control rows, fitted here in R together with
# the derivative of its slope score with respect to the upstream
# coordinates, then the outcome-adjusted treatment fit.
sel_run_dr <- function(f, w = f$state$w, L = 1.5, tol = 1e-14) {
  base <- sel_run_blocks(f, w, tol = tol)
  f <- base$f
  st <- f$state
  tf2 <- base$tf
  ctrl <- st$cohort_index[tf2[[9]]] == 3
  rows <- tf2[[9]][ctrl]
  q <- tf2[[10]][ctrl, 2]; om <- tf2[[10]][ctrl, 3]
  dy <- sel_truth(f, 2L, 4L)$dy[rows]
  x1 <- st$Z[rows, 2]; z <- L * x1
  mu <- sum(om * z) / sum(om)
  beta <- sum(om * (z - mu) * dy) / sum(om * (z - mu)^2)
  alpha <- sum(om * dy) / sum(om) - mu * beta
  resid <- dy - alpha - z * beta
  # d log(omega) / d coordinate for coordinates 1..7 (rates, block alpha, slope).
  h <- matrix(0, length(rows), 7)
  h[, 3] <- 1 / st$a[3]
  h[, 6] <- -(1 - q)
  h[, 7] <- -(1 - q) * x1
  forcing <- matrix(colSums(om * h * (z - mu) * resid) / st$N, 1)
  or_record <- list(L = L, alpha = alpha, has_icpt = TRUE, beta = beta)
  tf3 <- native("C_vask_sel_trt_fit", 3L, base$panel, base$spec, base$backend, NULL,
                NULL, or_record, list(Z_a = f$Z_a, or_idx = 2L), c(tol, 100))
  regression <- list(L = L, alpha = alpha, mean_d = mu, score_mean_beta = 0,
                     forcing_beta = forcing, channel_ids = 1:7)
  group <- list(keep = 1L, beta = beta,
                slope_fit = list(R = matrix(sqrt(sum(om * (z - mu)^2))), pivot = 1L),
                regressions = list(regression))
  c(base[c("panel", "backend", "spec")],
    list(f = f, tf = tf3, group = group, effect = tf3[[7]][7]))
}

sel_dr_bundle <- function(run) {
  pair <- run$spec$pair
  record <- sel_treatment_record(run$tf, sel_upstream_ids(run$backend, c(1L, 3L)))
  record$d_bar_diff <- run$tf[[14]]
  list(uses_selection_models = TRUE, selection_backend = run$backend,
       up_map = sel_up_map(run$backend),
       support_specs = list(list(cohort = 1L, pair = pair), list(cohort = 3L, pair = pair)),
       supports = list(list(), list()), q_of_s = list(1L, 3L),
       outcome_groups = list(block_map = list(group_id = 1L, local_block_id = 1L),
                             N = run$f$state$N, groups = list(run$group)),
       outcome_recipe = list(slope_index = 1L, intercept = TRUE),
       treatment_recipe = list(index = 1:3), or_frame_index = 2L, regressions = list(),
       regression_specs = list(list(support_ids = 2L)),
       treatment_specs = list(list(regression = 1L, support_ids = c(1L, 2L))),
       treatments = list(record), links = list(list(model = 1L)))
}

# The doubly robust estimator without selection models, built in R as the
# R layer would: each support's observation rate (rows of its cohort with
# postings), weights w / rate, the outcome regression on the control
# support, the weighted treatment logit, and the records of the doubly
# robust influence mode: cross, partials and forcing with respect to the
# two support rates.
sel_run_dr_rates <- function(f, w = f$state$w, L = 1.5) {
  st <- f$state
  st$w <- w
  N <- st$N
  tr <- sel_truth(f, 2L, 4L)
  supports <- lapply(c(1L, 3L), function(c) {
    k <- st$cohort_index == c
    posted <- k & st$a_index >= 1
    rate <- sum(tr$present[k] * w[k]) / sum(w[posted])
    list(rate = rate, massA = sum(w[posted]) / N, v = 1 / rate)
  })
  ord <- st$cohort_order
  rows <- ord[st$cohort_index[ord] %in% c(1, 3) & tr$present[ord]]
  s_of <- ifelse(st$cohort_index[rows] == 1, 1L, 2L)
  rate <- vapply(supports, `[[`, 0, "rate")[s_of]
  om <- w[rows] / rate
  D <- as.double(s_of == 1)
  dy <- tr$dy[rows]
  z <- L * st$Z[rows, 2]
  ctrl <- D == 0
  mu <- sum(om[ctrl] * z[ctrl]) / sum(om[ctrl])
  beta <- sum(om[ctrl] * (z[ctrl] - mu) * dy[ctrl]) / sum(om[ctrl] * (z[ctrl] - mu)^2)
  alpha <- sum(om[ctrl] * dy[ctrl]) / sum(om[ctrl]) - mu * beta
  resid <- dy - alpha - z * beta
  h <- matrix(0, length(rows), 2)  # d log(omega) / d rate of the row's support
  h[cbind(seq_along(rows), s_of)] <- -1 / rate
  X <- f$Z_a[st$a_index[rows], ]
  g <- sel_glm(X, D, om)
  eta <- drop(X %*% coef(g)); p <- plogis(eta); odds <- exp(eta)
  e <- dy - alpha - z * beta
  a <- D * om; b <- (1 - D) * om * odds
  adj_t <- sum(a * e) / sum(a); adj_c <- sum(b * e) / sum(b)
  mass_t <- sum(a) / N; mass_c <- sum(b) / N
  PU <- rbind(colSums((e - adj_t) * a * h) / (N * mass_t),
              colSums((e - adj_c) * b * h) / (N * mass_c),
              colSums(a * h) / N, colSums(b * h) / N)
  PB <- rbind(0, colSums((e - adj_c) * b * X) / (N * mass_c), 0, colSums(b * X) / N)
  H <- crossprod(X, p * (1 - p) * om * X) / N
  treatment <- list(coefficients = unname(coef(g)), H_chol = chol(H),
                    cross = crossprod((D - p) * om * X, h) / N,
                    partials = list(upstream = PU, beta = PB),
                    means = c(adj_t, adj_c, mass_t, mass_c, adj_t, adj_c),
                    d_bar_diff = sum(a * z) / sum(a) - sum(b * z) / sum(b))
  forcing <- matrix(colSums((om * h * (z - mu) * resid)[ctrl, , drop = FALSE])[2] / N, 1)
  group <- list(keep = 1L, beta = beta,
                slope_fit = list(R = matrix(sqrt(sum(om[ctrl] * (z[ctrl] - mu)^2))), pivot = 1L),
                regressions = list(list(L = L, alpha = alpha, mean_d = mu,
                                        score_mean_beta = 0, forcing_beta = forcing)))
  pair <- list(s_calendar_index = 2L, t_calendar_index = 4L)
  bundle <- list(uses_selection_models = FALSE,
                 support_specs = list(list(cohort = 1L, pair = pair),
                                      list(cohort = 3L, pair = pair)),
                 supports = supports, q_of_s = list(),
                 outcome_groups = list(block_map = list(group_id = 1L, local_block_id = 1L),
                                       N = N, groups = list(group)),
                 outcome_recipe = list(slope_index = 1L, intercept = TRUE),
                 treatment_recipe = list(index = 1:3), or_frame_index = 2L,
                 regressions = list(), regression_specs = list(list(support_ids = 2L)),
                 treatment_specs = list(list(regression = 1L, support_ids = c(1L, 2L))),
                 treatments = list(treatment), links = list(list(model = 1L)))
  list(effect = adj_t - adj_c, bundle = bundle)
}
