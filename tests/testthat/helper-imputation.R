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
