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
  obs_start <- vapply(observed_units, function(u) min(which(obs_unit == u)), 1L)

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
