# One group-time effect of a simulated staggered panel with attrition
# through the native selection-model pipeline: units drop out of some
# dates with a probability that depends on a covariate that also shifts
# their outcome trend, so the observed units are a selected sample. Each
# cohort's probability of being observed at both dates is fitted by a
# weighted logit, the treatment logit is weighted by the inverse of that
# probability, and the influence function gives the standard error.
#
#   Rscript demo/selection_estimate.R          (with vask installed)
#   demo("selection_estimate", package = "vask")

set.seed(2024)
n_units <- 3000L
n_dates <- 5L
s <- 2L; t <- 4L                      # base date and target date

# ---- the panel: cohort 1 treated from date 3 (effect 1.5), cohort 2 from
# date 4, cohort 3 never; x1 raises the trend, and it raises the chance to
# stay in cohort 1 but lowers it in the other cohorts.
cohort <- rep(1:3, length.out = n_units)
x1 <- rnorm(n_units)
x2 <- runif(n_units, -1, 1)
first_treat <- c(3L, 4L, 0L)[cohort]
outcome <- outer(rnorm(n_units), 0.3 * seq_len(n_dates), "+") +
  outer(0.6 * x1, seq_len(n_dates)) +
  1.5 * outer(first_treat, seq_len(n_dates), function(g, d) g > 0 & d >= g) +
  matrix(rnorm(n_units * n_dates, sd = 0.6), n_units)
seen <- matrix(runif(n_units * n_dates), n_units) <
  plogis(outer(0.6 + ifelse(cohort == 1, 1.5, -0.8) * x1, c(2, 1.2, 0.6, 0.2, 0.4), "+"))

# ---- the list-form panel: A-units are the units seen at two dates or more.
multi <- which(rowSums(seen) >= 2)
a_of_unit <- integer(n_units); a_of_unit[multi] <- seq_along(multi)
obs <- which(seen & rowSums(seen) >= 2, arr.ind = TRUE)
obs <- obs[order(obs[, 2], a_of_unit[obs[, 1]]), , drop = FALSE]
counts <- tabulate(obs[, 2], n_dates)
postings <- list(date_start = as.integer(cumsum(c(1L, counts))[seq_len(n_dates)]),
                 date_end = as.integer(cumsum(counts)), date_count = counts,
                 post_a_index = a_of_unit[obs[, 1]], post_obs_index = seq_len(nrow(obs)))
w <- runif(n_units, 0.5, 2)
U <- rep(TRUE, n_units)
mass <- tapply(w, cohort, sum)
state <- list(a_index = a_of_unit, cohort_index = cohort, cohort_order = order(cohort),
              cohort_start = as.integer(cumsum(c(1, tabulate(cohort)))[1:3]),
              cohort_end = as.integer(cumsum(tabulate(cohort))),
              U = U, rho = rep(1, n_units), w = w, Z = cbind(1, x1), N = n_units,
              n_A = length(multi),
              a = as.vector(tapply(w * (a_of_unit > 0), cohort, sum) / mass),
              mass_U = as.vector(mass) / n_units)
owner <- list(postings = postings, observations = list(y = outcome[obs]))
env <- new.env(); env$panel_owner <- owner
panel <- list(state = state, panel_ref = env)
Z_a <- cbind(1, x1[multi], x2[multi])

# 1. selection fits: one pair cell per cohort (observed at both s and t)
pair <- list(s_calendar_index = s, t_calendar_index = t)
fits <- lapply(1:3, function(c) {
  r <- .Call(vask:::C_vask_sel_fit_block, panel, list(cohort = c, pair = pair),
             NULL, NULL, NULL, c(3, 0, 1e-12, 50))
  list(coefficients = r[[1]], H_chol = r[[2]])
})

# 2. the inverse-selection-weighted treatment fit: cohort 1 against cohort 3
both <- seen[, s] & seen[, t] & cohort %in% c(1, 3) & a_of_unit > 0
spec <- list(pair = pair, cohorts = c(1L, 3L), selection_ids = c(1L, 3L),
             n_observers = sum(both), reference = NULL)
tf <- .Call(vask:::C_vask_sel_trt_fit, 1L, panel, spec, fits, NULL, NULL, NULL,
            list(Z_a = Z_a), c(1e-12, 50))
effect <- tf[[7]][1] - tf[[7]][2]

# 3. its influence function, chunk by chunk over the state rows
bundle <- list(selection_specs = lapply(1:3, function(c) list(cohort = c, pair = pair)),
               selections = fits, treatment_specs = list(spec),
               treatments = list(list(coefficients = tf[[1]], H_chol = tf[[2]],
                                      cross = tf[[4]], means = tf[[7]],
                                      partials = list(upstream = tf[[5]], beta = tf[[6]]))),
               links = list(list(model = 1L)))
influence <- unlist(lapply(split(seq_len(n_units), ceiling(seq_len(n_units) / 1000)),
  function(rows) .Call(vask:::C_vask_sel_if_chunk, 1L, bundle, panel, Z_a, NULL, rows,
                       1L, list(sids = c(1L, 3L), tids = 1L), NULL)[[1]][, 1]))
se <- sqrt(sum(influence^2)) / n_units

# ---- the unweighted comparison: observed units only, plain means
dy <- outcome[, t] - outcome[, s]
treated <- both & cohort == 1; control <- both & cohort == 3
unweighted <- mean(dy[treated]) - mean(dy[control])
se_unweighted <- sqrt(var(dy[treated]) / sum(treated) + var(dy[control]) / sum(control))

cat(sprintf("ATT(cohort 1, date %d vs %d); true effect 1.5; %d of %d units observed at both dates\n",
            t, s, sum(seen[, s] & seen[, t]), n_units))
print(data.frame(
  row.names = c("selection-weighted (native)", "unweighted observed units"),
  estimate = c(effect, unweighted), std.error = c(se, se_unweighted)), digits = 4)
